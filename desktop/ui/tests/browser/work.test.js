// The My Work pane: health, task start and its refusals, resets, branches, and answers that
// arrive after the user moved to another project.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { screenshot } from '../support/harness.js';
import { eventually, health, icons, oneProject, pageFixture, repo, task, texts, USER } from '../support/fixture.js';
import { failure } from '../support/stub-service.js';

const start = pageFixture();

const OVERWRITE =
  'git command failed: error: Your local changes to the following files would be overwritten by checkout:\n' +
  '\tContent/Hall.umap\nPlease commit your changes or stash them before you switch branches.\nAborting';

async function ready(page) {
  await page.locator('.health-card').waitFor();
}

test('the health card shows branch, local changes and distance from the base branch', async (t) => {
  const changed = Array.from({ length: 51 }, (_, i) => `Content/Props/Crate_${String(i).padStart(2, '0')}.uasset`);
  const { page } = await start(t, {
    setup: (s) =>
      oneProject(s, {
        repoHealth: health({ branch: 'wip/alice/hall', clean: false, changed, ahead: 2, behind: 5 }),
        branches: ['main', 'wip/alice/hall', 'wip/alice/old'],
        tasks: [task({ name: 'Hall lighting', files: ['Content/Hall.umap'] })],
      }),
  });
  await ready(page);
  await eventually(async () => assert.equal((await page.locator('.health-card .branch').textContent()).trim(), 'wip/alice/hall'));
  assert.equal((await page.locator('.pill.warn').textContent()).trim(), '51 local changes');
  assert.deepEqual(await texts(page, '.diverge > span'), ['2', '5']);
  assert.deepEqual(await icons(page, '.diverge > span'), ['arrow-up', 'arrow-down']);
  assert.equal((await page.locator('.pane-head .crumb').textContent()).trim(), 'acme /');
  assert.deepEqual(await texts(page, '.pane-head-meta .chip'), ['/work/throne', 'base: main']);

  await page.locator('.changed-details summary').click();
  assert.equal((await page.locator('.changed-details summary').textContent()).trim(), '51 changed files');
  const lines = await texts(page, '.changed-list li');
  assert.equal(lines.length, 51);
  assert.equal(lines[49], changed[49]);
  assert.equal(lines[50], '…and 1 more');

  // The base branch and the checked-out branch cannot be deleted from here; others can.
  assert.deepEqual(await texts(page, '.branch-row .branch-name'), ['main', 'wip/alice/hall', 'wip/alice/old']);
  assert.equal(await page.locator('.branch-row').nth(0).locator('.del').count(), 0);
  assert.equal((await page.locator('.branch-row').nth(1).locator('.cur-tag').textContent()), 'current');
  assert.equal(await page.locator('.branch-row').nth(1).locator('.del').count(), 0);
  assert.equal(await page.locator('.branch-row').nth(2).locator('.del').count(), 1);
  assert.equal((await page.locator('.nav-count').textContent()).trim(), '1');
  await screenshot(page, 'my-work');
});

test('the health card names what stops work in the copy, and nothing while all is well', async (t) => {
  const { page, stub } = await start(t, {
    setup: (s) =>
      oneProject(s, {
        repoHealth: health({
          clean: false,
          changed: ['Content/Hall.umap'],
          origin_mismatch: { origin: 'https://git.example.com/bob/other.git', expected: 'https://git.example.com/acme/throne' },
          lfs_not_set_up: { paths: ['Content/Hall.umap'] },
          base_missing: { branch: 'main' },
        }),
      }),
  });
  await ready(page);
  await page.locator('.health-problems li').first().waitFor();
  const lines = await texts(page, '.health-problems li');
  assert.equal(lines.length, 3);
  assert.match(lines[0], /^This folder is a clone of https:\/\/git\.example\.com\/bob\/other\.git, not of /);
  assert.match(lines[1], /^Git LFS isn’t set up in this folder, so 1 changed file /);
  assert.match(lines[2], /^The base branch “main” is no longer on the server\./);
  assert.deepEqual(await icons(page, '.health-problems li'), ['warning', 'warning', 'warning']);
  await screenshot(page, 'my-work-problems');

  stub.set('GET /repos/acme/throne/health', health());
  await page.locator('.health-actions .micro-btn').click();
  await page.locator('.pill.ok').waitFor();
  assert.equal(await page.locator('.health-problems').count(), 0);
});

test('singular texts, a clean copy, and a project without its configured record', async (t) => {
  const { page, stub } = await start(t, {
    setup: (s) => oneProject(s, { repoHealth: health({ clean: false, changed: ['a.txt'] }), branches: ['main', 'dev'] }),
  });
  await ready(page);
  await page.locator('.pill.warn', { hasText: '1 local change' }).waitFor();
  assert.equal((await page.locator('.changed-details summary').textContent()).trim(), '1 changed file');

  // A health load that fails: dashes, "…" as the branch, and only "main" is protected.
  stub.set('GET /repos/acme/throne/health', failure(500, 'git command failed: broken'));
  stub.set('GET /repos/acme/throne/branches', ['main', 'wip/x']);
  await page.getByTitle('Refresh').click();
  await eventually(async () => assert.equal((await page.locator('.health-card .branch').textContent()).trim(), '…'));
  assert.deepEqual(await texts(page, '.health-item .muted.small'), ['—', '—']);
  assert.equal(await page.locator('.changed-details').count(), 0);
});

test('a refusal for local changes offers the discard, which resets and starts the task again', async (t) => {
  let attempts = 0;
  const { page, stub } = await start(t, {
    setup: (s) => {
      oneProject(s, { repoHealth: health({ clean: false, changed: ['Content/Hall.umap'] }) });
      s.set('POST /tasks', (call) => {
        attempts += 1;
        if (attempts === 1) return failure(500, OVERWRITE);
        return { ...task({ name: call.body.name }), branch: 'wip/alice/retexture-the-hall' };
      });
      s.set('POST /repos/acme/throne/reset', { ok: true });
    },
  });
  await ready(page);
  const newTask = page.getByRole('button', { name: 'New task' });
  await page.locator('#newtask').fill('   ');
  assert.ok(await newTask.isDisabled());
  await page.locator('#newtask').press('Enter');
  await page.locator('#newtask').fill('Retexture the hall');
  await page.locator('#newtask').press('Enter');
  await page.locator('.dirty-block').waitFor();
  assert.equal(await page.locator('.toast').count(), 0);
  assert.equal(stub.callsTo('POST /tasks').length, 1);
  assert.deepEqual(stub.callsTo('POST /tasks')[0].body, { repo: 'acme/throne', name: 'Retexture the hall' });
  await screenshot(page, 'dirty-block');

  await page.getByRole('button', { name: 'Discard changes & create' }).click();
  await page.locator('.toast', { hasText: 'Created “Retexture the hall” on wip/alice/retexture-the-hall' }).waitFor();
  assert.equal(stub.callsTo('POST /repos/acme/throne/reset').length, 1);
  assert.equal(stub.callsTo('POST /tasks').length, 2);
  assert.equal(await page.locator('.dirty-block').count(), 0);
  assert.equal(await page.locator('#newtask').inputValue(), '');
});

test('a task name with "stash" or "clean" never turns a refusal into the discard offer', async (t) => {
  const refusals = {
    'Stash uncommitted props':
      'config error: You already have an active task “Stash uncommitted props” with 2 checked-out files. Check it in or release those files before starting a new one.',
    'Not clean': "git command failed: fatal: cannot lock ref 'refs/heads/wip/alice/not-clean': reference already exists",
  };
  const { page, stub } = await start(t, {
    setup: (s) => {
      oneProject(s);
      s.set('POST /tasks', (call) => failure(call.body.name === 'Not clean' ? 500 : 400, refusals[call.body.name]));
    },
  });
  await ready(page);
  for (const [name, text] of Object.entries(refusals)) {
    await page.locator('#newtask').fill(name);
    await page.getByRole('button', { name: 'New task' }).click();
    // The refusal stays under the form, in the service's words without the kind in front.
    await page.locator('.create-card .problem-msg', { hasText: text.replace(/^config error: /, '') }).waitFor();
    assert.equal(await page.locator('.toast').count(), 0);
    assert.equal(await page.locator('.dirty-block').count(), 0, name);
    assert.equal(await page.locator('#newtask').inputValue(), name);
  }
  assert.equal(stub.callsTo('POST /repos/acme/throne/reset').length, 0);
});

test('reset to clean asks first, reports, and keeps the confirmation open on failure', async (t) => {
  const { page, stub } = await start(t, {
    setup: (s) => {
      oneProject(s, { repoHealth: health({ clean: false, changed: ['x'] }) });
      s.set('POST /repos/acme/throne/reset', failure(500, 'git command failed: fetch exploded'));
    },
  });
  await ready(page);
  await page.getByRole('button', { name: 'Reset to clean…' }).click();
  assert.match(await page.locator('.reset-confirm').textContent(), /Discard all local changes and pull a clean copy of throne from the server\? This cannot be undone\./);
  await page.getByRole('button', { name: 'Discard & reset' }).click();
  await page.locator('.problem-msg', { hasText: 'git command failed: fetch exploded' }).waitFor();
  assert.equal(await page.locator('.reset-confirm').count(), 1);

  stub.set('POST /repos/acme/throne/reset', { ok: true });
  stub.set('GET /repos/acme/throne/health', health());
  const held = stub.hold('POST /repos/acme/throne/reset');
  await page.getByRole('button', { name: 'Discard & reset' }).click();
  await held.arrived;
  assert.ok(await page.getByRole('button', { name: 'Resetting…' }).isDisabled());
  assert.ok(await page.getByRole('button', { name: 'Reset to clean…' }).isDisabled());
  held.release({ ok: true });
  await page.locator('.toast.unlock', { hasText: 'Reset to a clean copy from the server' }).waitFor();
  assert.equal(await page.locator('.reset-confirm').count(), 0);
  assert.equal(await page.locator('.problem-box').count(), 0);
  await page.locator('.pill.ok', { hasText: 'Clean' }).waitFor();
});

test('deleting a branch reports and reloads; a refusal shows the service text', async (t) => {
  const { page, stub } = await start(t, {
    setup: (s) => {
      oneProject(s, { branches: ['main', 'wip/alice/old', 'wip/alice/older'] });
      s.set('POST /repos/acme/throne/branches/delete', (call) =>
        call.body.name === 'wip/alice/old' ? { ok: true } : failure(500, "git command failed: error: branch 'wip/alice/older' not found"),
      );
    },
  });
  await ready(page);
  await page.locator('.branch-row', { hasText: 'wip/alice/older' }).waitFor();
  stub.set('GET /repos/acme/throne/branches', ['main', 'wip/alice/older']);
  const row = (name) => page.locator('.branch-row').filter({ has: page.getByText(name, { exact: true }) });
  await row('wip/alice/old').getByRole('button', { name: 'delete' }).click();
  await page.locator('.toast.unlock', { hasText: 'Deleted branch wip/alice/old' }).waitFor();
  await eventually(async () => assert.deepEqual(await texts(page, '.branch-name'), ['main', 'wip/alice/older']));

  await row('wip/alice/older').getByRole('button', { name: 'delete' }).click();
  await page.locator('.problem-msg', { hasText: "branch 'wip/alice/older' not found" }).waitFor();
  await page.locator('.problem-box').getByRole('button', { name: 'dismiss' }).click();
  assert.equal(await page.locator('.problem-box').count(), 0);
});

test('a late health answer for the previous project is dropped, and its flag still clears', async (t) => {
  let heldHealth;
  let heldLocks;
  const { page, stub } = await start(t, {
    setup: (s) => {
      oneProject(s, { tasks: [task({ repo: 'acme/castle', name: 'Castle walls' })] });
      s.set('GET /repos/configured', [repo('acme/throne'), repo('acme/castle')]);
      heldHealth = s.hold('GET /repos/acme/throne/health');
      heldLocks = s.hold('GET /repos/acme/throne/locks');
      s.set('GET /repos/acme/castle/health', health({ branch: 'main', clean: true }));
      s.set('GET /repos/acme/castle/locks', []);
      s.set('GET /repos/acme/castle/branches', ['main']);
    },
  });
  await heldHealth.arrived;
  await page.locator('.project-item', { hasText: 'castle' }).click();
  await page.locator('.pill.ok').waitFor();

  // throne's answers arrive now, with changed files and a lock.
  heldHealth.release(health({ branch: 'wip/alice/throne', clean: false, changed: ['Content/Throne.umap'] }));
  heldLocks.release([{ id: '1', path: 'Content/Throne.umap', owner: 'bob', locked_at: null }]);
  await eventually(() => assert.equal(stub.callsTo('GET /repos/acme/throne/locks').length, 1));
  await new Promise((r) => setTimeout(r, 200));
  assert.equal((await page.locator('.health-card .branch').textContent()).trim(), 'main');
  assert.equal(await page.locator('.file-chip').count(), 0);
  assert.equal(await page.locator('.pill.warn').count(), 0);
  assert.ok(await page.getByTitle('Refresh').isEnabled());
  await page.getByRole('button', { name: /Locks/ }).click();
  await page.getByText('No files are checked out').waitFor();
});

test('texts from the service are shown as text, never as markup', async (t) => {
  const evil = '<img src=x onerror="window.__owned=1"><b>bold</b>';
  const { page, stub } = await start(t, {
    setup: (s) => {
      oneProject(s, {
        repoHealth: health({ branch: evil, clean: false, changed: [`Content/${evil}.uasset`] }),
        tasks: [task({ name: evil, branch: `wip/alice/${evil}`, files: [`Maps/${evil}`] })],
        branches: ['main', evil],
        locks: [{ id: 'l1', path: `Maps/${evil}`, owner: evil, locked_at: null }],
      });
      s.set('GET /repos/configured', [repo(`acme/${evil}`), repo('acme/throne')]);
      s.set(`GET /repos/acme/${evil}/health`, health());
      s.set('POST /tasks', failure(500, evil));
      s.set('GET /logs', { log: evil });
    },
  });
  await page.locator('.app').waitFor();
  await page.locator('.project-item', { hasText: 'throne' }).click();
  await page.locator('.task-name').waitFor();
  await page.locator('#newtask').fill('x');
  await page.getByRole('button', { name: 'New task' }).click();
  await page.locator('.problem-msg').waitFor();
  stub.sendEvent({ type: 'LockAcquired', repo: 'acme/throne', path: evil, owner: evil });
  await page.locator('.toast.lock').waitFor();

  assert.equal(await page.locator('.task-name').textContent(), evil);
  assert.equal((await page.locator('.problem-msg').textContent()).trim(), evil);
  await page.getByRole('button', { name: /Locks/ }).click();
  await page.locator('.lock-row').waitFor();
  await page.getByRole('button', { name: /Logs/ }).click();
  await eventually(async () => assert.equal(await page.locator('.logconsole').textContent(), evil));
  assert.equal(await page.locator('img, b').count(), 0);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  void USER;
});
