// The built page in Chromium against the real brindled on a free port, signed in by a token pair
// stored before it starts, working on a clone of the sample project on the Gitea stand-in. Shared
// by the page-against-service test and the page benchmark.

import path from 'node:path';
import { launchBrowser, openPage, serveBuild } from '../../desktop/ui/tests/support/harness.js';
import {
  freePort,
  removeScratch,
  scratch,
  seedProject,
  startService,
  startStub,
  storeTokens,
  waitFor,
  writeConfig,
} from '../journey/support.mjs';

export const REPO = 'acme/saltmarsh';

/**
 * Starts the stand-in, the service and the page (served from `build`, a built page folder), and
 * records the page's requests to the service.
 */
export async function startServicePage({ program, build }) {
  const dirs = scratch();
  const up = { dirs };
  try {
    up.stub = await startStub(dirs);
    up.seeded = seedProject(dirs, up.stub);
    up.addr = `127.0.0.1:${await freePort()}`;
    writeConfig(dirs, {
      serverUrl: up.stub.base,
      user: 'alice',
      pollSecs: 1,
      bind: up.addr,
      repos: [{ full_name: REPO, path: up.seeded.clone }],
    });
    await storeTokens(dirs, up.stub);
    up.service = await startService(dirs, program);
    up.site = await serveBuild(build);
    up.browser = await launchBrowser();
    const opened = await openPage({ browser: up.browser, url: up.site.url, service: { addr: up.addr, token: up.service.token } });
    up.page = opened.page;
    // git, git-lfs and the server stand behind each click, and hundreds of rows are drawn at once.
    opened.context.setDefaultTimeout(60000);
    up.requests = recordRequests(up.page, up.addr);
    await up.page.locator('.project-item.selected', { hasText: 'saltmarsh' }).waitFor();
  } catch (e) {
    await stopServicePage(up, { keep: true });
    throw e;
  }
  return up;
}

/** Ends what startServicePage started; the scratch folder stays when `keep` is set. */
export async function stopServicePage(up, { keep = false } = {}) {
  if (up.service && !up.service.running) {
    const { code, signal } = await up.service.exited;
    console.log(`# brindled had ended by itself (${signal ?? `status ${code}`}):\n${up.service.stderr.text.slice(-2000)}`);
  }
  await up.browser?.close();
  await up.site?.close();
  await up.service?.stop();
  await up.stub?.stop();
  if (keep) console.log(`# scratch folder kept: ${up.dirs.root}`);
  else removeScratch(up.dirs);
}

/**
 * The page's requests to the service: `sent` holds each as "METHOD /path" in order, `failed` those
 * that got no answer, with the browser's reason; `settled` resolves once none has been open for
 * `quiet` ms.
 */
function recordRequests(page, addr) {
  const sent = [];
  const failed = [];
  const open = new Map();
  let last = Date.now();
  const ours = (request) => request.url().startsWith(`http://${addr}/`);
  page.on('request', (request) => {
    if (!ours(request)) return;
    const key = `${request.method()} ${new URL(request.url()).pathname}`;
    sent.push(key);
    open.set(request, key);
    last = Date.now();
  });
  for (const ended of ['requestfinished', 'requestfailed']) {
    page.on(ended, (request) => {
      if (!ours(request)) return;
      if (ended === 'requestfailed') failed.push(`${open.get(request)}: ${request.failure()?.errorText}`);
      open.delete(request);
      last = Date.now();
    });
  }
  return {
    sent,
    failed,
    count: (key, from = 0) => sent.slice(from).filter((k) => k === key).length,
    settled: ({ quiet = 1000, timeout = 120000 } = {}) =>
      waitFor(`the page's requests to end (open: ${[...open.values()].join(', ')})`, () => open.size === 0 && Date.now() - last >= quiet, {
        timeout,
        interval: 50,
      }),
  };
}

/**
 * `owner` locks every path at once, as a script that locks a whole folder would: the server hangs
 * the lock listing meanwhile, so the service learns of all of them in one pass.
 */
export async function lockBurst(stub, owner, paths) {
  await stub.control('POST', 'faults', { path: '/info/lfs/locks$', method: 'GET', hang: 'answer' });
  const logged = (await stub.control('GET', 'log')).body.requests.length;
  await waitFor('a lock listing held by the server', async () =>
    (await stub.control('GET', 'log')).body.requests
      .slice(logged)
      .some((r) => r.method === 'GET' && r.path.endsWith('/info/lfs/locks')),
  );
  // A few at a time: the stand-in's listen queue is short.
  for (let i = 0; i < paths.length; i += 4) {
    await Promise.all(paths.slice(i, i + 4).map((p) => stub.control('POST', `repos/${REPO}/locks`, { path: p, owner })));
  }
  await stub.control('DELETE', 'faults');
}

/** Counts, in the page, the events the service announces for `owner`'s new locks. */
export async function countLockEvents(page, addr, token, owner) {
  await page.evaluate(
    ({ addr, token, owner }) =>
      new Promise((resolve) => {
        window.__lockEvents = 0;
        window.__lockEventSocket?.close();
        const socket = new WebSocket(`ws://${addr}/events`, ['bearer', token]);
        window.__lockEventSocket = socket;
        socket.onmessage = (m) => {
          const event = JSON.parse(m.data);
          if (event.type === 'LockAcquired' && event.owner === owner) window.__lockEvents += 1;
        };
        socket.onopen = resolve;
      }),
    { addr, token, owner },
  );
  return () => page.evaluate(() => window.__lockEvents);
}

export const clonePath = (up, file) => path.join(up.seeded.clone, file);
