// The lock browser, the log pane's copy button and the add-project dialog with the desktop's
// folder picker.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { screenshot } from '../support/harness.js';
import { eventually, oneProject, pageFixture, repo, texts, USER } from '../support/fixture.js';
import { failure } from '../support/stub-service.js';

const start = pageFixture();
const NOW = new Date('2024-05-01T12:00:00Z');

const LOCKS = [
  { id: '1', path: 'Content/Maps/Hall.umap', owner: USER, locked_at: '2024-05-01T11:00:00Z' },
  { id: '2', path: 'Content/Props/Crate.uasset', owner: 'bob', locked_at: null },
  { id: '3', path: 'Content/Keep.umap', owner: 'Alice', locked_at: 'whenever' },
  { id: '4', path: 'Content/Nobody.umap', owner: '', locked_at: '' },
  // Named on a Mac: the accent is a character of its own after the "e".
  { id: '5', path: 'Art/Cafe\u0301.psd', owner: 'carol', locked_at: null },
];

test('the lock browser lists who holds what, marks own locks and filters as you type', async (t) => {
  const { page, stub } = await start(t, { clock: NOW, setup: (s) => oneProject(s, { locks: LOCKS }) });
  await page.locator('.app').waitFor();
  await page.getByRole('button', { name: /Locks/ }).click();
  await page.locator('.lock-row').first().waitFor();
  assert.equal((await page.locator('.pane-head .chip').textContent()).trim(), 'throne');
  assert.deepEqual(await texts(page, '.owner-avatar'), ['A', 'B', 'A', '?', 'C']);
  assert.deepEqual(
    (await texts(page, '.lock-main .muted')).map((s) => s.replace(/\s+/g, ' ')),
    ['You · 1h ago', 'bob', 'You ·', '', 'carol'],
  );
  // Gitea names are one account whatever their case: "Alice" is the user too.
  assert.deepEqual(
    await page.locator('.lock-row').evaluateAll((els) => els.map((e) => e.classList.contains('mine'))),
    [true, false, true, false, false],
  );
  assert.equal(await page.locator('.you-tag').count(), 2);
  assert.equal(await page.locator('.owner-avatar.me').count(), 2);
  assert.equal(await page.locator('.lock-row .file-path').first().getAttribute('title'), 'Content/Maps/Hall.umap');
  await screenshot(page, 'locks');

  const search = page.getByPlaceholder('Search by file or person…');
  await search.fill('  BOB ');
  assert.deepEqual(await texts(page, '.lock-row .file-path'), ['Content/Props/Crate.uasset']);
  await search.fill('maps/h');
  assert.deepEqual(await texts(page, '.lock-row .file-path'), ['Content/Maps/Hall.umap']);
  // Typed with the accent as part of the letter, it still finds the Mac's name.
  await search.fill('CAF\u00c9');
  assert.deepEqual(await texts(page, '.lock-row .file-path'), ['Art/Cafe\u0301.psd']);
  await search.fill('zzz');
  await page.getByText('Nothing matches').waitFor();
  await search.fill('');
  assert.equal(await page.locator('.lock-row').count(), 5);
  assert.equal(stub.callsTo('GET /repos/acme/throne/locks').length, 2); // selection, then the view
});

test('lock loads: empty project, refresh while loading, and a project the service lacks', async (t) => {
  let held;
  const { page, stub } = await start(t, {
    setup: (s) => {
      oneProject(s, { locks: [] });
      s.set('GET /repos/configured', [repo('acme/throne'), repo('acme/gone')]);
      s.set('GET /repos/acme/gone/locks', failure(404, 'not found: repo acme/gone'));
    },
  });
  await page.locator('.app').waitFor();
  await page.getByRole('button', { name: /Locks/ }).click();
  await page.getByText('No files are checked out').waitFor();
  assert.ok(await page.getByText('Everything in this project is free to check out.').isVisible());

  held = stub.hold('GET /repos/acme/throne/locks');
  await page.getByRole('button', { name: 'Refresh' }).click();
  await held.arrived;
  await page.getByText('Loading locks…').waitFor();
  assert.ok(await page.getByRole('button', { name: 'Refreshing…' }).isDisabled());
  held.release(LOCKS.slice(0, 1));
  await page.locator('.lock-row').waitFor();

  // Events reload the lock list while this view is shown.
  const before = stub.callsTo('GET /repos/acme/throne/locks').length;
  stub.sendEvent({ type: 'LockAcquired', repo: 'acme/throne', path: 'x', owner: 'bob' });
  await eventually(() => assert.equal(stub.callsTo('GET /repos/acme/throne/locks').length, before + 1));

  await page.locator('.project-item', { hasText: 'gone' }).click();
  await page.getByRole('button', { name: /Locks/ }).click();
  await eventually(async () =>
    assert.equal(
      await page.locator('.alert').textContent(),
      'That project isn’t set up on this PC yet. Add it from the sidebar first.',
    ),
  );
  assert.equal(await page.locator('.lock-row').count(), 0);
});

test('Copy puts the loaded log on the clipboard, never the placeholder', async (t) => {
  const { page, stub } = await start(t, { setup: (s) => oneProject(s) });
  await page.locator('.app').waitFor();
  await page.evaluate(() => {
    window.__copied = [];
    navigator.clipboard.writeText = async (text) => window.__copied.push(text);
  });
  await page.getByRole('button', { name: /Logs/ }).click();
  await page.getByText('Waiting for activity… the daemon writes here as it works.').waitFor();
  await page.getByRole('button', { name: 'Copy' }).click();
  stub.set('GET /logs', { log: 'INFO brindled: listening' });
  await page.getByRole('button', { name: 'Refresh' }).click();
  await page.getByText('INFO brindled: listening').waitFor();
  await page.getByRole('button', { name: 'Copy' }).click();
  assert.deepEqual(await page.evaluate(() => window.__copied), ['', 'INFO brindled: listening']);
});

const AVAILABLE = [
  { full_name: 'acme/throne', permissions: { admin: false, push: true, pull: true } },
  { full_name: 'acme/castle', permissions: { admin: false, push: true, pull: true } },
  { full_name: 'acme/moat-works', permissions: { admin: false, push: true, pull: true } },
  { full_name: 'other/readonly', permissions: { admin: false, push: false, pull: true } },
];

test('adding a project: choose, browse for the folder, set up, and land in My Work', async (t) => {
  const asked = [];
  let folder = '/home/alice/Castle';
  const { page, stub } = await start(t, {
    bridge: (cmd, args) => {
      asked.push({ cmd, args });
      return folder;
    },
    setup: (s) => {
      oneProject(s);
      s.set('GET /repos/available', AVAILABLE);
      s.set('GET /repos/acme/castle/health', { branch: 'main', clean: true, changed: [], ahead: 0, behind: 0 });
      s.set('GET /repos/acme/castle/branches', ['main']);
      s.set('GET /repos/acme/castle/locks', []);
      s.set('POST /repos/add', (call) => {
        if (call.body.path === '/nowhere') return failure(400, 'config error: /nowhere is not a git repository (no .git found)');
        s.set('GET /repos/configured', [repo('acme/throne'), repo('acme/castle', { path: call.body.path })]);
        return { full_name: call.body.full_name, ok: true };
      });
    },
  });
  await page.locator('.app').waitFor();
  await page.getByRole('button', { name: /Logs/ }).click();
  await page.locator('.add-project').click();
  const dialog = page.locator('.modal');
  await dialog.waitFor();
  // Configured and read-only repositories are not offered while a pushable one is.
  assert.deepEqual(await texts(page, '.repo-option .proj-name'), ['castle', 'moat-works']);
  assert.deepEqual(await texts(page, '.repo-option .proj-avatar'), ['CA', 'MW']);
  assert.equal((await page.locator('.repo-option.selected .proj-name').textContent()), 'castle');
  await page.locator('.repo-option', { hasText: 'moat-works' }).click();
  assert.equal((await page.locator('.repo-option.selected .proj-name').textContent()), 'moat-works');
  assert.equal(await page.locator('.repo-option.selected .check').count(), 1);
  await page.locator('.repo-option', { hasText: 'castle' }).click();

  // The folder field is checked before anything is sent.
  await page.locator('#add-path').fill('   ');
  await page.locator('.modal').getByRole('button', { name: 'Add project' }).click();
  assert.equal(await page.locator('.modal .alert').textContent(), 'Choose the local folder where this project lives on your PC.');

  // The desktop's picker fills the field; a cancelled pick leaves it alone.
  await page.getByRole('button', { name: 'Browse…' }).click();
  await eventually(async () => assert.equal(await page.locator('#add-path').inputValue(), '/home/alice/Castle'));
  assert.deepEqual(asked[0], {
    cmd: 'plugin:dialog|open',
    args: { options: { directory: true, multiple: false, title: 'Select your local project folder' } },
  });
  folder = null;
  await page.getByRole('button', { name: 'Browse…' }).click();
  await eventually(() => assert.equal(asked.length, 2));
  assert.equal(await page.locator('#add-path').inputValue(), '/home/alice/Castle');
  await screenshot(page, 'add-project');

  // A refused folder keeps the dialog open with the service's text.
  await page.locator('#add-path').fill('/nowhere');
  await page.locator('.modal').getByRole('button', { name: 'Add project' }).click();
  await eventually(async () =>
    assert.equal(await page.locator('.modal .alert').textContent(), '/nowhere is not a git repository (no .git found)'),
  );

  await page.locator('#add-path').fill('  /home/alice/Castle ');
  await page.locator('.modal').getByRole('button', { name: 'Add project' }).click();
  await page.locator('.toast.info', { hasText: 'castle is ready to use' }).waitFor();
  assert.deepEqual(stub.callsTo('POST /repos/add').at(-1).body, { full_name: 'acme/castle', path: '/home/alice/Castle' });
  assert.equal(await page.locator('.modal').count(), 0);
  await page.locator('.project-item.selected', { hasText: 'castle' }).waitFor();
  assert.equal(await page.locator('.pane-head h1').textContent(), 'castle');

  // Reopening starts afresh: first option, empty folder, no alert.
  await page.locator('.add-project').click();
  assert.equal(await page.locator('#add-path').inputValue(), '');
  assert.equal(await page.locator('.modal .alert').count(), 0);
  assert.equal((await page.locator('.repo-option.selected .proj-name').textContent()), 'moat-works');
  await page.locator('.modal-scrim').click({ position: { x: 5, y: 5 } });
  assert.equal(await page.locator('.modal').count(), 0);
});

test('the dialog when nothing can be added', async (t) => {
  const { page, stub } = await start(t, {
    setup: (s) => {
      oneProject(s);
      s.set('GET /repos/available', [
        { full_name: 'acme/throne', permissions: { admin: false, push: true, pull: true } },
        { full_name: 'other/ro', permissions: { admin: false, push: false, pull: true } },
      ]);
    },
  });
  await page.locator('.app').waitFor();
  await page.locator('.add-project').click();
  assert.equal(await page.locator('.empty-pick').textContent().then((s) => s.trim()), 'Every repository you can access is already set up.');
  assert.ok(await page.locator('.modal').getByRole('button', { name: 'Add project' }).isDisabled());
  await page.getByTitle('Close').click();

  // An account that can push nowhere is offered its read-only repositories.
  stub.set('GET /repos/available', [
    { full_name: 'other/ro', permissions: { admin: false, push: false, pull: true } },
    { full_name: 'other/ro2' },
  ]);
  stub.set('GET /repos/configured', []);
  await page.getByTitle('Sign out').click();
  await page.getByRole('button', { name: /Sign in with Gitea/ }).click();
  await page.getByText('Set up your first one').click();
  assert.deepEqual(await texts(page, '.repo-option .ro-tag'), ['read-only', 'read-only']);

  stub.set('GET /repos/available', []);
  await page.getByRole('button', { name: 'Cancel' }).click();
  await page.getByTitle('Sign out').click();
  await page.getByRole('button', { name: /Sign in with Gitea/ }).click();
  await page.getByRole('button', { name: 'Add a project' }).click();
  assert.equal(await page.locator('.empty-pick').textContent().then((s) => s.trim()), 'No repositories found on your Gitea account yet.');
  assert.ok(await page.locator('.modal').getByRole('button', { name: 'Add project' }).isDisabled());
});
