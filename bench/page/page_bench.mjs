// A check-out on the page, on its own and right after a colleague locked many files while the lock
// browser was shown, against the real brindled and the Gitea stand-in; and how many loads of the
// lock and task lists the burst cost the page. Prints each round and the medians.
//
//   node bench/page/page_bench.mjs --brindled build/daemon/brindled [--page DIR] [--rounds 3]
//                                  [--locks 300]
//
// --page names a built page folder; without it desktop/ui is built and its build folder used. To
// compare two versions of the page, build the other one elsewhere and name its build folder.
// Other tests on the machine that end every brindled (a desktop start does) end this one too:
// give the program another name (a copy) when such tests run meanwhile.

import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { BUILD_DIR } from '../../desktop/ui/tests/support/harness.js';
import { REPO_ROOT, run, waitFor } from '../../tests/journey/support.mjs';
import {
  clonePath,
  countLockEvents,
  lockBurst,
  REPO,
  startServicePage,
  stopServicePage,
} from '../../tests/page_service/service_page.mjs';

const { values: opts } = parseArgs({
  options: {
    brindled: { type: 'string' },
    page: { type: 'string' },
    rounds: { type: 'string', default: '3' },
    locks: { type: 'string', default: '300' },
  },
});
if (!opts.brindled) {
  console.error('usage: page_bench.mjs --brindled PROGRAM [--page DIR] [--rounds N] [--locks N]');
  process.exit(2);
}
const rounds = Number(opts.rounds);
const burst = Number(opts.locks);
const build = opts.page ? path.resolve(opts.page) : BUILD_DIR;
if (!opts.page) run('npm', ['run', '--silent', 'build'], { cwd: path.join(REPO_ROOT, 'desktop/ui') });

const TASK = 'Bench';
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const up = await startServicePage({ program: path.resolve(opts.brindled), build });
const { page, stub, requests } = up;
const card = () => page.locator('article.task').filter({ has: page.getByText(TASK, { exact: true }) });
const rows = () => page.locator('.lock-row').count();

/** Milliseconds from the click on the changed file's chip to the file listed in the task. */
async function checkOut(file) {
  const chip = card().locator(`.file-chip[title="${file}"]`);
  await chip.waitFor();
  const started = performance.now();
  await chip.click();
  await card().locator(`.file-list .file-path[title="${file}"]`).waitFor();
  return performance.now() - started;
}

/**
 * A new file beside tracked ones (git lists a new folder as one entry), offered as a chip once
 * health was read again.
 */
async function changedFile(name) {
  const file = `Art/Props/Bench_${name}.psd`;
  writeFileSync(clonePath(up, file), Buffer.concat([Buffer.from('8BPS'), Buffer.alloc(1024, 1)]));
  await page.getByRole('button', { name: /My Work/ }).click();
  await page.locator('.health-card').getByTitle('Refresh').click();
  await card().locator(`.file-chip[title="${file}"]`).waitFor({ timeout: 120000 });
  return file;
}

let failed = false;
const results = [];
try {
  await page.locator('#newtask').fill(TASK);
  await page.getByRole('button', { name: 'New task' }).click();
  await card().waitFor();

  /** bob locks `burst` new files while the lock browser is shown; resolves once all are shown. */
  async function bobLocks(name) {
    await page.getByRole('button', { name: /Locks/ }).click();
    await requests.settled({ timeout: 300000 });
    const before = await rows();
    const paths = Array.from({ length: burst }, (_, i) => `Content/Bulk/${name}_${String(i).padStart(4, '0')}.uasset`);
    await lockBurst(stub, 'bob', paths);
    await waitFor('every new lock shown', async () => (await rows()) === before + burst, { timeout: 300000 });
    return paths;
  }

  /** bob lets go again, one lock at a time, while the user is in My Work. */
  async function bobReleases(paths) {
    await page.getByRole('button', { name: /My Work/ }).click();
    const held = (await stub.control('GET', `repos/${REPO}/locks`)).body.locks;
    for (const lock of held.filter((l) => paths.includes(l.path))) {
      await stub.control('DELETE', `repos/${REPO}/locks/${lock.id}`);
    }
    await requests.settled({ timeout: 300000 });
  }

  for (let round = 1; round <= rounds; round += 1) {
    const r = { round };
    await requests.settled({ timeout: 300000 });
    r.quiet = await checkOut(await changedFile(`quiet_${round}`));

    // What a burst costs the page, on its own.
    const events = await countLockEvents(page, up.addr, up.service.token, 'bob');
    const from = requests.sent.length;
    let paths = await bobLocks(`r${round}a`);
    await requests.settled({ timeout: 300000 });
    r.events = await events();
    r.locks = requests.count(`GET /repos/${REPO}/locks`, from);
    r.tasks = requests.count('GET /tasks', from);
    await bobReleases(paths);

    // A check-out right after a burst: the user switches to the task at once, whatever the page
    // still has on its way.
    const file = await changedFile(`burst_${round}`);
    paths = await bobLocks(`r${round}b`);
    await page.getByRole('button', { name: /My Work/ }).click();
    r.busy = await checkOut(file);
    await bobReleases(paths);

    results.push(r);
    console.log(
      `round ${round}: check-out ${r.quiet.toFixed(0)} ms alone, ${r.busy.toFixed(0)} ms right after ${burst} locks; ` +
        `a burst (${r.events} events) cost ${r.locks} lock list loads and ${r.tasks} task list loads`,
    );
  }
  console.log(
    `median of ${rounds}: check-out ${median(results.map((r) => r.quiet)).toFixed(0)} ms alone, ` +
      `${median(results.map((r) => r.busy)).toFixed(0)} ms after ${burst} locks; ` +
      `${median(results.map((r) => r.locks))} lock list loads, ${median(results.map((r) => r.tasks))} task list loads per burst`,
  );
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  // A request the service never answered spoils a round's figures: say so.
  for (const f of requests.failed) console.log(`request without an answer: ${f}`);
  await stopServicePage(up, { keep: failed });
}
process.exit(failed ? 1 : 0);
