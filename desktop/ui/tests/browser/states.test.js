// The page in each state the service can be in, at both window sizes the desktop opens with: the
// words an artist can act on are shown, the raw text only behind "details", no notice covers a
// card's buttons and nothing lies outside the window.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { screenshot } from '../support/harness.js';
import { assertFits, assertUncovered, SIZES, sizeName } from '../support/layout.js';
import { eventually, health, oneProject, pageFixture, repo, task, texts, USER } from '../support/fixture.js';
import { failure } from '../support/stub-service.js';
import {
  NO_LOCK_PERMISSION,
  SERVER_PROBLEM,
  serverUnreachableText,
} from '../../src/lib/format.js';

const start = pageFixture();

const card = (page, name) => page.locator('article.task').filter({ has: page.getByText(name, { exact: true }) });

/** The raw text sits behind a closed "details" toggle, and opening it shows exactly that text. */
async function assertDetails(box, raw) {
  const pre = box.locator('.problem-details pre');
  assert.equal(await pre.isVisible(), false, 'the raw text starts hidden');
  assert.equal((await box.locator('.problem-msg').textContent()).includes(raw), false);
  await box.locator('.problem-details summary', { hasText: 'details' }).click();
  assert.equal(await pre.textContent(), raw);
}

const HELD_REFUSAL =
  'config error: check-in stopped: you changed files that someone else has checked out:\n  Art/b.psd (bob)\n  Art/d.psd (carol)\n' +
  'Nothing was committed. Undo your changes to those files, or ask their holders to check them in first, then check in again.';

test('a refused check-in stays in the card with its line breaks; notices never cover the card', async (t) => {
  for (const viewport of SIZES) {
    const hall = task({ name: 'Hall', files: ['Art/a.psd', 'Art/c.psd'] });
    const { page, stub } = await start(t, {
      viewport,
      clock: new Date('2024-05-01T12:00:00Z'),
      setup: (s) => {
        oneProject(s, { tasks: [hall], repoHealth: health({ clean: false, changed: ['Art/a.psd', 'Art/b.psd', 'Art/d.psd'] }) });
        s.set(`POST /tasks/${hall.id}/checkin`, failure(400, HELD_REFUSAL));
      },
    });
    const c = card(page, 'Hall');
    await c.getByRole('button', { name: 'Check in' }).click();
    await c.getByRole('button', { name: 'Open PR' }).click();
    const box = c.locator('.problem-box.refusal');
    await box.waitFor();
    // Each held file on a line of its own, and no "config error: " in front.
    assert.equal(
      await box.locator('.problem-msg').innerText(),
      'Check-in stopped: you changed files that someone else has checked out:\n  Art/b.psd (bob)\n  Art/d.psd (carol)\n' +
        'Nothing was committed. Undo your changes to those files, or ask their holders to check them in first, then check in again.',
    );
    assert.equal(await box.locator('.problem-details').count(), 0, 'a refusal says all there is');
    assert.equal(await page.locator('.toast').count(), 0);

    // A stack of short news while the refusal is read: the card's buttons stay free.
    for (const owner of ['bob', 'carol', 'dave', 'erin', 'frank'])
      stub.sendEvent({ type: 'LockAcquired', repo: 'acme/throne', path: `Maps/${owner}.umap`, owner });
    await eventually(async () => assert.equal(await page.locator('.toast').count(), 3));
    await assertUncovered(c.locator('button'), `${sizeName(viewport)}: the card's buttons`);
    await assertFits(page, sizeName(viewport));
    await screenshot(page, `refused-checkin-${sizeName(viewport)}`);

    // Long after the notices have gone, the refusal is still there to read, until dismissed.
    await page.clock.runFor(60000);
    await eventually(async () => assert.equal(await page.locator('.toast').count(), 0));
    assert.ok(await box.isVisible());
    await box.getByRole('button', { name: 'dismiss' }).click();
    assert.equal(await c.locator('.problem-box').count(), 0);
  }
});

test('a refusal goes once the call goes through, and with the task leaving progress', async (t) => {
  const hall = task({ name: 'Hall', files: ['Art/a.psd'] });
  const { page, stub } = await start(t, {
    setup: (s) => {
      oneProject(s, { tasks: [hall], repoHealth: health({ clean: false, changed: ['Art/a.psd', 'Art/e.psd'] }) });
      s.set(`POST /tasks/${hall.id}/checkout`, failure(502, 'git-lfs command failed: Locking Art/e.psd failed: internal error'));
      s.set(`POST /tasks/${hall.id}/checkin`, failure(400, HELD_REFUSAL));
    },
  });
  const c = card(page, 'Hall');
  await c.locator('.file-chip', { hasText: 'Art/e.psd' }).click();
  await c.locator('.problem-msg', { hasText: SERVER_PROBLEM }).waitFor();
  stub.set(`POST /tasks/${hall.id}/checkout`, { locked: ['Art/e.psd'], conflicts: [{ path: 'Art/x.psd', owner: 'bob' }] });
  await c.locator('.file-chip', { hasText: 'Art/e.psd' }).click();
  await c.locator('.conflict-box').waitFor();
  assert.equal(await c.locator('.problem-box').count(), 0, 'the check-out went through');

  await c.getByRole('button', { name: 'Check in' }).click();
  await c.getByRole('button', { name: 'Open PR' }).click();
  await c.locator('.problem-box.refusal').waitFor();
  // Checked in elsewhere (the other PC): the task is in review, its old boxes have no reason left.
  stub.set('GET /tasks', [{ ...hall, state: 'Submitted', pr_number: 4 }]);
  stub.sendEvent({ type: 'TaskUpdated', task_id: hall.id });
  await c.locator('.state-badge', { hasText: 'In review · PR #4' }).waitFor();
  assert.equal(await c.locator('.problem-box').count(), 0);
  assert.equal(await c.locator('.conflict-box').count(), 0);
});

test('a check-out the server refuses says why in plain words, the server text behind details', async (t) => {
  const cases = [
    ['git-lfs command failed: Locking Art/c.psd failed: You must have push access to create locks', NO_LOCK_PERMISSION, 'forbidden'],
    ['git-lfs command failed: Locking Art/c.psd failed: internal error', SERVER_PROBLEM, 'server'],
    [
      'git-lfs command failed: Locking Art/c.psd failed: Post "http://127.0.0.1:3999/acme/throne.git/info/lfs/locks": dial tcp 127.0.0.1:3999: connect: connection refused',
      serverUnreachableText('http://127.0.0.1:3999'),
      'unreachable',
    ],
  ];
  for (const viewport of SIZES) {
    const hall = task({ name: 'Hall' });
    let answer;
    const { page } = await start(t, {
      viewport,
      setup: (s) => {
        oneProject(s, { tasks: [hall], repoHealth: health({ clean: false, changed: ['Art/c.psd'] }) });
        s.set(`POST /tasks/${hall.id}/checkout`, () => failure(answer.status, answer.text));
      },
    });
    const c = card(page, 'Hall');
    for (const [raw, words, kind] of cases) {
      answer = { status: kind === 'forbidden' ? 502 : 500, text: raw };
      await c.locator('.file-chip').click();
      const box = c.locator(`.problem-box.${kind}`);
      await box.locator('.problem-msg', { hasText: words }).waitFor();
      await assertDetails(box, raw);
      await assertFits(page, `${sizeName(viewport)} ${kind}`);
      await assertUncovered(c.locator('button'), `${sizeName(viewport)} ${kind}`);
      if (kind === 'forbidden') await screenshot(page, `no-lock-permission-${sizeName(viewport)}`);
    }
    assert.equal(await page.locator('.toast').count(), 0);
  }
});

const UNREACHABLE_REPOS =
  'request to http://127.0.0.1:3999/api/v1/user/repos?limit=50&page=1 failed: Failed to connect to 127.0.0.1 port 3999 after 0 ms: Couldn\'t connect to server';
const UNREACHABLE_LOCKS =
  'git-lfs command failed: Error while retrieving locks: Get "http://127.0.0.1:3999/acme/throne.git/info/lfs/locks": dial tcp 127.0.0.1:3999: connect: connection refused';

test('reopened while the server is away: the projects are listed, an offline banner says what waits', async (t) => {
  for (const viewport of SIZES) {
    const { page, stub } = await start(t, {
      viewport,
      setup: (s) => {
        oneProject(s, { tasks: [task({ name: 'Hall', files: ['Art/a.psd'] })] });
        s.set('GET /repos/configured', [repo('acme/throne'), repo('acme/castle')]);
        s.set('GET /repos/available', failure(500, UNREACHABLE_REPOS));
        s.set('GET /repos/acme/throne/locks', failure(500, UNREACHABLE_LOCKS));
      },
    });
    await page.locator('.project-item.selected', { hasText: 'throne' }).waitFor();
    assert.deepEqual(await texts(page, '.proj-name'), ['throne', 'castle']);
    assert.equal(await page.getByText('No projects yet.').count(), 0);
    assert.equal(await page.getByText('Welcome to Brindle').count(), 0);

    const server = 'http://127.0.0.1:3999';
    const banner = page.locator('.offline-banner');
    await banner.getByText(serverUnreachableText(server)).waitFor();
    assert.equal((await page.locator('.who-sub').textContent()).trim(), 'Gitea server unreachable · v0.2.5');
    assert.equal(await page.locator('.side-foot .status-dot.down').getAttribute('title'), serverUnreachableText(server));
    await card(page, 'Hall').waitFor();
    await assertFits(page, sizeName(viewport));
    await screenshot(page, `offline-${sizeName(viewport)}`);

    // The lock list says the same in plain words, git-lfs's own text behind details.
    await page.getByRole('button', { name: /Locks/ }).click();
    await page.locator('.alert', { hasText: serverUnreachableText(server) }).waitFor();
    const details = page.locator('.content > .problem-details');
    await details.locator('summary').click();
    assert.equal(await details.locator('pre').textContent(), UNREACHABLE_LOCKS);
    await assertFits(page, `${sizeName(viewport)} locks`);

    // Back: Try again asks anew, and the banner and the footer say so.
    stub.set('GET /repos/available', [{ full_name: 'acme/throne', permissions: { push: true } }]);
    stub.set('GET /repos/acme/throne/locks', []);
    await banner.getByRole('button', { name: 'Try again' }).click();
    await eventually(async () => assert.equal(await page.locator('.offline-banner').count(), 0));
    assert.equal((await page.locator('.who-sub').textContent()).trim(), 'Connected · v0.2.5');
    void USER;
  }
});

test('the service saying the server was away at its last contact puts the footer and banner right', async (t) => {
  const { page } = await start(t, {
    setup: (s) => {
      oneProject(s, {
        // As the service says it: the project's clone address.
        repoHealth: health({ server_unreachable: { server: 'https://git.example.com/acme/throne.git', detail: 'fatal: unable to access' } }),
      });
      // The server hangs: the lock listing never comes back to say otherwise.
      s.hold('GET /repos/acme/throne/locks');
    },
  });
  await page.locator('.offline-banner').getByText(serverUnreachableText('https://git.example.com'), { exact: true }).waitFor();
  assert.match(await page.locator('.who-sub').textContent(), /Gitea server unreachable/);
  assert.equal(await page.locator('.side-foot .status-dot.down').getAttribute('title'), serverUnreachableText('https://git.example.com'));
});

test('closed cards hold no locks and say how to go on', async (t) => {
  const tasks = [
    task({ name: 'Done', state: 'Merged', pr_number: 1, files: ['Art/a.psd'] }),
    task({ name: 'Dropped', state: 'Abandoned', files: ['Art/b.psd'] }),
    task({ name: 'Waiting', state: 'Submitted', pr_number: 2, files: ['Art/c.psd'] }),
  ];
  const { page } = await start(t, { setup: (s) => oneProject(s, { tasks }) });
  await card(page, 'Done').waitFor();
  for (const name of ['Done', 'Dropped']) {
    const c = card(page, name);
    assert.equal(await c.locator('.lock-ico').count(), 0, name);
    assert.equal(await c.locator('.file-path').count(), 1, name);
    assert.equal((await c.locator('.next-step').textContent()).trim(), 'This task is closed. Start a new task to continue.');
  }
  // In review the locks are still held until the merge.
  assert.equal(await card(page, 'Waiting').locator('.lock-ico').count(), 1);
  assert.equal(await card(page, 'Waiting').locator('.next-step').count(), 0);
});

test('health is measured anew after a check-in, and not at all against another repository', async (t) => {
  const hall = task({ name: 'Hall', files: ['Art/a.psd'] });
  const { page, stub } = await start(t, {
    setup: (s) => {
      oneProject(s, { tasks: [hall], repoHealth: health({ clean: false, changed: ['Art/a.psd', 'Art/b.psd'], ahead: 0, behind: 0 }) });
      s.set(`POST /tasks/${hall.id}/checkin`, { pr_number: 5 });
    },
  });
  await page.locator('.pill.warn', { hasText: '2 local changes' }).waitFor();
  stub.set('GET /repos/acme/throne/health', health({ branch: hall.branch, clean: true, ahead: 1 }));
  await card(page, 'Hall').getByRole('button', { name: 'Check in' }).click();
  await card(page, 'Hall').getByRole('button', { name: 'Open PR' }).click();
  await page.locator('.pill.ok', { hasText: 'Clean' }).waitFor();

  stub.set(
    'GET /repos/acme/throne/health',
    health({ clean: true, origin_mismatch: { origin: 'http://h/bob/other.git', expected: 'http://h/acme/throne' } }),
  );
  await page.locator('.health-card').getByTitle('Refresh').click();
  await page.locator('.health-problems li', { hasText: 'This folder is a clone of http://h/bob/other.git' }).waitFor();
  assert.equal(await page.locator('.health-card .pill').count(), 0);
  assert.equal(await page.locator('.health-card .diverge').count(), 0);
});

test('git work left half done is named in health until finished; its conflicted files get no chip', async (t) => {
  for (const viewport of SIZES) {
    const hall = task({ name: 'Hall' });
    const { page, stub } = await start(t, {
      viewport,
      setup: (s) =>
        oneProject(s, {
          tasks: [hall],
          repoHealth: health({
            clean: false,
            changed: ['README.md', 'Art/a.psd'],
            ahead: 1,
            behind: 1,
            unfinished: { operation: 'merge', conflicted: ['README.md'] },
          }),
        }),
    });
    const problem = page.locator('.health-problems li', { hasText: 'A git merge is not finished in this folder' });
    await problem.waitFor();
    assert.match(await problem.textContent(), /these files still have conflicts: README\.md\. .*git merge --continue.*git merge --abort/);
    assert.deepEqual(await card(page, 'Hall').locator('.file-chip').evaluateAll((els) => els.map((e) => e.title)), ['Art/a.psd']);
    await assertFits(page, sizeName(viewport));

    stub.set('GET /repos/acme/throne/health', health({ clean: false, changed: ['README.md', 'Art/a.psd'], ahead: 2 }));
    await page.locator('.health-card').getByTitle('Refresh').click();
    await eventually(async () => assert.equal(await page.locator('.health-problems').count(), 0));
    assert.equal(await card(page, 'Hall').locator('.file-chip').count(), 2);
  }
});

test('with the base branch gone, the banner names the one the server uses and New task is refused', async (t) => {
  const words =
    'The base branch “main” is no longer on the server, which now uses “trunk”. Set base_branch for this project in config.toml to “trunk”, then restart Brindle.';
  for (const viewport of SIZES) {
    const { page, stub } = await start(t, {
      viewport,
      setup: (s) => oneProject(s, { repoHealth: health({ base_missing: { branch: 'main', server_default_branch: 'trunk' } }) }),
    });
    await page.locator('.health-problems li', { hasText: words }).waitFor();
    await page.locator('#newtask').fill('Relight');
    await page.getByRole('button', { name: 'New task' }).click();
    await page.locator('.create-card .problem-msg', { hasText: words }).waitFor();
    assert.equal(stub.callsTo('POST /tasks').length, 0);
    await assertFits(page, sizeName(viewport));
  }
});

test('signing in with no browser: the address is shown, with a copy button', async (t) => {
  const url = 'http://127.0.0.1:3999/login/oauth/authorize?response_type=code&client_id=brindle&state=abc';
  for (const viewport of SIZES) {
    let signIn;
    let waiting = false;
    const { page } = await start(t, {
      viewport,
      setup: (s) => {
        s.set('GET /auth/status', () => (waiting ? { signed_in: false, sign_in_url: url, user: null } : { signed_in: false, user: null }));
        signIn = s.hold('POST /auth/start');
      },
    });
    await page.evaluate(() => {
      window.__copied = [];
      navigator.clipboard.writeText = async (text) => window.__copied.push(text);
    });
    await page.getByRole('button', { name: /Sign in with Gitea/ }).click();
    await signIn.arrived;
    // The service listens a moment after the start: the page asks until it has the address.
    waiting = true;
    await page.locator('.signin-url-text', { hasText: url }).waitFor();
    assert.equal(await page.locator('.signin-url-text').getAttribute('title'), url);
    const inside = await page.locator('.signin-url').evaluate((el) => {
      const r = el.getBoundingClientRect();
      const c = el.closest('.signin-card').getBoundingClientRect();
      return r.left >= c.left && r.right <= c.right;
    });
    assert.ok(inside, `${sizeName(viewport)}: the address stays inside the sign-in card`);
    await page.getByRole('button', { name: 'Copy' }).click();
    await page.getByRole('button', { name: 'Copied' }).waitFor();
    assert.deepEqual(await page.evaluate(() => window.__copied), [url]);
    await assertFits(page, sizeName(viewport));
    await screenshot(page, `signin-address-${sizeName(viewport)}`);
    signIn.release({ ok: true, user: USER });
    await page.locator('.app').waitFor();
  }
});

test('the add-project dialog scrolls inside a small window, its buttons reachable', async (t) => {
  for (const viewport of [...SIZES, { width: 900, height: 420 }]) {
    const { page } = await start(t, {
      viewport,
      setup: (s) => {
        s.set(
          'GET /repos/available',
          Array.from({ length: 8 }, (_, i) => ({ full_name: `acme/project-${i}`, permissions: { push: true } })),
        );
        s.set('POST /repos/add', failure(400, 'config error: /nowhere is not a git repository (no .git found)'));
      },
    });
    await page.getByRole('button', { name: 'Add a project' }).click();
    await page.locator('#add-path').fill('/nowhere');
    await page.locator('.modal').getByRole('button', { name: 'Add project' }).click();
    await page.locator('.modal .alert').waitFor();
    await assertFits(page, sizeName(viewport));
    const modal = await page.locator('.modal').boundingBox();
    assert.ok(modal.y >= 0 && modal.y + modal.height <= viewport.height + 0.5, `${sizeName(viewport)}: the dialog fits`);
    await assertUncovered(page.locator('.modal-actions button'), sizeName(viewport));
    await page.locator('.modal-actions').getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await page.locator('.modal').count(), 0);
  }
});
