// The main road of the interface in Chromium through the browser host, with the real core, the
// real ffmpeg and the fake cloud as the service: clips picked in the file dialog in each mode, the
// proxy-match check and its dialog, a job's whole life on the queue views, and processed jobs
// sent to upload through the dialog.
//   QUILLFERN_BROWSER_HOST=<binary> QUILLFERN_FAKE_CLOUD=<binary> QUILLFERN_UI_DIR=<ui folder>
//   [QUILLFERN_ARTIFACTS=<folder>] node --test flows.test.mjs
import { mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  doubleClick,
  getJson,
  holdFirstCall,
  launchBrowser,
  makeClip,
  makeSandbox,
  postJson,
  screenshot,
  seedSettings,
  recordCommands,
  signedInFields,
  startTool,
  waitUntil,
  endWorld,
} from './harness.mjs';
import { seedHistory } from './history.mjs';

let browser;
let clips;
let clipSandbox;
let world;

// The clips are made once: ffmpeg's own start is most of their cost.
before(async () => {
  browser = await launchBrowser();
  clipSandbox = makeSandbox('quillfern-flow-clips-');
  clips = {};
  for (const name of ['harbour.mov', 'street.mov', 'pier.mp4', 'market_proxy.mp4', 'notes.txt']) {
    const file = path.join(clipSandbox.dir, name);
    clips[name] = name.endsWith('.txt') ? file : makeClip(file);
  }
  // A text file beside the videos: the add flow must leave it out.
  writeFileSync(clips['notes.txt'], 'not a video');
});

after(async () => {
  await browser?.close();
  clipSandbox?.remove();
});

beforeEach(async () => {
  const sandbox = makeSandbox('quillfern-flows-');
  world = { sandbox };
  world.cloud = await startTool(process.env.QUILLFERN_FAKE_CLOUD, sandbox.env);
});

afterEach(() => endWorld(world));

// The queue manager's lines of the core's log, kept to tell when its loop has ended.
const QUEUE_LOG = 'quillfern_proxy_client_lib::queue::manager=info';

// Starts the core on a profile signed in to the fake cloud and opens the page at Add Files.
async function openSignedIn(settings = {}) {
  const endpoint = world.cloud.base.replace(/\/$/, '');
  seedSettings(world.sandbox.env, endpoint, { ...(await signedInFields(world.cloud.base)), ...settings });
  const env = { ...world.sandbox.env, QUILLFERN_LOG: [world.sandbox.env.QUILLFERN_LOG ?? 'error', QUEUE_LOG].join(',') };
  world.host = await startTool(process.env.QUILLFERN_BROWSER_HOST, env, undefined, { keepLog: true });
  world.context = await browser.newContext({ viewport: { width: 1000, height: 700 } });
  const page = await world.context.newPage();
  world.page = page;
  world.console = [];
  page.on('console', (m) => world.console.push(`${m.type()}: ${m.text()}`));
  world.errors = [];
  page.on('pageerror', (e) => world.errors.push(String(e)));
  await page.goto(world.host.base);
  await page.locator('header').getByText('Eddie Editor').waitFor();
  await page.getByText('Add to Upload Queue').waitFor();
  return page;
}

const cloud = (route, body) => postJson(world.cloud.base, route, body);
const ipc = async (cmd, args = {}) => (await postJson(world.host.base, '/ipc', { cmd, args })).body;
const coreJobs = async () => (await ipc('get_all_jobs')).ok;
const journal = async (route) => (await getJson(world.cloud.base, '/__fake/journal')).filter((e) => e.route === route);
const card = (page, name) => page.locator('[data-job-id]').filter({ has: page.getByTitle(name, { exact: true }) });
const sidebar = (page, label) => page.locator('nav').getByRole('button', { name: new RegExp(`^${label}`) });
const queueLoopEnds = () => world.host.lines.filter((l) => l.endsWith('] Queue manager stopped')).length;

async function chooseMode(page, text) {
  await page.getByLabel('Mode').selectOption({ label: text });
}

async function chooseProject(page, name) {
  const select = page.locator('select').filter({ has: page.locator('option', { hasText: 'Select a project...' }) });
  await select.selectOption({ label: name });
}

// Answers the next file dialog with `paths` and presses Browse Files.
async function browse(page, paths) {
  await postJson(world.host.base, '/__test/dialog', { kind: 'open', answer: paths });
  await page.getByRole('button', { name: 'Browse Files' }).click();
}

test('clips picked in the file dialog become jobs of the chosen mode', { timeout: 120000 }, async () => {
  const page = await openSignedIn();
  const cases = [
    // mode text, picked files, the view the flow shows, the jobs' mode and type
    { mode: 'Create Proxy Only', files: ['harbour.mov', 'notes.txt'], view: 'proxy', processing: 'process_only', type: 'proxy', project: '' },
    { mode: 'Create Proxy + Upload', files: ['street.mov'], view: 'proxy', processing: 'normal', type: 'proxy', project: 'proj-1' },
    // A proxy-named file needs no match check: it goes straight to the uploads.
    { mode: 'Direct Upload (No Proxy)', files: ['market_proxy.mp4'], view: 'uploads', processing: 'direct_upload', type: 'proxy', project: 'proj-1' },
  ];
  for (const c of cases) {
    await sidebar(page, 'Add Files').click();
    await chooseMode(page, c.mode);
    if (c.project) await chooseProject(page, 'Launch Film');
    const before = (await coreJobs()).length;
    await browse(page, c.files.map((f) => clips[f]));
    await page.locator(`[data-current-view="${c.view}"]`).waitFor();
    const videos = c.files.filter((f) => !f.endsWith('.txt'));
    for (const f of videos) await card(page, f).waitFor();
    const jobs = await coreJobs();
    assert.equal(jobs.length, before + videos.length, c.mode);
    for (const f of videos) {
      const job = jobs.find((j) => path.basename(j.source_path) === f);
      assert.deepEqual([job.processing_mode, job.job_type, job.project_id, job.status], [c.processing, c.type, c.project, 'pending'], f);
      assert.equal(await card(page, f).getByText(c.processing === 'process_only' ? 'Process Only' : c.processing === 'normal' ? 'Normal' : 'Direct Upload').count(), 1);
    }
  }
  // A file picked again is not queued twice.
  await sidebar(page, 'Add Files').click();
  await chooseMode(page, 'Create Proxy Only');
  await browse(page, [clips['harbour.mov']]);
  await waitUntil(async () => (await getJson(world.host.base, '/__test/dialogs')).length === 4, 'the fourth dialog');
  assert.equal((await coreJobs()).length, 3);
  assert.deepEqual(world.errors, []);
});

test('direct upload: a clip with a proxy in the project is matched; the others raise the no-matching-proxy dialog', { timeout: 120000 }, async () => {
  const page = await openSignedIn();
  await chooseMode(page, 'Direct Upload (No Proxy)');
  await chooseProject(page, 'Launch Film');
  // The project's search finds a proxy of harbour; street and pier have none.
  await cloud('/__fake/script', {
    route: 'GET /api/project/{project}/media',
    status: 200,
    body: JSON.stringify({ data: [{ id: 'media-harbour-proxy', filename: 'harbour_proxy.mp4' }] }),
    times: 1,
  });
  await browse(page, [clips['harbour.mov'], clips['street.mov'], clips['pier.mp4']]);
  const dialog = page.getByRole('dialog', { name: 'No Matching Proxy Found' });
  await dialog.getByText("2 files don't have matching proxies on the server.").waitFor();
  assert.deepEqual(await dialog.locator('li').allTextContents(), ['street.mov', 'pier.mp4']);
  const searches = await journal('GET /api/project/{project}/media');
  assert.deepEqual(
    searches.map((e) => [e.path, new URLSearchParams(e.query).get('search')]),
    [['/api/project/proj-1/media', 'harbour'], ['/api/project/proj-1/media', 'street'], ['/api/project/proj-1/media', 'pier']],
  );
  let jobs = await coreJobs();
  assert.deepEqual(
    jobs.map((j) => [path.basename(j.source_path), j.job_type, j.processing_mode, j.matched_proxy_id]),
    [['harbour.mov', 'hires', 'direct_upload', 'media-harbour-proxy']],
  );
  await screenshot(page, 'view-no-matching-proxy');

  await dialog.getByRole('button', { name: 'Upload Without Proxy' }).click();
  await page.locator('[data-current-view="uploads"]').waitFor();
  await card(page, 'pier.mp4').waitFor();
  await dialog.waitFor({ state: 'detached' });
  jobs = await coreJobs();
  assert.deepEqual(
    jobs.map((j) => [path.basename(j.source_path), j.job_type, j.matched_proxy_id]).sort(),
    [['harbour.mov', 'hires', 'media-harbour-proxy'], ['pier.mp4', 'hires', null], ['street.mov', 'hires', null]],
  );

  // One file without a match, and the other answer: proxies first, as normal jobs.
  const solo = path.join(world.sandbox.dir, 'lighthouse.mov');
  makeClip(solo);
  await sidebar(page, 'Add Files').click();
  await chooseMode(page, 'Direct Upload (No Proxy)');
  await browse(page, [solo]);
  await dialog.getByText('"lighthouse.mov" doesn\'t have a matching proxy on the server.').waitFor();
  await dialog.getByRole('button', { name: 'Create Proxy First' }).click();
  await page.locator('[data-current-view="proxy"]').waitFor();
  await card(page, 'lighthouse.mov').waitFor();
  const made = (await coreJobs()).find((j) => path.basename(j.source_path) === 'lighthouse.mov');
  assert.deepEqual([made.job_type, made.processing_mode, made.project_id], ['proxy', 'normal', 'proj-1']);
});

// A modal dialog keeps the keyboard: the focus is inside it once it opens, Tab and Shift+Tab go
// round its own controls (never to the page under its backdrop, where Enter would act unseen),
// and Escape does what its Cancel does and gives the focus back to the button that opened it.
async function keepsKeyboard(page, dialog, name, opener) {
  const inside = () => dialog.evaluate((el) => el.contains(document.activeElement));
  const focusedName = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent ?? '');
  await waitUntil(inside, `${name}: the focus moved into the dialog`, 5000);
  const reached = new Set();
  for (const [key, times] of [['Tab', 12], ['Shift+Tab', 12]]) {
    for (let n = 1; n <= times; n += 1) {
      await page.keyboard.press(key);
      assert.ok(await inside(), `${name}: after ${key} pressed ${n} times the focus is inside (${await focusedName()})`);
      reached.add((await focusedName()).trim());
    }
  }
  assert.ok(reached.has('Cancel'), `${name}: Tab reaches the dialog's buttons (${[...reached]})`);
  await page.keyboard.press('Tab');
  await screenshot(page, `keyboard-dialog-${name}`);
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await opener.evaluate((el) => el === document.activeElement), true, `${name}: the focus is back on its opener`);
}

test('the no-matching-proxy dialog keeps the keyboard; Escape is its Cancel', { timeout: 120000 }, async () => {
  const page = await openSignedIn();
  await chooseMode(page, 'Direct Upload (No Proxy)');
  await chooseProject(page, 'Launch Film');
  await postJson(world.host.base, '/__test/dialog', { kind: 'open', answer: [clips['street.mov'], clips['pier.mp4']] });
  const opener = page.getByRole('button', { name: 'Browse Files' });
  await opener.focus();
  await page.keyboard.press('Enter');
  const dialog = page.getByRole('dialog', { name: 'No Matching Proxy Found' });
  await dialog.getByText("2 files don't have matching proxies on the server.").waitFor();
  await keepsKeyboard(page, dialog, 'no-matching-proxy', opener);
  // Nothing was queued, and no other dialog was asked for behind it.
  assert.deepEqual(await coreJobs(), []);
  assert.equal((await getJson(world.host.base, '/__test/dialogs')).length, 1);
});

test('the processed-upload dialog keeps the keyboard; Escape is its Cancel', { timeout: 120000 }, async () => {
  // Forty jobs of the history's mix: two processed ones, and failed and pending cards behind the
  // dialog whose buttons a stray Tab would reach.
  seedHistory(world.sandbox.env, { jobs: 40 });
  const page = await openSignedIn();
  await sidebar(page, 'Proxy Queue').click();
  await page.getByText('0 of 2 processed jobs selected').waitFor();
  await page.getByLabel('Select all').check();
  const opener = page.getByRole('button', { name: 'Add to upload queue' });
  await opener.focus();
  await page.keyboard.press('Enter');
  const dialog = page.getByRole('dialog').filter({ hasText: 'Upload 2 Processed Files' });
  await dialog.getByLabel('Project').waitFor();
  const before = await coreJobs();
  await keepsKeyboard(page, dialog, 'upload-processed', opener);
  assert.deepEqual(await coreJobs(), before, 'no job was changed or removed');
  await page.getByText('2 of 2 processed jobs selected').waitFor();
});

// Forty files without a proxy in the project, and a double-click on "Upload Without Proxy" with its
// two presses 150 ms apart while the first file is still being queued: every file is queued once
// (twice would upload each full-resolution file twice, into two media of the project).
test('a double-click on Upload Without Proxy queues each file once; the dialog is busy until they are', { timeout: 120000 }, async () => {
  const page = await openSignedIn();
  const sent = recordCommands(page);
  await chooseMode(page, 'Direct Upload (No Proxy)');
  await chooseProject(page, 'Launch Film');
  const folder = path.join(world.sandbox.dir, 'card');
  mkdirSync(folder);
  const files = Array.from({ length: 40 }, (_, i) => path.join(folder, `take-${String(i).padStart(2, '0')}.mov`));
  for (const f of files) writeFileSync(f, `full-resolution bytes of ${path.basename(f)}`);
  await browse(page, files);
  const dialog = page.getByRole('dialog', { name: 'No Matching Proxy Found' });
  await dialog.getByText("40 files don't have matching proxies on the server.").waitFor();
  const release = await holdFirstCall(page, 'add_hires_file_to_queue');
  const upload = dialog.getByRole('button', { name: 'Upload Without Proxy' });
  await doubleClick(page, upload);
  await waitUntil(async () => (await upload.getAttribute('aria-busy')) === 'true', 'the busy button');
  for (const name of ['Create Proxy First', 'Upload Without Proxy', 'Cancel']) assert.equal(await dialog.getByRole('button', { name }).isDisabled(), true, name);
  await screenshot(page, 'no-matching-proxy-busy');
  release();
  await dialog.waitFor({ state: 'detached' });
  await page.locator('[data-current-view="uploads"]').waitFor();
  const jobs = await coreJobs();
  assert.deepEqual(jobs.map((j) => path.basename(j.source_path)).sort(), files.map((f) => path.basename(f)));
  assert.equal(sent.of('add_hires_file_to_queue').length, 40);
  assert.deepEqual(world.errors, []);
});

// By keyboard, the same busy dialog: Enter on "Upload Without Proxy" queues the files, and while
// they are being queued its Cancel is refused and so is Escape, which would otherwise close the
// dialog with half the files queued. The dialog keeps the keyboard all the while.
test('the no-matching-proxy dialog by keyboard: while its files are queued Escape does nothing', { timeout: 120000 }, async () => {
  const page = await openSignedIn();
  await chooseMode(page, 'Direct Upload (No Proxy)');
  await chooseProject(page, 'Launch Film');
  await postJson(world.host.base, '/__test/dialog', { kind: 'open', answer: [clips['street.mov'], clips['pier.mp4']] });
  await page.getByRole('button', { name: 'Browse Files' }).focus();
  await page.keyboard.press('Enter');
  const dialog = page.getByRole('dialog', { name: 'No Matching Proxy Found' });
  await dialog.getByText("2 files don't have matching proxies on the server.").waitFor();
  const upload = dialog.getByRole('button', { name: 'Upload Without Proxy' });
  const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim() ?? '');
  for (let n = 0; n < 6 && (await focused()) !== 'Upload Without Proxy'; n += 1) await page.keyboard.press('Tab');
  assert.equal(await focused(), 'Upload Without Proxy');
  const release = await holdFirstCall(page, 'add_hires_file_to_queue');
  await page.keyboard.press('Enter');
  await waitUntil(async () => (await upload.getAttribute('aria-busy')) === 'true', 'the busy button');
  assert.equal(await dialog.getByRole('button', { name: 'Cancel' }).isDisabled(), true);
  await page.keyboard.press('Escape');
  await page.waitForTimeout(200);
  assert.equal(await dialog.count(), 1, 'Escape left the busy dialog open');
  assert.equal(await dialog.evaluate((el) => el.contains(document.activeElement)), true, 'the focus is still in the dialog');
  await screenshot(page, 'keyboard-dialog-busy');
  release();
  await dialog.waitFor({ state: 'detached' });
  const jobs = await coreJobs();
  assert.deepEqual(jobs.map((j) => [path.basename(j.source_path), j.status]).sort(), [['pier.mp4', 'pending'], ['street.mov', 'pending']]);
});

test("a job's whole life: cancel and remove, encode, a failed upload retried, pause and resume, complete", { timeout: 180000 }, async () => {
  const page = await openSignedIn();
  await chooseProject(page, 'Launch Film');
  await browse(page, [clips['harbour.mov'], clips['street.mov']]);
  await page.locator('[data-current-view="proxy"]').waitFor();
  await card(page, 'street.mov').waitFor();

  // A job not yet started is cancelled from its card; cancelled, a normal job is upload work no
  // longer to be done and shows in the upload queue, where it is removed.
  const street = card(page, 'street.mov');
  await street.hover();
  await street.getByTitle('Cancel').click();
  await street.waitFor({ state: 'detached' });
  await sidebar(page, 'Upload Queue').click();
  await street.and(page.locator('[data-status="cancelled"]')).waitFor();
  await street.hover();
  await street.getByTitle('Remove from queue').click();
  await street.waitFor({ state: 'detached' });
  await sidebar(page, 'Proxy Queue').click();
  await card(page, 'harbour.mov').waitFor();
  assert.deepEqual((await coreJobs()).map((j) => path.basename(j.source_path)), ['harbour.mov']);

  // Small parts so that the proxy goes up in several; the first start of the upload is refused,
  // and the first part of the next one answers late enough to pause the upload in the middle.
  await cloud('/__fake/upload/config', { chunk_size: 16 * 1024, batch_size: 2 });
  await cloud('/__fake/script', { route: 'POST /api/project/media/start-upload', status: 400, body: '{"message":"project is busy"}', times: 1 });
  await cloud('/__fake/upload/script-part', { part: 1, faults: [{ fault: 'delay', delay_ms: 5000 }] });

  const progressSeen = page.evaluate(
    () =>
      new Promise((resolve) => {
        const un = window.__QUILLFERN__.listen('job-progress', (p) => {
          if (p.status === 'encoding' && p.progress > 0) {
            un();
            resolve(true);
          }
        });
      }),
  );
  const loopEndsBefore = queueLoopEnds();
  await page.getByRole('button', { name: 'Start Processing' }).click();
  assert.equal(await progressSeen, true);
  // Encoded, the job fails at the start of its upload. No event tells the page of the proxy file
  // made meanwhile, so the page keeps the failed job in the proxy queue, with its error.
  const harbour = card(page, 'harbour.mov');
  await harbour.and(page.locator('[data-status="failed"]')).waitFor({ timeout: 90000 });
  await harbour.getByText(/project is busy/).waitFor();
  await screenshot(page, 'view-proxy-queue-failed');

  // Retried, it waits for processing to be started again (the queue stopped when it ran dry).
  // The loop notices that only at its next pass, and would take a job retried before that: the
  // retry waits for the loop's end.
  await waitUntil(async () => queueLoopEnds() > loopEndsBefore, 'the end of the queue loop');
  await harbour.hover();
  await harbour.getByTitle('Retry').click();
  await harbour.and(page.locator('[data-status="pending"]')).waitFor();
  await page.getByRole('button', { name: 'Start Processing' }).click();
  await sidebar(page, 'Upload Queue').click();
  await harbour.and(page.locator('[data-status="uploading"]')).waitFor({ timeout: 90000 });
  await harbour.hover();
  const linesBeforePause = world.host.lines.length;
  await harbour.getByTitle('Pause upload').click();
  await harbour.and(page.locator('[data-status="paused"]')).waitFor();
  const paused = (await coreJobs())[0];
  assert.equal(paused.status, 'paused');
  assert.ok(paused.upload_id, 'the upload keeps its id for the resume');
  // Resumed at once, while the part in flight may still be sending: the stopping upload must not
  // store the job as paused once more.
  await harbour.hover();
  await harbour.getByTitle('Resume upload').click();
  await harbour.and(page.locator('[data-status="complete"]')).waitFor({ timeout: 90000 });

  const [done] = await coreJobs();
  assert.equal(done.status, 'complete');
  assert.ok(done.media_id);
  const uploads = await getJson(world.cloud.base, '/__fake/upload/uploads');
  const finished = uploads.filter((u) => u.completed);
  assert.equal(finished.length, 1);
  assert.equal(finished[0].file_name, 'harbour_proxy.mp4');
  assert.equal(finished[0].object_size, statSync(done.proxy_path).size);
  // When the upload had stopped for the pause, the resume started a new upload rather than
  // completing the paused one with misfitting parts (the test's small parts are not the size a
  // resumed upload sends). A resume that came before the upload stopped takes the pause back, and
  // the same upload goes on.
  const stopped = world.host.lines.slice(linesBeforePause).some((l) => l.includes('] Upload paused: harbour.mov'));
  if (stopped) {
    assert.notEqual(finished[0].upload_id, paused.upload_id);
    assert.equal(uploads.find((u) => u.upload_id === paused.upload_id)?.completed, false);
  } else {
    assert.equal(finished[0].upload_id, paused.upload_id);
    assert.equal(uploads.length, 1);
  }
  // The uploaded media downloads as the proxy that was sent, byte for byte.
  const back = path.join(world.sandbox.dir, 'back');
  mkdirSync(back);
  const queued = await ipc('queue_downloads', {
    items: [{ media_id: done.media_id, filename: 'harbour_proxy.mp4' }],
    projectId: 'proj-1',
    destination: back,
    downloadType: 'original',
  });
  assert.ok(queued.ok, JSON.stringify(queued));
  await ipc('start_downloads');
  await waitUntil(async () => (await ipc('get_download_jobs')).ok.some((j) => j.status === 'completed'), 'the download of the upload');
  assert.ok(readFileSync(path.join(back, 'harbour_proxy.mp4')).equals(readFileSync(done.proxy_path)));

  await page.getByRole('button', { name: 'Clear', exact: true }).click();
  await page.getByText('No jobs in queue. Add video files to get started.').waitFor();
  assert.deepEqual(await coreJobs(), []);
});

test('processed jobs go to upload through the dialog, with the chosen project', { timeout: 180000 }, async () => {
  const page = await openSignedIn();
  await chooseMode(page, 'Create Proxy Only');
  await browse(page, [clips['harbour.mov'], clips['pier.mp4']]);
  await card(page, 'pier.mp4').waitFor();
  await page.getByRole('button', { name: 'Start Processing' }).click();
  await page.locator('[data-status="processed"]').nth(1).waitFor({ timeout: 120000 });
  await page.getByText('0 of 2 processed jobs selected').waitFor();
  await card(page, 'pier.mp4').getByRole('checkbox').check();
  await page.getByText('1 of 2 processed jobs selected').waitFor();
  await page.getByLabel('Select all').check();
  await page.getByText('2 of 2 processed jobs selected').waitFor();
  await page.getByRole('button', { name: 'Add to upload queue' }).click();

  const dialog = page.getByRole('dialog');
  await dialog.getByText('Upload 2 Processed Files').waitFor();
  assert.deepEqual((await dialog.locator('li').allTextContents()).sort(), ['harbour.mov', 'pier.mp4']);
  const confirm = dialog.getByRole('button', { name: 'Upload to Project' });
  assert.equal(await confirm.isDisabled(), true);
  await dialog.getByLabel('Project').selectOption({ label: 'Launch Film' });
  await dialog.getByLabel('Use AI Analysis').check();
  await screenshot(page, 'view-upload-processed-dialog');
  await confirm.click();
  await dialog.waitFor({ state: 'detached' });

  // Sent to upload, the jobs wait for processing to be started again.
  await sidebar(page, 'Upload Queue').click();
  await page.locator('[data-status="pending"]').nth(1).waitFor();
  await page.getByRole('button', { name: 'Start Processing' }).click();
  await page.locator('[data-status="complete"]').nth(1).waitFor({ timeout: 120000 });
  const jobs = await coreJobs();
  assert.deepEqual(
    jobs.map((j) => [path.basename(j.source_path), j.status, j.project_id, j.process_with_azure]).sort(),
    [['harbour.mov', 'complete', 'proj-1', true], ['pier.mp4', 'complete', 'proj-1', true]],
  );
  const uploads = (await getJson(world.cloud.base, '/__fake/upload/uploads')).filter((u) => u.completed);
  assert.deepEqual(uploads.map((u) => u.file_name).sort(), ['harbour_proxy.mp4', 'pier_proxy.mp4']);
  for (const j of jobs) assert.equal(uploads.find((u) => u.file_name === `${path.parse(j.source_path).name}_proxy.mp4`).object_size, statSync(j.proxy_path).size);
});
