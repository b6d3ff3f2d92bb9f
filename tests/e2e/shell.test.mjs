// The interface's shell in Chromium through the browser host, with the real core behind it and
// the fake cloud as the service: start-up, sign-in (with and without a second factor), the
// connection indicator and its 30-second check, the update screen, the expired-session banner,
// the account switcher, the status bar and the help.
//   QUILLFERN_BROWSER_HOST=<binary> QUILLFERN_FAKE_CLOUD=<binary> QUILLFERN_UI_DIR=<ui folder>
//   [QUILLFERN_ARTIFACTS=<folder>] [QUILLFERN_PERF_BUDGETS=1] node --test shell.test.mjs
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, beforeEach, afterEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { chromium, getJson, makeSandbox, postJson, seedSettings, startTool, stopTool } from './harness.mjs';

const CHECK_MS = 30_000;
// Where the page's clock starts when a test drives it.
const CLOCK_START = Date.parse('2026-06-01T09:00:00Z');
let browser;
let world;

before(async () => {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
});

after(async () => {
  await browser?.close();
});

// Every test gets its own profile, fake cloud, browser host and browser context.
beforeEach(async () => {
  const sandbox = makeSandbox('quillfern-shell-');
  world = { sandbox, errors: [] };
  world.cloud = await startTool(process.env.QUILLFERN_FAKE_CLOUD, sandbox.env);
  world.endpoint = world.cloud.base.replace(/\/$/, '');
});

afterEach(async () => {
  await world.context?.close();
  await stopTool(world.host);
  await stopTool(world.cloud);
  world.sandbox.remove();
});

// Starts the agent's core with the profile's settings and opens the page; with `clock` the
// page's timers run on Playwright's clock, which the test moves on by hand.
async function openAgent({ settings = {}, clock = false, viewport = { width: 1000, height: 700 } } = {}) {
  seedSettings(world.sandbox.env, world.endpoint, settings);
  world.host = await startTool(process.env.QUILLFERN_BROWSER_HOST, world.sandbox.env);
  world.context = await browser.newContext({ viewport });
  const page = await world.context.newPage();
  world.console = [];
  page.on('console', (m) => {
    world.console.push(m.text());
    if (m.type() === 'error') world.errors.push(m.text());
  });
  if (clock) await page.clock.install({ time: CLOCK_START });
  await page.goto(world.host.base);
  await page.getByText('Quillfern Agent', { exact: false }).first().waitFor();
  world.page = page;
  return page;
}

const cloud = (route, body) => postJson(world.cloud.base, route, body);
const journal = async (route) => (await getJson(world.cloud.base, '/__fake/journal')).filter((e) => e.route === route);
const indicator = (page) => page.locator('[data-status]');

async function signIn(page, email, password) {
  await page.getByRole('button', { name: 'Sign In', exact: true }).first().click();
  const dialog = page.getByRole('dialog', { name: 'Settings' });
  await dialog.getByPlaceholder('Email').fill(email);
  await dialog.getByPlaceholder('Password').fill(password);
  await dialog.getByRole('button', { name: 'Sign In', exact: true }).click();
  return dialog;
}

async function screenshot(page, name) {
  const dir = process.env.QUILLFERN_ARTIFACTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`) });
}

test('signed out: the welcome screen, the version check and its 30-second repeat', { timeout: 90000 }, async () => {
  const page = await openAgent({ clock: true });
  await page.getByText('Welcome to Quillfern Agent').waitFor();
  await assert.doesNotReject(indicator(page).getByText('Not Signed In').waitFor());
  await page.waitForFunction(() => true);
  const versionChecks = async () => (await journal('GET /api/agent/version')).length;
  await waitUntil(async () => (await versionChecks()) === 1);
  // The page's clock runs on by itself while the page loads, so the 30-second timer started at
  // some moment after the clock was installed and before now: just under 30 s after the
  // installation it cannot have fired, 30 s after now it must have.
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(CLOCK_START + CHECK_MS - 1000);
  assert.equal(await versionChecks(), 1);
  await page.clock.pauseAt(now + CHECK_MS);
  await waitUntil(async () => (await versionChecks()) === 2);
  await page.clock.fastForward(CHECK_MS);
  await waitUntil(async () => (await versionChecks()) === 3);
  await page.clock.resume();
  // Signed out, the check never sends a token.
  assert.equal((await journal('GET /api/auth')).length, 0);
  await screenshot(page, 'shell-signed-out-1000x700');
  await page.setViewportSize({ width: 800, height: 500 });
  await screenshot(page, 'shell-signed-out-800x500');
});

test('sign-in: a refused password, then the account signs in and the layout shows', { timeout: 60000 }, async () => {
  const page = await openAgent();
  const dialog = await signIn(page, 'editor@quillfern.test', 'wrong horse');
  // The core's failure text carries the service's message.
  await dialog.getByText(/Invalid email or password/).waitFor();
  await dialog.getByPlaceholder('Password').fill('correct horse');
  await dialog.getByRole('button', { name: 'Sign In', exact: true }).click();
  await dialog.getByText('Eddie Editor').waitFor();
  await dialog.getByText('Account: Studio One').waitFor();
  await dialog.getByRole('button', { name: 'Close' }).click();
  await page.locator('header').getByText('Eddie Editor').waitFor();
  await indicator(page).getByText('Connected').waitFor();
  await page.getByRole('button', { name: /^Add Files/ }).waitFor();
  assert.equal(await page.getByText('Welcome to Quillfern Agent').count(), 0);
  await screenshot(page, 'shell-signed-in-1000x700');
  await page.setViewportSize({ width: 800, height: 500 });
  await screenshot(page, 'shell-signed-in-800x500');
});

test('sign-in with a second factor: a wrong code, then the right one', { timeout: 60000 }, async () => {
  const page = await openAgent();
  const dialog = await signIn(page, 'second-factor@quillfern.test', 'correct horse');
  await dialog.getByText('Enter your verification code').waitFor();
  const code = dialog.getByPlaceholder('123456');
  await code.fill('000000');
  await dialog.getByRole('button', { name: 'Verify' }).click();
  await dialog.getByText(/^2FA verification failed: |^Invalid verification code$/).waitFor();
  await code.fill('123456');
  await dialog.getByRole('button', { name: 'Verify' }).click();
  await dialog.getByText('Tess Twofactor').waitFor();
  assert.equal((await journal('POST /api/auth/otp')).length, 2);
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await page.locator('header').getByText('Tess Twofactor').waitFor();
});

test('indicator: offline when the service stops answering; not signed in when the renewal is refused', { timeout: 90000 }, async () => {
  const page = await openAgent({ clock: true });
  const dialog = await signIn(page, 'editor@quillfern.test', 'correct horse');
  await dialog.getByText('Eddie Editor').waitFor();
  await dialog.getByRole('button', { name: 'Close' }).click();
  // The sign-in's follow-ups write the signed-in flag whenever they answer, once or twice
  // depending on when the add panel mounted, so no count of them can be waited for. A fresh page
  // of the signed-in agent writes it once, at the add panel's mount, which loads the projects
  // right after: with them shown, no follow-up is left to undo what the checks below find.
  await page.reload();
  await page.locator('option', { hasText: 'Launch Film' }).waitFor({ state: 'attached' });
  await timedCheck(page);
  await indicator(page).getByText('Connected').waitFor();

  // The renewal is refused before the access tokens end: the other way round, a request that
  // meets the ended token in between renews the session and every later check finds it valid.
  await cloud('/__fake/script', { route: 'POST /api/auth/refresh', status: 401, body: '{"message":"refresh refused"}', times: 0 });
  await cloud('/__fake/expire-access-tokens', {});
  // A check begun before could still answer "signed in" after the next one.
  await allChecksAnswered();
  await timedCheck(page);
  await indicator(page).getByText('Not Signed In').waitFor();
  // The welcome screen was never dismissed: it comes back.
  await page.getByText('Welcome to Quillfern Agent').waitFor();

  await allChecksAnswered();
  await stopTool(world.cloud);
  await timedCheck(page);
  await indicator(page).getByText('Offline').waitFor();
  await page.getByRole('button', { name: /^Add Files/ }).waitFor();
});

test('update required: only the update screen under the header; it leaves when the service no longer asks', { timeout: 90000 }, async () => {
  await cloud('/__fake/script', { route: 'GET /api/agent/version', status: 200, body: '{"data":{"min_version":"9.0.0"}}', times: 1 });
  const page = await openAgent({ clock: true });
  await page.getByText('Update Required').waitFor();
  assert.equal(await page.getByText('Welcome to Quillfern Agent').count(), 0);
  await page.getByRole('button', { name: 'Start Processing' }).waitFor();
  await page.getByRole('button', { name: 'Download Update' }).click();
  await waitUntil(async () => (await getJson(world.host.base, '/__test/opened')).length === 1);
  assert.deepEqual(
    (await getJson(world.host.base, '/__test/opened')).map((o) => o.open),
    ['https://app.quillfern.example/assets/downloads/quillfern-agent-mac.zip'],
  );
  // The header's Sign In button still opens the settings.
  await page.locator('header').getByRole('button', { name: 'Sign In' }).click();
  await page.getByRole('dialog', { name: 'Settings' }).waitFor();
  await page.getByRole('dialog', { name: 'Settings' }).getByRole('button', { name: 'Cancel' }).click();
  await page.clock.fastForward(CHECK_MS);
  await page.getByText('Welcome to Quillfern Agent').waitFor();
  assert.equal(await page.getByText('Update Required').count(), 0);
});

test('an expired session raises the banner; its Sign In opens the settings', { timeout: 60000 }, async () => {
  const page = await openAgent();
  const dialog = await signIn(page, 'editor@quillfern.test', 'correct horse');
  await dialog.getByText('Eddie Editor').waitFor();
  await dialog.getByRole('button', { name: 'Close' }).click();
  // The sign-in ends with a settings reload, and a reload that finds a key hides the banner: on
  // a busy machine one that answered after the event below took the banner away again.
  await settingsReloadsDone(1);
  // The session really ends at the service, so that a timed check during the test agrees with
  // the event; a check begun before that could still answer "signed in" after the event, so
  // every check begun so far must have answered first.
  await cloud('/__fake/expire-access-tokens', {});
  await cloud('/__fake/script', { route: 'POST /api/auth/refresh', status: 401, body: '{"message":"refresh refused"}', times: 0 });
  await allChecksAnswered();
  await postJson(world.host.base, '/__test/emit', { event: 'auth-expired', payload: null });
  const banner = page.getByRole('alert');
  await banner.getByText('Session expired. Please sign in again to continue uploading.').waitFor();
  await indicator(page).getByText('Not Signed In').waitFor();
  await banner.getByRole('button', { name: 'Sign In' }).click();
  await page.getByRole('dialog', { name: 'Settings' }).waitFor();
  assert.equal(await page.getByRole('alert').count(), 0);
});

test('account switch: the header follows the new account; a refused switch shows an alert', { timeout: 60000 }, async () => {
  const page = await openAgent();
  const dialog = await signIn(page, 'editor@quillfern.test', 'correct horse');
  await dialog.getByText('Eddie Editor').waitFor();
  await dialog.getByRole('button', { name: 'Close' }).click();
  const header = page.locator('header');
  await header.getByRole('button', { name: 'Studio One' }).click();
  await page.getByRole('menuitem', { name: 'Second Cut' }).click();
  await header.getByRole('button', { name: 'Second Cut' }).waitFor();
  assert.equal((await journal('POST /api/auth/switch')).length, 1);

  await cloud('/__fake/script', { route: 'POST /api/auth/switch', status: 500, body: 'switch broke', times: 1 });
  await postJson(world.host.base, '/__test/dialog', { kind: 'message' });
  await header.getByRole('button', { name: 'Second Cut' }).click();
  await page.getByRole('menuitem', { name: 'Studio One' }).click();
  await waitUntil(async () => (await getJson(world.host.base, '/__test/dialogs')).length === 1);
  const [shown] = await getJson(world.host.base, '/__test/dialogs');
  assert.equal(shown.message, 'Failed to switch account: Account switch failed (500 Internal Server Error): switch broke');
  // The menu stays open and the account is unchanged.
  await page.getByRole('menuitem', { name: 'Studio One' }).waitFor();
  await header.getByRole('button', { name: 'Second Cut' }).waitFor();
});

// Refresh project list pressed while the service is slow, then a switch to the second account:
// the first account's list answers last, and must not come back under the second account. The
// fake holds the first request to /api/project, and the test makes sure the switch's list was
// answered while it was held.
test("a project list asked for before an account switch never replaces the new account's", { timeout: 90000 }, async () => {
  const page = await openAgent();
  const dialog = await signIn(page, 'editor@quillfern.test', 'correct horse');
  await dialog.getByText('Account: Studio One').waitFor();
  // A fresh page of the signed-in agent asks for the projects once, when the add panel mounts.
  await page.reload();
  const box = page.locator('select').filter({ has: page.locator('option', { hasText: 'Select a project...' }) });
  await box.locator('option', { hasText: 'Launch Film' }).waitFor({ state: 'attached' });
  const inFlight = async () => (await getJson(world.cloud.base, '/__fake/in-flight'))['GET /api/project'] ?? 0;
  await waitUntil(async () => (await inFlight()) === 0);

  await cloud('/__fake/script', { route: 'GET /api/project', delay_ms: 8000, times: 1 });
  const asked = page.waitForRequest((r) => r.url().endsWith('/ipc') && JSON.parse(r.postData() ?? '{}').cmd === 'get_projects');
  await page.getByRole('button', { name: 'Refresh project list' }).click();
  const refresh = await asked;
  await waitUntil(async () => (await inFlight()) === 1);
  const header = page.locator('header');
  await header.getByRole('button', { name: 'Studio One' }).click();
  await page.getByRole('menuitem', { name: 'Second Cut' }).click();
  await box.locator('option', { hasText: 'Side Project' }).waitFor({ state: 'attached' });
  assert.equal(await inFlight(), 1, "the switch's list came while the refresh was held");

  // The held answer reaches the page: the core answered it, and a call made after that is
  // answered after it (the page gets answers in the core's order).
  await refresh.response();
  await page.evaluate(() => window.__QUILLFERN__.invoke('get_settings'));
  await nextFrames(page);
  assert.deepEqual(await box.locator('option').allTextContents(), ['Select a project...', 'Side Project']);
  await header.getByRole('button', { name: 'Second Cut' }).waitFor();
  await screenshot(page, 'add-files-projects-after-switch');
});

// The switch's project list answered 6 s late, and a clip dropped while the project box waits for
// it: it is treated as dropped with no project chosen (had the first account's project stayed
// chosen, the clip would be queued to it and its upload refused "Forbidden").
test('an account switch while the new project list is slow: a drop asks for a project instead of queueing to the old one', { timeout: 90000 }, async () => {
  const page = await openAgent();
  const dialog = await signIn(page, 'editor@quillfern.test', 'correct horse');
  await dialog.getByText('Account: Studio One').waitFor();
  await dialog.getByRole('button', { name: 'Close' }).click();
  const box = page.locator('select').filter({ has: page.locator('option', { hasText: 'Select a project...' }) });
  await box.selectOption({ label: 'Launch Film' });
  const clip = path.join(world.sandbox.dir, 'interview.mov');
  writeFileSync(clip, 'a regular file named as a video');

  await cloud('/__fake/script', { route: 'GET /api/project', delay_ms: 6000, times: 1 });
  const header = page.locator('header');
  await header.getByRole('button', { name: 'Studio One' }).click();
  await page.getByRole('menuitem', { name: 'Second Cut' }).click();
  await header.getByRole('button', { name: 'Second Cut' }).waitFor();
  const inFlight = async () => (await getJson(world.cloud.base, '/__fake/in-flight'))['GET /api/project'] ?? 0;
  await waitUntil(async () => (await inFlight()) === 1);
  await page.getByText('Loading...', { exact: true }).waitFor();
  await page.getByText('Select a project first').waitFor();
  await postJson(world.host.base, '/__test/dialog', { kind: 'message' });
  assert.equal((await postJson(world.host.base, '/__test/drop', { paths: [clip] })).status, 200);
  await waitUntil(async () => (await getJson(world.host.base, '/__test/dialogs')).length === 1);
  assert.equal((await getJson(world.host.base, '/__test/dialogs'))[0].message, 'Please select a project first');
  assert.equal(await inFlight(), 1, 'the drop came while the list was on its way');
  await screenshot(page, 'add-files-switch-list-loading');

  await box.locator('option', { hasText: 'Side Project' }).waitFor({ state: 'attached' });
  assert.equal(await box.locator('option:checked').textContent(), 'Select a project...');
  const jobs = (await postJson(world.host.base, '/ipc', { cmd: 'get_all_jobs', args: {} })).body.ok;
  assert.deepEqual(jobs, []);
});

// Resolves after the page has drawn two more frames (state changes of a click are drawn by then).
function nextFrames(page) {
  return page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

test('help opens at the section of the current view; only its cross closes it', { timeout: 60000 }, async () => {
  const page = await openAgent();
  await page.getByRole('button', { name: 'Download from Shared Link' }).click();
  await page.getByRole('button', { name: /^Download Queue/ }).click();
  await page.getByRole('button', { name: 'Help' }).click();
  const help = page.getByRole('dialog', { name: 'Help' });
  await help.locator('[data-section="downloading-media"][aria-current="true"]').waitFor();
  // The section's top stands 16 px below the top of the text area once the delayed scroll ran.
  await page.waitForFunction(() => {
    const area = document.querySelector('[data-testid="help-text"]');
    const section = document.getElementById('help-downloading-media');
    return area && section && Math.abs(section.getBoundingClientRect().top - area.getBoundingClientRect().top - 16) < 1.5;
  });
  await page.mouse.click(5, 5);
  // A close would be drawn by the next frames: let two pass before looking.
  await nextFrames(page);
  assert.equal(await help.count(), 1);
  await help.getByRole('button', { name: 'AI Analysis' }).click();
  await help.locator('[data-section="ai-analysis"][aria-current="true"]').waitFor();
  await help.getByRole('button', { name: 'Close' }).click();
  await help.waitFor({ state: 'detached' });
  await page.getByRole('button', { name: /^Add Files/ }).click();
  await page.getByRole('button', { name: 'Help' }).click();
  await help.locator('[data-section="adding-files"][aria-current="true"]').waitFor();
});

// Settings and Help are modal: opened from the keyboard, they take the focus, Tab and Shift+Tab
// stay among their own controls however often they are pressed, and Escape closes them and gives
// the focus back to the status bar's button that opened them.
test('the settings and help dialogs keep the keyboard until Escape gives it back', { timeout: 60000 }, async () => {
  const page = await openAgent();
  await page.getByRole('button', { name: 'Process Only Mode' }).click();
  const focusInside = (name) =>
    page.evaluate((n) => document.querySelector(`[role="dialog"][aria-label="${n}"]`)?.contains(document.activeElement) ?? false, name);
  const focusedName = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent ?? '');
  for (const name of ['Settings', 'Help']) {
    const opener = page.locator('footer').getByRole('button', { name, exact: true });
    await opener.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name });
    await dialog.waitFor();
    await nextFrames(page);
    assert.ok(await focusInside(name), `${name}: the focus moved into the dialog`);
    for (const [key, times] of [['Tab', 30], ['Shift+Tab', 8]]) {
      for (let n = 1; n <= times; n += 1) {
        await page.keyboard.press(key);
        assert.ok(await focusInside(name), `${name}: after ${key} pressed ${n} times the focus is inside (${await focusedName()})`);
      }
    }
    await screenshot(page, `dialog-${name.toLowerCase()}-keyboard`);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await opener.evaluate((el) => el === document.activeElement), true, `${name}: the focus is back on its button`);
  }
});

const CHECK_START = /^\[connection\] Starting connection check\.\.\.$/;

// Every connection check the page has begun has written its outcome (each logs its start and,
// with its last store write, its result).
async function allChecksAnswered() {
  const count = (pattern) => world.console.filter((t) => pattern.test(t)).length;
  await waitUntil(
    async () =>
      count(CHECK_START) ===
      count(/^\[connection\] (API test result: |API test failed: |Connection check error: |No API key)/),
  );
}

// Waits until at least `atLeast` settings reloads of the page have begun and every one begun has
// read the settings.
async function settingsReloadsDone(atLeast) {
  const count = (pattern) => world.console.filter((t) => pattern.test(t)).length;
  await waitUntil(async () => {
    const begun = count(/^\[App\] settings-changed event received$/);
    return begun >= atLeast && begun === count(/^\[App\] (Loaded settings|Failed to load settings)/);
  });
}

// Moves the page's clock on by one check period and waits until the check that fired has
// answered (its start line may reach the test after the jump returns, so it is counted).
async function timedCheck(page) {
  const begun = world.console.filter((t) => CHECK_START.test(t)).length;
  await page.clock.fastForward(CHECK_MS);
  await waitUntil(async () => world.console.filter((t) => CHECK_START.test(t)).length > begun);
  await allChecksAnswered();
}

// Polls a condition with a generous deadline (the page and the tools run on busy machines).
async function waitUntil(condition, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await condition()) return;
    if (Date.now() > deadline) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 50));
  }
}

test("first paint: the page's own script work before it", { timeout: 60000 }, async () => {
  const page = await openAgent();
  await page.waitForFunction(() => performance.getEntriesByName('first-contentful-paint').length > 0);
  const t = await page.evaluate(() => {
    const at = (name) => performance.getEntriesByName(name)[0]?.startTime ?? null;
    return { start: at('quillfern:script-start'), rendered: at('quillfern:rendered'), fcp: at('first-contentful-paint') };
  });
  assert.ok(t.start !== null && t.rendered !== null && t.fcp !== null, JSON.stringify(t));
  // From the first line of the bundle to the end of the first render: every module's own code
  // and the first tree all count as the page's work before it can paint.
  const work = t.rendered - t.start;
  console.log(`# script work before first paint: ${work.toFixed(1)} ms; first contentful paint at ${t.fcp.toFixed(1)} ms`);
  assert.ok(t.fcp >= t.rendered, 'the first paint follows the first render');
  // The budget holds on a quiet machine; on a shared one the figure only tells.
  if (process.env.QUILLFERN_PERF_BUDGETS === '1') assert.ok(work <= 100, `script work before first paint ${work} ms exceeds 100 ms`);
});
