// Task cards: check-out from chips, the tree and the search; conflicts; release and revert;
// check-in; cards of every state.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { screenshot } from '../support/harness.js';
import { eventually, health, oneProject, pageFixture, repo, task, texts, USER } from '../support/fixture.js';
import { failure } from '../support/stub-service.js';
import { SERVER_PROBLEM } from '../../src/lib/format.js';

const start = pageFixture();
const NOW = new Date('2024-05-01T12:00:00Z');

const card = (page, name) => page.locator('article.task').filter({ has: page.getByText(name, { exact: true }) });

test('cards of every state, in the service order', async (t) => {
  const tasks = [
    task({ name: 'Empty active', updated_at: '2024-05-01T11:55:00Z' }),
    task({ name: 'In review', state: 'Submitted', pr_number: 7, files: ['Maps/Keep.umap'] }),
    task({ name: 'Done', state: 'Merged', pr_number: 3, updated_at: '2024-04-28T12:00:00Z' }),
    task({ name: 'Dropped', state: 'Abandoned' }),
    task({ name: 'Odd', state: 'Paused', pr_number: 0 }),
    // Pull requests are numbered from 1: a 0 names none, in the badge and below it alike.
    task({ name: 'Unnumbered', state: 'Submitted', pr_number: 0 }),
    task({ name: 'Elsewhere', repo: 'acme/other' }),
  ];
  const { page } = await start(t, { clock: NOW, setup: (s) => oneProject(s, { tasks }) });
  await page.locator('article.task').first().waitFor();
  assert.deepEqual(await texts(page, '.task-name'), ['Empty active', 'In review', 'Done', 'Dropped', 'Odd', 'Unnumbered']);
  assert.deepEqual(await texts(page, '.state-badge'), [
    'In progress',
    'In review · PR #7',
    'Merged · PR #3',
    'Abandoned',
    '',
    'In review',
  ]);
  assert.deepEqual(
    await page.locator('article.task').evaluateAll((els) => els.map((e) => e.dataset.state)),
    ['Active', 'Submitted', 'Merged', 'Abandoned', 'Paused', 'Submitted'],
  );

  const empty = card(page, 'Empty active');
  assert.equal((await empty.locator('.no-files').textContent()), 'No files checked out yet.');
  const checkIn = empty.getByRole('button', { name: 'Check in' });
  assert.ok(await checkIn.isDisabled());
  assert.equal(await checkIn.getAttribute('title'), 'Check out at least one file first');
  assert.equal((await empty.locator('.task-foot').textContent()).trim(), 'Updated 5m ago');

  const review = card(page, 'In review');
  assert.equal(await review.locator('.file-actions').count(), 0);
  assert.equal(await review.locator('.checkout-area').count(), 0);
  assert.equal((await review.locator('.subtle-actions').textContent()).trim(), 'Pull request #7 is in review.');
  assert.equal((await card(page, 'Done').locator('.task-foot').textContent()).trim(), 'Updated 3d ago');
  assert.equal(await card(page, 'Dropped').locator('.task-actions').count(), 0);
  assert.equal(await card(page, 'Odd').locator('.task-actions').count(), 0);
  assert.equal(await card(page, 'Unnumbered').locator('.task-actions').count(), 0);

  // The card border colours by state come from the stylesheet.
  const borders = await page.locator('article.task').evaluateAll((els) => els.map((e) => getComputedStyle(e).borderLeftColor));
  assert.deepEqual(borders, [
    'rgb(179, 91, 245)',
    'rgb(240, 169, 59)',
    'rgb(47, 175, 107)',
    'rgb(74, 74, 85)',
    'rgba(255, 255, 255, 0.08)',
    'rgb(240, 169, 59)',
  ]);
});

test('a changed file offered as a chip is checked out; conflicts show who holds what', async (t) => {
  const hall = task({ name: 'Hall', files: ['Content/Hall.umap'] });
  const { page, stub } = await start(t, {
    setup: (s) => {
      oneProject(s, {
        tasks: [hall],
        repoHealth: health({ clean: false, changed: ['Content/Hall.umap', 'Content/Props/Deep/Crate.uasset', 'Maps/Keep.umap'] }),
      });
      s.set(`POST /tasks/${hall.id}/checkout`, (call) =>
        call.body.paths[0] === 'Maps/Keep.umap'
          ? { locked: [], conflicts: [{ path: 'Maps/Keep.umap', owner: 'bob' }] }
          : { locked: call.body.paths, conflicts: [] },
      );
    },
  });
  const c = card(page, 'Hall');
  await c.locator('.file-chip').first().waitFor();
  // Files already in the task are not offered again.
  assert.deepEqual(await texts(page, '.file-chip'), ['…/Deep/Crate.uasset', 'Maps/Keep.umap']);
  assert.equal(await c.locator('.file-chip').first().getAttribute('title'), 'Content/Props/Deep/Crate.uasset');

  const reloads = () => ['GET /tasks', 'GET /repos/acme/throne/health', 'GET /repos/acme/throne/locks'].map((k) => stub.callsTo(k).length);
  const before = reloads();
  await c.locator('.file-chip', { hasText: 'Keep' }).click();
  await page.locator('.toast.error', { hasText: '1 file is already locked' }).waitFor();
  assert.equal((await c.locator('.conflict-row').textContent()).replace(/\s+/g, ' ').trim(), 'Maps/Keep.umap held by bob');
  assert.equal((await c.locator('.conflict-hint').textContent()), 'Ask bob to check in, or pick different files.');
  await eventually(() => assert.deepEqual(reloads(), before.map((n) => n + 1)));
  await screenshot(page, 'conflict');

  // A later check-out without conflicts hides the box.
  await c.locator('.file-chip', { hasText: 'Crate' }).click();
  await page.locator('.toast.lock', { hasText: 'Checked out 1 file' }).waitFor();
  assert.equal(await c.locator('.conflict-box').count(), 0);
  assert.deepEqual(stub.callsTo(`POST /tasks/${hall.id}/checkout`).map((x) => x.body), [
    { paths: ['Maps/Keep.umap'] },
    { paths: ['Content/Props/Deep/Crate.uasset'] },
  ]);
});

test('a check-out during a reload in flight shows its file from the reload after it', async (t) => {
  const hall = task({ name: 'Hall' });
  const { page, stub } = await start(t, {
    setup: (s) => {
      oneProject(s, { tasks: [hall], repoHealth: health({ clean: false, changed: ['Maps/Keep.umap'] }) });
      s.set(`POST /tasks/${hall.id}/checkout`, { locked: ['Maps/Keep.umap'], conflicts: [] });
    },
  });
  const c = card(page, 'Hall');
  await c.locator('.file-chip').waitFor();
  await stub.waitForSocket();
  const tasksBefore = stub.callsTo('GET /tasks').length;
  const inFlight = stub.hold('GET /tasks');
  stub.sendEvent({ type: 'TaskUpdated', task_id: hall.id });
  await inFlight.arrived;

  stub.set('GET /tasks', [{ ...hall, files: ['Maps/Keep.umap'] }]);
  await c.locator('.file-chip').click();
  await page.locator('.toast.lock', { hasText: 'Checked out 1 file' }).waitFor();
  // The load in flight was asked before the check-out and answers without its file.
  inFlight.release([hall]);
  await c.locator('.file-list .file-path', { hasText: 'Maps/Keep.umap' }).waitFor();
  assert.equal(await c.locator('.file-chip').count(), 0);
  assert.equal(stub.callsTo('GET /tasks').length - tasksBefore, 2);
});

test('lists in which the service repeats an entry are drawn whole', async (t) => {
  // A hand-edited configuration may name a project twice; trimmed status lines can repeat a path;
  // git lists a conflicted path once per stage.
  const hall = task({ name: 'Hall' });
  const { page, errors } = await start(t, {
    setup: (s) => {
      oneProject(s, { tasks: [hall], repoHealth: health({ clean: false, changed: ['Maps/Keep.umap', 'Maps/Keep.umap'] }) });
      s.set('GET /repos/configured', [repo('acme/throne'), repo('acme/throne', { base_branch: 'dev' })]);
      s.set('GET /repos/acme/throne/tree', []);
      s.set('GET /repos/acme/throne/files', ['Maps/Keep.umap', 'Maps/Keep.umap', 'Maps/Keep.umap']);
    },
  });
  const c = card(page, 'Hall');
  await c.locator('.file-chip').first().waitFor();
  assert.equal(await page.locator('.project-item').count(), 2);
  assert.deepEqual(await texts(c, '.file-chip'), ['Maps/Keep.umap', 'Maps/Keep.umap']);
  await c.locator('.browse-toggle').click();
  await c.getByPlaceholder('Filter by name (searches the whole project)…').fill('keep');
  await eventually(async () => assert.equal(await c.locator('.tn.flat').count(), 3));
  assert.deepEqual(errors.map(String), []);
});

test('one check-out answer with a lock and two conflicts: two notices, lock first; dismiss', async (t) => {
  const hall = task({ name: 'Hall' });
  const { page } = await start(t, {
    setup: (s) => {
      oneProject(s, { tasks: [hall], repoHealth: health({ clean: false, changed: ['a.umap'] }) });
      s.set(`POST /tasks/${hall.id}/checkout`, {
        locked: ['a.umap'],
        conflicts: [{ path: 'b.umap', owner: 'bob' }, { path: 'c.umap', owner: 'carol' }],
      });
    },
  });
  await card(page, 'Hall').locator('.file-chip').click();
  await page.locator('.toast.error').waitFor();
  assert.deepEqual(await texts(page, '.toast-msg'), ['Checked out 1 file', '2 files are already locked']);
  assert.equal(await page.locator('.conflict-hint').textContent(), 'Ask bob to check in, or pick different files.');
  await page.locator('.conflict-box').getByRole('button', { name: 'dismiss' }).click();
  assert.equal(await page.locator('.conflict-box').count(), 0);
});

test('a card is busy while its call runs; a failed check-out shows the friendly text', async (t) => {
  const hall = task({ name: 'Hall', files: ['Content/Hall.umap'] });
  let held;
  const { page, stub } = await start(t, {
    setup: (s) => {
      oneProject(s, { tasks: [hall], repoHealth: health({ clean: false, changed: ['x.umap'] }) });
      held = s.hold(`POST /tasks/${hall.id}/checkout`);
    },
  });
  const c = card(page, 'Hall');
  await c.locator('.file-chip').click();
  await held.arrived;
  assert.ok(await c.locator('.file-chip').isDisabled());
  assert.ok(await c.getByRole('button', { name: 'release' }).isDisabled());
  assert.ok(await c.getByRole('button', { name: 'revert' }).isDisabled());
  assert.ok(await c.getByRole('button', { name: 'Check in' }).isEnabled());
  const tasksBefore = stub.callsTo('GET /tasks').length;
  held.release(failure(404, 'not found: repo acme/throne'));
  await c.locator('.problem-msg', { hasText: 'That project isn’t set up on this PC yet. Add it from the sidebar first.' }).waitFor();
  assert.ok(await c.locator('.file-chip').isEnabled());
  assert.equal(stub.callsTo('GET /tasks').length, tasksBefore);
});

test('release unlocks at once; revert asks first and only one row asks at a time', async (t) => {
  const hall = task({ name: 'Hall', files: ['Content/Maps/Hall/Main.umap', 'Content/Props/Crate.uasset'] });
  const { page, stub } = await start(t, {
    setup: (s) => {
      oneProject(s, { tasks: [hall] });
      s.set(`POST /tasks/${hall.id}/release`, { ok: true });
      s.set(`POST /tasks/${hall.id}/revert`, { ok: true });
    },
  });
  const c = card(page, 'Hall');
  const row = (p) => c.locator('.file-list li').filter({ has: page.getByText(p, { exact: true }) });
  await row('Content/Props/Crate.uasset').getByRole('button', { name: 'release' }).click();
  await page.locator('.toast.unlock', { hasText: 'Released …/Props/Crate.uasset' }).waitFor();
  assert.deepEqual(stub.callsTo(`POST /tasks/${hall.id}/release`)[0].body, { paths: ['Content/Props/Crate.uasset'] });

  await row('Content/Maps/Hall/Main.umap').getByRole('button', { name: 'revert' }).click();
  assert.equal(await row('Content/Maps/Hall/Main.umap').locator('.confirm-q').textContent(), 'Discard your changes?');
  await row('Content/Props/Crate.uasset').getByRole('button', { name: 'revert' }).click();
  assert.equal(await c.locator('.confirm-q').count(), 1);
  assert.equal(await row('Content/Props/Crate.uasset').locator('.confirm-q').count(), 1);
  await row('Content/Props/Crate.uasset').getByRole('button', { name: 'cancel' }).click();
  assert.equal(await c.locator('.confirm-q').count(), 0);
  assert.equal(stub.callsTo(`POST /tasks/${hall.id}/revert`).length, 0);

  await row('Content/Maps/Hall/Main.umap').getByRole('button', { name: 'revert' }).click();
  await row('Content/Maps/Hall/Main.umap').getByRole('button', { name: 'discard & unlock' }).click();
  await page.locator('.toast.unlock', { hasText: 'Reverted …/Hall/Main.umap to the remote version' }).waitFor();
  assert.deepEqual(stub.callsTo(`POST /tasks/${hall.id}/revert`)[0].body, { paths: ['Content/Maps/Hall/Main.umap'] });
});

test('a merge without the last check-in: the card says so and offers to check in again or release', async (t) => {
  const files = ['Content/Maps/Hall/Main.umap', 'Content/Props/Crate.uasset'];
  const hall = task({ name: 'Hall', state: 'Merged', pr_number: 5, files, unmerged_work: true });
  const plain = task({ name: 'Plain', state: 'Merged', pr_number: 4, files: ['Content/A.uasset'] });
  const { page, stub } = await start(t, {
    setup: (s) => {
      oneProject(s, { tasks: [hall, plain] });
      s.set(`POST /tasks/${hall.id}/restart`, task({ name: 'Hall', branch: 'wip/alice/hall-2', files }));
      s.set(`POST /tasks/${hall.id}/release`, { ok: true });
    },
  });
  const c = card(page, 'Hall');
  await c.locator('.unmerged-work').waitFor();
  assert.match(await c.locator('.unmerged-work').textContent(), /Pull request #5 was merged, but the task branch on the server had been changed/);
  assert.equal(await card(page, 'Plain').locator('.unmerged-work').count(), 0);
  assert.equal(await c.locator('.file-actions').count(), 0);

  await c.getByRole('button', { name: 'Check in again as a new task' }).click();
  await page.locator('.toast', { hasText: '“Hall” goes on in wip/alice/hall-2' }).waitFor();
  assert.equal(stub.callsTo(`POST /tasks/${hall.id}/restart`).length, 1);

  await c.getByRole('button', { name: 'Release files' }).click();
  await page.locator('.toast.unlock', { hasText: 'Released 2 files of “Hall”' }).waitFor();
  assert.deepEqual(stub.callsTo(`POST /tasks/${hall.id}/release`)[0].body, { paths: files });
});

test('check-in: preset message, one box at a time, Enter while busy sends nothing', async (t) => {
  const hall = task({ name: 'Hall', files: ['a.umap'] });
  const keep = task({ name: 'Keep', files: ['b.umap'] });
  let held;
  const { page, stub } = await start(t, {
    setup: (s) => {
      oneProject(s, { tasks: [hall, keep] });
      held = s.hold(`POST /tasks/${keep.id}/checkin`);
    },
  });
  await card(page, 'Hall').getByRole('button', { name: 'Check in' }).click();
  assert.equal(await card(page, 'Hall').locator('.checkin-box input').inputValue(), 'Brindle check-in: Hall');
  await card(page, 'Keep').getByRole('button', { name: 'Check in' }).click();
  assert.equal(await page.locator('.checkin-box').count(), 1);
  const input = card(page, 'Keep').locator('.checkin-box input');
  assert.equal(await input.inputValue(), 'Brindle check-in: Keep');

  // An emptied message falls back to the preset.
  await input.fill('   ');
  await input.press('Enter');
  const call = await held.arrived;
  assert.deepEqual(call.body, { message: 'Brindle check-in: Keep' });
  assert.ok(await card(page, 'Keep').getByRole('button', { name: 'Opening…' }).isDisabled());
  await input.press('Enter');

  stub.set('GET /tasks', [hall, { ...keep, state: 'Submitted', pr_number: 41 }]);
  held.release({ pr_number: 41 });
  await page.locator('.toast.merge', { hasText: 'Opened PR #41 for “Keep”' }).waitFor();
  await eventually(async () =>
    assert.equal((await card(page, 'Keep').locator('.state-badge').textContent()).trim(), 'In review · PR #41'),
  );
  assert.equal(stub.callsTo(`POST /tasks/${keep.id}/checkin`).length, 1);
  assert.equal(await page.locator('.checkin-box').count(), 0);
});

test('a failed check-in keeps the box open with its text', async (t) => {
  const hall = task({ name: 'Hall', files: ['a.umap'] });
  const { page } = await start(t, {
    setup: (s) => {
      oneProject(s, { tasks: [hall] });
      s.set(`POST /tasks/${hall.id}/checkin`, failure(502, 'gitea api error 500: boom'));
    },
  });
  await card(page, 'Hall').getByRole('button', { name: 'Check in' }).click();
  await page.locator('.checkin-box input').fill('Relight the hall');
  await page.getByRole('button', { name: 'Open PR' }).click();
  // Plain words in the card, the server's own text behind "details".
  const problem = card(page, 'Hall').locator('.problem-box');
  await problem.locator('.problem-msg', { hasText: SERVER_PROBLEM }).waitFor();
  assert.equal(await problem.locator('.problem-details pre').isVisible(), false);
  await problem.getByText('details').click();
  assert.equal(await problem.locator('.problem-details pre').textContent(), 'gitea api error 500: boom');
  assert.equal(await page.locator('.toast').count(), 0);
  assert.equal(await page.locator('.checkin-box input').inputValue(), 'Relight the hall');
});

const TREE = {
  '': [
    { name: 'Content', path: 'Content', is_dir: true },
    { name: 'Empty', path: 'Empty', is_dir: true },
    { name: 'README.md', path: 'README.md', is_dir: false },
  ],
  Content: [
    { name: 'Hall.umap', path: 'Content/Hall.umap', is_dir: false },
    { name: 'Keep.umap', path: 'Content/Keep.umap', is_dir: false },
    { name: 'Mine.umap', path: 'Content/Mine.umap', is_dir: false },
  ],
  Empty: [],
};

test('the file browser lists folders on demand and marks who holds each file', async (t) => {
  const hall = task({ name: 'Hall', files: ['Content/Hall.umap'] });
  let heldContent;
  const { page, stub } = await start(t, {
    setup: (s) => {
      oneProject(s, {
        tasks: [hall],
        locks: [
          { id: '1', path: 'Content/Keep.umap', owner: 'bob', locked_at: null },
          { id: '2', path: 'Content/Mine.umap', owner: USER, locked_at: null },
        ],
      });
      s.set('GET /repos/acme/throne/tree', (call) => TREE[call.query.dir]);
      heldContent = s.hold('GET /repos/acme/throne/tree');
      s.set(`POST /tasks/${hall.id}/checkout`, { locked: ['README.md'], conflicts: [] });
    },
  });
  const c = card(page, 'Hall');
  await c.locator('.browse-toggle').click();
  // The root listing is held: the box says so.
  const rootCall = await heldContent.arrived;
  assert.equal(rootCall.url, '/repos/acme/throne/tree?dir=');
  await c.locator('.tree-empty', { hasText: 'Loading…' }).waitFor();
  heldContent.release(TREE['']);
  await c.locator('.tree-dir', { hasText: 'Content' }).waitFor();

  heldContent = stub.hold('GET /repos/acme/throne/tree');
  await c.locator('.tree-dir', { hasText: 'Content' }).click();
  await heldContent.arrived;
  await c.locator('.tree-row', { hasText: 'loading…' }).waitFor();
  heldContent.release(TREE.Content);
  await c.locator('.tree-file', { hasText: 'Hall.umap' }).waitFor();

  const file = (name) => c.locator('.tree-file').filter({ has: page.getByText(name, { exact: true }) });
  assert.equal((await file('Hall.umap').locator('.badge').textContent()).trim(), 'checked out');
  assert.equal((await file('Keep.umap').locator('.badge.other').textContent()).trim(), 'bob');
  assert.equal((await file('Mine.umap').locator('.badge.mine').textContent()).trim(), 'checked out');
  for (const name of ['Hall.umap', 'Keep.umap', 'Mine.umap']) assert.ok(await file(name).isDisabled(), name);
  assert.ok(await file('README.md').isEnabled());
  assert.equal(await file('Hall.umap').evaluate((e) => e.style.paddingLeft), '38px');
  assert.equal(await file('README.md').evaluate((e) => e.style.paddingLeft), '22px');
  assert.equal(await c.locator('.tree-dir', { hasText: 'Content' }).evaluate((e) => e.style.paddingLeft), '6px');
  await screenshot(page, 'tree');

  // An empty folder is listed once and never asked for again.
  await c.locator('.tree-dir', { hasText: 'Empty' }).click();
  await c.locator('.tree-dir', { hasText: 'Empty' }).click();
  await c.locator('.tree-dir', { hasText: 'Empty' }).click();
  await eventually(() => assert.equal(stub.calls.filter((x) => x.query.dir === 'Empty').length, 1));

  // Closing and reopening forgets nothing.
  await c.locator('.browse-toggle').click();
  await c.locator('.browse-toggle').click();
  await file('README.md').click();
  await page.locator('.toast.lock', { hasText: 'Checked out 1 file' }).waitFor();
  assert.equal(stub.callsTo('GET /repos/acme/throne/tree').length, 3);
});

test('a failed listing shows its error and is asked again on the next opening', async (t) => {
  const hall = task({ name: 'Hall' });
  const { page, stub } = await start(t, {
    setup: (s) => {
      oneProject(s, { tasks: [hall] });
      s.set('GET /repos/acme/throne/tree', failure(500, 'git command failed: bad tree'));
    },
  });
  const c = card(page, 'Hall');
  await c.locator('.browse-toggle').click();
  await c.locator('.tree-error', { hasText: 'git command failed: bad tree' }).waitFor();
  assert.equal(await c.locator('.tree-empty').textContent(), 'This project has no tracked files.');
  stub.set('GET /repos/acme/throne/tree', TREE['']);
  await c.locator('.browse-toggle').click();
  await c.locator('.browse-toggle').click();
  await c.locator('.tree-file', { hasText: 'README.md' }).waitFor();
  assert.equal(await c.locator('.tree-error').count(), 0);
});

test('the filter searches the whole project and keeps only the answer for the text on screen', async (t) => {
  const hall = task({ name: 'Hall' });
  const held = {};
  const { page, stub } = await start(t, {
    setup: (s) => {
      oneProject(s, { tasks: [hall], locks: [{ id: '1', path: 'Content/Keep.umap', owner: 'bob', locked_at: null }] });
      s.set('GET /repos/acme/throne/tree', TREE['']);
      s.set('GET /repos/acme/throne/files', (call) => {
        if (call.query.q.trim() === 'ke') return new Promise((r) => (held.ke = r));
        if (call.query.q.trim() === 'kee') return ['Content/Keep.umap'];
        return [];
      });
    },
  });
  const c = card(page, 'Hall');
  await c.locator('.browse-toggle').click();
  const filter = c.getByPlaceholder('Filter by name (searches the whole project)…');
  await filter.fill('   ');
  await c.locator('.tree-file', { hasText: 'README.md' }).waitFor();
  assert.equal(stub.callsTo('GET /repos/acme/throne/files').length, 0);

  await filter.pressSequentially('ke', { delay: 10 });
  await eventually(() => assert.ok(held.ke));
  await filter.press('e');
  await c.locator('.tree-file', { hasText: 'Content/Keep.umap' }).waitFor();
  const files = stub.callsTo('GET /repos/acme/throne/files');
  assert.equal(files.at(-1).url, '/repos/acme/throne/files?q=%20%20%20kee&limit=40');
  assert.equal(await c.locator('.tn.flat').textContent(), 'Content/Keep.umap');
  assert.equal((await c.locator('.badge.other').textContent()).trim(), 'bob');

  // The answer for the older text arrives last and must not replace the newer one.
  held.ke(['README.md', 'Other.md']);
  await new Promise((r) => setTimeout(r, 200));
  assert.deepEqual(await texts(c, '.tn.flat'), ['Content/Keep.umap']);

  await filter.fill('zzz & y');
  await c.locator('.tree-empty', { hasText: 'No files match “zzz & y”.' }).waitFor();
  assert.equal(stub.callsTo('GET /repos/acme/throne/files').at(-1).url, '/repos/acme/throne/files?q=zzz%20%26%20y&limit=40');
});

test('a late listing for the previous project does not appear in the new one', async (t) => {
  const throneTask = task({ name: 'Throne work' });
  const castleTask = task({ name: 'Castle work', repo: 'acme/castle' });
  let heldTree;
  const { page } = await start(t, {
    setup: (s) => {
      oneProject(s, { tasks: [throneTask, castleTask] });
      s.set('GET /repos/configured', [
        { full_name: 'acme/throne', path: '/w/t', base_branch: 'main' },
        { full_name: 'acme/castle', path: '/w/c', base_branch: 'main' },
      ]);
      s.set('GET /repos/acme/castle/health', health());
      s.set('GET /repos/acme/castle/branches', []);
      s.set('GET /repos/acme/castle/locks', []);
      s.set('GET /repos/acme/castle/tree', [{ name: 'Castle.umap', path: 'Castle.umap', is_dir: false }]);
      heldTree = s.hold('GET /repos/acme/throne/tree');
    },
  });
  await card(page, 'Throne work').locator('.browse-toggle').click();
  await heldTree.arrived;
  await page.locator('.project-item', { hasText: 'castle' }).click();
  await card(page, 'Castle work').locator('.browse-toggle').click();
  await page.locator('.tree-file', { hasText: 'Castle.umap' }).waitFor();
  heldTree.release([{ name: 'Throne.umap', path: 'Throne.umap', is_dir: false }]);
  await new Promise((r) => setTimeout(r, 200));
  assert.deepEqual(await texts(page, '.tree-file .tn'), ['Castle.umap']);
});

test('a file shows the lock only as the server lists it; a closed pull request offers release and revert', async (t) => {
  const working = task({
    name: 'Working',
    files: ['Mine.umap', 'Lost.umap', 'Taken.umap', 'Unlisted.umap'],
    file_locks: { 'Mine.umap': USER.toUpperCase(), 'Lost.umap': null, 'Taken.umap': 'bob' },
  });
  const closed = task({ name: 'Closed', state: 'Submitted', pr_number: 9, pr_closed: true, files: ['Keep.umap'], file_locks: { 'Keep.umap': USER } });
  const review = task({ name: 'Review', state: 'Submitted', pr_number: 8, files: ['Wait.umap'], file_locks: { 'Wait.umap': USER } });
  const { page, stub } = await start(t, {
    setup: (s) => {
      oneProject(s, { tasks: [working, closed, review] });
      s.set(`POST /tasks/${closed.id}/release`, { ok: true });
    },
  });
  const w = card(page, 'Working');
  await w.locator('.file-list li').first().waitFor();
  const locked = await w.locator('.file-list li').evaluateAll((els) =>
    els.map((li) => [li.querySelector('.file-path').textContent, li.querySelector('.lock-ico').dataset.locked]),
  );
  assert.deepEqual(locked, [
    ['Mine.umap', 'yes'],
    ['Lost.umap', 'no'],
    ['Taken.umap', 'no'],
    ['Unlisted.umap', 'no'],
  ]);
  assert.deepEqual(await texts(w, '.held-by'), ['locked by bob']);

  const c = card(page, 'Closed');
  assert.equal(
    (await c.locator('.pr-closed').textContent()).replace(/\s+/g, ' ').trim(),
    'Pull request #9 was closed without merging. Release or revert its files to give up their locks.',
  );
  assert.equal(await c.getByRole('button', { name: 'revert' }).count(), 1);
  await c.getByRole('button', { name: 'release' }).click();
  await eventually(() => assert.equal(stub.callsTo(`POST /tasks/${closed.id}/release`).length, 1));
  assert.deepEqual(stub.callsTo(`POST /tasks/${closed.id}/release`)[0].body, { paths: ['Keep.umap'] });

  const r = card(page, 'Review');
  assert.equal(await r.locator('.file-actions').count(), 0);
  assert.equal(await r.locator('.pr-closed').count(), 0);
});
