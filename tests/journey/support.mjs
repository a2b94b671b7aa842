// The real pieces the journey and the page-against-service test run against, each started by the
// test in a scratch folder of its own: the Gitea stand-in with the sample project, a clone of it,
// the service `brindled` with its own XDG_CONFIG_HOME, and (when built) the desktop window under
// Xvfb and a private D-Bus session.

import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO_ROOT = path.resolve(here, '../..');
export const ARTIFACTS = path.join(REPO_ROOT, 'artifacts', 'journey');

/** Waits until `check` returns a truthy value or the time is up (then throws with `what`). */
export async function waitFor(what, check, { timeout = 20000, interval = 100 } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) {
      throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    }
    await new Promise((r) => setTimeout(r, interval));
  }
}

/** Scratch folders of one run: HOME, XDG_CONFIG_HOME, the stand-in's data, the work folder. */
export function scratch() {
  const root = mkdtempSync(path.join(os.tmpdir(), 'brindle-journey-'));
  const dirs = {
    root,
    home: path.join(root, 'home'),
    config: path.join(root, 'config'),
    state: path.join(root, 'config', 'brindle'),
    stub: path.join(root, 'stub'),
    work: path.join(root, 'work'),
    browser: path.join(root, 'browser'),
  };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true, mode: 0o700 });
  return dirs;
}

/**
 * The environment every child of the journey gets: the machine's PATH and locale, the scratch
 * HOME and XDG_CONFIG_HOME, no proxy for loopback, no session bus, no display.
 */
export function childEnv(dirs, extra = {}) {
  const env = {};
  for (const key of ['PATH', 'LANG', 'LC_ALL', 'TMPDIR', 'USER', 'LOGNAME']) {
    if (process.env[key] !== undefined) env[key] = process.env[key];
  }
  return {
    ...env,
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    GIT_CONFIG_NOSYSTEM: '1',
    GIT_TERMINAL_PROMPT: '0',
    NO_PROXY: '127.0.0.1,localhost',
    no_proxy: '127.0.0.1,localhost',
    NO_COLOR: '1',
    ...extra,
  };
}

/** Reads lines of a stream as they come, keeping all of them. */
function collect(stream) {
  const seen = { text: '' };
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    seen.text += chunk;
  });
  return seen;
}

/** A child process that the test ends (by its id) when it is done with it. */
class Child {
  constructor(name, proc) {
    this.name = name;
    this.proc = proc;
    this.exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
    this.stdout = proc.stdout ? collect(proc.stdout) : { text: '' };
    this.stderr = proc.stderr ? collect(proc.stderr) : { text: '' };
  }

  get running() {
    return this.proc.exitCode === null && this.proc.signalCode === null;
  }

  /** Ends the child (its process group when it leads one) and waits for it. */
  async stop(signal = 'SIGTERM') {
    if (!this.running) return;
    try {
      if (this.group) process.kill(-this.proc.pid, signal);
      else this.proc.kill(signal);
    } catch {
      // Already gone.
    }
    const gone = await Promise.race([this.exited, new Promise((r) => setTimeout(() => r(null), 5000))]);
    if (gone === null) {
      try {
        if (this.group) process.kill(-this.proc.pid, 'SIGKILL');
        else this.proc.kill('SIGKILL');
      } catch {
        // Already gone.
      }
      await this.exited;
    }
  }
}

/** Starts tests/gitea_stub/server.py; resolves once it printed its port. */
export async function startStub(dirs) {
  const proc = spawn('python3', [path.join(REPO_ROOT, 'tests/gitea_stub/server.py'), '--port', '0', '--data', dirs.stub], {
    env: childEnv(dirs, { PYTHONDONTWRITEBYTECODE: '1' }),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const stub = new Child('gitea stub', proc);
  const port = await waitFor('the stub to print its port', () => {
    const line = stub.stdout.text.split('\n')[0];
    if (!stub.running) throw new Error(`the stub ended: ${stub.stderr.text}`);
    return /^\d+$/.test(line) && stub.stdout.text.includes('\n') ? Number(line) : null;
  });
  stub.base = `http://127.0.0.1:${port}`;
  stub.control = (method, route, body) => request(method, `${stub.base}/_control/${route}`, body);
  // Off the network and back, as a server that is down: everything it holds stays.
  stub.goAway = async () => {
    stub.proc.kill('SIGUSR1');
    await waitFor('the stub to refuse connections', async () => (await connectOutcome(port)) === 'ECONNREFUSED');
  };
  stub.comeBack = async () => {
    stub.proc.kill('SIGUSR2');
    await waitFor('the stub to answer again', async () => (await stub.control('GET', 'user')).status === 200);
  };
  return stub;
}

/** What a connection to a loopback port meets: "connected", or the error's code. */
function connectOutcome(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve('connected');
    });
    socket.once('error', (e) => resolve(e.code));
  });
}

/** A plain HTTP call on loopback; resolves {status, body (parsed JSON when it is JSON)}. */
export function request(method, url, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
    const req = http.request(
      url,
      {
        method,
        headers: { ...headers, ...(data ? { 'content-type': 'application/json', 'content-length': data.length } : {}) },
      },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString();
          let parsed = text;
          try {
            parsed = JSON.parse(text);
          } catch {
            // Not JSON: the text as it came.
          }
          resolve({ status: res.statusCode, headers: res.headers, body: parsed });
        });
      },
    );
    req.on('error', reject);
    req.end(data);
  });
}

/** Runs a command to its end; throws with its output when it fails. */
export function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', ...options });
  if (result.error) throw result.error;
  if (result.status !== 0) {
    throw new Error(`${command} ${args.join(' ')} failed (${result.status}):\n${result.stdout}${result.stderr}`);
  }
  return result.stdout;
}

export const git = (dirs, cwd, ...args) => run('git', ['-C', cwd, ...args], { env: childEnv(dirs) }).trim();

/** Seeds the sample project on the stand-in and clones it into the work folder. */
export function seedProject(dirs, stub) {
  const clone = path.join(dirs.work, 'saltmarsh');
  const out = run(path.join(REPO_ROOT, 'tests/journey/seed-demo-project'), ['--server', stub.base, '--clone', clone], {
    env: childEnv(dirs),
  });
  return JSON.parse(out);
}

/** Writes config.toml in the service's state folder, with the projects in `repos` set up. */
export function writeConfig(dirs, { serverUrl, user, pollSecs, bind, repos = [] }) {
  const lines = [
    `server_url = "${serverUrl}"`,
    `user = "${user}"`,
    `poll_interval_secs = ${pollSecs}`,
    `bind = "${bind}"`,
  ];
  for (const r of repos) lines.push('', '[[repos]]', `full_name = "${r.full_name}"`, `path = '${r.path}'`);
  lines.push('');
  writeFileSync(path.join(dirs.state, 'config.toml'), lines.join('\n'));
}

/** Signs the service in without the browser: a token pair the stand-in issued, stored plain. */
export async function storeTokens(dirs, stub) {
  const issued = (await stub.control('POST', 'tokens', {})).body;
  const tokens = { access_token: issued.access_token, refresh_token: issued.refresh_token, expires_at: '2099-01-01T00:00:00Z' };
  writeFileSync(path.join(dirs.state, 'tokens.json'), JSON.stringify(tokens), { mode: 0o600 });
}

/** A loopback port that was free a moment ago, for a service that needs no fixed one. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** The environment of the service and the desktop: the BROWSER script plays the user's browser. */
export function serviceEnv(dirs, extra = {}) {
  return childEnv(dirs, {
    BROWSER: path.join(REPO_ROOT, 'tests/support/test-browser'),
    TEST_BROWSER_DIR: dirs.browser,
    TEST_BROWSER_FOLLOW: '1',
    ...extra,
  });
}

/** Starts the real brindled; resolves once it wrote its listening line. */
export async function startService(dirs, program) {
  const proc = spawn(program, [], { env: serviceEnv(dirs), stdio: ['ignore', 'pipe', 'pipe'] });
  const service = new Child('brindled', proc);
  await waitFor('brindled to listen', () => {
    if (!service.running) throw new Error(`brindled ended:\n${service.stderr.text}${service.stdout.text}`);
    return /listening on /.test(service.stderr.text + service.stdout.text);
  });
  service.token = readFileSync(path.join(dirs.state, 'api-token'), 'utf8').trim();
  return service;
}

/**
 * A pass-through proxy in front of the service that records every request it forwards (method,
 * path, Authorization, the answer's status and body) and every WebSocket upgrade (subprotocols,
 * the answer's status line). The desktop's page is pointed at it through BRINDLE_ADDR.
 */
export async function startRecordingProxy(targetPort) {
  const log = [];
  const server = http.createServer((req, res) => {
    const entry = { method: req.method, path: req.url, authorization: req.headers.authorization ?? null };
    log.push(entry);
    const upstream = http.request(
      { host: '127.0.0.1', port: targetPort, method: req.method, path: req.url, headers: req.headers },
      (answer) => {
        const chunks = [];
        answer.on('data', (c) => chunks.push(c));
        answer.on('end', () => {
          const body = Buffer.concat(chunks);
          entry.status = answer.statusCode;
          entry.body = body.toString();
          res.writeHead(answer.statusCode, answer.headers);
          res.end(body);
        });
      },
    );
    upstream.on('error', (e) => {
      entry.status = 502;
      entry.body = e.message;
      res.writeHead(502).end();
    });
    req.pipe(upstream);
  });
  server.on('upgrade', (req, socket, head) => {
    const entry = { method: req.method, path: req.url, upgrade: true, protocols: req.headers['sec-websocket-protocol'] ?? null };
    log.push(entry);
    const upstream = net.connect(targetPort, '127.0.0.1', () => {
      const lines = [`${req.method} ${req.url} HTTP/${req.httpVersion}`];
      for (let i = 0; i < req.rawHeaders.length; i += 2) lines.push(`${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}`);
      upstream.write(`${lines.join('\r\n')}\r\n\r\n`);
      if (head.length) upstream.write(head);
      upstream.once('data', (chunk) => {
        entry.status = Number(chunk.toString('latin1').split(' ')[1]);
      });
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    const close = () => {
      upstream.destroy();
      socket.destroy();
    };
    upstream.on('error', close);
    socket.on('error', close);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    addr: `127.0.0.1:${server.address().port}`,
    log,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

/**
 * Starts the desktop program in a virtual X display of its own and a private session bus. The
 * display's name and authority are written to a file, so screenshots can be taken from outside.
 */
export async function startDesktop(dirs, program, extraEnv) {
  const x11 = path.join(dirs.root, 'x11-env');
  const proc = spawn(
    'xvfb-run',
    [
      '-a',
      '-s',
      '-screen 0 1280x900x24',
      'dbus-run-session',
      '--',
      'sh',
      '-c',
      'printf "%s\\n%s\\n" "$DISPLAY" "$XAUTHORITY" > "$BRINDLE_X11_ENV"; exec "$0"',
      program,
    ],
    {
      env: serviceEnv(dirs, { ...extraEnv, BRINDLE_X11_ENV: x11 }),
      stdio: ['ignore', 'pipe', 'pipe'],
      detached: true, // its own process group: xvfb-run, Xvfb, the bus and the desktop end together
    },
  );
  const desktop = new Child('brindle_desktop', proc);
  desktop.group = true;
  const [display, xauthority] = await waitFor('the virtual display', () => {
    if (!desktop.running) throw new Error(`the desktop session ended:\n${desktop.stderr.text}`);
    const lines = readFileSync(x11, 'utf8').split('\n');
    return lines.length >= 2 && lines[0] ? lines : null;
  });
  desktop.x11 = { DISPLAY: display, XAUTHORITY: xauthority };
  return desktop;
}

/**
 * Whether this run has a PID namespace of its own, as tests/desktop/run-isolated gives it: only
 * the test runner's own node processes stand between this process and the namespace's first one.
 * Only then does a desktop start, which ends every brindled in sight, end nothing but this run's
 * own services (not those of a test runner's other tests, nor the user's).
 */
export function ownsPidNamespace() {
  try {
    for (let pid = process.pid; pid !== 1; ) {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (parent === 0 || (parent !== 1 && readlinkSync(`/proc/${parent}/exe`) !== process.execPath)) return false;
      pid = parent;
    }
    return true;
  } catch {
    return false;
  }
}

/** Saves the whole virtual screen as a PNG; answers its size and how many colours it shows. */
export function screenshotDisplay(x11, file) {
  mkdirSync(path.dirname(file), { recursive: true });
  const out = run('/usr/bin/python3', [path.join(REPO_ROOT, 'tests/journey/x11-screenshot'), file], {
    env: { PATH: process.env.PATH, ...x11 },
  });
  return JSON.parse(out);
}

/** The top-level windows of a display: [{title, width, height}]. */
export function windowsOf(x11) {
  const out = run('xwininfo', ['-root', '-tree'], { env: { PATH: process.env.PATH, ...x11 } });
  const windows = [];
  for (const line of out.split('\n')) {
    const m = line.match(/^\s+0x[0-9a-f]+ "(.*)": \(.*\)\s+(\d+)x(\d+)\+/);
    if (m) windows.push({ title: m[1], width: Number(m[2]), height: Number(m[3]) });
  }
  return windows;
}

/**
 * The services that a desktop started from `program` for this run's profile: found by their
 * program and their XDG_CONFIG_HOME, so nothing of anyone else is touched.
 */
export function servicesOf(program, dirs) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`) !== program) continue;
      const env = readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0');
      if (env.includes(`XDG_CONFIG_HOME=${dirs.config}`)) found.push(Number(entry));
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  return found;
}

export function removeScratch(dirs) {
  if (process.env.BRINDLE_KEEP_SCRATCH) return;
  rmSync(dirs.root, { recursive: true, force: true });
}
