// The built page in Chromium against the real brindled, on a real clone of the sample project on
// the Gitea stand-in, with peers that do not behave: a colleague who locks 300 files at once, a
// file name written the way a Mac writes accents, and a repository that vanishes from the server.
//
// Unlike the journey it binds no fixed port. The steps run in order on one page and one service;
// after a failure the rest are skipped and the scratch folder is kept.

import assert from 'node:assert/strict';
import { renameSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { NO_LOCK_PERMISSION, REMOTE_MISSING, SERVER_PROBLEM, serverUnreachableText } from '../../desktop/ui/src/lib/format.js';
import { assertFits, assertUncovered, SIZES } from '../../desktop/ui/tests/support/layout.js';
import { BUILD_DIR } from '../../desktop/ui/tests/support/harness.js';
import { git, REPO_ROOT, run, waitFor } from '../journey/support.mjs';
import { clonePath, countLockEvents, lockBurst, REPO, startServicePage, stopServicePage } from './service_page.mjs';

const TASK = 'Dress the harbour';
const CRATE = 'Art/Props/Crate.psd';
const CAFE_NFD = 'Art/Cafe\u0301.psd'; // "e" and a combining acute accent, as a Mac names it

let up;
let page;
let failed = true; // until everything is up

const card = () => page.locator('article.task').filter({ has: page.getByText(TASK, { exact: true }) });
const stubLocks = async () => (await up.stub.control('GET', `repos/${REPO}/locks`)).body.locks;

function step(name, fn) {
  it(name, async (t) => {
    if (failed) {
      t.skip('an earlier step failed');
      return;
    }
    try {
      await fn();
    } catch (e) {
      failed = true;
      throw e;
    }
  });
}

describe('the page against the real service', { timeout: 600000 }, () => {
  before(async () => {
    assert.ok(process.env.BRINDLED, 'BRINDLED names the built service program');
    run('npm', ['run', '--silent', 'build'], { cwd: path.join(REPO_ROOT, 'desktop/ui') });
    up = await startServicePage({ program: process.env.BRINDLED, build: BUILD_DIR });
    page = up.page;
    failed = false;
  });

  after(async () => {
    if (up) await stopServicePage(up, { keep: failed });
  });

  step('a colleague locking 300 files costs a handful of reloads, and a check-out still goes through', async () => {
    await page.getByRole('button', { name: /Locks/ }).click();
    await page.locator('.lock-row', { hasText: 'Content/Maps/Harbour.umap' }).waitFor();
    await up.requests.settled();

    const events = await countLockEvents(page, up.addr, up.service.token, 'bob');
    const from = up.requests.sent.length;
    const paths = Array.from({ length: 300 }, (_, i) => `Content/Props/Bulk/Crate_${String(i).padStart(3, '0')}.uasset`);
    await lockBurst(up.stub, 'bob', paths);
    await waitFor('301 lock rows', async () => (await page.locator('.lock-row').count()) === 301, { timeout: 60000 });
    await up.requests.settled();
    // The service keeps the last 256 events for each subscriber: a burst of 300 arrives as 256.
    const announced = await events();
    assert.ok(announced >= 256, `${announced} events`);
    const locks = up.requests.count(`GET /repos/${REPO}/locks`, from);
    const tasks = up.requests.count('GET /tasks', from);
    console.log(`# ${announced} lock events: ${locks} lock list loads, ${tasks} task list loads`);
    assert.ok(locks >= 1 && locks <= 5, `${locks} lock list loads`);
    assert.ok(tasks >= 1 && tasks <= 5, `${tasks} task list loads`);

    // The user gets on with the work: a task, an edited file, its check-out.
    await page.getByRole('button', { name: /My Work/ }).click();
    await page.locator('#newtask').fill(TASK);
    await page.getByRole('button', { name: 'New task' }).click();
    await card().locator('.state-badge', { hasText: 'In progress' }).waitFor();
    writeFileSync(clonePath(up, CRATE), Buffer.concat([Buffer.from('8BPS'), Buffer.alloc(4096, 9)]));
    await page.locator('.health-card').getByTitle('Refresh').click();
    await card().locator(`.file-chip[title="${CRATE}"]`).click();
    await card().locator(`.file-list .file-path[title="${CRATE}"]`).waitFor();
    assert.ok((await stubLocks()).some((l) => l.path === CRATE && l.owner.name === 'alice'));
  });

  step('a search typed with a composed accent finds a file whose name a Mac wrote decomposed', async () => {
    writeFileSync(clonePath(up, CAFE_NFD), Buffer.concat([Buffer.from('8BPS'), Buffer.alloc(2048, 4)]));
    git(up.dirs, up.seeded.clone, 'add', '--', CAFE_NFD);
    git(up.dirs, up.seeded.clone, 'commit', '-q', '-m', 'Café sign');

    const c = card();
    await c.getByRole('button', { name: /Browse project files/ }).click();
    const filter = c.getByPlaceholder('Filter by name (searches the whole project)…');
    await filter.fill('CAF\u00c9');
    const found = c.locator('.tree-file', { has: page.locator('.tn.flat') });
    await waitFor('the search result', async () => (await found.count()) === 1).catch(async (e) => {
      const box = JSON.stringify(await c.locator('.tree').innerText());
      const lost = up.requests.failed.join(', ') || 'none';
      throw new Error(`${e.message}; the box shows ${box}; requests without an answer: ${lost}`);
    });
    // The path comes back as git stores it, so the lock is taken on exactly that name.
    assert.equal(await found.getAttribute('title'), CAFE_NFD);
    await found.click();
    await c.locator(`.file-list .file-path[title="${CAFE_NFD}"]`).waitFor();
    assert.ok((await stubLocks()).some((l) => l.path === CAFE_NFD && l.owner.name === 'alice'));
  });

  step('a check-out the server refuses says why in plain words, at both window sizes', async () => {
    const lamp = 'Art/Props/Lamp.psd';
    writeFileSync(clonePath(up, lamp), Buffer.concat([Buffer.from('8BPS'), Buffer.alloc(1024, 7)]));
    await page.locator('.health-card').getByTitle('Refresh').click();
    const c = card();
    const cases = [
      [{ status: 403, body: { message: 'You must have push access to create locks' } }, NO_LOCK_PERMISSION, 'forbidden'],
      [{ status: 500, body: { message: 'internal error' } }, SERVER_PROBLEM, 'server'],
    ];
    for (const viewport of SIZES) {
      await page.setViewportSize(viewport);
      for (const [fault, words, kind] of cases) {
        await up.stub.control('POST', 'faults', { path: '/info/lfs/locks$', method: 'POST', ...fault });
        await c.locator(`.file-chip[title="${lamp}"]`).click();
        const box = c.locator(`.problem-box.${kind}`);
        await box.locator('.problem-msg', { hasText: words }).waitFor();
        // git-lfs's own words only behind details.
        assert.equal(await box.locator('.problem-details pre').isVisible(), false);
        await box.locator('.problem-details summary').click();
        assert.match(await box.locator('.problem-details pre').textContent(), /^git-lfs command failed: /);
        await assertFits(page, `${viewport.width}x${viewport.height} ${kind}`);
        await assertUncovered(c.locator('button'), `${viewport.width}x${viewport.height} ${kind}`);
        await up.stub.control('DELETE', 'faults');
      }
    }
    await page.setViewportSize({ width: 1100, height: 760 });
    assert.ok(!(await stubLocks()).some((l) => l.path === lamp));
    await c.locator(`.file-chip[title="${lamp}"]`).click();
    await c.locator(`.file-list .file-path[title="${lamp}"]`).waitFor();
    assert.equal(await c.locator('.problem-box').count(), 0, 'the check-out went through');
  });

  step('a repository gone from the server is not called a project that is not set up', async () => {
    const bare = path.join(up.dirs.stub, 'repos', 'acme', 'saltmarsh.git');
    renameSync(bare, `${bare}.renamed`);

    const c = card();
    await c.getByRole('button', { name: 'Check in' }).click();
    await c.getByRole('button', { name: 'Open PR' }).click();
    await c.locator('.problem-msg', { hasText: REMOTE_MISSING }).waitFor();
    assert.equal((await c.locator('.state-badge').textContent()).trim(), 'In progress');
    // The box stays open for another try once the repository is back.
    await c.locator('.checkin-box').waitFor();
    renameSync(`${bare}.renamed`, bare);
  });

  step('reopened while the server is away: the project is listed, with an offline banner', async () => {
    const server = up.stub.base;
    await up.stub.stop();
    up.stub = null;
    for (const viewport of SIZES) {
      await page.setViewportSize(viewport);
      await page.reload();
      await page.locator('.project-item.selected', { hasText: 'saltmarsh' }).waitFor();
      assert.equal(await page.getByText('No projects yet.').count(), 0);
      await page.locator('.offline-banner').getByText(serverUnreachableText(server)).waitFor();
      assert.match(await page.locator('.who-sub').textContent(), /Gitea server unreachable/);
      await card().waitFor();
      await assertFits(page, `${viewport.width}x${viewport.height} offline`);
      await page.getByRole('button', { name: /Locks/ }).click();
      await page.locator('.alert', { hasText: serverUnreachableText(server) }).waitFor();
      await page.getByRole('button', { name: /My Work/ }).click();
    }
  });
});
