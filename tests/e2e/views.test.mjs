// The interface's views in Chromium through the browser host: how long the proxy queue takes to
// draw 2,000 jobs and to apply a burst of 100 progress events (main-thread work read from the
// browser's own counters), and screenshots of every view.
//   QUILLFERN_BROWSER_HOST=<binary> QUILLFERN_FAKE_CLOUD=<binary> QUILLFERN_UI_DIR=<ui folder>
//   [QUILLFERN_ARTIFACTS=<folder>] [QUILLFERN_PERF_BUDGETS=1] node --test views.test.mjs
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { chromium, makeSandbox, postJson, seedSettings, startTool, stopTool } from './harness.mjs';

let browser;
let sandbox;
let cloud;
let host;

before(async () => {
  sandbox = makeSandbox('quillfern-views-');
  cloud = await startTool(process.env.QUILLFERN_FAKE_CLOUD, sandbox.env);
  seedSettings(sandbox.env, cloud.base.replace(/\/$/, ''));
  host = await startTool(process.env.QUILLFERN_BROWSER_HOST, sandbox.env);
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
});

after(async () => {
  await browser?.close();
  await stopTool(host);
  await stopTool(cloud);
  sandbox?.remove();
});

function job(i, fields = {}) {
  const id = `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;
  return {
    id,
    source_path: `/videos/clip-${i}.mov`,
    proxy_path: null,
    file_size: 10_000_000 + i,
    proxy_file_size: null,
    status: 'encoding',
    progress: 0,
    error_message: null,
    project_id: '',
    created_at: '2026-01-01T00:00:00Z',
    updated_at: '2026-01-01T00:00:00Z',
    upload_id: null,
    upload_progress: null,
    hardware_encoder: 'None',
    source_metadata: null,
    media_id: null,
    processing_mode: 'process_only',
    process_with_azure: false,
    job_type: 'proxy',
    matched_proxy_id: null,
    output_directory: null,
    upload_source_after_proxy: false,
    ...fields,
  };
}

// Main-thread task time of the page so far, in milliseconds, from the browser's own counters.
async function taskMs(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  return metrics.find((m) => m.name === 'TaskDuration').value * 1000;
}

// Waits until the page has drawn a frame after everything queued so far.
const nextFrame = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));

async function shot(page, name) {
  const dir = process.env.QUILLFERN_ARTIFACTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`) });
}

test('a queue of 2,000 jobs draws, and a burst of 100 progress events applies, within their budgets', { timeout: 180000 }, async () => {
  const context = await browser.newContext({ viewport: { width: 1000, height: 700 } });
  const page = await context.newPage();
  await page.goto(host.base);
  await page.getByRole('button', { name: 'Process Only Mode' }).click();
  const jobs = Array.from({ length: 2000 }, (_, i) => job(i));
  // A created job goes first: created last to first, the list reads jobs[0] to jobs[1999].
  const created = jobs.slice().reverse();
  for (let i = 0; i < created.length; i += 500) {
    await postJson(host.base, '/__test/emit', { events: created.slice(i, i + 500).map((payload) => ({ event: 'job-created', payload })) });
  }
  await page.locator('[data-view="proxy"]').getByText('2000', { exact: true }).waitFor({ timeout: 60000 });
  await nextFrame(page);

  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const before = await taskMs(cdp);
  await page.locator('[data-view="proxy"]').click();
  await page.locator(`[data-job-id="${jobs[0].id}"]`).waitFor({ timeout: 60000 });
  await nextFrame(page);
  const render = (await taskMs(cdp)) - before;

  // 100 progress events for the first 100 jobs, in one delivery.
  const events = jobs.slice(0, 100).map((j, n) => ({ event: 'job-progress', payload: { id: j.id, progress: 50 + n / 10, status: 'encoding' } }));
  const last = jobs[99].id;
  // A card on screen (the list draws only those near the visible ones).
  const shown = jobs[3].id;
  await page.evaluate(
    (id) =>
      new Promise((resolve) => {
        window.__burstDone = new Promise((done) => {
          const un = window.__QUILLFERN__.listen('job-progress', (p) => {
            if (p.id === id) {
              un();
              done();
            }
          });
        });
        resolve();
      }),
    last,
  );
  const beforeBurst = await taskMs(cdp);
  await postJson(host.base, '/__test/emit', { events });
  await page.evaluate(() => window.__burstDone);
  // The page gathers reported progress for a moment before it draws it: the burst is applied
  // when the cards show it. Watched from inside the page, which costs it next to nothing.
  await page.evaluate(
    (id) =>
      new Promise((resolve) => {
        const card = document.querySelector(`[data-job-id="${id}"]`);
        const drawn = () => card.textContent.includes('50.3%');
        if (drawn()) return resolve();
        const watch = new MutationObserver(() => {
          if (!drawn()) return;
          watch.disconnect();
          resolve();
        });
        watch.observe(card, { subtree: true, childList: true, characterData: true });
      }),
    shown,
  );
  await nextFrame(page);
  const burst = (await taskMs(cdp)) - beforeBurst;
  assert.equal(await page.locator(`[data-job-id="${shown}"]`).getByText('50.3%').count(), 1);

  // Scrolling to the end reaches the last card; the page draws only the cards near the visible
  // ones all the way.
  const list = page.getByTestId('job-list');
  let mostDrawn = 0;
  for (let n = 0; n < 1000 && (await page.locator(`[data-job-id="${jobs[1999].id}"]`).count()) === 0; n += 1) {
    await list.evaluate((el) => el.scrollBy(0, 3 * el.clientHeight));
    await nextFrame(page);
    mostDrawn = Math.max(mostDrawn, await page.locator('[data-job-id]').count());
  }
  await page.locator(`[data-job-id="${jobs[1999].id}"]`).waitFor();
  assert.ok(mostDrawn < 100, `${mostDrawn} cards drawn at once`);

  console.log(`# 2,000-job queue drawn with ${render.toFixed(1)} ms of main-thread work (budget 300 ms)`);
  console.log(`# 100 progress events applied with ${burst.toFixed(1)} ms of main-thread work (budget 50 ms)`);
  await shot(page, 'view-proxy-queue-2000');
  // The budgets hold on a quiet machine; on a shared one the figures only tell.
  if (process.env.QUILLFERN_PERF_BUDGETS === '1') {
    assert.ok(render <= 300, `drawing 2,000 jobs took ${render} ms`);
    assert.ok(burst <= 50, `applying 100 progress events took ${burst} ms`);
  }
  await context.close();
});

test('files dropped on the window become encode-only jobs; cards cancel and remove, the status bar clears', { timeout: 120000 }, async () => {
  const clips = path.join(sandbox.dir, 'clips');
  mkdirSync(clips, { recursive: true });
  const files = ['harbour.mov', 'street.MP4', 'notes.txt'].map((n) => path.join(clips, n));
  for (const f of files) writeFileSync(f, 'not really a video, but a regular file');
  const context = await browser.newContext({ viewport: { width: 1000, height: 700 } });
  const page = await context.newPage();
  await page.goto(host.base);
  // Signed out: the process-only choice of the welcome screen leads to the Add Files view.
  await page.getByRole('button', { name: 'Process Only Mode' }).click();
  await page.getByText('Local Proxy Creation').waitFor();
  // Select Folder says what it does: it only logs the folder.
  assert.equal(await page.getByRole('button', { name: 'Select Folder' }).getAttribute('title'), "Writes the chosen folder's path to the log; adds no files");
  await shot(page, 'view-add-files');
  const drop = await postJson(host.base, '/__test/drop', { paths: files });
  assert.equal(drop.status, 200);
  // The add flow keeps the two videos and shows the proxy queue that now holds them.
  await page.locator('[data-current-view="proxy"]').waitFor();
  await page.locator('[data-job-id]').nth(1).waitFor();
  assert.equal(await page.locator('[data-job-id]').count(), 2);
  await page.getByTestId('status-summary').getByText('Ready: 2 files').waitFor();
  await shot(page, 'view-proxy-queue');

  const first = page.locator('[data-job-id]').first();
  await first.hover();
  await first.getByTitle('Cancel').click();
  await page.locator('[data-status="cancelled"]').waitFor();
  const cancelled = page.locator('[data-status="cancelled"]');
  await cancelled.hover();
  await cancelled.getByTitle('Remove from queue').click();
  await page.waitForFunction(() => document.querySelectorAll('[data-job-id]').length === 1);
  // Clear takes finished jobs only: the pending one stays until it is cancelled.
  assert.equal(await page.getByRole('button', { name: 'Clear', exact: true }).count(), 0);
  const last = page.locator('[data-job-id]').first();
  await last.hover();
  await last.getByTitle('Cancel').click();
  await page.locator('[data-status="cancelled"]').waitFor();
  await page.getByRole('button', { name: 'Clear', exact: true }).click();
  await page.getByText('No jobs in queue. Add video files to get started.').waitFor();
  const left = await postJson(host.base, '/ipc', { cmd: 'get_all_jobs', args: {} });
  assert.deepEqual(left.body, { ok: [] });

  // The other views, for the record.
  for (const [entry, name, text] of [
    ['Upload Queue', 'view-upload-queue', 'No jobs in queue. Add video files to get started.'],
    ['Download Media', 'view-download-media', 'Shared Link Download'],
    ['Download Queue', 'view-download-queue', 'No downloads'],
  ]) {
    await page.getByRole('button', { name: new RegExp(`^${entry}`) }).click();
    await page.getByText(text).first().waitFor();
    await shot(page, name);
  }
  await context.close();
});
