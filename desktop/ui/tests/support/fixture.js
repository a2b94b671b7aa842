// Per-file set-up for browser tests: one Chromium and one page server per file, a fresh stub
// service and browser context per test.

import { after, before } from 'node:test';
import { launchBrowser, openPage, serveBuild } from './harness.js';
import { startStub, USER } from './stub-service.js';

export { USER };

export function pageFixture() {
  let browser;
  let site;
  before(async () => {
    site = await serveBuild();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await site?.close();
  });

  /**
   * Starts a stub, lets the test script it, then opens the page against it.
   * @param {import('node:test').TestContext} t
   * @param {{setup?: (stub: any) => void, clock?: number|Date, bridge?: Function,
   *          service?: object|null|Function, viewport?: object, token?: string}} [o]
   */
  return async function start(t, o = {}) {
    const stub = await startStub(o.token === undefined ? {} : { token: o.token });
    o.setup?.(stub);
    const service =
      typeof o.service === 'function'
        ? o.service(stub)
        : o.service === undefined
          ? { addr: stub.addr, token: stub.token }
          : o.service;
    const { page, context, errors } = await openPage({
      browser,
      url: site.url,
      service,
      bridge: o.bridge,
      clock: o.clock,
      viewport: o.viewport,
    });
    t.after(async () => {
      await context.close();
      await stub.close();
    });
    return { page, stub, errors };
  };
}

/** Retries an assertion until it passes or the time is up (then throws its last error). */
export async function eventually(check, { timeout = 5000, interval = 25 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() > end) throw e;
      await new Promise((r) => setTimeout(r, interval));
    }
  }
}

/** Trimmed text of every element matching a selector. */
export async function texts(page, selector) {
  return page.locator(selector).evaluateAll((els) => els.map((e) => e.textContent.trim()));
}

/** The name of the drawn icon in every element matching a selector (null where there is none). */
export async function icons(page, selector) {
  return page.locator(selector).evaluateAll((els) => els.map((e) => e.querySelector('svg.icon')?.dataset.icon ?? null));
}

export const repo = (fullName, extra = {}) => ({
  full_name: fullName,
  path: `/work/${fullName.split('/')[1]}`,
  base_branch: 'main',
  ...extra,
});

let taskCounter = 0;
export function task(fields = {}) {
  taskCounter += 1;
  const n = String(taskCounter).padStart(12, '0');
  return {
    id: `00000000-0000-4000-8000-${n}`,
    name: `Task ${taskCounter}`,
    slug: `task-${taskCounter}`,
    repo: 'acme/throne',
    branch: `wip/${USER}/task-${taskCounter}`,
    pr_number: null,
    files: [],
    state: 'Active',
    created_at: '2024-05-01T10:00:00Z',
    updated_at: '2024-05-01T10:00:00Z',
    ...fields,
  };
}

export const health = (fields = {}) => ({
  branch: 'main',
  clean: true,
  changed: [],
  ahead: 0,
  behind: 0,
  origin_mismatch: null,
  lfs_not_set_up: null,
  base_missing: null,
  ...fields,
});

/** A stub already signed in with one configured project, acme/throne. */
export function oneProject(stub, { tasks = [], locks = [], repoHealth = health(), branches = ['main'] } = {}) {
  stub.set('GET /repos/available', [{ full_name: 'acme/throne', permissions: { admin: false, push: true, pull: true } }]);
  stub.set('GET /repos/configured', [repo('acme/throne')]);
  stub.set('GET /tasks', tasks);
  stub.set('GET /repos/acme/throne/health', repoHealth);
  stub.set('GET /repos/acme/throne/branches', branches);
  stub.set('GET /repos/acme/throne/locks', locks);
}
