// The queue views and the status bar over a stored history, in Chromium through the browser host:
// a file just added is on screen in the queue the add flow opens, before and after a reload; each
// queue opens at its top whatever was scrolled before; the status bar's summary stays whole at
// 1000 px with five-digit counts.
//   QUILLFERN_BROWSER_HOST=<binary> QUILLFERN_FAKE_CLOUD=<binary> QUILLFERN_UI_DIR=<ui folder>
//   [QUILLFERN_ARTIFACTS=<folder>] node --test queues.test.mjs
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  doubleClick,
  endWorld,
  holdFirstCall,
  launchBrowser,
  makeSandbox,
  postJson,
  recordCommands,
  screenshot,
  seedSettings,
  signedInFields,
  startTool,
  waitUntil,
} from './harness.mjs';
import { historyJobId, historyMix, seedHistory } from './history.mjs';

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

// A profile holding the history, the fake cloud, the core and a page on it at 1000 x 700; with
// `signedIn` the profile holds a session of the fake cloud.
async function startWorld(history, { signedIn = false } = {}) {
  const sandbox = makeSandbox('quillfern-queues-');
  const world = { sandbox };
  try {
    world.cloud = await startTool(process.env.QUILLFERN_FAKE_CLOUD, sandbox.env);
    seedSettings(sandbox.env, world.cloud.base.replace(/\/$/, ''), signedIn ? await signedInFields(world.cloud.base) : {});
    seedHistory(sandbox.env, history);
    world.host = await startTool(process.env.QUILLFERN_BROWSER_HOST, sandbox.env);
    world.context = await browser.newContext({ viewport: { width: 1000, height: 700 } });
    world.page = await world.context.newPage();
    world.console = [];
    world.page.on('console', (m) => world.console.push(m.text()));
    return world;
  } catch (error) {
    await endWorld(world);
    throw error;
  }
}

// Signed out, the welcome screen's process-only choice leads into the shell.
async function enterShell(page, base) {
  await page.goto(base);
  await page.getByRole('button', { name: 'Process Only Mode' }).click();
  await page.getByText('Local Proxy Creation').waitFor();
}

async function openQueue(page, view) {
  await page.locator(`[data-view="${view}"]`).click();
  await page.locator(`[data-current-view="${view}"] [data-job-id]`).first().waitFor();
}

// The scrolling area of the open queue's cards.
const jobList = (page) => page.locator('[data-current-view] [data-job-id]').first().locator('xpath=ancestor::*[contains(@class, "overflow-y-auto")][1]');

// Whether the card lies whole inside the visible part of the job list.
async function cardOnScreen(page, card) {
  const [box, list] = await Promise.all([card.boundingBox(), jobList(page).boundingBox()]);
  return box !== null && list !== null && box.y >= list.y - 0.5 && box.y + box.height <= list.y + list.height + 0.5;
}

test('a file just added is the first card of the proxy queue the add flow opens, also after a reload', { timeout: 120000 }, async () => {
  const world = await startWorld({ jobs: 300 });
  try {
    const { page } = world;
    await enterShell(page, world.host.base);
    // The history is in the page before the file comes.
    await page.getByTestId('status-summary').getByText(`${historyMix(300).complete} completed`).waitFor();
    const clips = path.join(world.sandbox.dir, 'clips');
    mkdirSync(clips, { recursive: true });
    const file = path.join(clips, 'new-shot.mov');
    writeFileSync(file, 'not really a video, but a regular file');
    assert.equal((await postJson(world.host.base, '/__test/drop', { paths: [file] })).status, 200);
    await page.locator('[data-current-view="proxy"] [data-job-id]').first().waitFor();
    assert.match(await page.locator('[data-job-id]').first().innerText(), /new-shot\.mov/);
    assert.ok(await cardOnScreen(page, page.locator('[data-job-id]', { hasText: 'new-shot.mov' })), 'the new card is on screen');

    // The stored list puts it first as well.
    const stored = (await postJson(world.host.base, '/ipc', { cmd: 'get_all_jobs', args: {} })).body.ok;
    assert.match(stored[0].source_path, /new-shot\.mov$/);
    await enterShell(page, world.host.base);
    await openQueue(page, 'proxy');
    assert.match(await page.locator('[data-job-id]').first().innerText(), /new-shot\.mov/);
    assert.ok(await cardOnScreen(page, page.locator('[data-job-id]', { hasText: 'new-shot.mov' })));
  } finally {
    await endWorld(world);
  }
});

test('each queue opens at its top after the other one was scrolled', { timeout: 120000 }, async () => {
  const world = await startWorld({ jobs: 400 });
  try {
    const { page } = world;
    await enterShell(page, world.host.base);
    const scrolled = () => jobList(page).evaluate((el) => el.scrollTop);
    // Newest first: job 0 heads the upload queue, job 14 the proxy queue (see the mix).
    const heads = { uploads: historyJobId(0), proxy: historyJobId(14) };
    for (const [from, to] of [['uploads', 'proxy'], ['proxy', 'uploads']]) {
      await openQueue(page, from);
      const box = await jobList(page).boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      for (let n = 0; n < 40 && (await scrolled()) < 3000; n += 1) await page.mouse.wheel(0, 600);
      assert.ok((await scrolled()) >= 3000, `the ${from} queue scrolled`);

      await openQueue(page, to);
      assert.equal(await scrolled(), 0, `the ${to} queue opens at its top`);
      const head = page.locator(`[data-job-id="${heads[to]}"]`);
      assert.equal(await page.locator('[data-job-id]').first().getAttribute('data-job-id'), heads[to]);
      assert.ok(await cardOnScreen(page, head), `the first card of the ${to} queue is on screen`);
    }
  } finally {
    await endWorld(world);
  }
});

// The card at the top of the job list's visible part: its id and its distance from the list's top.
const topCard = (page) =>
  jobList(page).evaluate((el) => {
    const top = el.getBoundingClientRect().top;
    const card = [...el.querySelectorAll('[data-job-id]')].find((c) => c.getBoundingClientRect().bottom > top + 1);
    return { id: card.dataset.jobId, y: card.getBoundingClientRect().top - top, scrollTop: el.scrollTop };
  });

// A full-resolution job announced by the core as "job-created", as a follow-up job or a job added
// by another client of the core arrives: an upload queue job, newest, so above every stored one.
function createdJob(template, i) {
  return { ...template, id: `11111111-0000-4000-8000-${String(i).padStart(12, '0')}`, source_path: `/videos/arrived-${i}.mov`,
    status: 'pending', progress: 0, job_type: 'hires', processing_mode: 'normal', media_id: null, error_message: null };
}

test('jobs that arrive above the visible part keep what the user reads in place; at the top the new job is first', { timeout: 120000 }, async () => {
  const world = await startWorld({ jobs: 300 });
  try {
    const { page } = world;
    await enterShell(page, world.host.base);
    await openQueue(page, 'uploads');
    const template = (await postJson(world.host.base, '/ipc', { cmd: 'get_all_jobs', args: {} })).body.ok[0];
    const box = await jobList(page).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    const scrollable = await jobList(page).evaluate((el) => el.scrollHeight - el.clientHeight);
    for (let n = 0; n < 200 && (await topCard(page)).scrollTop < 0.4 * scrollable; n += 1) await page.mouse.wheel(0, 400);
    // Let the window of cards settle at that place.
    await page.waitForTimeout(300);
    const before = await topCard(page);
    assert.ok(before.scrollTop >= 0.4 * scrollable - 400, `scrolled to 40 % (${before.scrollTop} of ${scrollable})`);

    // One job, then a batch of five, each its own event.
    let made = 0;
    for (const batch of [1, 5]) {
      const events = Array.from({ length: batch }, () => ({ event: 'job-created', payload: createdJob(template, made++) }));
      assert.equal((await postJson(world.host.base, '/__test/emit', { events })).status, 200);
      await page.getByTestId('filter-chips').getByText(`All (${historyMix(300).complete + historyMix(300).failed / 2 + historyMix(300).uploads + made})`).waitFor();
      await page.waitForTimeout(300);
      const after = await topCard(page);
      assert.equal(after.id, before.id, `after ${made} jobs the same card heads the view`);
      assert.ok(Math.abs(after.y - before.y) <= 3, `after ${made} jobs the top card is ${after.y - before.y} px from where it was`);
      assert.ok(after.scrollTop > before.scrollTop, 'the scroll place moved by the cards added above');
    }
    await screenshot(page, 'upload-queue-jobs-arrived-above');

    // At the top, a new job shows as the first card.
    await jobList(page).evaluate((el) => (el.scrollTop = 0));
    await page.waitForTimeout(300);
    const last = createdJob(template, made++);
    assert.equal((await postJson(world.host.base, '/__test/emit', { event: 'job-created', payload: last })).status, 200);
    await page.locator(`[data-job-id="${last.id}"]`).waitFor();
    assert.equal(await page.locator('[data-current-view] [data-job-id]').first().getAttribute('data-job-id'), last.id);
    assert.ok(await cardOnScreen(page, page.locator(`[data-job-id="${last.id}"]`)), 'the new job is on screen');
    assert.equal((await topCard(page)).scrollTop, 0);
  } finally {
    await endWorld(world);
  }
});

// Whether the page ever showed one of the texts, from its first script on.
function watchTexts(texts) {
  window.__seen = [];
  const look = () => {
    const body = document.body?.innerText ?? '';
    for (const t of texts) if (body.includes(t) && !window.__seen.includes(t)) window.__seen.push(t);
  };
  new MutationObserver(look).observe(document, { subtree: true, childList: true, characterData: true });
}

test('while the start-up list is held, the status bar and the queue say the jobs are loading, never that there are none', { timeout: 120000 }, async () => {
  const world = await startWorld({ jobs: 2000 });
  try {
    const { page } = world;
    const empty = ['No files in queue', 'No jobs in queue. Add video files to get started.'];
    await world.context.addInitScript(watchTexts, empty);
    let release;
    const released = new Promise((r) => (release = r));
    let held = false;
    await page.route('**/ipc', async (route) => {
      if (JSON.parse(route.request().postData() ?? '{}').cmd === 'get_all_jobs') {
        held = true;
        await released;
      }
      await route.continue();
    });
    await enterShell(page, world.host.base);
    assert.ok(held, 'the list was asked for');
    await page.getByTestId('status-summary').getByText('Loading jobs…').waitFor();
    await page.locator('[data-view="uploads"]').click();
    await page.locator('[data-current-view="uploads"]').getByText('Loading jobs…').waitFor();
    await page.waitForTimeout(500);
    await screenshot(page, 'upload-queue-loading');
    release();
    await page.locator('[data-current-view="uploads"] [data-job-id]').first().waitFor();
    await page.getByTestId('status-summary').getByText(`${historyMix(2000).complete} completed`).waitFor();
    assert.deepEqual(await page.evaluate(() => window.__seen), [], 'no text said the queue was empty');
  } finally {
    await endWorld(world);
  }
});

// Every part of the summary lies whole inside the footer and left of its buttons, none cut.
async function summaryParts(page) {
  return page.getByTestId('status-summary').evaluate((summary) => {
    const buttons = summary.nextElementSibling.getBoundingClientRect();
    const footer = summary.parentElement.getBoundingClientRect();
    return [...summary.children].map((part) => {
      const r = part.getBoundingClientRect();
      return {
        text: part.textContent,
        whole:
          r.left >= footer.left && r.right <= buttons.left && r.top >= footer.top && r.bottom <= footer.bottom &&
          part.scrollWidth <= Math.ceil(r.width) && summary.scrollWidth <= summary.clientWidth,
      };
    });
  });
}

// Its limit only bounds a hang: two histories of 10,000 and 50,000 jobs take two to three minutes
// on two idle cores, and twice that on two cores of a machine busy with other builds.
test('the status bar shows its whole summary at 1000 px, with 10,000 jobs and with five-digit counts', { timeout: 480000 }, async () => {
  const statuses = ['pending', 'paused', 'processed', 'complete', 'failed'];
  const histories = [
    { name: '10000-jobs', history: { jobs: 10000, downloads: 1000 }, want: () => {
      const c = historyMix(10000);
      return [`Ready: ${c.pending + c.paused} files (${c.proxy} proxy, ${c.uploads} uploads)`, `${c.paused} paused`,
        `${c.processed} ready for upload`, `${c.complete} completed`, `${c.failed} failed`];
    } },
    { name: 'five-digit-counts', history: { jobs: 50000, statusOf: (i) => statuses[i % 5] }, want: () => [
      'Ready: 20000 files (10000 proxy, 20000 uploads)', '10000 paused', '10000 ready for upload', '10000 completed', '10000 failed',
    ] },
  ];
  for (const { name, history, want } of histories) {
    const world = await startWorld(history);
    try {
      const { page } = world;
      await enterShell(page, world.host.base);
      await openQueue(page, 'uploads');
      await page.getByRole('button', { name: 'Clear', exact: true }).waitFor();
      const parts = await summaryParts(page);
      assert.deepEqual(parts.map((p) => p.text), want(), name);
      for (const part of parts) assert.ok(part.whole, `${name}: "${part.text}" is shown whole`);
      await screenshot(page, `status-bar-1000px-${name}`);
      if (process.env.QUILLFERN_ARTIFACTS) {
        await page.locator('footer').screenshot({ path: path.join(process.env.QUILLFERN_ARTIFACTS, `status-bar-1000px-${name}-footer.png`) });
      }
    } finally {
      await endWorld(world);
    }
  }
});

// A Clear fixes its jobs at the click and removes them one after another. A failed job the user
// retries before its turn is pending work again by then, and stays: the Clear goes on past it and
// its count leaves it out. The Clear's first removal is held until the retry has been answered.
test("a job retried while the Upload Queue's Clear runs is not removed; the Clear goes on past it", { timeout: 120000 }, async () => {
  const world = await startWorld({ jobs: 40 });
  try {
    const { page } = world;
    const c = historyMix(40);
    let release;
    const released = new Promise((r) => (release = r));
    let removals = 0;
    await page.route('**/ipc', async (route) => {
      if (JSON.parse(route.request().postData() ?? '{}').cmd === 'remove_job' && ++removals === 1) await released;
      await route.continue();
    });
    await enterShell(page, world.host.base);
    await openQueue(page, 'uploads');
    // Job 35 fails at its upload (see the mix): a finished job near the end of the Clear's list.
    const retried = historyJobId(35);
    const clearable = c.complete + c.failed / 2;
    await page.getByRole('button', { name: 'Clear', exact: true }).click();
    await page.getByTestId('clearing').getByText(`Clearing 0 of ${clearable}…`).waitFor();
    await page.getByTestId('filter-chips').getByText('Failed (2)').click();
    const card = page.locator(`[data-job-id="${retried}"]`);
    await card.hover();
    await card.getByTitle('Retry').click();
    // The card's own change after the core's answer: pending, so it leaves the Upload Queue.
    await card.waitFor({ state: 'detached' });
    release();
    await page.getByTestId('clearing').waitFor({ state: 'detached' });
    const jobs = (await postJson(world.host.base, '/ipc', { cmd: 'get_all_jobs', args: {} })).body.ok;
    assert.deepEqual(jobs.filter((j) => j.id === retried).map((j) => j.status), ['pending']);
    // Every other finished job of the Upload Queue is gone; the Proxy Queue's jobs (14, 16, 18 of
    // each twenty), the paused uploads (17) and the retried job are left.
    const left = Array.from({ length: 40 }, (_, i) => i).filter((i) => [14, 16, 17, 18].includes(i % 20) || i === 35);
    assert.deepEqual(jobs.map((j) => j.id).sort(), left.map(historyJobId).sort());
    await waitUntil(() => world.console.some((l) => l.startsWith(`[StatusBar] Cleared ${clearable - 1} of ${clearable - 1} jobs`)), 'the Clear reported');
    await openQueue(page, 'proxy');
    await page.locator(`[data-current-view="proxy"] [data-job-id="${retried}"]`).getByText('Pending').waitFor();
  } finally {
    await endWorld(world);
  }
});

// A keyboard user reaches a card far down the Upload Queue: End goes to the last card (drawn only
// then), the arrow keys move between cards, Tab reaches the card's own buttons, which show while
// they have the focus and name the file they act on, and Enter acts on that file.
test('the Upload Queue by keyboard: a card far down, its buttons seen and named, a retry', { timeout: 120000 }, async () => {
  const world = await startWorld({ jobs: 400 });
  try {
    const { page } = world;
    await enterShell(page, world.host.base);
    await openQueue(page, 'uploads');
    const focused = () =>
      page.evaluate(() => {
        const el = document.activeElement;
        return { card: el?.closest('[data-row-key]')?.getAttribute('data-row-key') ?? null, name: el?.getAttribute('aria-label') ?? el?.tagName };
      });
    await page.locator('[data-testid="filter-chips"] button').last().focus();
    await page.keyboard.press('Tab');
    assert.deepEqual(await focused(), { card: historyJobId(0), name: 'DIV' });
    await page.keyboard.press('End');
    await waitUntil(async () => (await focused()).card === historyJobId(399), 'the last card focused');
    const last = page.locator(`[data-job-id="${historyJobId(399)}"]`);
    await waitUntil(() => cardOnScreen(page, last), 'the last card wholly in view', 5000);
    await page.waitForTimeout(300);
    assert.ok(await cardOnScreen(page, last), 'the last card stays in view once the cards drawn around it took their heights');
    await screenshot(page, 'keyboard-card-row-focus');
    // The list ends with jobs 395 (failed upload), 397 (paused) and 399 (complete).
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    await waitUntil(async () => (await focused()).card === historyJobId(395), 'the failed card focused');
    const card = page.locator(`[data-job-id="${historyJobId(395)}"]`);
    assert.ok(await cardOnScreen(page, card), 'the focused card is in view');
    await page.keyboard.press('Tab');
    assert.deepEqual(await focused(), { card: historyJobId(395), name: 'Retry: clip-00395.mov' });
    const actions = card.locator('.card-actions');
    await waitUntil(async () => (await actions.evaluate((el) => getComputedStyle(el).opacity)) === '1', 'the focused card buttons shown', 5000);
    await screenshot(page, 'keyboard-card-button-focus');
    await page.keyboard.press('Enter');
    // Retried, the job waits to be encoded again and leaves for the Proxy Queue: the card that
    // takes its place takes the focus too.
    await card.waitFor({ state: 'detached' });
    const jobs = (await postJson(world.host.base, '/ipc', { cmd: 'get_all_jobs', args: {} })).body.ok;
    assert.equal(jobs.find((j) => j.id === historyJobId(395)).status, 'pending');
    await waitUntil(async () => (await focused()).card === historyJobId(397), 'the next card focused', 5000);
  } finally {
    await endWorld(world);
  }
});

const ipc = async (world, cmd, args = {}) => (await postJson(world.host.base, '/ipc', { cmd, args })).body;

// A double-click is one press. On a card's Retry the first click retries the job, which leaves the
// Failed filter, and the other failed job's card takes its place under the pointer; on "Add to
// upload queue" and the dialog's "Upload to Project" the first opens the dialog or sends the jobs.
test('a double-click acts once: a card\'s Retry, Add to upload queue and the dialog\'s Upload to Project', { timeout: 120000 }, async () => {
  const world = await startWorld({ jobs: 40 }, { signedIn: true });
  try {
    const { page } = world;
    const sent = recordCommands(page);
    await page.goto(world.host.base);
    await page.locator('header').getByText('Eddie Editor').waitFor();
    await openQueue(page, 'uploads');
    // Jobs 15 and 35 failed at their upload (see the mix).
    await page.getByTestId('filter-chips').getByText('Failed (2)').click();
    const first = page.locator(`[data-job-id="${historyJobId(15)}"]`);
    await first.hover();
    await doubleClick(page, first.getByTitle('Retry'));
    await first.waitFor({ state: 'detached' });
    await page.locator(`[data-job-id="${historyJobId(35)}"]`).getByText('Failed', { exact: true }).waitFor();
    assert.deepEqual(sent.of('retry_job'), [{ jobId: historyJobId(15) }]);
    const status = async (i) => (await ipc(world, 'get_all_jobs')).ok.find((j) => j.id === historyJobId(i)).status;
    assert.deepEqual([await status(15), await status(35)], ['pending', 'failed']);

    // Jobs 18 and 38 are processed encode-only jobs in the Proxy Queue.
    await openQueue(page, 'proxy');
    await page.getByLabel('Select all').check();
    await doubleClick(page, page.getByRole('button', { name: 'Add to upload queue' }));
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Upload 2 Processed Files').waitFor();
    assert.equal(await page.getByRole('dialog').count(), 1);
    await dialog.getByLabel('Project').selectOption({ label: 'Launch Film' });
    const release = await holdFirstCall(page, 'upload_processed_jobs_with_settings');
    const confirm = dialog.getByRole('button', { name: 'Upload to Project' });
    await doubleClick(page, confirm);
    // Sent, and not yet answered: the dialog is busy and takes nothing more.
    await waitUntil(async () => (await confirm.getAttribute('aria-busy')) === 'true', 'the busy confirm');
    assert.equal(await dialog.getByRole('button', { name: 'Cancel' }).isDisabled(), true);
    await screenshot(page, 'upload-processed-dialog-busy');
    await confirm.click({ force: true });
    release();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(sent.of('upload_processed_jobs_with_settings').length, 1);
    const sentJobs = (await ipc(world, 'get_all_jobs')).ok.filter((j) => [18, 38].map(historyJobId).includes(j.id));
    assert.deepEqual(sentJobs.map((j) => [j.status, j.processing_mode, j.project_id]), [['pending', 'direct_upload', 'proj-1'], ['pending', 'direct_upload', 'proj-1']]);
  } finally {
    await endWorld(world);
  }
});

// Two Clears at once in the Proxy Queue: the selection bar's (its processed jobs, 18 and 38), held
// on its way to the core at its first removal, then the status bar's (every finished job there:
// 14, 18, 34, 38). Job 34 was removed beforehand by another page of the same core. The status
// bar's Clear meets job 34 gone, the selection bar's then meets 18 and 38 gone: each counts them as
// cleared and goes on, and the status bar's count says what was done.
test('two Clears at once, and a job another page removed: every finished job goes, and the count says what was done', { timeout: 120000 }, async () => {
  const world = await startWorld({ jobs: 40 });
  try {
    const { page } = world;
    await enterShell(page, world.host.base);
    await openQueue(page, 'proxy');
    assert.equal((await ipc(world, 'remove_job', { jobId: historyJobId(34) })).ok, null);
    const release = await holdFirstCall(page, 'remove_job');
    await page.getByLabel('Select all').check();
    await page.getByTitle('Remove selected jobs').click();
    await page.getByTitle('Clear completed, processed, failed, and cancelled jobs').click();
    await page.getByTestId('clearing').getByText('Cleared 4 of 4').waitFor();
    await screenshot(page, 'status-bar-cleared-count');
    release();
    await waitUntil(async () => (await page.getByText(/processed jobs selected/).count()) === 0, 'the selection bar gone');
    const left = (await ipc(world, 'get_all_jobs')).ok.map((j) => j.id);
    for (const i of [14, 18, 34, 38]) assert.ok(!left.includes(historyJobId(i)), `job ${i} is gone`);
    // The pending jobs of the Proxy Queue stay: Clear takes finished work only.
    const cards = await page.locator('[data-current-view="proxy"] [data-job-id]').evaluateAll((all) => all.map((c) => c.dataset.jobId));
    assert.deepEqual(cards, [16, 36].map(historyJobId));
    assert.deepEqual(world.console.filter((l) => /Failed to (clear|remove)/.test(l)), []);
  } finally {
    await endWorld(world);
  }
});
