// A user's whole journey, end to end: the built page in Chromium against the real brindled, which
// works on a real clone of a sample game project on the Gitea stand-in; then the real desktop
// window, under Xvfb, reaching its signed-in main layout against the same profile.
//
// Each step builds on the one before; after a failure the remaining steps are skipped. Screenshots
// of every step land in artifacts/journey/.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, openPage, serveBuild } from '../../desktop/ui/tests/support/harness.js';
import {
  ARTIFACTS,
  REPO_ROOT,
  git,
  ownsPidNamespace,
  removeScratch,
  request,
  run,
  scratch,
  screenshotDisplay,
  seedProject,
  servicesOf,
  startDesktop,
  startRecordingProxy,
  startService,
  startStub,
  waitFor,
  windowsOf,
  writeConfig,
} from './support.mjs';

const BRINDLED = process.env.BRINDLED;
const DESKTOP = process.env.BRINDLE_DESKTOP || '';
const USER = 'alice';
const BIND = '127.0.0.1:48710';
const TASK = 'Retexture the harbour crates';
const BRANCH = 'wip/alice/retexture-the-harbour-crates';
const CRATE = 'Art/Props/Crate.psd';
const HARBOUR = 'Content/Maps/Harbour.umap'; // bob holds its lock from the start
const NEXT_TASK = 'Weather the harbour crates'; // started while the server is away
const NEXT_BRANCH = 'wip/alice/weather-the-harbour-crates';

let dirs;
let stub;
let seeded;
let service;
let site;
let browser;
let page;
let shots = 0;

async function shoot(name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  shots += 1;
  await page.screenshot({ path: path.join(ARTIFACTS, `${String(shots).padStart(2, '0')}-${name}.png`) });
}

// Steps depend on each other: once one fails, the rest report as skipped instead of failing on
// the state it left behind.
let broken = false;
function step(name, fn, { timeout = 60000, skip = false } = {}) {
  it(name, { timeout, skip }, async (t) => {
    if (broken) {
      t.skip('an earlier step failed');
      return;
    }
    try {
      await fn(t);
    } catch (e) {
      broken = true;
      if (page) await shoot(`failed-${name.replace(/\W+/g, '-')}`).catch(() => {});
      throw e;
    }
  });
}

const card = () => page.locator('article.task').filter({ has: page.getByText(TASK, { exact: true }) });
const toast = (kind, text) => page.locator(`.toast.${kind}`, { hasText: text });
const stubLocks = async () => (await stub.control('GET', 'repos/acme/saltmarsh/locks')).body.locks;
const nextCard = () => page.locator('article.task').filter({ has: page.getByText(NEXT_TASK, { exact: true }) });
const clone = () => seeded.clone;

/** The raw git/git-lfs text of a failure is out of sight behind a closed "details", and is there. */
async function assertRawOnlyInDetails(box, raw) {
  const pre = box.locator('.problem-details pre');
  assert.equal(await pre.isVisible(), false, 'the raw text starts hidden');
  assert.doesNotMatch(await box.innerText(), raw);
  assert.match(await pre.textContent(), raw);
}

describe('the journey of a user', { timeout: 600000 }, () => {
  before(async () => {
    broken = true; // until everything below is up
    assert.ok(BRINDLED, 'BRINDLED names the built service program');
    // The page is built afresh, so the test drives what the sources say.
    run('npm', ['run', '--silent', 'build'], { cwd: path.join(REPO_ROOT, 'desktop/ui') });
    dirs = scratch();
    stub = await startStub(dirs);
    seeded = seedProject(dirs, stub);
    // Signed-in user of the stand-in and configured user are one person, as with a real server.
    writeConfig(dirs, { serverUrl: stub.base, user: USER, pollSecs: 1, bind: BIND });
    service = await startService(dirs, BRINDLED);
    site = await serveBuild();
    browser = await launchBrowser();
    const opened = await openPage({ browser, url: site.url, service: { addr: BIND, token: service.token } });
    page = opened.page;
    // git, git-lfs and the server stand behind each click: give them time.
    opened.context.setDefaultTimeout(20000);
    broken = false;
  });

  after(async () => {
    await browser?.close();
    await site?.close();
    await service?.stop();
    // A service the desktop started outlives it.
    if (DESKTOP && dirs) for (const pid of servicesOf(realpathSync(BRINDLED), dirs)) process.kill(pid, 'SIGKILL');
    await stub?.stop();
    if (!broken && dirs) removeScratch(dirs);
    else if (dirs) console.log(`# scratch folder kept: ${dirs.root}`);
  });

  step('signs in through the browser', async () => {
    await page.getByRole('button', { name: /Sign in with Gitea/ }).click();
    // The service opened the stand-in's approval page through $BROWSER, which approved it.
    await page.locator('.app').waitFor();
    await page.getByText('Welcome to Brindle').waitFor();
    assert.equal(await page.locator('.who-name').textContent(), USER);

    const opened = new URL(readFileSync(path.join(dirs.browser, 'url'), 'utf8'));
    assert.equal(`${opened.origin}${opened.pathname}`, `${stub.base}/login/oauth/authorize`);
    assert.equal(opened.searchParams.get('redirect_uri'), 'http://127.0.0.1:48711/callback');
    assert.equal(opened.searchParams.get('code_challenge_method'), 'S256');
    const exchange = (await stub.control('GET', 'log')).body.requests.find(
      (r) => r.path === '/login/oauth/access_token' && r.form?.grant_type === 'authorization_code',
    );
    assert.equal(exchange?.status, 200);
    assert.ok(exchange.form.code_verifier, 'the code was exchanged with its PKCE verifier');
    const status = await request('GET', `http://${BIND}/auth/status`, undefined, { authorization: `Bearer ${service.token}` });
    assert.equal(status.body.signed_in, true);
    await shoot('signed-in');
  });

  step('adds the project by typing its folder', async () => {
    await page.getByRole('button', { name: 'Add a project' }).click();
    await page.locator('.repo-option.selected', { hasText: 'saltmarsh' }).waitFor();
    await page.locator('#add-path').fill(clone());
    await shoot('add-project');
    await page.locator('.modal').getByRole('button', { name: 'Add project' }).click();
    await toast('info', 'saltmarsh is ready to use').waitFor();
    await page.locator('.project-item.selected', { hasText: 'saltmarsh' }).waitFor();
    await page.locator('.health-card .pill.ok', { hasText: 'Clean' }).waitFor();

    // Written for the next start, and lock verification is on for the clone's remote.
    const config = readFileSync(path.join(dirs.state, 'config.toml'), 'utf8');
    assert.match(config, /\[\[repos\]\]\s+full_name = "acme\/saltmarsh"\s+path = "[^"]*saltmarsh"\s+base_branch = "main"/);
    assert.equal(git(dirs, clone(), 'config', `lfs.${seeded.clone_url}.locksverify`), 'true');
  });

  step('starts a task on its own branch', async () => {
    await page.locator('#newtask').fill(TASK);
    await page.getByRole('button', { name: 'New task' }).click();
    await toast('info', `Created “${TASK}” on ${BRANCH}`).waitFor();
    await card().locator('.state-badge', { hasText: 'In progress' }).waitFor();
    assert.equal(git(dirs, clone(), 'rev-parse', '--abbrev-ref', 'HEAD'), BRANCH);
  });

  step('checks a file out from the project browser and sees the other user’s lock', async () => {
    const c = card();
    await c.getByRole('button', { name: /Browse project files/ }).click();
    const dir = (name) => c.locator('.tree-dir', { has: page.locator('.tn', { hasText: new RegExp(`^${name}$`) }) });
    await dir('Art').click();
    await dir('Props').click();
    await dir('Content').click();
    await dir('Maps').click();

    // bob's lock shows in the browser before anything is tried.
    const harbour = c.locator(`.tree-file[title="${HARBOUR}"]`);
    assert.equal((await harbour.locator('.badge.other').textContent()).trim(), 'bob');
    assert.ok(await harbour.isDisabled());

    await c.locator(`.tree-file[title="${CRATE}"]`).click();
    await toast('lock', 'Checked out 1 file').waitFor();
    await c.locator('.file-list .file-path', { hasText: CRATE }).waitFor();
    assert.deepEqual(
      (await stubLocks()).map((l) => [l.path, l.owner.name]).sort(),
      [[CRATE, USER], [HARBOUR, 'bob']],
    );
    await shoot('checked-out');

    await page.getByRole('button', { name: /Locks/ }).click();
    await page.locator('.lock-row', { hasText: HARBOUR }).waitFor();
    assert.equal(await page.locator('.lock-row.mine .file-path').textContent(), CRATE);
    assert.match(await page.locator('.lock-row:not(.mine)').textContent(), /Content\/Maps\/Harbour\.umap\s*bob/);
    await shoot('lock-browser');
    await page.getByRole('button', { name: /My Work/ }).click();
  });

  step('meets the conflict on a file someone else holds', async () => {
    // The user edits the crate, and also the harbour map, which bob has checked out.
    writeFileSync(path.join(clone(), CRATE), Buffer.concat([Buffer.from('8BPS'), Buffer.alloc(20000, 7)]));
    writeFileSync(path.join(clone(), HARBOUR), Buffer.concat([Buffer.from([0xc1, 0x83, 0x2a, 0x9e]), Buffer.alloc(9000, 3)]));
    await page.locator('.health-card').getByTitle('Refresh').click();
    await page.locator('.health-card .pill.warn', { hasText: '2 local changes' }).waitFor();

    const c = card();
    await c.locator(`.file-chip[title="${HARBOUR}"]`).click();
    await toast('error', '1 file is already locked').waitFor();
    assert.equal((await c.locator('.conflict-row').textContent()).replace(/\s+/g, ' ').trim(), `${HARBOUR} held by bob`);
    assert.equal(await c.locator('.conflict-hint').textContent(), 'Ask bob to check in, or pick different files.');
    await shoot('conflict');

    // Checking in now would publish bob's map: refused, nothing committed, and the words stay in
    // the card, one file to a line, until dismissed.
    await c.getByRole('button', { name: 'Check in' }).click();
    await c.getByRole('button', { name: 'Open PR' }).click();
    const refusal = c.locator('.problem-box');
    await refusal.waitFor();
    assert.match(await refusal.locator('.problem-text').textContent(), new RegExp(`${HARBOUR} \\(bob\\)\n`));
    assert.equal(git(dirs, clone(), 'rev-list', '--count', 'HEAD', '^origin/main'), '0');
    await refusal.scrollIntoViewIfNeeded();
    await shoot('refused-checkin');
    await refusal.getByRole('button', { name: 'dismiss' }).click();
    await refusal.waitFor({ state: 'detached' });
    await c.getByRole('button', { name: 'Cancel' }).click();
  });

  step('gets the file once its holder lets go, and checks in', async () => {
    // bob finishes: his lock goes, and the poller tells the page.
    const bobs = (await stubLocks()).find((l) => l.path === HARBOUR);
    assert.equal((await stub.control('DELETE', `repos/acme/saltmarsh/locks/${bobs.id}`)).status, 200);
    await toast('unlock', '…/Maps/Harbour.umap released').waitFor();

    const c = card();
    await c.locator(`.file-chip[title="${HARBOUR}"]`).click();
    await toast('lock', 'Checked out 1 file').waitFor();
    await c.locator('.file-list .file-path', { hasText: HARBOUR }).waitFor();

    await c.getByRole('button', { name: 'Check in' }).click();
    assert.equal(await c.locator('.checkin-box input').inputValue(), `Brindle check-in: ${TASK}`);
    await c.getByRole('button', { name: 'Open PR' }).click();
    await toast('merge', `Opened PR #1 for “${TASK}”`).waitFor();
    await c.locator('.state-badge', { hasText: 'In review · PR #1' }).waitFor();
    await shoot('in-review');

    const [pull] = (await stub.control('GET', 'repos/acme/saltmarsh/pulls')).body;
    assert.equal(pull.head.ref, BRANCH);
    assert.equal(pull.base.ref, 'main');
    assert.equal(pull.title, TASK);
    assert.equal(pull.body, `Automated PR for task '${TASK}' (brindle).`);
    // The edited crate went up as an LFS object, not as a file in git.
    const oid = createHash('sha256').update(readFileSync(path.join(clone(), CRATE))).digest('hex');
    assert.ok(existsSync(path.join(dirs.stub, 'lfs/acme/saltmarsh', oid.slice(0, 2), oid.slice(2, 4), oid)));
    assert.match(git(dirs, clone(), 'show', `origin/${BRANCH}:${CRATE}`), new RegExp(`oid sha256:${oid}`));
    // Checking in keeps the locks until the merge.
    assert.deepEqual((await stubLocks()).map((l) => l.path).sort(), [CRATE, HARBOUR]);
  });

  step('sees the merge: the card turns Merged and the locks go', async () => {
    assert.equal((await stub.control('POST', 'repos/acme/saltmarsh/pulls/1/merge', {})).status, 200);
    await toast('merge', 'PR #1 merged — files unlocked').waitFor();
    await card().locator('.state-badge', { hasText: 'Merged · PR #1' }).waitFor();
    await shoot('merged');

    await page.getByRole('button', { name: /Locks/ }).click();
    await page.getByText('No files are checked out').waitFor();
    assert.deepEqual(await stubLocks(), []);
    await shoot('locks-empty');
  });

  step('works on while the server is away, told so in plain words, and goes on once it is back', async () => {
    await page.getByRole('button', { name: /My Work/ }).click();
    await page.locator('.who-sub', { hasText: 'Connected' }).waitFor();
    await stub.goAway();
    const offline = `Brindle can’t reach the Gitea server at ${stub.base}. Check your network connection, or ask whoever runs the server whether it is up, then try again.`;

    // The next task starts from what the copy has; the page says the server is away and what
    // waits for it, git's own words only behind "details".
    await page.locator('#newtask').fill(NEXT_TASK);
    await page.getByRole('button', { name: 'New task' }).click();
    await toast('info', `Created “${NEXT_TASK}” on ${NEXT_BRANCH}`).waitFor();
    const banner = page.locator('.offline-banner');
    await banner.locator('p', { hasText: offline }).waitFor();
    assert.match(await page.locator('.who-sub').textContent(), /^\s*Gitea server unreachable · v/);
    assert.equal(await page.locator('.side-foot .status-dot.down').getAttribute('title'), offline);
    await assertRawOnlyInDetails(banner, /Failed to connect to 127\.0\.0\.1 port|Couldn't connect to server/);
    assert.equal(git(dirs, clone(), 'rev-parse', '--abbrev-ref', 'HEAD'), NEXT_BRANCH);

    // Checking the crate out needs the server: refused in the card, in the same words.
    const c = nextCard();
    await c.locator('.state-badge', { hasText: 'In progress' }).waitFor();
    // The browser stays as the user left it on the first card: open it only if it is closed.
    const search = c.locator('.tree-search input');
    if ((await search.count()) === 0) await c.getByRole('button', { name: /Browse project files/ }).click();
    await search.fill('Crate.psd');
    await c.locator(`.tree-file[title="${CRATE}"]`).click();
    const refusal = c.locator('.problem-box.unreachable');
    await refusal.locator('.problem-msg', { hasText: offline }).waitFor();
    await assertRawOnlyInDetails(refusal, /connection refused|Failed to connect/);
    // The banner at the top, the refusal in the card and the footer, all in one picture.
    await banner.scrollIntoViewIfNeeded();
    await shoot('offline');

    // Back: the crate comes with its lock, as the server has it since the merge.
    await stub.comeBack();
    await c.locator(`.tree-file[title="${CRATE}"]`).click();
    await toast('lock', 'Checked out 1 file').waitFor();
    await c.locator('.file-list .file-path', { hasText: CRATE }).waitFor();
    await banner.waitFor({ state: 'detached' });
    await page.locator('.who-sub', { hasText: 'Connected' }).waitFor();
    assert.equal(await refusal.count(), 0);
    assert.deepEqual((await stubLocks()).map((l) => [l.path, l.owner.name]), [[CRATE, USER]]);
    const merged = git(dirs, clone(), 'show', `origin/main:${CRATE}`).match(/oid sha256:([0-9a-f]{64})/)[1];
    assert.equal(createHash('sha256').update(readFileSync(path.join(clone(), CRATE))).digest('hex'), merged);
  });

  step('reads the service log', async () => {
    await page.getByRole('button', { name: /Logs/ }).click();
    const log = page.locator('.logconsole');
    await waitFor('the log pane', async () => /new task: Retexture the harbour crates/.test(await log.textContent()));
    const text = await log.textContent();
    assert.match(text, /brindle daemon v0\.2\.5 listening on 127\.0\.0\.1:48710/);
    await shoot('log');
  });

  step('opens the desktop window on the same profile, signed in', async () => {
    // The desktop ends every earlier service of the user and starts its own; ours goes first.
    // Any other run's services must be out of its sight.
    assert.ok(ownsPidNamespace(), 'the journey runs in a PID namespace of its own');
    await browser.close();
    browser = null;
    await service.stop();
    const proxy = await startRecordingProxy(48710);
    let desktop;
    try {
      desktop = await startDesktop(dirs, DESKTOP, { BRINDLE_ADDR: proxy.addr });
      const token = () => readFileSync(path.join(dirs.state, 'api-token'), 'utf8').trim();
      // The page's event socket opens last, once the main layout has loaded.
      await waitFor('the desktop page to open its event socket', () => proxy.log.some((r) => r.upgrade && r.status === 101), {
        timeout: 60000,
      });
      // On a loaded machine the window paints a while after the page's requests; keep looking.
      const file = path.join(ARTIFACTS, `${String(++shots).padStart(2, '0')}-desktop.png`);
      let shot;
      try {
        const mainLayout = (s) => s.colours > 20 && s.sidebar_colours > 10;
        await waitFor('the window to paint its main layout', () => mainLayout((shot = screenshotDisplay(desktop.x11, file))), {
          timeout: 30000,
          interval: 500,
        });
      } catch {
        // fall through to the assertion, which says how much was drawn
      }
      assert.ok(shot.colours > 20, `the screen shows a drawn page (${shot.colours} colours)`);
      assert.ok(shot.sidebar_colours > 10, `the window shows the main layout's sidebar (${shot.sidebar_colours} colours)`);
      assert.ok(
        windowsOf(desktop.x11).some((w) => w.title === 'Brindle' && w.width === 840 && w.height === 660),
        'a window "Brindle" of 840 x 660',
      );

      // The window can paint before the slower loads (the project's health) are answered.
      await waitFor('the answers to the page\'s requests', () => proxy.log.every((r) => r.status !== undefined), {
        timeout: 30000,
      });
      // What the service received from the window: the signed-in main layout's loads, each with
      // the token of the service the desktop started.
      const calls = proxy.log.map((r) => `${r.method} ${r.path.split('?')[0]}`);
      for (const wanted of ['GET /health', 'GET /auth/status', 'GET /repos/configured', 'GET /tasks', 'GET /events']) {
        assert.ok(calls.includes(wanted), `${wanted} in ${calls.join(', ')}`);
      }
      const status = proxy.log.find((r) => r.path === '/auth/status' && r.method === 'GET');
      assert.equal(JSON.parse(status.body).signed_in, true);
      for (const r of proxy.log.filter((x) => x.method !== 'OPTIONS' && x.path !== '/health')) {
        if (r.upgrade) assert.equal(r.protocols, `bearer, ${token()}`);
        else assert.equal(r.authorization, `Bearer ${token()}`, `${r.method} ${r.path}`);
        assert.ok(r.status === 200 || r.status === 101, `${r.method} ${r.path} answered ${r.status}`);
      }
      const configured = proxy.log.find((r) => r.method === 'GET' && r.path === '/repos/configured');
      assert.equal(JSON.parse(configured.body)[0].full_name, 'acme/saltmarsh');
      assert.match(desktop.stderr.text, /\[brindled\] .*listening on 127\.0\.0\.1:48710/);
    } catch (e) {
      console.log(`# requests the service received:\n${JSON.stringify(proxy.log, null, 1)}`);
      console.log(`# the desktop's standard error:\n${desktop?.stderr.text}`);
      throw e;
    } finally {
      await desktop?.stop();
      await proxy.close();
    }
  }, { timeout: 120000, skip: DESKTOP ? false : 'the desktop program is not built' });
});
