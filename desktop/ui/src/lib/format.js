// Pure text helpers of the page. No state, no DOM: they are unit-tested under node.

/** "Content/Maps/Level/Main.umap" -> "…/Level/Main.umap"; two parts or fewer stay whole. */
export function shortPath(path) {
  const text = String(path ?? '');
  const parts = text.split('/');
  return parts.length > 2 ? `…/${parts.slice(-2).join('/')}` : text;
}

/** Name part of "owner/name" (after the last "/"). */
export function repoName(fullName) {
  const text = String(fullName ?? '');
  return text.slice(text.lastIndexOf('/') + 1);
}

/** Owner part of "owner/name" (before the first "/"), or "" without one. */
export function repoOwner(fullName) {
  const text = String(fullName ?? '');
  const i = text.indexOf('/');
  return i < 0 ? '' : text.slice(0, i);
}

/** Two avatar letters of a project: "acme/throne-room" -> "TR". */
export function initials(fullName) {
  const text = String(fullName ?? '');
  const words = repoName(text)
    .replace(/[-_]/g, ' ')
    .split(/\s+/)
    .filter(Boolean)
    .map((w) => Array.from(w));
  const first = words.length ? words[0][0] : (Array.from(text)[0] ?? '?');
  const second = words.length > 1 ? words[1][0] : words.length ? (words[0][1] ?? '') : '';
  return (first + second).toUpperCase();
}

/** Age of an RFC 3339 time as "just now", "5m ago", "3h ago", "2d ago" or a locale date. */
export function relativeTime(text, now = Date.now()) {
  if (!text) return '';
  const then = Date.parse(text);
  if (Number.isNaN(then)) return '';
  const minutes = Math.round((now - then) / 60000);
  if (minutes < 1) return 'just now';
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  const days = Math.round(hours / 24);
  if (days < 7) return `${days}d ago`;
  return new Date(then).toLocaleDateString();
}

/**
 * Text as searches compare it: lower-cased and in one Unicode normal form (NFC), as the service's
 * file search compares, so "é" typed as one character finds the "e" and combining accent that a
 * Mac writes in file names.
 */
export function searchKey(text) {
  return String(text ?? '')
    .toLowerCase()
    .normalize('NFC');
}

export const NOT_SET_UP = 'That project isn’t set up on this PC yet. Add it from the sidebar first.';
export const REMOTE_MISSING =
  'The Gitea server has no repository at this project’s address, or your account can’t see it. ' +
  'Check on Gitea that it still exists and that you have access to it; if it was renamed or ' +
  'moved, change its name in config.toml and the clone’s remote address to the new one.';
export const SESSION_EXPIRED = 'Your session expired. Try signing out and back in.';
export const LOST_CONTACT = 'Lost contact with the Brindle service. Check it’s running.';
export const SESSION_ENDED = 'Your session on the Gitea server has ended. Sign in again to go on.';
export const SIGNED_OUT = 'You’re no longer signed in to Gitea. Sign in again to go on.';

// The service's own answer for a project it was never given.
const NOT_REGISTERED = 'not found: repo ';
// git and git-lfs when the server answers 404 for the clone's remote: the project is set up here,
// but the repository is gone from the server, was renamed, or this account may not see it.
// git-lfs words every 404 so; only one from the repository's locks or batch address is about the
// repository, not a single object.
const REMOTE_NOT_FOUND =
  /repository '[^']*' not found|repository or object not found: \S*\/info\/lfs\/(locks|objects\/batch)\b/;

// A 401 or 403 as a status: "gitea api error 403", git's "returned error: 403", "401 Unauthorized".
// Not any 401 in the text, which may be a port, a file's name or a number in a message.
const AUTH_STATUS = /\b(error|status)\W{0,3}40[13]\b|\b40[13] (unauthorized|forbidden)\b/;

export const SERVER_PROBLEM =
  'The Gitea server had a problem and couldn’t do this. Try again in a moment; if it keeps happening, tell whoever runs the server.';
export const NO_LOCK_PERMISSION =
  'You don’t have permission to check files out in this project. Ask whoever runs the Gitea server to give you write access to it.';

/** The sentence for a Gitea server that cannot be reached; `server` is its address, if known. */
export function serverUnreachableText(server) {
  const where = server ? `the Gitea server at ${server}` : 'the Gitea server';
  return `Brindle can’t reach ${where}. Check your network connection, or ask whoever runs the server whether it is up, then try again.`;
}

// The kinds of failure the service words in its own way, by the prefix it puts in front.
const REFUSAL_PREFIX = 'config error: ';
// git's and the service's words for a refused push of files someone else holds: a refusal that
// says what to do, like the service's own.
const REFUSED_PUSH = /^git command failed: the server refused the check-in\b/;

// The words of curl (behind git, and the service's own calls), Go (behind git-lfs) and the
// system for a server that cannot be reached at all.
const UNREACHABLE =
  /failed to connect to|couldn'?t connect to server|could not connect to server|connection refused|could not resolve host|couldn'?t resolve host|no such host|network is unreachable|no route to host|connection timed out|timed out after|i\/o timeout|dial tcp/;
// git-lfs when the server refuses a lock for the account's rights.
const NO_PUSH_ACCESS = /must have push access|\b403\b.*\block|\block.*\b403\b|forbidden.*\block/;
// A server failing on its side: "internal error", a 5xx status as git, git-lfs or the API says it.
const SERVER_FAILED =
  /internal (server )?error|\b(error|status|api error)\W{0,3}5\d\d\b|\b5\d\d (internal|bad gateway|service unavailable|gateway timeout)|bad gateway|service unavailable/;

/** The address of the first server a failure text names, without user name or password. */
export function serverOf(text) {
  const found = String(text ?? '').match(/\bhttps?:\/\/[^\s'"<>]+/i);
  if (!found) return '';
  try {
    const url = new URL(found[0]);
    return `${url.protocol}//${url.host}`;
  } catch {
    return '';
  }
}

const upperFirst = (text) => (text ? text[0].toUpperCase() + text.slice(1) : text);

/**
 * What the user is shown for a service or network failure text: `message` in plain words,
 * `detail` the raw text when it says more than the message (shown behind "details"), and `kind`:
 * "refusal" (the service's own refusal that says what to do), "unreachable" (the Gitea server
 * cannot be reached; `server` names it), "forbidden" (no right to lock here), "server" (the
 * server failed), "lost" (the Brindle service itself), or "other".
 */
export function describeFailure(text) {
  const raw = String(text ?? '');
  // The service's refusals say what is wrong and what to do; the addresses and paths they name
  // may hold anything, "403" included. Their line breaks separate the files they list.
  if (raw.startsWith(REFUSAL_PREFIX))
    return { kind: 'refusal', message: upperFirst(raw.slice(REFUSAL_PREFIX.length)), detail: '' };
  if (REFUSED_PUSH.test(raw))
    return { kind: 'refusal', message: upperFirst(raw.slice('git command failed: '.length)), detail: '' };
  const t = raw.toLowerCase();
  const plain = (kind, message) => ({ kind, message, detail: message === raw ? '' : raw });
  if (t.startsWith(NOT_REGISTERED)) return plain('other', NOT_SET_UP);
  if (REMOTE_NOT_FOUND.test(t)) return plain('other', REMOTE_MISSING);
  if (t.includes('locked')) return plain('other', raw);
  // The page's own network failure: the Brindle service, not the Gitea server, is gone.
  if (t.includes('failed to fetch') || t.startsWith('networkerror')) return plain('lost', LOST_CONTACT);
  if (UNREACHABLE.test(t)) {
    const server = serverOf(raw);
    return { ...plain('unreachable', serverUnreachableText(server)), server };
  }
  if (NO_PUSH_ACCESS.test(t)) return plain('forbidden', NO_LOCK_PERMISSION);
  if (t.includes('unauthor') || AUTH_STATUS.test(t)) return plain('other', SESSION_EXPIRED);
  if (t.includes('network')) return plain('lost', LOST_CONTACT);
  if (SERVER_FAILED.test(t)) return plain('server', SERVER_PROBLEM);
  return plain('other', raw);
}

/** Turns a service or network failure text into what the user is shown. */
export function friendlyError(text) {
  return describeFailure(text).message;
}

/** The message text of anything a call may throw. */
export function errorText(e) {
  if (e instanceof Error) return e.message;
  return String(e ?? '');
}

/**
 * What stops work in the project's working copy, from its health: one plain sentence for each of
 * the states the service reports (null while all is well), in the service's order.
 */
export function healthProblems(health) {
  const problems = [];
  const origin = health?.origin_mismatch;
  if (origin) {
    problems.push(
      origin.origin
        ? `This folder is a clone of ${origin.origin}, not of ${origin.expected}, so Brindle won’t check files out or in here. Point its origin at the project, or fix the project in config.toml.`
        : `This folder has no remote named origin, so Brindle won’t check files out or in here. It should be a clone of ${origin.expected}.`,
    );
  }
  const lfs = health?.lfs_not_set_up;
  if (lfs) {
    const n = Array.isArray(lfs.paths) ? lfs.paths.length : 0;
    problems.push(
      `Git LFS isn’t set up in this folder, so ${plural(n, 'changed file')} would be checked in without it. Run “git lfs install” in the project folder before you check in.`,
    );
  }
  const endpoint = health?.lfs_endpoint_mismatch;
  if (endpoint) {
    problems.push(
      `Git LFS in this folder takes its locks at ${endpoint.endpoint}, not at ${endpoint.expected}, so Brindle won’t check files out or in here. Remove the other address (lfs.url in the clone’s git config, or a .lfsconfig file).`,
    );
  }
  if (health?.remote_missing === true) {
    problems.push(
      'The server says this project’s repository no longer exists there. Ask whoever runs the server, or remove the project from config.toml.',
    );
  }
  if (health?.folder_missing === true) {
    problems.push(
      'This project’s folder is gone from this computer. Clone the project there again, or remove it from config.toml.',
    );
  }
  const base = health?.base_missing;
  if (base) problems.push(baseMissingText(base));
  const unfinished = unfinishedText(health?.unfinished);
  if (unfinished) problems.push(unfinished);
  return problems;
}

/** The base branch gone from the server, naming the branch the server uses now when known. */
export function baseMissingText(base) {
  const now = typeof base?.server_default_branch === 'string' ? base.server_default_branch : '';
  return now
    ? `The base branch “${base?.branch}” is no longer on the server, which now uses “${now}”. Set base_branch for this project in config.toml to “${now}”, then restart Brindle.`
    : `The base branch “${base?.branch}” is no longer on the server. Set base_branch for this project in config.toml to the branch it uses now, then restart Brindle.`;
}

const LISTED_CONFLICTS = 10;

function fileListing(paths) {
  const shown = paths.slice(0, LISTED_CONFLICTS).join(', ');
  const more = paths.length - LISTED_CONFLICTS;
  return more > 0 ? `${shown} and ${more} more` : shown;
}

/** git work stopped half way in the copy, from health's `unfinished`; "" when there is none. */
export function unfinishedText(unfinished) {
  if (!unfinished || typeof unfinished !== 'object') return '';
  const op = typeof unfinished.operation === 'string' ? unfinished.operation : '';
  const files = Array.isArray(unfinished.conflicted) ? unfinished.conflicted.map(String) : [];
  const until = 'Until then Brindle won’t check in or start a task here.';
  if (op && files.length > 0)
    return `A git ${op} is not finished in this folder, and these files still have conflicts: ${fileListing(files)}. Resolve them and finish it (git ${op} --continue), or abort it (git ${op} --abort). ${until}`;
  if (op)
    return `A git ${op} is not finished in this folder. Finish it (git ${op} --continue) or abort it (git ${op} --abort). ${until}`;
  if (files.length > 0)
    return `These files still have conflicts in this folder: ${fileListing(files)}. Edit each one to resolve them, then git add it. ${until}`;
  return '';
}

/** The paths git reports in conflict in the copy, from its health. */
export function conflictedPaths(health) {
  const files = health?.unfinished?.conflicted;
  return Array.isArray(files) ? files : [];
}

const STATE_LABELS = {
  Active: 'In progress',
  Submitted: 'In review',
  Merged: 'Merged',
  Abandoned: 'Abandoned',
};

export function stateLabel(state) {
  return Object.hasOwn(STATE_LABELS, state) ? STATE_LABELS[state] : '';
}

/** "1 file" / "3 files". */
export function plural(n, word) {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}

/** The service's slug of a task name: ASCII letters and digits, other runs as one "-". */
export function slugify(name) {
  let out = '';
  let gap = false;
  for (const ch of String(name ?? '')) {
    if (/^[A-Za-z0-9]$/.test(ch)) {
      if (gap && out) out += '-';
      out += ch.toLowerCase();
      gap = false;
    } else {
      gap = true;
    }
  }
  return out || 'task';
}

const escapeRegExp = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

const GIT_FAILURE = 'git command failed:';
const LOCAL_CHANGES = /stash|local changes|would be overwritten|uncommitted|not.*clean/i;

/**
 * Whether starting a task was refused because the working copy has local edits that a branch
 * switch would overwrite. Only git's own failures qualify, and the task's branch and slug are
 * cut out first: git quotes them, and they carry words the user typed ("Clean up stash").
 */
export function blocksOnLocalChanges(errorMessage, taskName) {
  const text = String(errorMessage ?? '');
  if (!text.startsWith(GIT_FAILURE)) return false;
  const slug = escapeRegExp(slugify(taskName));
  const rest = text
    .slice(GIT_FAILURE.length)
    .replace(new RegExp(`wip/[^\\s'"/]*/${slug}(?![A-Za-z0-9-])`, 'gi'), ' ')
    .replace(new RegExp(`(?<![A-Za-z0-9-])${slug}(?![A-Za-z0-9-])`, 'gi'), ' ');
  return LOCAL_CHANGES.test(rest);
}
