import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  blocksOnLocalChanges,
  describeFailure,
  friendlyError,
  NO_LOCK_PERMISSION,
  SERVER_PROBLEM,
  serverUnreachableText,
  healthProblems,
  initials,
  LOST_CONTACT,
  NOT_SET_UP,
  relativeTime,
  REMOTE_MISSING,
  repoName,
  repoOwner,
  searchKey,
  SESSION_EXPIRED,
  shortPath,
  slugify,
  stateLabel,
} from '../../src/lib/format.js';

test('shortPath keeps the last two parts of longer paths', () => {
  for (const [path, want] of [
    ['Content/Maps/Level/Main.umap', '…/Level/Main.umap'],
    ['a/b/c', '…/b/c'],
    ['Maps/Main.umap', 'Maps/Main.umap'],
    ['Main.umap', 'Main.umap'],
    ['', ''],
  ]) {
    assert.equal(shortPath(path), want, path);
  }
});

test('repoName and repoOwner split a full name', () => {
  for (const [full, name, owner] of [
    ['acme/throne', 'throne', 'acme'],
    ['acme/sub/throne', 'throne', 'acme'],
    ['lonely', 'lonely', ''],
    ['acme/', '', 'acme'],
  ]) {
    assert.equal(repoName(full), name, full);
    assert.equal(repoOwner(full), owner, full);
  }
});

test('searchKey folds case and writes every accent one way', () => {
  const composed = 'caf\u00e9.psd';
  for (const text of ['CAF\u00c9.PSD', 'cafe\u0301.psd', 'CAFE\u0301.psd', composed]) {
    assert.equal(searchKey(text), composed, JSON.stringify(text));
  }
  assert.equal(searchKey(null), '');
});

test('initials take two letters from the repository name', () => {
  for (const [full, want] of [
    ['acme/throne-room', 'TR'],
    ['acme/throne_room', 'TR'],
    ['acme/throne', 'TH'],
    ['acme/a', 'A'],
    ['acme/', 'A'],
    ['', '?'],
    ['acme/  big   world ', 'BW'],
  ]) {
    assert.equal(initials(full), want, full);
  }
});

test('relativeTime rounds minutes, hours and days halves up', () => {
  const now = Date.parse('2024-06-10T12:00:00Z');
  const ago = (ms) => new Date(now - ms).toISOString();
  const s = 1000;
  const m = 60 * s;
  const h = 60 * m;
  for (const [age, want] of [
    [29 * s, 'just now'],
    [30 * s, '1m ago'],
    [-5 * h, 'just now'],
    [59 * m, '59m ago'],
    [89 * m, '1h ago'],
    [90 * m, '2h ago'],
    [35 * h, '1d ago'],
    [36 * h, '2d ago'],
    [155 * h, '6d ago'],
  ]) {
    assert.equal(relativeTime(ago(age), now), want, `${age} ms`);
  }
  const old = ago(156 * h);
  assert.equal(relativeTime(old, now), new Date(Date.parse(old)).toLocaleDateString());
  for (const bad of ['', null, undefined, 'yesterday-ish']) assert.equal(relativeTime(bad, now), '');
});

const REBASE_REFUSAL =
  "git command failed: check-in needs the task branch 'wip/ann/door', but the working copy " +
  "cannot be switched to it from 'HEAD' (nothing was changed): fatal: cannot switch branch " +
  'while rebasing\nConsider "git rebase --quit" or "git worktree add".\nSort out what git ' +
  'reports above in the working copy, then check in again.';

test('friendlyError maps service texts, first rule wins', () => {
  for (const [text, want] of [
    ['not found: repo acme/x', NOT_SET_UP],
    // The project is set up here; its repository is missing on the server.
    [
      "git command failed: remote: Not found.\nfatal: repository 'http://127.0.0.1:3000/acme/x.git/' not found",
      REMOTE_MISSING,
    ],
    [
      'git-lfs command failed: Locking a.psd failed: Repository or object not found: http://127.0.0.1:3000/acme/x.git/info/lfs/locks\nCheck that it exists and that you have proper access to it',
      REMOTE_MISSING,
    ],
    // One object missing from a repository that is there.
    [
      'git command failed: Smudge error: Error downloading a.psd (5891b5b5): Repository or object not found: http://127.0.0.1:3000/acme/x.git/info/lfs/objects/5891b5b5',
      'git command failed: Smudge error: Error downloading a.psd (5891b5b5): Repository or object not found: http://127.0.0.1:3000/acme/x.git/info/lfs/objects/5891b5b5',
    ],
    // The service says what to do itself.
    [REBASE_REFUSAL, REBASE_REFUSAL],
    ["'a.umap' is locked by bob (401)", "'a.umap' is locked by bob (401)"],
    ['gitea api error 403: forbidden', SESSION_EXPIRED],
    ['git command failed: fatal: unable to access: The requested URL returned error: 401', SESSION_EXPIRED],
    // A 401 or 403 that is no status: a port, a file's name.
    ["not found: 'Art/403.psd' is in no task", "not found: 'Art/403.psd' is in no task"],
    ['authentication failed: Unauthorized', SESSION_EXPIRED],
    ['Failed to fetch (Could not connect to the server.)', LOST_CONTACT],
    ['NetworkError when attempting to fetch resource.', LOST_CONTACT],
    ['not found: task 123', 'not found: task 123'],
    // Already plain: the address and status say where to look.
    [
      'the server did not answer with JSON: https://git.example.com/api/v1/user/repos answered 200 OK with text/html',
      'the server did not answer with JSON: https://git.example.com/api/v1/user/repos answered 200 OK with text/html',
    ],
    ['', ''],
  ]) {
    assert.equal(friendlyError(text), want, text);
  }
});

test('describeFailure puts each class of failure in plain words, the raw text behind them', () => {
  const server = 'http://127.0.0.1:40312';
  for (const [text, kind, message] of [
    // The service's refusals keep their words and line breaks, without the kind's prefix; the
    // addresses and numbers in them change nothing.
    [
      'config error: check-in stopped: you changed files that someone else has checked out:\n  Art/b.psd (bob)\nNothing was committed. Undo your changes.',
      'refusal',
      'Check-in stopped: you changed files that someone else has checked out:\n  Art/b.psd (bob)\nNothing was committed. Undo your changes.',
    ],
    [
      'config error: the working copy of acme/x is a clone of http://h:40312/b/o.git, not of http://h:40312/acme/x (403)',
      'refusal',
      'The working copy of acme/x is a clone of http://h:40312/b/o.git, not of http://h:40312/acme/x (403)',
    ],
    [
      'git command failed: the server refused the check-in because it changes files that someone else has checked out:\nremote: locked\nNothing was pushed.',
      'refusal',
      'The server refused the check-in because it changes files that someone else has checked out:\nremote: locked\nNothing was pushed.',
    ],
    // The server cannot be reached, as git, git-lfs and the service's own calls say it.
    [
      `git command failed: fatal: unable to access '${server}/acme/game.git/': Failed to connect to 127.0.0.1 port 40312 after 0 ms: Couldn't connect to server`,
      'unreachable',
      serverUnreachableText(server),
    ],
    [
      `git-lfs command failed: Error while retrieving locks: Get "${server}/acme/game.git/info/lfs/locks": dial tcp 127.0.0.1:40312: connect: connection refused`,
      'unreachable',
      serverUnreachableText(server),
    ],
    [
      'request to https://alice:s3cret@git.example.com:3000/api/v1/user/repos?limit=50 failed: Could not resolve host: git.example.com',
      'unreachable',
      serverUnreachableText('https://git.example.com:3000'),
    ],
    ['git command failed: Failed to connect to 127.0.0.1 port 40123', 'unreachable', serverUnreachableText('')],
    // The server refuses the lock for the account's rights, or fails on its side.
    ['git-lfs command failed: Locking Art/c.psd failed: You must have push access to create locks', 'forbidden', NO_LOCK_PERMISSION],
    ['git-lfs command failed: Locking Art/c.psd failed: Lock exists? HTTP 403 forbidden', 'forbidden', NO_LOCK_PERMISSION],
    ['git-lfs command failed: Locking Art/c.psd failed: internal error', 'server', SERVER_PROBLEM],
    ['gitea api error 500: boom', 'server', SERVER_PROBLEM],
    ['git command failed: fatal: unable to access: The requested URL returned error: 502', 'server', SERVER_PROBLEM],
    // A port or a file named 500 is no status.
    ['git command failed: Art/500.psd: no such path', 'other', 'git command failed: Art/500.psd: no such path'],
  ]) {
    const failure = describeFailure(text);
    assert.equal(failure.kind, kind, text);
    assert.equal(failure.message, message, text);
    // The raw text is kept behind "details" whenever the message does not already say it all.
    assert.equal(failure.detail, message === text || kind === 'refusal' ? '' : text, text);
    assert.ok(!failure.message.includes('s3cret'), text);
  }
});

test('healthProblems says what stops work in the copy, in plain words', () => {
  const expected = 'https://git.example.com/acme/throne';
  for (const [fields, want] of [
    [{}, []],
    [{ origin_mismatch: null, lfs_not_set_up: null, base_missing: null }, []],
    [{ lfs_endpoint_mismatch: null, remote_missing: false, folder_missing: false }, []],
    [
      {
        lfs_endpoint_mismatch: {
          endpoint: 'https://other.example.com/x/y.git/info/lfs',
          expected: 'https://git.example.com/acme/throne.git/info/lfs',
        },
        remote_missing: true,
        folder_missing: true,
      },
      [
        'Git LFS in this folder takes its locks at https://other.example.com/x/y.git/info/lfs, not at https://git.example.com/acme/throne.git/info/lfs, so Brindle won’t check files out or in here. Remove the other address (lfs.url in the clone’s git config, or a .lfsconfig file).',
        'The server says this project’s repository no longer exists there. Ask whoever runs the server, or remove the project from config.toml.',
        'This project’s folder is gone from this computer. Clone the project there again, or remove it from config.toml.',
      ],
    ],
    [
      { origin_mismatch: { origin: 'https://git.example.com/bob/other.git', expected } },
      [
        'This folder is a clone of https://git.example.com/bob/other.git, not of https://git.example.com/acme/throne, so Brindle won’t check files out or in here. Point its origin at the project, or fix the project in config.toml.',
      ],
    ],
    [
      { origin_mismatch: { origin: '', expected } },
      [
        'This folder has no remote named origin, so Brindle won’t check files out or in here. It should be a clone of https://git.example.com/acme/throne.',
      ],
    ],
    [
      { lfs_not_set_up: { paths: ['Content/Hall.umap'] } },
      [
        'Git LFS isn’t set up in this folder, so 1 changed file would be checked in without it. Run “git lfs install” in the project folder before you check in.',
      ],
    ],
    [
      { lfs_not_set_up: { paths: ['a.uasset', 'b.uasset'] }, base_missing: { branch: 'main' } },
      [
        'Git LFS isn’t set up in this folder, so 2 changed files would be checked in without it. Run “git lfs install” in the project folder before you check in.',
        'The base branch “main” is no longer on the server. Set base_branch for this project in config.toml to the branch it uses now, then restart Brindle.',
      ],
    ],
    // The server's default branch, when the service knows it, is the one to name.
    [
      { base_missing: { branch: 'main', server_default_branch: 'trunk' } },
      [
        'The base branch “main” is no longer on the server, which now uses “trunk”. Set base_branch for this project in config.toml to “trunk”, then restart Brindle.',
      ],
    ],
    // git work left half done, with its files in conflict or without.
    [
      { unfinished: { operation: 'merge', conflicted: ['README.md', 'Art/a.psd'] } },
      [
        'A git merge is not finished in this folder, and these files still have conflicts: README.md, Art/a.psd. Resolve them and finish it (git merge --continue), or abort it (git merge --abort). Until then Brindle won’t check in or start a task here.',
      ],
    ],
    [
      { unfinished: { operation: 'rebase', conflicted: [] } },
      [
        'A git rebase is not finished in this folder. Finish it (git rebase --continue) or abort it (git rebase --abort). Until then Brindle won’t check in or start a task here.',
      ],
    ],
    [
      { unfinished: { operation: '', conflicted: Array.from({ length: 12 }, (_, i) => `f${i}`) } },
      [
        'These files still have conflicts in this folder: f0, f1, f2, f3, f4, f5, f6, f7, f8, f9 and 2 more. Edit each one to resolve them, then git add it. Until then Brindle won’t check in or start a task here.',
      ],
    ],
    [{ unfinished: { operation: '', conflicted: [] } }, []],
    [{ unfinished: null }, []],
  ]) {
    assert.deepEqual(healthProblems({ branch: 'main', clean: true, changed: [], ...fields }), want, JSON.stringify(fields));
  }
  assert.deepEqual(healthProblems(null), []);
});

test('stateLabel names the four states and nothing else', () => {
  assert.deepEqual(
    ['Active', 'Submitted', 'Merged', 'Abandoned', 'Weird', 'toString'].map(stateLabel),
    ['In progress', 'In review', 'Merged', 'Abandoned', '', ''],
  );
});

test('slugify matches the service', () => {
  for (const [name, want] of [
    ['Retexture the throne room', 'retexture-the-throne-room'],
    ['  Clean up!! ', 'clean-up'],
    ['Ünïcode Ärt 2', 'n-code-rt-2'],
    ['***', 'task'],
    ['', 'task'],
  ]) {
    assert.equal(slugify(name), want, name);
  }
});

test('only git failures about local changes block a task start', () => {
  const overwrite =
    "git command failed: error: Your local changes to the following files would be overwritten by checkout:\n\tContent/a.uasset\nPlease commit your changes or stash them before you switch branches.\nAborting";
  for (const [name, text, want] of [
    // git refusing the branch switch because of local edits
    ['Retexture', overwrite, true],
    ['Stash cleanup', overwrite, true],
    ['Anything', 'git command failed: error: The following untracked working tree files would be overwritten by checkout', true],
    // the service's own refusal, whatever words the task name brings in
    ['Stash uncommitted not clean', 'config error: You already have an active task “Stash uncommitted not clean” with 2 checked-out files. Check it in or release those files before starting a new one.', false],
    ['x', 'config error: working copy is not clean', false],
    ['x', 'not found: repo acme/x', false],
    // git quoting the branch or slug built from the name
    ['Not clean', "git command failed: fatal: cannot lock ref 'refs/heads/wip/alice/not-clean': unable to create directory", false],
    ['Clean up', "git command failed: fatal: could not create leading directories of 'wip/alice/clean-up'", false],
    ['Uncommitted', 'git command failed: fatal: invalid reference: wip/bob/uncommitted', false],
    ['stash', "git command failed: error: pathspec 'stash' did not match", false],
  ]) {
    assert.equal(blocksOnLocalChanges(text, name), want, `${name}: ${text}`);
  }
});
