// Phases, sign-in, sign-out, events, notices and the log timer, in the real browser.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { screenshot } from '../support/harness.js';
import { eventually, icons, oneProject, pageFixture, repo, task, texts, USER } from '../support/fixture.js';
import { SESSION_ENDED, SIGNED_OUT } from '../../src/lib/format.js';
import { DROP, failure } from '../support/stub-service.js';

const start = pageFixture();

test('a service that does not answer shows the offline screen, and Try again recovers', async (t) => {
  const { page, stub } = await start(t, {
    setup: (s) => {
      s.set('GET /health', DROP);
      s.set('GET /auth/status', { signed_in: false, user: null });
    },
  });
  await page.getByText('Brindle isn’t running').waitFor();
  assert.ok(await page.getByText('The background service that talks to Gitea seems to be stopped.').isVisible());
  await screenshot(page, 'offline');

  stub.set('GET /health', { user: USER, version: '0.2.5' });
  await page.getByRole('button', { name: 'Try again' }).click();
  await page.getByRole('button', { name: /Sign in with Gitea/ }).waitFor();
  assert.equal(await page.locator('.alert').count(), 0);
  await screenshot(page, 'signin');
});

test('without window.__BRINDLE__ the page calls the default address', async (t) => {
  // Nothing listens there in the test environment, or a real service answers without a token:
  // either way the page must not reach the main layout.
  const { page } = await start(t, { service: null });
  await eventually(async () => {
    const offline = await page.getByText('Brindle isn’t running').isVisible();
    const refused = await page.getByText('invalid or missing token').isVisible();
    assert.ok(offline || refused);
  }, { timeout: 10000 });
});

test('a wrong API token shows the service refusal on the sign-in card and after a sign-in', async (t) => {
  const { page } = await start(t, {
    setup: (s) => oneProject(s),
    service: (s) => ({ addr: s.addr, token: '' }),
  });
  await eventually(async () => assert.equal(await page.locator('.alert').textContent(), 'invalid or missing token'));
  await page.getByRole('button', { name: /Sign in with Gitea/ }).click();
  await eventually(async () =>
    assert.equal(await page.locator('.alert').textContent(), "Sign-in didn't finish: invalid or missing token"),
  );
});

test('a token the event socket cannot offer ends on the sign-in card with the reason', async (t) => {
  const { page, stub } = await start(t, { token: 'has space', setup: (s) => oneProject(s) });
  await page.getByRole('button', { name: /Sign in with Gitea/ }).waitFor();
  assert.match(await page.locator('.alert').textContent(), /\S/);
  assert.equal(stub.openSockets(), 0);
  assert.ok(stub.callsTo('GET /tasks').length >= 1);
});

test('sign-in waits for the browser, then enters the main layout', async (t) => {
  let held;
  const { page, stub } = await start(t, {
    setup: (s) => {
      s.set('GET /auth/status', { signed_in: false, user: null });
      held = s.hold('POST /auth/start');
      oneProject(s);
    },
  });
  await page.getByRole('button', { name: /Sign in with Gitea/ }).click();
  await page.getByText('Approve Brindle in your browser').waitFor();
  await held.arrived;
  await screenshot(page, 'authorizing');

  held.release({ ok: true, user: 'alice.server' });
  await page.locator('.app').waitFor();
  await eventually(async () => assert.equal(await page.locator('.who-name').textContent(), 'alice.server'));
  assert.equal((await page.locator('.who-sub').textContent()).trim(), 'Connected · v0.2.5');
  // The first configured project is selected and the event socket is open.
  await page.locator('.project-item.selected', { hasText: 'throne' }).waitFor();
  await stub.waitForSocket();
});

test('a restarted sign-in does not send the page back while the newer attempt waits', async (t) => {
  let first;
  let second;
  const { page } = await start(t, {
    setup: (s) => {
      s.set('GET /auth/status', { signed_in: false, user: null });
      first = s.hold('POST /auth/start');
      second = s.hold('POST /auth/start');
      oneProject(s);
    },
  });
  await page.getByRole('button', { name: /Sign in with Gitea/ }).click();
  await first.arrived;
  await page.getByRole('button', { name: 'Cancel' }).click();
  await page.getByRole('button', { name: /Sign in with Gitea/ }).click();
  await second.arrived;

  // The service ends the older attempt once the newer one starts.
  first.release(failure(401, 'authentication failed: sign-in was restarted'));
  await new Promise((r) => setTimeout(r, 300));
  assert.ok(await page.getByText('Approve Brindle in your browser').isVisible());
  assert.equal(await page.locator('.alert').count(), 0);

  second.release({ ok: true, user: USER });
  await page.locator('.app').waitFor();
});

test('a cancelled sign-in that is approved later still reaches the main layout', async (t) => {
  let held;
  const { page } = await start(t, {
    setup: (s) => {
      s.set('GET /auth/status', { signed_in: false, user: null });
      held = s.hold('POST /auth/start');
      oneProject(s);
    },
  });
  await page.getByRole('button', { name: /Sign in with Gitea/ }).click();
  await held.arrived;
  await page.getByRole('button', { name: 'Cancel' }).click();
  await page.getByRole('button', { name: /Sign in with Gitea/ }).waitFor();
  held.release({ ok: true, user: USER });
  await page.locator('.app').waitFor();
});

test('a failed sign-in shows why on the sign-in card', async (t) => {
  const { page } = await start(t, {
    setup: (s) => {
      s.set('GET /auth/status', { signed_in: false, user: null });
      s.set('POST /auth/start', failure(401, 'authentication failed: timed out waiting for the OAuth callback (5 min)'));
    },
  });
  await page.getByRole('button', { name: /Sign in with Gitea/ }).click();
  await eventually(async () =>
    assert.equal(
      await page.locator('.alert').textContent(),
      "Sign-in didn't finish: authentication failed: timed out waiting for the OAuth callback (5 min)",
    ),
  );
});

test('a session the server ended shows the sign-in card with why, at start and while working', async (t) => {
  const ended = { session_ended: true, signed_in: false, user: null };
  const { page: fresh } = await start(t, { setup: (s) => s.set('GET /auth/status', ended) });
  await eventually(async () => assert.equal(await fresh.locator('.alert').textContent(), SESSION_ENDED));

  const refusal = 'authentication failed: the session has ended on the server; sign in again';
  const { page, stub } = await start(t, { setup: (s) => oneProject(s) });
  await page.locator('.app').waitFor();
  await stub.waitForSocket();
  await page.getByRole('button', { name: /Locks/ }).click();
  await page.getByText('Who has what').waitFor();
  // The service finds the session ended while two reloads are under way; the page asks once.
  stub.set('GET /tasks', failure(401, refusal));
  stub.set('GET /repos/acme/throne/locks', failure(401, 'authentication failed: not signed in'));
  stub.set('GET /auth/status', ended);
  const asked = stub.callsTo('GET /auth/status').length;
  stub.sendEvent({ type: 'LockReleased', repo: 'acme/throne', path: 'Maps/Main.umap', owner: 'bob' });
  await page.getByRole('button', { name: /Sign in with Gitea/ }).waitFor();
  await eventually(async () => assert.equal(await page.locator('.alert').textContent(), SESSION_ENDED));
  await eventually(() => assert.equal(stub.openSockets(), 0));
  assert.equal(stub.callsTo('GET /auth/status').length, asked + 1);
  assert.equal(await page.getByText('authentication failed').count(), 0);
  await screenshot(page, 'session-ended');

  stub.set('GET /tasks', []);
  stub.set('GET /repos/acme/throne/locks', []);
  await page.getByRole('button', { name: /Sign in with Gitea/ }).click();
  await page.locator('.app').waitFor();
  assert.equal(await page.locator('.alert').count(), 0);
});

test('a refused call while still signed in keeps the page where it is', async (t) => {
  const { page, stub } = await start(t, { setup: (s) => oneProject(s, { tasks: [task()] }) });
  await page.locator('.app').waitFor();
  await stub.waitForCall('GET /repos/acme/throne/locks'); // the selection's own load, answered
  const forbidden = 'authentication failed: {"message":"forbidden"}';
  stub.set('GET /repos/acme/throne/locks', failure(401, forbidden));
  await page.getByRole('button', { name: /Locks/ }).click();
  await eventually(() => assert.equal(stub.callsTo('GET /auth/status').length, 2));
  await eventually(async () => assert.equal(await page.locator('.alert').textContent(), forbidden));
  assert.ok(await page.locator('.app').isVisible());

  // Signed out some other way: the page says so in its own words.
  stub.set('GET /auth/status', { signed_in: false, user: null });
  stub.set('GET /repos/acme/throne/locks', failure(401, 'authentication failed: not signed in'));
  await page.getByRole('button', { name: /My Work/ }).click();
  await page.getByRole('button', { name: /Locks/ }).click();
  await eventually(async () => assert.equal(await page.locator('.alert').textContent(), SIGNED_OUT));
});

test('signed in without projects: welcome card, empty sidebar, no task count', async (t) => {
  const { page } = await start(t, {
    setup: (s) => s.set('GET /auth/status', { signed_in: true, user: null }),
  });
  await page.getByText('Welcome to Brindle').waitFor();
  assert.ok(await page.getByText('No projects yet.').isVisible());
  assert.equal(await page.locator('.nav-count').count(), 0);
  // A null login keeps the configured user from /health.
  assert.equal(await page.locator('.who-name').textContent(), USER);
  await screenshot(page, 'welcome');
});

test('events show notices, reload tasks, and a bad frame is dropped', async (t) => {
  const { page, stub } = await start(t, { setup: (s) => oneProject(s), clock: new Date('2024-05-01T12:00:00Z') });
  await page.locator('.app').waitFor();
  const socket = await stub.waitForSocket();
  await page.clock.pauseAt(new Date('2024-05-01T12:00:10Z'));
  const tasksBefore = stub.callsTo('GET /tasks').length;

  stub.sendEvent({ type: 'LockAcquired', repo: 'acme/throne', path: 'Content/Maps/Level/Main.umap', owner: 'bob' });
  await page.locator('.toast.lock', { hasText: 'bob locked …/Level/Main.umap' }).waitFor();
  await eventually(() => assert.ok(stub.callsTo('GET /tasks').length > tasksBefore));

  socket.send('not json');
  socket.send(Buffer.from([1, 2, 3]), { binary: true });
  stub.sendEvent({ type: 'LockReleased', repo: 'acme/throne', path: 'Maps/Main.umap', owner: 'bob' });
  stub.sendEvent({ type: 'PrMerged', repo: 'acme/throne', task_id: task().id, pr_number: 12 });
  stub.sendEvent({ type: 'TaskUpdated', task_id: task().id });
  await page.locator('.toast.merge', { hasText: 'PR #12 merged — files unlocked' }).waitFor();
  assert.deepEqual(await texts(page, '.toast-msg'), [
    'bob locked …/Level/Main.umap',
    'Maps/Main.umap released',
    'PR #12 merged — files unlocked',
  ]);
  assert.deepEqual(await icons(page, '.toast-ico'), ['lock', 'unlock', 'check-square']);

  // A click removes only that notice; the others go 5200 ms after they were pushed.
  await page.locator('.toast', { hasText: 'released' }).click();
  assert.equal(await page.locator('.toast').count(), 2);
  await page.clock.runFor(5199);
  assert.equal(await page.locator('.toast').count(), 2);
  await page.clock.runFor(1);
  await eventually(async () => assert.equal(await page.locator('.toast').count(), 0));
});

test('a burst of 300 lock events reloads each list once more after the load in flight', async (t) => {
  const bobs = Array.from({ length: 300 }, (_, i) => ({
    id: String(i + 1),
    path: `Content/Props/Crate${i}.uasset`,
    owner: 'bob',
    locked_at: null,
  }));
  const { page, stub } = await start(t, { setup: (s) => oneProject(s) });
  await page.locator('.app').waitFor();
  await stub.waitForSocket();
  await page.getByRole('button', { name: /Locks/ }).click();
  await page.getByText('No files are checked out').waitFor();

  const lists = ['GET /tasks', 'GET /repos/acme/throne/locks'];
  const before = lists.map((k) => stub.callsTo(k).length);
  const since = () => lists.map((k, i) => stub.callsTo(k).length - before[i]);
  const inFlight = lists.map((k) => stub.hold(k));
  stub.set('GET /repos/acme/throne/locks', bobs);
  for (const lock of bobs) stub.sendEvent({ type: 'LockAcquired', repo: 'acme/throne', path: lock.path, owner: 'bob' });
  await Promise.all(inFlight.map((h) => h.arrived));
  // Every event is announced; the notices show the latest three, so the burst ends on its last.
  await page.locator('.toast.lock', { hasText: 'bob locked …/Props/Crate299.uasset' }).waitFor();
  assert.equal(await page.locator('.toast.lock').count(), 3);
  assert.deepEqual(since(), [1, 1], 'every event after the first waits for the load in flight');

  // The loads in flight answer from before the burst; the one after them sees all of it.
  inFlight[0].release([]);
  inFlight[1].release([]);
  await eventually(async () => assert.equal(await page.locator('.lock-row').count(), 300));
  await new Promise((r) => setTimeout(r, 200));
  assert.deepEqual(since(), [2, 2]);
});

test('the log view polls every 2500 ms only while it is shown', async (t) => {
  let n = 0;
  const { page, stub } = await start(t, {
    clock: new Date('2024-05-01T12:00:00Z'),
    setup: (s) => {
      oneProject(s);
      s.set('GET /logs', () => ({ log: `line ${++n}\n<b>not bold</b>` }));
    },
  });
  await page.locator('.app').waitFor();
  await page.clock.pauseAt(new Date('2024-05-01T12:00:10Z'));
  assert.equal(await page.locator('.logconsole').count(), 0);
  await page.getByRole('button', { name: /Logs/ }).click();
  await eventually(async () => assert.match(await page.locator('.logconsole').textContent(), /^line 1/));
  assert.equal(await page.locator('.logconsole b').count(), 0);

  await page.clock.runFor(2500);
  await eventually(async () => assert.match(await page.locator('.logconsole').textContent(), /^line 2/));
  await page.clock.runFor(2500);
  await eventually(() => assert.equal(stub.callsTo('GET /logs').length, 3));

  // Choosing a project in the sidebar leaves the log view and stops the polling.
  await page.locator('.project-item').first().click();
  await page.locator('.health-card').waitFor();
  await page.clock.runFor(10000);
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(stub.callsTo('GET /logs').length, 3);
});

test('a failed log load is shown in the console', async (t) => {
  const { page } = await start(t, {
    setup: (s) => {
      oneProject(s);
      s.set('GET /logs', failure(500, 'disk on fire'));
    },
  });
  await page.locator('.app').waitFor();
  await page.getByRole('button', { name: /Logs/ }).click();
  await eventually(async () =>
    assert.equal(await page.locator('.logconsole').textContent(), "(couldn't load logs: disk on fire)"),
  );
});

test('sign-out returns to the sign-in card; signing in again selects the first project', async (t) => {
  const { page, stub } = await start(t, {
    setup: (s) => {
      oneProject(s);
      s.set('GET /repos/configured', [repo('acme/throne'), repo('acme/castle')]);
    },
  });
  await page.locator('.app').waitFor();
  await stub.waitForSocket();
  await page.locator('.project-item', { hasText: 'castle' }).click();
  await page.getByRole('button', { name: /Locks/ }).click();
  await page.getByTitle('Sign out').click();
  await page.getByRole('button', { name: /Sign in with Gitea/ }).waitFor();
  await eventually(() => assert.equal(stub.openSockets(), 0));
  assert.equal(stub.callsTo('POST /auth/signout').length, 1);

  await page.getByRole('button', { name: /Sign in with Gitea/ }).click();
  await page.locator('.app').waitFor();
  // The view chosen before stays; the selection is the first project again.
  await page.getByText('Who has what').waitFor();
  await eventually(async () => assert.equal((await page.locator('.pane-head .chip').textContent()).trim(), 'throne'));
});
