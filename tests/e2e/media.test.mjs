// The download side of the interface in Chromium through the browser host, with the real core
// and the fake cloud's file host: a project's media browsed and downloaded into a folder picked in
// the scripted dialog, with its progress; a share link browsed signed out; the download queue's
// pause all, resume all and clearing.
//   QUILLFERN_BROWSER_HOST=<binary> QUILLFERN_FAKE_CLOUD=<binary> QUILLFERN_UI_DIR=<ui folder>
//   [QUILLFERN_ARTIFACTS=<folder>] node --test media.test.mjs
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  doubleClick,
  getJson,
  launchBrowser,
  makeSandbox,
  postJson,
  recordCommands,
  screenshot,
  seedSettings,
  signedInFields,
  startTool,
  waitUntil,
  endWorld,
} from './harness.mjs';
import { seedHistory } from './history.mjs';

let browser;
let world;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

beforeEach(async () => {
  const sandbox = makeSandbox('quillfern-media-');
  world = { sandbox, folder: path.join(sandbox.dir, 'downloads') };
  mkdirSync(world.folder);
  world.cloud = await startTool(process.env.QUILLFERN_FAKE_CLOUD, sandbox.env);
});

afterEach(() => endWorld(world));

async function openAgent(settings = {}) {
  seedSettings(world.sandbox.env, world.cloud.base.replace(/\/$/, ''), settings);
  world.host = await startTool(process.env.QUILLFERN_BROWSER_HOST, world.sandbox.env);
  world.context = await browser.newContext({ viewport: { width: 1000, height: 700 } });
  const page = await world.context.newPage();
  world.page = page;
  world.console = [];
  page.on('console', (m) => world.console.push(`${m.type()}: ${m.text()}`));
  await page.goto(world.host.base);
  await page.locator('header').waitFor();
  return page;
}

const cloud = (route, body) => postJson(world.cloud.base, route, body);
const ipc = async (cmd, args = {}) => (await postJson(world.host.base, '/ipc', { cmd, args })).body;
const sidebar = (page, label) => page.locator('nav').getByRole('button', { name: new RegExp(`^${label}`) });
const mediaCard = (page, name) => page.locator(`[data-media="${name}"]`);
const row = (page, name) => page.locator('[data-download-id]').filter({ hasText: name });

// A generated file of `size` bytes in the fake's project, served by its file host.
async function addMedia(id, size, faults = []) {
  await cloud('/__fake/media', { id, project_id: 'proj-1', filename: `${id}.mov`, size, seed: 7 });
  if (faults.length) await cloud('/__fake/files/script', { name: `media/${id}/original`, faults });
}
const generated = async (size) =>
  Buffer.from((await getJson(world.cloud.base, `/__fake/files/bytes?offset=0&length=${size}&seed=7`)).hex, 'hex');

// The folder dialog of the next Download answers with the test's folder.
const scriptFolder = () => postJson(world.host.base, '/__test/dialog', { kind: 'open', answer: world.folder });

test("a project's media: search, sort, select and download into the picked folder, with progress", { timeout: 120000 }, async () => {
  // Sent slowly (about four seconds), so that the row goes through sizes short of the whole.
  await addMedia('reel', 400 * 1024);
  await cloud('/__fake/files/rate', { bytes_per_second: 100 * 1024 });
  const page = await openAgent(await signedInFields(world.cloud.base));
  await sidebar(page, 'Download Media').click();
  await page.getByLabel('Project').locator('option', { hasText: 'Launch Film' }).waitFor({ state: 'attached' });
  await page.getByText('3 files', { exact: true }).waitFor();
  const names = () => page.locator('[data-media]').evaluateAll((cards) => cards.map((c) => c.getAttribute('data-media')).join());
  const shows = (list) => waitUntil(async () => (await names()) === list.join(), `the grid ${list}`);
  await shows(['clip.mov', 'interview.mxf', 'reel.mov']);
  await page.getByTitle('Sort A-Z').click();
  await shows(['reel.mov', 'interview.mxf', 'clip.mov']);
  await page.getByPlaceholder('Search...').fill('REEL');
  await page.getByText('1 of 3 files').waitFor();
  await shows(['reel.mov']);
  await screenshot(page, 'view-download-media-project');

  // The proxy version has no reel: its card cannot be picked (had the click picked it, the next
  // click would drop it again and nothing would be selected).
  await page.getByLabel('Version').selectOption('proxy');
  await page.locator('[data-media="reel.mov"][aria-disabled="true"][title="No proxy available"]').waitFor();
  await mediaCard(page, 'reel.mov').click({ force: true });
  await page.getByLabel('Version').selectOption('original');
  await page.locator('[data-media="reel.mov"][aria-disabled="false"]').waitFor();
  await mediaCard(page, 'reel.mov').click();
  await page.getByText('1 selected').waitFor();

  await scriptFolder();
  await page.getByRole('button', { name: 'Download', exact: true }).click();
  await waitUntil(async () => (await ipc('get_download_jobs')).ok.length === 1, 'the queued download');
  const [dialogShown] = await getJson(world.host.base, '/__test/dialogs');
  assert.equal(dialogShown.title, 'Select Download Destination');
  await sidebar(page, 'Download Queue').click();
  const reel = row(page, 'reel.mov');
  // Progress as the body arrives: a size short of the whole, and a bar as wide as that share
  // (read together, from one drawing of the row).
  const sizeText = reel.getByTestId('size-text');
  let seen = null;
  await waitUntil(async () => {
    seen = await reel.evaluate((r) => ({
      text: r.querySelector('[data-testid="size-text"]').textContent,
      width: r.querySelector('[style*="width"]')?.style.width ?? null,
    }));
    return /^[1-9][\d.]* KB \/ 400 KB$/.test(seen.text) && !seen.text.startsWith('400 KB');
  }, 'a partial size');
  const kb = Number(seen.text.split(' ')[0]);
  const percent = Number.parseFloat(seen.width);
  assert.ok(Math.abs(percent - (kb / 400) * 100) <= 1, JSON.stringify(seen));
  await page.getByTestId('download-summary').getByText('1 downloading', { exact: true }).waitFor();
  await screenshot(page, 'view-download-queue-progress');

  await reel.and(page.locator('[data-status="completed"]')).waitFor();
  await sizeText.getByText('Complete').waitFor();
  assert.ok(readFileSync(path.join(world.folder, 'reel.mov')).equals(await generated(400 * 1024)));
  assert.ok(!existsSync(path.join(world.folder, 'reel.mov.part')));
});

test('media cards: a picture that cannot load shows the type icon, a long name keeps its extension', { timeout: 120000 }, async () => {
  // The fake's thumbnails are no image: every card's picture fails to load.
  const long = 'harbour_evening_wide_shot_take_fourteen_final_grade_proxy.mp4';
  await cloud('/__fake/media', { id: 'long', project_id: 'proj-1', filename: long, size: 1024, seed: 7 });
  const page = await openAgent(await signedInFields(world.cloud.base));
  await page.setViewportSize({ width: 800, height: 500 });
  await sidebar(page, 'Download Media').click();
  await page.getByText('3 files', { exact: true }).waitFor();
  const cards = page.locator('[data-media]');
  await waitUntil(async () => (await page.locator('[data-media] img').count()) === 0, 'the broken pictures replaced');
  for (const card of await cards.all()) assert.equal(await card.locator('svg').count() >= 1, true);
  // The extension is drawn whole, on the name's last line, inside the card.
  const name = mediaCard(page, long).locator('[data-card-name]');
  const box = await name.evaluate((p) => {
    const [stem, ext] = p.children;
    const card = p.closest('[data-media]').getBoundingClientRect();
    const e = ext.getBoundingClientRect();
    const s = stem.getBoundingClientRect();
    const lineHeight = parseFloat(getComputedStyle(stem).lineHeight);
    return { ext: ext.textContent, extLines: Math.round(e.height / lineHeight), stemLines: Math.round(s.height / lineHeight),
      inside: e.left >= card.left && e.right <= card.right, bottom: Math.round(e.bottom - s.bottom), clipped: stem.scrollHeight > stem.clientHeight };
  });
  assert.deepEqual(box, { ext: '.mp4', extLines: 1, stemLines: 2, inside: true, bottom: 0, clipped: true });
  await screenshot(page, 'view-download-media-grid');
});

test('media cards at 800x500: a name that wraps keeps its extension right after its last character', { timeout: 120000 }, async () => {
  // Short enough for two lines of a tile, too long for one: one that breaks between its words, one
  // whose last word is too long for a line of its own.
  const names = ['large copy 2_proxy.mp4', 'large upload_proxy.mp4'];
  for (const [i, name] of names.entries())
    await cloud('/__fake/media', { id: `copy-${i}`, project_id: 'proj-1', filename: name, size: 1024, seed: 7 });
  const page = await openAgent(await signedInFields(world.cloud.base));
  await page.setViewportSize({ width: 800, height: 500 });
  await sidebar(page, 'Download Media').click();
  await page.getByText('4 files', { exact: true }).waitFor();
  for (const name of names) {
    const drawn = await mediaCard(page, name).locator('[data-card-name]').evaluate(async (p) => {
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      // The rectangle of each character, read through the paragraph's text nodes in order.
      const walker = document.createTreeWalker(p, NodeFilter.SHOW_TEXT);
      const chars = [];
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (let i = 0; i < node.data.length; i++) {
          const range = document.createRange();
          range.setStart(node, i);
          range.setEnd(node, i + 1);
          chars.push({ c: node.data[i], rect: range.getBoundingClientRect() });
        }
      }
      const text = chars.map((x) => x.c).join('');
      const dot = text.lastIndexOf('.');
      const last = chars[dot - 1].rect;
      const ext = chars[dot].rect;
      return {
        text,
        wraps: chars[0].rect.top < last.top,
        sameLine: Math.abs(ext.top - last.top) < 1,
        gap: Math.round(ext.left - last.right),
        extWhole: chars.slice(dot).every((x) => Math.abs(x.rect.top - ext.top) < 1),
      };
    });
    assert.deepEqual(drawn, { text: name, wraps: true, sameLine: true, gap: 0, extWhole: true });
  }
  await screenshot(page, 'view-download-media-names-800x500');
});

test('an account switch while Download Media is shown: the projects and the media follow the account', { timeout: 120000 }, async () => {
  await cloud('/__fake/media', { id: 'side-1', project_id: 'proj-3', filename: 'side reel.mov', size: 1024, seed: 7 });
  const page = await openAgent();
  // Signed in through the dialog, so that the header knows both accounts.
  await page.getByRole('button', { name: 'Sign In', exact: true }).first().click();
  const dialog = page.getByRole('dialog', { name: 'Settings' });
  await dialog.getByPlaceholder('Email').fill('editor@quillfern.test');
  await dialog.getByPlaceholder('Password').fill('correct horse');
  await dialog.getByRole('button', { name: 'Sign In', exact: true }).click();
  await dialog.getByText('Account: Studio One').waitFor();
  await dialog.getByRole('button', { name: 'Close' }).click();

  await sidebar(page, 'Download Media').click();
  const project = page.getByLabel('Project');
  await mediaCard(page, 'clip.mov').waitFor();
  assert.equal(await project.locator('option:checked').textContent(), 'Launch Film');

  const header = page.locator('header');
  await header.getByRole('button', { name: 'Studio One' }).click();
  await page.getByRole('menuitem', { name: 'Second Cut' }).click();
  await mediaCard(page, 'side reel.mov').waitFor();
  await page.getByText('1 files', { exact: true }).waitFor();
  assert.deepEqual(await project.locator('option').allTextContents(), ['Side Project']);
  assert.equal(await mediaCard(page, 'clip.mov').count(), 0);
  await screenshot(page, 'view-download-media-after-switch');
  // The media asked for again belong to the new account's project.
  await page.getByRole('button', { name: 'Refresh' }).click();
  await mediaCard(page, 'side reel.mov').waitFor();

  await header.getByRole('button', { name: 'Second Cut' }).click();
  await page.getByRole('menuitem', { name: 'Studio One' }).click();
  await mediaCard(page, 'clip.mov').waitFor();
  assert.equal(await project.locator('option:checked').textContent(), 'Launch Film');
  assert.equal(await mediaCard(page, 'side reel.mov').count(), 0);
  assert.equal(await page.getByText(/403|Failed to get project media/).count(), 0);
  const refused = (await getJson(world.cloud.base, '/__fake/journal')).filter((e) => e.status === 403);
  assert.deepEqual(refused.map((e) => e.route), []);
});

// Two files picked in the first account's project, then a switch to the second account whose
// project's media cannot be had: the view names the new project and offers nothing to download
// (had the picks stayed, Download would queue the first project's media under the second).
test('an account switch drops the picks of the project left behind, also when the new media fail to load', { timeout: 120000 }, async () => {
  const page = await openAgent();
  await page.getByRole('button', { name: 'Sign In', exact: true }).first().click();
  const dialog = page.getByRole('dialog', { name: 'Settings' });
  await dialog.getByPlaceholder('Email').fill('editor@quillfern.test');
  await dialog.getByPlaceholder('Password').fill('correct horse');
  await dialog.getByRole('button', { name: 'Sign In', exact: true }).click();
  await dialog.getByText('Account: Studio One').waitFor();
  await dialog.getByRole('button', { name: 'Close' }).click();

  await sidebar(page, 'Download Media').click();
  await mediaCard(page, 'clip.mov').click();
  await mediaCard(page, 'interview.mxf').click();
  await page.getByText('2 selected').waitFor();
  await cloud('/__fake/script', { route: 'GET /api/project/{project}/media', status: 500, body: 'media broke', times: 1 });
  const header = page.locator('header');
  await header.getByRole('button', { name: 'Studio One' }).click();
  await page.getByRole('menuitem', { name: 'Second Cut' }).click();
  await page.getByRole('button', { name: 'Try Again' }).waitFor();
  await page.getByRole('heading', { name: 'Side Project' }).waitFor();
  await screenshot(page, 'view-download-media-switch-failed-load');
  assert.equal(await page.getByText(/\d+ selected/).count(), 0);
  // Neither Download nor Select All is offered over the first project's media.
  assert.equal(await page.getByRole('button', { name: 'Download', exact: true }).count(), 0);
  assert.equal(await page.getByRole('button', { name: 'Select All', exact: true }).count(), 0);
  assert.deepEqual((await ipc('get_download_jobs')).ok, []);
});

// Signs in through the settings dialog, so that the header knows both of the fake's accounts.
async function signInStudioOne(page) {
  await page.getByRole('button', { name: 'Sign In', exact: true }).first().click();
  const dialog = page.getByRole('dialog', { name: 'Settings' });
  await dialog.getByPlaceholder('Email').fill('editor@quillfern.test');
  await dialog.getByPlaceholder('Password').fill('correct horse');
  await dialog.getByRole('button', { name: 'Sign In', exact: true }).click();
  await dialog.getByText('Account: Studio One').waitFor();
  await dialog.getByRole('button', { name: 'Close' }).click();
}

// The switch's project list answered 6 s late: until it is in, the view holds no project of the
// account left behind, nothing of it selected and no Download (had they stayed, Download would
// queue the first account's media under the second, each row failing "403 Forbidden").
test('an account switch while the new project list is slow: the picks of the account left behind are gone at once', { timeout: 120000 }, async () => {
  await cloud('/__fake/media', { id: 'side-1', project_id: 'proj-3', filename: 'side reel.mov', size: 1024, seed: 7 });
  const page = await openAgent();
  await signInStudioOne(page);
  await sidebar(page, 'Download Media').click();
  await mediaCard(page, 'clip.mov').click();
  await mediaCard(page, 'interview.mxf').click();
  await page.getByText('2 selected').waitFor();
  await cloud('/__fake/script', { route: 'GET /api/project', delay_ms: 6000, times: 1 });
  const header = page.locator('header');
  await header.getByRole('button', { name: 'Studio One' }).click();
  await page.getByRole('menuitem', { name: 'Second Cut' }).click();
  await header.getByRole('button', { name: 'Second Cut' }).waitFor();
  const inFlight = async () => (await getJson(world.cloud.base, '/__fake/in-flight'))['GET /api/project'] ?? 0;
  await waitUntil(async () => (await inFlight()) === 1, "the switch's project list asked for");
  assert.deepEqual(await page.getByLabel('Project').locator('option').allTextContents(), ['Loading projects...']);
  assert.equal(await page.getByText(/\d+ selected/).count(), 0);
  assert.equal(await page.getByRole('button', { name: 'Download', exact: true }).count(), 0);
  assert.equal(await page.getByRole('heading', { name: 'Launch Film' }).count(), 0);
  assert.equal(await page.locator('[data-media]').count(), 0);
  assert.equal(await inFlight(), 1, 'all this while the list was on its way');
  await screenshot(page, 'download-media-switch-list-loading');

  await page.getByRole('heading', { name: 'Side Project' }).waitFor();
  await mediaCard(page, 'side reel.mov').waitFor();
  assert.equal(await page.getByText(/\d+ selected/).count(), 0);
  assert.deepEqual((await ipc('get_download_jobs')).ok, []);
  const refused = (await getJson(world.cloud.base, '/__fake/journal')).filter((e) => e.status === 403);
  assert.deepEqual(refused.map((e) => e.route), []);
});

// A double-click is one press. On Download the first click opens the folder dialog and queues
// what it gives (a second would queue every file again); on a failed row's Retry the first click
// starts the download again, and its Pause takes Retry's place under the pointer.
test("a double-click acts once: Download asks for one folder and queues each file once; a row's Retry does not pause what it started", { timeout: 120000 }, async () => {
  await addMedia('take1', 64 * 1024);
  // Refused at first; its retry then holds after a few bytes, so that it stays downloading.
  await addMedia('bad', 200 * 1024, [{ kind: 'status', status: 404 }, { kind: 'stall_after', after: 4096 }]);
  const page = await openAgent(await signedInFields(world.cloud.base));
  const sent = recordCommands(page);
  await sidebar(page, 'Download Media').click();
  await mediaCard(page, 'take1.mov').click();
  await mediaCard(page, 'bad.mov').click();
  await page.getByText('2 selected').waitFor();
  // Two answers ready: a second dialog would get one.
  await scriptFolder();
  await scriptFolder();
  await page.getByRole('button', { name: 'Download', exact: true }).dblclick();
  await sidebar(page, 'Download Queue').click();
  await row(page, 'take1.mov').and(page.locator('[data-status="completed"]')).waitFor();
  await row(page, 'bad.mov').and(page.locator('[data-status="failed"]')).waitFor();
  // A call made now is answered after any the clicks made (the page gets answers in order).
  await page.evaluate(() => window.__QUILLFERN__.invoke('get_settings'));
  assert.equal((await getJson(world.host.base, '/__test/dialogs')).length, 1);
  assert.equal(sent.of('queue_downloads').length, 1);
  assert.equal((await ipc('get_download_jobs')).ok.length, 2);

  const failed = row(page, 'bad.mov');
  await doubleClick(page, failed.getByTitle('Retry'));
  await failed.and(page.locator('[data-status="downloading"]')).waitFor();
  await page.evaluate(() => window.__QUILLFERN__.invoke('get_settings'));
  assert.equal(sent.of('retry_download').length, 1);
  assert.deepEqual(sent.of('pause_download'), []);
  assert.equal((await ipc('get_download_jobs')).ok.find((j) => j.filename === 'bad.mov').status, 'downloading');
});

// A folder picked on a card that is pulled before Open: the dialog gives a folder that is gone and
// the core refuses the queueing. Nothing was queued; the view says why, with the core's text.
test('a Download into a folder gone by the time the dialog gave it says why nothing was queued', { timeout: 120000 }, async () => {
  const page = await openAgent(await signedInFields(world.cloud.base));
  await sidebar(page, 'Download Media').click();
  await mediaCard(page, 'clip.mov').click();
  const folder = path.join(world.sandbox.dir, 'card', 'clips');
  mkdirSync(folder, { recursive: true });
  await postJson(world.host.base, '/__test/dialog', { kind: 'open', answer: folder });
  rmdirSync(folder);
  await page.getByRole('button', { name: 'Download', exact: true }).click();
  await page.getByRole('alert').getByText(`Destination directory does not exist: ${folder}`).waitFor();
  await page.getByText('1 selected').waitFor();
  await screenshot(page, 'download-media-queue-refused');
  assert.deepEqual((await ipc('get_download_jobs')).ok, []);
});

// A long history of downloads: the queue draws the rows near what is visible, at its top and at
// its end, and the padding keeps the whole list's height, so the end is reached by scrolling.
test('the Download Queue of 20,000 stored downloads draws only the rows near the visible part', { timeout: 120000 }, async () => {
  seedHistory(world.sandbox.env, { downloads: 20000 });
  const page = await openAgent(await signedInFields(world.cloud.base));
  await sidebar(page, 'Download Queue').click();
  await page.getByTestId('download-summary').getByText('20000 files').waitFor();
  const drawn = () => page.locator('[data-download-id]').evaluateAll((rows) => rows.map((r) => r.textContent));
  const first = await drawn();
  assert.match(first[0], /^clip-00000\.movComplete/);
  assert.ok(first.length <= 100, `${first.length} rows drawn at the top`);
  await screenshot(page, 'view-download-queue-20000');

  const list = page.getByTestId('download-list');
  const box = await list.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const atEnd = () => list.evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 2);
  for (let n = 0; n < 400 && !(await atEnd()); n += 1) await list.evaluate((el) => (el.scrollTop = el.scrollHeight));
  const last = page.locator('[data-download-id]', { hasText: 'clip-19999.mov' });
  await last.waitFor();
  const [rowBox, listBox] = [await last.boundingBox(), await list.boundingBox()];
  assert.ok(rowBox.y + rowBox.height <= listBox.y + listBox.height + 1, 'the oldest download is on screen at the end');
  const end = await drawn();
  assert.ok(end.length <= 100, `${end.length} rows drawn at the end`);
  await screenshot(page, 'view-download-queue-20000-end');
});

// Two more downloads beside a seeded history, written before the agent opens its store: one
// newer than all of it (the top row) and one older (the bottom row).
function seedDownloadRows(rows) {
  const db = path.join(world.sandbox.env.XDG_DATA_HOME, 'com.quillfern.proxy', 'quillfern.db');
  const q = (v) => (v === null ? 'NULL' : typeof v === 'number' ? String(v) : `'${String(v).replaceAll("'", "''")}'`);
  const sql = rows
    .map(
      (r) =>
        `INSERT INTO download_jobs (id, media_id, project_id, filename, destination_path, status, progress, bytes_downloaded,
           total_bytes, error_message, created_at, updated_at) VALUES (${[r.id, r.media_id, 'proj-1', r.filename, r.destination_path,
           r.status, r.progress, r.bytes_downloaded, r.total_bytes, r.error_message, r.created_at, r.created_at].map(q).join(', ')});`,
    )
    .join('\n');
  execFileSync('sqlite3', [db], { input: sql });
}

// A keyboard user reaches every row of a long queue: one Tab enters the list, End goes to the
// last row (far below the drawn ones), Tab to its Retry, Enter retries it. A focused row keeps
// the focus while the list is scrolled away from it and back. The rows' whole texts show on focus.
test('the Download Queue of 5,000 rows by keyboard: the bottom row\'s Retry, and the focus kept while scrolling', { timeout: 120000 }, async () => {
  const long = 'interview-with-the-harbour-master-recorded-on-the-second-day-of-the-shoot-at-the-north-pier';
  seedHistory(world.sandbox.env, { downloads: 5000 });
  await addMedia('bottom', 64 * 1024);
  seedDownloadRows([
    { id: 'row-top', media_id: 'top', filename: 'top.mov', destination_path: path.join(world.folder, 'top.mov'), status: 'paused',
      progress: 0.4, bytes_downloaded: 400, total_bytes: 1000, error_message: null, created_at: '2027-01-01T00:00:00+00:00' },
    { id: 'row-bottom', media_id: 'bottom', filename: 'bottom.mov', destination_path: path.join(world.folder, `${long} (2).mov`),
      status: 'failed', progress: 0, bytes_downloaded: 0, total_bytes: 0, created_at: '2020-01-01T00:00:00+00:00',
      error_message: `Not enough free space on the drive: the download needs 1499987968 more bytes, and ${world.folder} has 52428800 bytes free` },
  ]);
  const page = await openAgent(await signedInFields(world.cloud.base));
  await sidebar(page, 'Download Queue').click();
  await page.getByTestId('download-summary').getByText('5002 files').waitFor();
  const focused = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      return { row: el?.closest('[data-row-key]')?.getAttribute('data-row-key') ?? null, name: el?.getAttribute('aria-label') ?? el?.tagName };
    });

  // From the header's last button, one Tab enters the list at its first row; Tab again reaches
  // that row's own buttons, and the next leaves the list.
  await page.getByRole('button', { name: 'Clear Completed' }).focus();
  await page.keyboard.press('Tab');
  assert.deepEqual(await focused(), { row: 'row-top', name: 'DIV' });
  await page.keyboard.press('Tab');
  assert.deepEqual(await focused(), { row: 'row-top', name: 'Resume: top.mov' });
  await page.keyboard.press('Tab');
  assert.deepEqual(await focused(), { row: 'row-top', name: 'Cancel: top.mov' });
  await page.keyboard.press('Tab');
  assert.equal((await focused()).row, null, 'the third Tab leaves the list');
  await page.keyboard.press('Shift+Tab');
  assert.deepEqual(await focused(), { row: 'row-top', name: 'Cancel: top.mov' });
  // The arrow keys move the focus with the list's next drawing (the page draws once a frame).
  const focusOn = (want) =>
    waitUntil(async () => JSON.stringify(await focused()) === JSON.stringify(want), `the focus on ${JSON.stringify(want)}`, 5000);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await focusOn({ row: '10000000-0000-4000-8000-000000000001', name: 'DIV' });
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowUp');
  await focusOn({ row: 'row-top', name: 'DIV' });
  await screenshot(page, 'keyboard-download-row-focus');
  // A list that says how long it is, and where each row stands.
  const list = page.getByRole('list', { name: 'Download Queue' });
  assert.deepEqual(
    await list.getByRole('listitem').evaluateAll((items) => items.slice(0, 2).map((r) => [r.getAttribute('aria-posinset'), r.getAttribute('aria-setsize')])),
    [['1', '5002'], ['2', '5002']],
  );

  // Scrolled to its end with the focus on the top row, the list keeps that row and its focus.
  const scroller = page.getByTestId('download-list');
  const atEnd = () => scroller.evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 2);
  for (let n = 0; n < 400 && !(await atEnd()); n += 1) await scroller.evaluate((el) => (el.scrollTop = el.scrollHeight));
  await page.locator('[data-download-id="row-bottom"]').waitFor();
  assert.deepEqual(await focused(), { row: 'row-top', name: 'DIV' }, 'the focus stayed on the top row');
  await scroller.evaluate((el) => (el.scrollTop = 0));
  await page.keyboard.press('Tab');
  assert.deepEqual(await focused(), { row: 'row-top', name: 'Resume: top.mov' });

  // End: the bottom row, drawn, in view and focused; its name and error show whole.
  await page.keyboard.press('End');
  const bottom = page.locator('[data-row-key="row-bottom"]');
  // Focused, the row shows its whole text and grows: it is brought into view again at its height.
  const inView = async () => {
    const [rowBox, listBox] = [await bottom.boundingBox(), await scroller.boundingBox()];
    return rowBox !== null && rowBox.y >= listBox.y - 1 && rowBox.y + rowBox.height <= listBox.y + listBox.height + 1;
  };
  await waitUntil(async () => (await focused()).row === 'row-bottom' && (await inView()), 'the bottom row focused and in view', 5000);
  const whole = await bottom.evaluate((el) => [...el.querySelectorAll('.reveal-on-focus')].map((t) => t.scrollWidth <= t.clientWidth + 1));
  assert.deepEqual(whole, [true, true], 'the whole name and error are shown, not cut');
  await bottom.getByText(`${long} (2).mov`).waitFor();
  assert.equal(await bottom.getByTestId('saved-name').getAttribute('title'), `${long} (2).mov`);
  await screenshot(page, 'keyboard-download-row-whole-text');
  await page.keyboard.press('Tab');
  assert.deepEqual(await focused(), { row: 'row-bottom', name: `Retry: ${long} (2).mov` });
  await screenshot(page, 'keyboard-download-button-focus');
  await page.keyboard.press('Enter');
  await page.locator('[data-download-id="row-bottom"][data-status="completed"]').waitFor({ timeout: 60000 });
  assert.ok(readFileSync(path.join(world.folder, `${long} (2).mov`)).equals(await generated(64 * 1024)));
  // Its buttons went with the failure: the row keeps the focus, so Home still works.
  await waitUntil(async () => (await focused()).row === 'row-bottom', 'the row kept the focus its Retry had', 5000);
  await page.keyboard.press('Home');
  await waitUntil(async () => (await focused()).row === 'row-top', 'the top row focused again');
});

// The project's media by keyboard: the grid is one stop of the Tab order; End, Home and the
// arrow keys move between cards drawn or not, the card stays in view and keeps the focus while
// the grid is scrolled away from it, and Space picks it.
test("a project's media grid by keyboard: every card within reach, picked with Space", { timeout: 120000 }, async () => {
  for (let i = 0; i < 400; i += 1) {
    await cloud('/__fake/media', { id: `m${i}`, project_id: 'proj-1', filename: `clip-${String(i).padStart(5, '0')}.mov`, size: 1024, seed: 7 });
  }
  const page = await openAgent(await signedInFields(world.cloud.base));
  await sidebar(page, 'Download Media').click();
  await page.getByText('402 files', { exact: true }).waitFor();
  const grid = page.getByRole('listbox', { name: 'Launch Film' });
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute('data-media') ?? document.activeElement?.tagName);
  const inView = (name) =>
    page.evaluate((n) => {
      const card = document.querySelector(`[data-media="${n}"]`);
      const grid = card?.closest('[role="listbox"]');
      let scroller = grid?.parentElement;
      while (scroller && !/(auto|scroll)/.test(getComputedStyle(scroller).overflowY)) scroller = scroller.parentElement;
      if (!card || !scroller) return false;
      const [c, s] = [card.getBoundingClientRect(), scroller.getBoundingClientRect()];
      return c.top >= s.top - 1 && c.bottom <= s.bottom + 1;
    }, name);

  await page.getByLabel('Version').focus();
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'clip-00000.mov', 'one Tab from the toolbar enters the grid at its first card');
  // The grid's order, by the page's own rule (A-Z, as its locale compares).
  const all = (await ipc('get_project_media', { projectId: 'proj-1' })).ok.map((m) => m.filename);
  const sorted = await page.evaluate((n) => n.sort(new Intl.Collator(undefined, { sensitivity: 'base' }).compare), all);
  const last = sorted[sorted.length - 1];
  const drawn = await grid.getByRole('option').evaluateAll((cards) => cards.map((c) => c.getAttribute('data-media')));
  assert.ok(!drawn.includes(last), `the last card (${last}) is not drawn at the top`);
  await page.keyboard.press('End');
  await waitUntil(async () => (await focused()) === last && (await inView(last)), 'the last card focused and in view');
  await page.keyboard.press('Space');
  await page.getByText('1 selected').waitFor();
  await screenshot(page, 'keyboard-media-card-focus');

  const columns = await grid.evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(' ').length);
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowUp');
  const want = sorted[sorted.length - 2 - columns];
  await waitUntil(async () => (await focused()) === want, `${want} focused, a line of ${columns} up and one left`);

  // Scrolled to its top, the grid keeps the focused card (drawn apart) and its focus.
  await grid.evaluate((el) => {
    let s = el.parentElement;
    while (s && !/(auto|scroll)/.test(getComputedStyle(s).overflowY)) s = s.parentElement;
    s.scrollTop = 0;
  });
  await page.locator('[data-media="clip-00000.mov"]').waitFor();
  await page.waitForTimeout(200);
  assert.equal(await focused(), want, 'the focus stayed on the card scrolled away');
  await page.keyboard.press('Home');
  await waitUntil(async () => (await focused()) === 'clip-00000.mov' && (await inView('clip-00000.mov')), 'the first card focused and in view');
});

test("the folder dialog of a download starts in the last downloads' folder", { timeout: 120000 }, async () => {
  const page = await openAgent(await signedInFields(world.cloud.base));
  await sidebar(page, 'Download Media').click();
  const download = async (name) => {
    await mediaCard(page, name).click();
    await page.getByText('1 selected').waitFor();
    await scriptFolder();
    await page.getByRole('button', { name: 'Download', exact: true }).click();
    await page.getByText('1 selected').waitFor({ state: 'detached' });
  };
  await download('clip.mov');
  await download('interview.mxf');
  const shown = await getJson(world.host.base, '/__test/dialogs');
  // The first has nothing to start in (the window's dialog then opens the home folder).
  assert.deepEqual(shown.map((d) => d.defaultPath), [null, world.folder]);
});

test('the sidebar keeps "Download Queue" and its badge on one line at 800x500', { timeout: 120000 }, async () => {
  const page = await openAgent(await signedInFields(world.cloud.base));
  await page.setViewportSize({ width: 800, height: 500 });
  const entry = sidebar(page, 'Download Queue');
  await entry.waitFor();
  const labelRow = entry.locator('span.font-medium');
  const oneLine = await labelRow.evaluate((r) => r.getBoundingClientRect().height);
  // Pending downloads make the badge appear (nothing starts them in this test).
  const queued = await ipc('queue_downloads', {
    items: [{ media_id: 'media-1', filename: 'clip.mov' }, { media_id: 'media-2', filename: 'interview.mxf' }],
    projectId: 'proj-1',
    destination: world.folder,
    downloadType: 'original',
  });
  assert.ok(queued.ok, JSON.stringify(queued));
  await entry.click(); // the download queue view reads the list
  await labelRow.getByText('2', { exact: true }).waitFor();
  const shown = await labelRow.evaluate((r) => ({ height: r.getBoundingClientRect().height, text: r.textContent }));
  assert.deepEqual(shown, { height: oneLine, text: 'Download Queue2' });
  await screenshot(page, 'sidebar-download-badge-800x500');
});

test('signed out, a share link is browsed and its proxy downloaded without an account', { timeout: 120000 }, async () => {
  const page = await openAgent();
  await page.getByRole('button', { name: 'Download from Shared Link' }).click();
  const input = page.getByPlaceholder('Paste share link or token...');
  await input.fill('no-such-share');
  await page.getByRole('button', { name: 'Load', exact: true }).click();
  await page.getByText(/^Failed to load shared media: .*404 Not Found/).waitFor();

  await input.fill('https://app.quillfern.example/share?token=share-token-1&from=mail');
  await page.getByRole('button', { name: 'Load', exact: true }).click();
  await page.getByText('2 shared files').waitFor();
  assert.equal(await page.getByText(/^Failed to load shared media/).count(), 0);
  await page.getByTitle('Filter videos').click();
  await page.getByText('2 of 2 files').waitFor();
  await page.getByTitle('Filter videos').click();
  await page.getByLabel('Version').selectOption('proxy');
  await page.locator('[data-media="interview.mxf"][title="No proxy available"]').waitFor();
  await page.getByRole('button', { name: 'Select All' }).click();
  await page.getByText('1 selected').waitFor();
  await screenshot(page, 'view-download-media-share');

  await scriptFolder();
  await page.getByRole('button', { name: 'Download', exact: true }).click();
  await waitUntil(async () => (await ipc('get_download_jobs')).ok.some((j) => j.status === 'completed'), 'the shared download');
  const [job] = (await ipc('get_download_jobs')).ok;
  assert.deepEqual([job.filename, job.download_type, path.dirname(job.destination_path)], ['clip.mov', 'proxy', world.folder]);
  assert.equal(readFileSync(job.destination_path, 'latin1'), 'p'.repeat(16 * 1024));
  // Signed out all along: no request of the share carried credentials.
  const journal = (await getJson(world.cloud.base, '/__fake/journal')).filter((e) => e.path.startsWith('/api/media/shared'));
  assert.ok(journal.length >= 2);
  for (const e of journal) assert.ok(!e.headers.some(([k]) => k.toLowerCase() === 'authorization'), e.path);
  await page.getByRole('button', { name: /^Download Queue/ }).click();
  await row(page, 'clip.mov').and(page.locator('[data-status="completed"]')).waitFor();
});

test('the download queue: clear pending, pause all, resume all, clear completed', { timeout: 120000 }, async () => {
  const ids = ['take1', 'take2', 'take3', 'take4'];
  // Each file holds its first request after a few bytes; a resumed request runs to the end.
  for (const id of ids) await addMedia(id, 200 * 1024, [{ kind: 'stall_after', after: 4096 }]);
  const page = await openAgent(await signedInFields(world.cloud.base));
  await sidebar(page, 'Download Media').click();
  await page.getByText('6 files', { exact: true }).waitFor();
  for (const id of ids) await mediaCard(page, `${id}.mov`).click();
  await page.getByText('4 selected').waitFor();
  await scriptFolder();
  await page.getByRole('button', { name: 'Download', exact: true }).click();
  await sidebar(page, 'Download Queue').click();
  const summary = page.getByTestId('download-summary');
  // Three at once; the fourth waits for a place.
  await summary.getByText('3 downloading, 1 pending').waitFor();
  await screenshot(page, 'view-download-queue-actions');

  await page.getByRole('button', { name: 'Clear Pending' }).click();
  await summary.getByText('3 downloading', { exact: true }).waitFor();
  assert.equal(await page.locator('[data-download-id]').count(), 3);
  const left = (await ipc('get_download_jobs')).ok;
  assert.deepEqual(left.map((j) => j.status), ['downloading', 'downloading', 'downloading']);
  const kept = left.map((j) => j.filename).sort();

  await page.getByRole('button', { name: 'Pause All' }).click();
  await waitUntil(async () => (await page.locator('[data-download-id][data-status="paused"]').count()) === 3, 'three paused rows');
  await summary.getByText('3 files').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Pause All' }).count(), 0);
  const paused = (await ipc('get_download_jobs')).ok;
  assert.ok(paused.every((j) => j.status === 'paused' && j.bytes_downloaded === 4096), JSON.stringify(paused));

  await page.getByRole('button', { name: 'Resume All' }).click();
  await waitUntil(async () => (await page.locator('[data-download-id][data-status="completed"]').count()) === 3, 'three completed rows');
  for (const name of kept) assert.ok(readFileSync(path.join(world.folder, name)).equals(await generated(200 * 1024)), name);
  // Each resumed from the bytes it had.
  const journal = await getJson(world.cloud.base, '/__fake/files/journal');
  for (const name of kept) {
    const id = path.parse(name).name;
    assert.deepEqual(journal.filter((r) => r.name === `media/${id}/original`).map((r) => r.range), [null, 'bytes=4096-'], name);
  }

  await page.getByRole('button', { name: 'Clear Completed' }).click();
  await page.getByText('No downloads').waitFor();
  assert.deepEqual((await ipc('get_download_jobs')).ok, []);
  for (const name of kept) assert.ok(existsSync(path.join(world.folder, name)), 'clearing keeps the files');
});

// The queue gives a download its name when it is queued; a file the user puts at that name before
// the run claims it moves the download to the next free one, after the row was told it runs. The
// row shows where the bytes go while they arrive (the user's file keeps its name), not only once
// the download ends.
test('a download whose name was taken as it started shows the name it took while it runs', { timeout: 120000 }, async () => {
  // The run asks for the file's address for three seconds, and its bytes take about five.
  await addMedia('take1', 200 * 1024);
  await cloud('/__fake/script', { route: 'GET /api/project/{project}/media/{media}/download-url', delay_ms: 3000, times: 1 });
  await cloud('/__fake/files/rate', { bytes_per_second: 40 * 1024 });
  const page = await openAgent(await signedInFields(world.cloud.base));
  await sidebar(page, 'Download Media').click();
  await mediaCard(page, 'take1.mov').click();
  await page.getByText('1 selected').waitFor();
  await scriptFolder();
  await page.getByRole('button', { name: 'Download', exact: true }).click();
  await sidebar(page, 'Download Queue').click();
  const shown = page.locator('[data-download-id]').getByTestId('saved-name');
  await page.locator('[data-download-id][data-status="downloading"]').getByText('take1.mov', { exact: true }).waitFor();
  const [job] = (await ipc('get_download_jobs')).ok;
  assert.equal(job.destination_path, path.join(world.folder, 'take1.mov'));
  // Had the run claimed the name already, the download would keep it and the case fail below.
  writeFileSync(job.destination_path, 'the user’s own file');

  const taken = 'take1 (2).mov';
  const row = page.locator(`[data-download-id="${job.id}"]`);
  await row.and(page.locator('[data-status="downloading"]')).getByTestId('saved-name').getByText(taken, { exact: true }).waitFor();
  assert.equal((await ipc('get_download_jobs')).ok[0].destination_path, path.join(world.folder, taken));
  await screenshot(page, 'view-download-queue-name-taken-at-start');

  await row.and(page.locator('[data-status="completed"]')).waitFor({ timeout: 60000 });
  assert.equal(await shown.textContent(), taken);
  assert.equal(readFileSync(job.destination_path, 'utf8'), 'the user’s own file');
  assert.ok(readFileSync(path.join(world.folder, taken)).equals(await generated(200 * 1024)));
});
