// The queue views, the status bar's Clear and the Download Media search over long histories, in
// Chromium through the browser host, measured as a user meets them: for N = 100, 1,000, 5,000
// and 10,000 stored jobs (a studio's mix) with N/10 downloads and N/10 media in the project, the
// time from the click on a queue to its first row drawn (before and after scrolling), the longest
// task while the Upload Queue is scrolled to its end with the mouse wheel, the page's heap and
// nodes afterwards, the time the Clear of the Upload Queue takes, and the slowest key from its
// press to the drawing of the filtered media, with the grid as it opens and after it was scrolled
// to its end; the page's own reports of its first job list and of the Clear are read in its console.
// Then, for D = 20,000 stored downloads: the time from the click on the Download Queue to its first
// row drawn, the rows it draws, and the longest task while a download queued from Download Media
// runs to its end with the view open (from its first drawing as downloading).
//   QUILLFERN_BROWSER_HOST=<binary> QUILLFERN_FAKE_CLOUD=<binary> QUILLFERN_UI_DIR=<ui folder>
//   node views_bench.mjs [N ...]
// Prints bench-result lines (see bench/run-all); the goals are those of the figures' names.
import { endWorld, launchBrowser, makeSandbox, postJson, seedSettings, signedInFields, startTool } from '../../tests/e2e/harness.mjs';
import { historyMix, seedHistory } from '../../tests/e2e/history.mjs';

const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0);
const HISTORIES = sizes.length ? sizes : [100, 1000, 5000, 10000];

function result(figure, value, unit, goal) {
  console.log(`bench-result | figure=${figure} | ours=${Number(value.toFixed(1))} ${unit} | goal=ours ${goal}`);
}

// Long tasks of the page, gathered from its start.
function watchLongTasks() {
  window.__longTasks = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__longTasks.push(e.duration);
  }).observe({ type: 'longtask', buffered: true });
}

const takeLongTasks = (page) =>
  page.evaluate(() => {
    const all = window.__longTasks;
    window.__longTasks = [];
    return all;
  });

// From the click on the sidebar's entry to the first frame that shows a row of the view.
function openView(page, view, row = '[data-job-id]') {
  return page.evaluate(async ([name, rowSelector]) => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const start = performance.now();
    document.querySelector(`[data-view="${name}"]`).click();
    for (let n = 0; n < 6000 && !document.querySelector(`[data-current-view="${name}"] ${rowSelector}`); n += 1) {
      await new Promise((r) => setTimeout(r, 1));
    }
    await frame();
    return performance.now() - start;
  }, [view, row]);
}

async function scrollToEnd(page) {
  const list = page.getByTestId('job-list');
  const box = await list.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const atEnd = () => list.evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 2);
  const start = Date.now();
  for (let n = 0; n < 20000 && !(await atEnd()); n += 1) await page.mouse.wheel(0, 1200);
  return Date.now() - start;
}

// Each key typed into the search, from its press to the frame after its input was handled.
async function typeTimes(page, text, backspaces) {
  await page.evaluate(() => {
    window.__keys = [];
    const input = document.querySelector('input[placeholder="Search..."]');
    let pressed = 0;
    input.addEventListener('keydown', (e) => (pressed = e.timeStamp), true);
    input.addEventListener('input', () => {
      const at = pressed;
      requestAnimationFrame(() => setTimeout(() => window.__keys.push(performance.now() - at), 0));
    });
  });
  const search = page.getByPlaceholder('Search...');
  await search.click();
  for (const key of [...text.split(''), ...Array(backspaces).fill('Backspace')]) {
    const before = await page.evaluate(() => window.__keys.length);
    await page.keyboard.press(key);
    await page.waitForFunction((n) => window.__keys.length > n, before);
  }
  return page.evaluate(() => window.__keys);
}

async function measure(browser, n) {
  const sandbox = makeSandbox('quillfern-views-bench-');
  const world = { sandbox };
  try {
    world.cloud = await startTool(process.env.QUILLFERN_FAKE_CLOUD, sandbox.env);
    const media = Math.max(1, n / 10);
    for (let i = 0; i < media; i += 1) {
      await postJson(world.cloud.base, '/__fake/media', { id: `m${i}`, project_id: 'proj-1', filename: `clip-${String(i).padStart(5, '0')}.mov`, size: 1024, seed: 7 });
    }
    seedSettings(sandbox.env, world.cloud.base.replace(/\/$/, ''), await signedInFields(world.cloud.base));
    seedHistory(sandbox.env, { jobs: n, downloads: n / 10 });
    world.host = await startTool(process.env.QUILLFERN_BROWSER_HOST, sandbox.env);
    world.context = await browser.newContext({ viewport: { width: 1000, height: 700 } });
    await world.context.addInitScript(watchLongTasks);
    const page = await world.context.newPage();
    const consoleLines = [];
    page.on('console', (m) => consoleLines.push(m.text()));
    const consoleLine = async (re, what) => {
      for (let t = 0; t < 6000; t += 1) {
        const m = consoleLines.map((l) => re.exec(l)).find(Boolean);
        if (m) return m;
        await new Promise((r) => setTimeout(r, 100));
      }
      throw new Error(`the page did not report ${what}`);
    };
    const cdp = await world.context.newCDPSession(page);
    await cdp.send('Performance.enable');
    await page.goto(world.host.base);
    await page.locator('header').waitFor();
    const c = historyMix(n);
    const summary = page.getByTestId('status-summary');
    await summary.getByText(`${c.complete} completed`).waitFor({ timeout: 120000 });
    const want = [`Ready: ${c.pending + c.paused} files (${c.proxy} proxy, ${c.uploads} uploads)`, `${c.paused} paused`,
      `${c.processed} ready for upload`, `${c.complete} completed`, `${c.failed} failed`].join('');
    result(`counts_match_store_N${n}`, (await summary.innerText()).replace(/\s+/g, ' ').replaceAll(' ', '') === want.replaceAll(' ', '') ? 1 : 0, 'yes', '>= 1');
    // The page's own report of its first list, as in the window's benchmark.
    const first = await consoleLine(/First job list on screen: \d+ jobs; (\d+) ms after the page's first render/, 'its first list');
    result(`page_to_first_list_N${n}`, Number(first[1]), 'ms', '<= 1000');
    await takeLongTasks(page);

    const openGoal = n <= 1000 ? '<= 200' : '<= 1000';
    result(`open_upload_queue_N${n}`, await openView(page, 'uploads'), 'ms', openGoal);
    const scrollMs = await scrollToEnd(page);
    const tasks = await takeLongTasks(page);
    result(`scroll_upload_queue_to_end_N${n}`, scrollMs / 1000, 's', '>= 0');
    result(`scroll_longest_task_N${n}`, Math.max(0, ...tasks), 'ms', '<= 200');
    await cdp.send('HeapProfiler.collectGarbage');
    const metrics = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    result(`heap_after_scroll_N${n}`, metrics.JSHeapUsedSize / 1048576, 'MiB', '<= 100');
    result(`dom_nodes_after_scroll_N${n}`, await page.evaluate(() => document.getElementsByTagName('*').length), 'nodes', '>= 0');
    // Away to another view and back, as the user who scrolled comes back to the queues.
    await page.locator('[data-view="add-files"]').click();
    await page.locator('[data-current-view="add-files"]').waitFor();
    result(`reopen_upload_queue_N${n}`, await openView(page, 'uploads'), 'ms', openGoal);
    result(`reopen_proxy_queue_N${n}`, await openView(page, 'proxy'), 'ms', openGoal);

    await page.locator('[data-view="media-browser"]').click();
    // The project's own few files, and the N/10 added.
    await page.waitForFunction((least) => [...document.querySelectorAll('p, span, div')].some((e) => {
      const m = /^(\d+) files$/.exec(e.textContent.trim());
      return m !== null && Number(m[1]) >= least;
    }), media, { timeout: 60000 });
    await takeLongTasks(page);
    // Down to the hundred media of clip-009.., whose cards are none of those drawn, and back.
    const keys = await typeTimes(page, 'clip-009', 8);
    result(`search_slowest_key_${media}_media`, Math.max(...keys), 'ms', '<= 200');
    result(`search_longest_task_${media}_media`, Math.max(0, ...(await takeLongTasks(page))), 'ms', '<= 200');
    // Again after the grid was scrolled to its end with the wheel, as a user who looked through
    // the project's media before searching: what a key costs must not grow with that.
    const grid = page.locator('[data-current-view="media-browser"]');
    const gridBox = await page.locator('[data-media]').first().boundingBox();
    await page.mouse.move(gridBox.x + gridBox.width / 2, Math.min(gridBox.y + 200, 600));
    // At its end once the end stays where it is: a grid that draws more cards as its end comes
    // near grows meanwhile.
    const gridAtEnd = async () => {
      const end = () => grid.evaluate((el) => (el.scrollTop + el.clientHeight >= el.scrollHeight - 2 ? el.scrollHeight : -1));
      const h = await end();
      if (h < 0) return false;
      await page.waitForTimeout(300);
      return (await end()) === h;
    };
    for (let n = 0; n < 2000 && !(await gridAtEnd()); n += 1) await page.mouse.wheel(0, 1200);
    const drawnAtEnd = await page.evaluate(() => document.querySelectorAll('[data-media]').length);
    await takeLongTasks(page);
    const keysAfter = await typeTimes(page, 'clip-009', 8);
    result(`search_after_scroll_slowest_key_${media}_media`, Math.max(...keysAfter), 'ms', '<= 200');
    result(`search_after_scroll_longest_task_${media}_media`, Math.max(0, ...(await takeLongTasks(page))), 'ms', '<= 200');
    result(`media_cards_drawn_at_end_${media}_media`, drawnAtEnd, 'cards', '>= 0');

    await openView(page, 'uploads');
    // The page's own report of the Clear: from the click to the frame without the cleared jobs.
    await page.getByRole('button', { name: 'Clear', exact: true }).click();
    const cleared = await consoleLine(/\[StatusBar\] Cleared (\d+) of (\d+) jobs in (\d+) ms/, 'its Clear');
    result(`clear_upload_queue_N${n}`, Number(cleared[3]) / 1000, 's', '<= 10');
    result(`clear_longest_task_N${n}`, Math.max(0, ...(await takeLongTasks(page))), 'ms', '<= 200');
  } finally {
    await endWorld(world);
  }
}

// The Download Queue over a long history of downloads, with one download running.
async function measureDownloads(browser, d) {
  const sandbox = makeSandbox('quillfern-views-bench-');
  const world = { sandbox };
  try {
    world.cloud = await startTool(process.env.QUILLFERN_FAKE_CLOUD, sandbox.env);
    // About six seconds of progress events at the rate the file host sends.
    await postJson(world.cloud.base, '/__fake/media', { id: 'running', project_id: 'proj-1', filename: 'running.mov', size: 3 * 1048576, seed: 7 });
    await postJson(world.cloud.base, '/__fake/files/rate', { bytes_per_second: 512 * 1024 });
    seedSettings(sandbox.env, world.cloud.base.replace(/\/$/, ''), await signedInFields(world.cloud.base));
    seedHistory(sandbox.env, { downloads: d });
    world.host = await startTool(process.env.QUILLFERN_BROWSER_HOST, sandbox.env);
    world.context = await browser.newContext({ viewport: { width: 1000, height: 700 } });
    await world.context.addInitScript(watchLongTasks);
    const page = await world.context.newPage();
    await page.goto(world.host.base);
    await page.locator('nav').waitFor();
    const rowsDrawn = () => page.evaluate(() => document.querySelectorAll('[data-download-id]').length);
    result(`open_download_queue_D${d}`, await openView(page, 'downloads', '[data-download-id]'), 'ms', '<= 1000');
    result(`download_rows_drawn_D${d}`, await rowsDrawn(), 'rows', '>= 0');

    await page.locator('[data-view="media-browser"]').click();
    await page.locator('[data-media="running.mov"]').click();
    await postJson(world.host.base, '/__test/dialog', { kind: 'open', answer: sandbox.dir });
    await page.getByRole('button', { name: 'Download', exact: true }).click();
    await page.locator('[data-view="downloads"]').click();
    const running = page.locator('[data-download-id]', { hasText: 'running.mov' });
    await running.and(page.locator('[data-status="downloading"]')).waitFor({ timeout: 60000 });
    // From here on the view is open and the download runs: its progress, then its end (the rows
    // read again for the name it was saved under).
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    await takeLongTasks(page);
    await running.and(page.locator('[data-status="completed"]')).waitFor({ timeout: 120000 });
    result(`download_running_longest_task_D${d}`, Math.max(0, ...(await takeLongTasks(page))), 'ms', '<= 200');
    result(`download_rows_drawn_after_run_D${d}`, await rowsDrawn(), 'rows', '>= 0');
  } finally {
    await endWorld(world);
  }
}

const browser = await launchBrowser();
try {
  for (const n of HISTORIES) await measure(browser, n);
  await measureDownloads(browser, 20000);
} finally {
  await browser.close();
}
