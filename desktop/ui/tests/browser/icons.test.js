// The page's icons are drawn, never typed: a symbol character's look depends on the machine's
// fonts (an emoji or a rare symbol shows as an empty box where the font lacks it). Every screen is
// searched for symbol characters in its text, placeholders and tooltips, and for icons that draw
// nothing.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { health, oneProject, pageFixture, task, USER } from '../support/fixture.js';
import { failure } from '../support/stub-service.js';

const start = pageFixture();

/** What the screen shows that depends on the fonts: non-ASCII symbols, and icons without shapes. */
async function fontDependent(page) {
  return page.evaluate(() => {
    const symbol = /(?![\0-\x7F])\p{S}/u;
    const found = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (symbol.test(node.data)) found.push(`text ${JSON.stringify(node.data.trim())}`);
    }
    for (const el of document.querySelectorAll('[placeholder], [title]')) {
      for (const attr of ['placeholder', 'title']) {
        const value = el.getAttribute(attr);
        if (value && symbol.test(value)) found.push(`${attr} ${JSON.stringify(value)}`);
      }
    }
    for (const svg of document.querySelectorAll('svg')) {
      if (!svg.classList.contains('icon') || svg.getAttribute('aria-hidden') !== 'true' || !svg.querySelector('path')) {
        found.push(`icon ${svg.dataset.icon ?? svg.outerHTML.slice(0, 80)}`);
      }
    }
    return found;
  });
}

async function assertDrawn(page, screen) {
  assert.deepEqual(await fontDependent(page), [], `${screen}: font-dependent glyphs`);
}

/**
 * Icon-only and icon-led controls: each holds a drawn icon and keeps its name. Waited for, as a
 * control may be busy a moment ("Refreshing…" while a reload the screen started runs).
 */
async function assertIconButtons(page, names) {
  for (const name of names) {
    const icon = page.getByRole('button', { name, exact: true }).locator('svg.icon').first();
    const drawn = await icon.waitFor({ timeout: 5000 }).then(
      () => true,
      () => false,
    );
    assert.ok(drawn, `the button "${name}" draws its icon`);
  }
}

test('the start screens, the welcome card and the add-project dialog draw their icons', async (t) => {
  let boot;
  let signIn;
  const { page } = await start(t, {
    setup: (s) => {
      boot = s.hold('GET /health');
      s.set('GET /auth/status', { signed_in: false, user: null });
      signIn = s.hold('POST /auth/start');
      s.set('GET /repos/available', [{ full_name: 'acme/throne', permissions: { admin: false, push: true, pull: true } }]);
    },
  });
  await boot.arrived;
  await page.getByText('Connecting to Brindle…').waitFor();
  await assertDrawn(page, 'loading');

  boot.release({ user: USER, version: '0.2.5' });
  await page.getByRole('button', { name: 'Sign in with Gitea' }).waitFor();
  await assertDrawn(page, 'sign-in');
  await assertIconButtons(page, ['Sign in with Gitea']);

  await page.getByRole('button', { name: 'Sign in with Gitea' }).click();
  await signIn.arrived;
  await page.getByText('Approve Brindle in your browser').waitFor();
  await assertDrawn(page, 'authorizing');

  signIn.release({ ok: true, user: USER });
  await page.getByText('Welcome to Brindle').waitFor();
  await assertDrawn(page, 'welcome');
  await assertIconButtons(page, ['Add project', 'Add a project', 'My Work', 'Locks', 'Logs', 'Sign out']);

  await page.getByRole('button', { name: 'Add a project' }).click();
  await page.locator('.repo-option.selected .check svg.icon').waitFor();
  await assertDrawn(page, 'add-project dialog');
  await assertIconButtons(page, ['Close', 'Browse…']);
});

test('the main layout, its panes and every kind of notice draw their icons', async (t) => {
  const hall = task({ name: 'Hall', files: ['Content/Hall.umap'] });
  const { page, stub } = await start(t, {
    setup: (s) => {
      oneProject(s, {
        tasks: [hall],
        repoHealth: health({ branch: hall.branch, clean: false, changed: ['Content/Hall.umap', 'Maps/Keep.umap'], ahead: 1, behind: 2 }),
        branches: ['main', hall.branch, 'wip/alice/old'],
        locks: [
          { id: '1', path: 'Maps/Keep.umap', owner: 'bob', locked_at: '2024-05-01T10:00:00Z' },
          { id: '2', path: 'Content/Hall.umap', owner: USER, locked_at: null },
        ],
      });
      s.set('GET /repos/acme/throne/tree', (call) =>
        call.query.dir === ''
          ? [
              { name: 'Maps', path: 'Maps', is_dir: true },
              { name: 'Content', path: 'Content', is_dir: true },
            ]
          : [{ name: 'Keep.umap', path: 'Maps/Keep.umap', is_dir: false }],
      );
      s.set('GET /repos/acme/throne/files', ['Maps/Keep.umap']);
      s.set(`POST /tasks/${hall.id}/checkout`, { locked: [], conflicts: [{ path: 'Maps/Keep.umap', owner: 'bob' }] });
      s.set('POST /tasks', (call) =>
        call.body.name === 'Relight'
          ? failure(500, 'git command failed: error: Your local changes would be overwritten by checkout')
          : task({ name: call.body.name }),
      );
      s.set('GET /logs', { log: 'brindle daemon v0.2.5 listening on 127.0.0.1:48710' });
    },
  });
  const card = page.locator('article.task');
  await card.locator('.file-chip', { hasText: 'Maps/Keep.umap' }).waitFor();
  await page.locator('.branch-row', { hasText: 'wip/alice/old' }).waitFor();

  // A conflict, the dirty block, the reset confirmation, the open tree with a folder expanded.
  await card.locator('.file-chip', { hasText: 'Maps/Keep.umap' }).click();
  await card.locator('.conflict-box').waitFor();
  await page.locator('#newtask').fill('Relight');
  await page.getByRole('button', { name: 'New task' }).click();
  await page.locator('.dirty-block').waitFor();
  await page.getByRole('button', { name: 'Reset to clean…' }).click();
  await card.getByRole('button', { name: 'Browse project files to check out' }).click();
  await card.locator('.tree-dir', { hasText: 'Maps' }).click();
  await card.locator('.tree-file', { hasText: 'Keep.umap' }).waitFor();
  await assertDrawn(page, 'my work');
  await assertIconButtons(page, ['Check in', 'Refresh', 'Browse project files to check out']);

  // Every kind of notice (each stays 5.2 s; the latest three are shown): a refused check-out and
  // two events, then another event and a new task.
  const from = stub.calls.length;
  await card.locator('.file-chip', { hasText: 'Maps/Keep.umap' }).click();
  await stub.waitForCall(`POST /tasks/${hall.id}/checkout`, { after: from });
  await page.locator('.toast.error').last().waitFor();
  stub.sendEvent({ type: 'LockAcquired', path: 'a.umap', owner: 'bob' });
  stub.sendEvent({ type: 'LockReleased', path: 'a.umap' });
  for (const kind of ['error', 'lock', 'unlock']) await page.locator(`.toast.${kind}`).first().waitFor();
  await assertDrawn(page, 'notices');
  stub.sendEvent({ type: 'PrMerged', pr_number: 4 });
  await page.locator('#newtask').fill('Second');
  await page.getByRole('button', { name: 'New task' }).click();
  for (const kind of ['merge', 'info']) await page.locator(`.toast.${kind}`).first().waitFor();
  await assertDrawn(page, 'notices');

  await card.locator('.tree-search input').fill('keep');
  await card.locator('.tn.flat').waitFor();
  await assertDrawn(page, 'file search');

  await page.getByRole('button', { name: 'Locks' }).click();
  await page.locator('.lock-row.mine').waitFor();
  await assertDrawn(page, 'locks');
  await assertIconButtons(page, ['Refresh']);

  await page.getByRole('button', { name: 'Logs' }).click();
  await page.locator('.logconsole', { hasText: 'listening' }).waitFor();
  await assertDrawn(page, 'logs');

  await page.getByRole('button', { name: 'Add project' }).click();
  await page.locator('.empty-pick').waitFor();
  await assertDrawn(page, 'add-project dialog with nothing to add');
});
