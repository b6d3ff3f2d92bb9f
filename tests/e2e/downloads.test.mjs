// The download side through the browser host, against the fake cloud and its file host: the
// commands over /ipc, the events over /events, with this test playing the page's part of
// answering "download:check-queue" with start_downloads.
//   QUILLFERN_BROWSER_HOST=<binary> QUILLFERN_FAKE_CLOUD=<binary> node --test downloads.test.mjs
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readlinkSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { endWorld, launchBrowser, makeSandbox, postJson, screenshot, seedSettings, signedInFields, startTool, waitUntil } from './harness.mjs';

const sandbox = mkdtempSync(path.join(tmpdir(), 'quillfern-downloads-'));
const env = {
  ...process.env,
  HOME: sandbox,
  XDG_DATA_HOME: path.join(sandbox, 'data'),
  XDG_CACHE_HOME: path.join(sandbox, 'cache'),
  XDG_CONFIG_HOME: path.join(sandbox, 'config'),
  QUILLFERN_LOG: 'error',
};
const children = [];
let host;
let cloud;
let folder;
let folderCount = 0;
const events = [];
const waiters = new Set();
let answerQueueChecks = true;
// start_downloads calls made in answer to a queue check and not yet answered.
let startsInFlight = 0;

function start(program) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, ['--port', '0'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    children.push(child);
    const timer = setTimeout(() => reject(new Error(`${program} did not start`)), 15000);
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/^listening on (http:\/\/127\.0\.0\.1:\d+\/)\n/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => reject(new Error(`${program} exited with ${code}`)));
  });
}

async function request(base, route, { method = 'POST', body } = {}) {
  const r = await fetch(new URL(route, base), {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  return { status: r.status, body: text ? JSON.parse(text) : null };
}

async function ipc(cmd, args = {}) {
  const r = await request(host, '/ipc', { body: { cmd, args } });
  assert.equal(r.status, 200);
  return r.body;
}
async function ok(cmd, args) {
  const r = await ipc(cmd, args);
  assert.ok('ok' in r, `${cmd} failed: ${r.err}`);
  return r.ok;
}
const fake = (route, body) => request(cloud, route, { body });
const fakeGet = async (route) => (await request(cloud, route, { method: 'GET' })).body;

function notify() {
  for (const w of [...waiters]) if (w.pred(events)) { waiters.delete(w); clearTimeout(w.timer); w.resolve(); }
}
function waitFor(pred, label, ms = 20000) {
  if (pred(events)) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const w = { pred, resolve };
    w.timer = setTimeout(() => { waiters.delete(w); reject(new Error(`timed out waiting for ${label}`)); }, ms);
    waiters.add(w);
  });
}
const statusOf = (id, status) => (es) => es.some((e) => e.name === 'download:status' && e.data.id === id && e.data.status === status);
const waitStatus = (id, status) => waitFor(statusOf(id, status), `${id} ${status}`);

async function readEvents() {
  const r = await fetch(new URL('/events', host));
  const decoder = new TextDecoder();
  let buffer = '';
  for await (const chunk of r.body) {
    buffer += decoder.decode(chunk, { stream: true });
    let end;
    while ((end = buffer.indexOf('\n\n')) >= 0) {
      const frame = buffer.slice(0, end);
      buffer = buffer.slice(end + 2);
      const name = frame.match(/^event: (.*)$/m)?.[1];
      const data = frame.match(/^data: (.*)$/m)?.[1];
      if (!name) continue;
      const e = { name, data: JSON.parse(data), at: performance.now() };
      events.push(e);
      if (name === 'download:check-queue' && answerQueueChecks) {
        startsInFlight++;
        ipc('start_downloads')
          .catch(() => {})
          .finally(() => {
            startsInFlight--;
            notify();
          });
      }
      notify();
    }
  }
}

// Nothing runs and no answer to a queue check is still on its way: a download queued now
// waits until the test itself starts it.
const quiet = () => waitFor((es) => running(es) === 0 && startsInFlight === 0, 'no download running, no start in flight');

// Started downloads that have not yet sent their queue check.
function running(es) {
  let started = 0, ended = 0;
  for (const e of es) {
    if (e.name === 'download:status' && e.data.status === 'downloading') started++;
    if (e.name === 'download:check-queue') ended++;
  }
  return started - ended;
}

const fileBytes = async (size, seed = 4) =>
  Buffer.from((await fakeGet(`/__fake/files/bytes?offset=0&length=${size}&seed=${seed}`)).hex, 'hex');
async function addMedia(id, size) {
  await fake('/__fake/media', { id, project_id: 'proj-1', filename: `${id}.mov`, size, seed: 4 });
  return `media/${id}/original`;
}
const script = (name, faults) => fake('/__fake/files/script', { name, faults });
const fileJournal = async (name) => (await fakeGet('/__fake/files/journal')).filter((r) => r.name === name);
const partOf = (p) => `${p}.part`;
async function waitForSize(file, size) {
  const until = Date.now() + 20000;
  while (Date.now() < until) {
    if (existsSync(file) && statSync(file).size === size) return;
    await new Promise((r) => setTimeout(r, 10));  // polling a condition with a deadline
  }
  throw new Error(`${file} never held ${size} bytes`);
}
async function queue(items, type = 'original') {
  return ok('queue_downloads', { items, projectId: 'proj-1', destination: folder, downloadType: type });
}

before(async () => {
  cloud = await start(process.env.QUILLFERN_FAKE_CLOUD);
  // Signed in from the start: the session's token is in the stored settings the core reads (its
  // settings command keeps the session fields of the running record).
  const session = (await fake('/__fake/session', { email: 'editor@quillfern.test' })).body;
  seedSettings(env, cloud.replace(/\/$/, ''), { api_key: session.access_token, user_email: 'editor@quillfern.test' });
  host = await start(process.env.QUILLFERN_BROWSER_HOST);
  readEvents().catch(() => {});
  await waitFor(() => true, 'stream');
});

beforeEach(async () => {
  await quiet();
  answerQueueChecks = true;
  await fake('/__fake/files/rate', { bytes_per_second: 0 });
  folder = path.join(sandbox, `downloads-${++folderCount}`);
  mkdirSync(folder);
});

after(async () => {
  for (const child of children) if (child.exitCode === null) child.kill('SIGTERM');
  rmSync(sandbox, { recursive: true, force: true });
});

test('three downloads run at once and the fourth waits for a free place', { timeout: 60000 }, async () => {
  const ids = ['q0', 'q1', 'q2', 'q3'];
  for (const id of ids) await script(await addMedia(id, 70000), [{ kind: 'stall_after', after: 1000 }]);
  const jobs = await queue(ids.map((id) => ({ media_id: id, filename: `${id}.mov` })));
  assert.deepEqual(jobs.map((j) => j.status), ['pending', 'pending', 'pending', 'pending']);
  answerQueueChecks = false;
  assert.equal(await ok('start_downloads'), null);
  for (const j of jobs.slice(1)) await waitStatus(j.id, 'downloading');
  for (const j of jobs.slice(1)) await waitForSize(partOf(j.destination_path), 1000);
  assert.equal(await ok('start_downloads'), null);  // no free place
  const listed = await ok('get_download_jobs');
  assert.equal(listed.find((j) => j.id === jobs[0].id).status, 'pending');
  assert.equal(listed.filter((j) => j.status === 'downloading').length, 3);

  answerQueueChecks = true;
  await fake('/__fake/files/release', {});
  for (const j of jobs.slice(1)) await waitStatus(j.id, 'completed');
  await waitStatus(jobs[0].id, 'downloading');
  await waitForSize(partOf(jobs[0].destination_path), 1000);
  await fake('/__fake/files/release', {});
  await waitStatus(jobs[0].id, 'completed');
  const want = await fileBytes(70000);
  for (const j of jobs) assert.ok(readFileSync(j.destination_path).equals(want), j.filename);
});

test('progress comes throttled, then the status, then the queue check', { timeout: 60000 }, async () => {
  await addMedia('slow', 150000);
  await fake('/__fake/files/rate', { bytes_per_second: 150000 });
  const [job] = await queue([{ media_id: 'slow', filename: 'slow.mov' }]);
  const from = events.length;
  await ok('start_downloads');
  await waitFor((es) => es.slice(from).some((e) => e.name === 'download:check-queue'), 'queue check');
  const mine = events.slice(from).filter((e) => e.name === 'download:check-queue' || e.data?.id === job.id);
  assert.deepEqual(mine[0], { ...mine[0], name: 'download:status', data: { id: job.id, status: 'downloading', error: null } });
  const progress = mine.slice(1, -2);
  assert.ok(progress.length >= 3, `${progress.length} progress events`);
  assert.ok(progress.every((e) => e.name === 'download:progress' && e.data.status === 'downloading' && e.data.total_bytes === 150000));
  // About a second of body in pieces of 50 ms: without the 100 ms spacing there would be ~20. A
  // run that a busy machine stretched may hold one event per 100 ms of its length (the spacing
  // itself is checked on the reporter's own clock by the download tests of the core).
  const span = mine.at(-2).at - mine[0].at;
  const allowed = Math.max(15, Math.floor(span / 100) + 2);
  assert.ok(progress.length <= allowed, `${progress.length} progress events in ${span.toFixed(0)} ms`);
  assert.deepEqual(progress.at(-1).data, { id: job.id, progress: 1.0, bytes_downloaded: 150000, total_bytes: 150000, status: 'downloading' });
  assert.deepEqual(mine.at(-2).data, { id: job.id, status: 'completed', error: null });
  assert.equal(mine.at(-1).name, 'download:check-queue');
  assert.equal(mine.at(-1).data, null);
});

test('pause mid-body and resume continue from the stored count, byte for byte', { timeout: 60000 }, async () => {
  const name = await addMedia('pz', 300000);
  await script(name, [{ kind: 'stall_after', after: 65536 }]);
  const [job] = await queue([{ media_id: 'pz', filename: 'pz.mov' }]);
  await ok('start_downloads');
  await waitForSize(partOf(job.destination_path), 65536);
  assert.equal(await ok('pause_download', { jobId: job.id }), null);
  await waitStatus(job.id, 'paused');
  const paused = (await ok('get_download_jobs')).find((j) => j.id === job.id);
  assert.equal(paused.status, 'paused');
  assert.equal(paused.bytes_downloaded, 65536);
  assert.equal(await ok('resume_download', { jobId: job.id }), null);
  await waitStatus(job.id, 'completed');
  assert.ok(readFileSync(job.destination_path).equals(await fileBytes(300000)));
  assert.deepEqual((await fileJournal(name)).map((r) => [r.range, r.status]), [[null, 200], ['bytes=65536-', 206]]);
});

test('a failed download is retried from byte zero', { timeout: 60000 }, async () => {
  const name = await addMedia('rt', 50000);
  await script(name, [{ kind: 'status', status: 404 }]);
  const [job] = await queue([{ media_id: 'rt', filename: 'rt.mov' }]);
  await ok('start_downloads');
  await waitStatus(job.id, 'failed');
  const failed = events.find((e) => e.name === 'download:status' && e.data.id === job.id && e.data.status === 'failed');
  assert.equal(failed.data.error, 'Server returned error: 404 Not Found');
  assert.deepEqual(await ipc('resume_download', { jobId: job.id }), { err: 'Job is not paused' });
  assert.equal(await ok('retry_download', { jobId: job.id }), null);
  await waitStatus(job.id, 'pending');
  await waitStatus(job.id, 'completed');
  assert.ok(readFileSync(job.destination_path).equals(await fileBytes(50000)));
  assert.deepEqual((await fileJournal(name)).map((r) => r.range), [null, null]);
});

test('a server that ignores Range and a cut connection never leave a wrong file', { timeout: 60000 }, async () => {
  const name = await addMedia('ir', 200000);
  await script(name, [{ kind: 'stall_after', after: 50000 }, { kind: 'ignore_range' }]);
  const [job] = await queue([{ media_id: 'ir', filename: 'ir.mov' }]);
  await ok('start_downloads');
  await waitForSize(partOf(job.destination_path), 50000);
  await ok('pause_download', { jobId: job.id });
  await waitStatus(job.id, 'paused');
  await ok('resume_download', { jobId: job.id });
  await waitStatus(job.id, 'completed');
  assert.ok(readFileSync(job.destination_path).equals(await fileBytes(200000)), 'the whole file, not the start twice');

  const cut = await addMedia('cut', 200000);
  await script(cut, [{ kind: 'cut_after', after: 30000 }]);
  const [second] = await queue([{ media_id: 'cut', filename: 'cut.mov' }]);
  await ok('start_downloads');
  await waitStatus(second.id, 'failed');
  const row = (await ok('get_download_jobs')).find((j) => j.id === second.id);
  assert.match(row.error_message, /^Download stream error: /);
  assert.ok(!row.error_message.includes('X-Fake-Signature'), row.error_message);
  assert.ok(!existsSync(second.destination_path));
});

test('cancel and clearing', { timeout: 60000 }, async () => {
  const name = await addMedia('cx', 100000);
  await script(name, [{ kind: 'stall_after', after: 2000 }]);
  const [running] = await queue([{ media_id: 'cx', filename: 'cx.mov' }]);
  await ok('start_downloads');
  await waitForSize(partOf(running.destination_path), 2000);
  assert.equal(await ok('cancel_download', { jobId: running.id }), null);
  await waitStatus(running.id, 'paused');  // the task ends on a row that is gone
  assert.ok(!(await ok('get_download_jobs')).some((j) => j.id === running.id));
  assert.ok(!existsSync(partOf(running.destination_path)));

  const [done] = await queue([{ media_id: 'media-2', filename: 'interview.mxf' }]);
  await ok('start_downloads');
  await waitStatus(done.id, 'completed');
  await quiet();
  answerQueueChecks = false;
  const [waiting] = await queue([{ media_id: 'media-1', filename: 'clip.mov' }]);
  assert.equal(await ok('clear_completed_downloads'), null);
  assert.ok(existsSync(done.destination_path), 'a cleared download keeps its file');
  let left = await ok('get_download_jobs');
  assert.ok(!left.some((j) => j.id === done.id));
  assert.ok(left.some((j) => j.id === waiting.id));
  assert.equal(await ok('clear_pending_downloads'), null);
  left = await ok('get_download_jobs');
  assert.ok(!left.some((j) => j.id === waiting.id));
});

test('share links: a link and a bare token, downloads without Authorization', { timeout: 60000 }, async () => {
  const viaLink = await ok('resolve_share_link', { linkOrToken: `https://app.quillfern.example/share?token=share-token-1&x=1` });
  const viaToken = await ok('resolve_share_link', { linkOrToken: 'share-token-1' });
  assert.deepEqual(viaLink, viaToken);
  assert.deepEqual(viaLink.map((m) => [m.filename, m.has_proxy, m.proxy_filename]), [
    ['clip.mov', true, 'clip_proxy.mp4'],
    ['interview.mxf', false, null],
  ]);
  assert.deepEqual(await ipc('resolve_share_link', { linkOrToken: 'nope' }), {
    err: 'Failed to load shared media: Failed to get shared media (404 Not Found): {"message":"Share link not found or expired"}',
  });
  const jobs = await ok('queue_shared_downloads', { items: [{ filename: 'clip.mov' }], shareToken: 'share-token-1', destination: folder, downloadType: 'original' });
  assert.equal(jobs[0].media_id, '');
  assert.equal(jobs[0].share_token, 'share-token-1');
  await ok('start_downloads');
  await waitStatus(jobs[0].id, 'completed');
  assert.equal(readFileSync(jobs[0].destination_path, 'latin1'), 'o'.repeat(64 * 1024));
  const journal = (await fakeGet('/__fake/journal')).filter((e) => e.path.startsWith('/api/media/shared'));
  assert.ok(journal.length >= 3);
  for (const e of journal) assert.ok(!e.headers.some(([k]) => k.toLowerCase() === 'authorization'), e.path);
  assert.ok((await fileJournal('media/media-1/original')).every((r) => !r.had_authorization));
});

test('hostile file names stay inside the chosen folder', { timeout: 60000 }, async () => {
  answerQueueChecks = false;
  const names = ['../../../escape.mov', '..\\..\\win.mov', '/etc/passwd', 'sub/dir/deep.mov', '..', '.', '', 'dir/'];
  const jobs = await queue(names.map((filename) => ({ media_id: 'media-1', filename })));
  assert.deepEqual(jobs.map((j) => [j.filename, j.destination_path]), [
    ['../../../escape.mov', path.join(folder, 'escape.mov')],
    ['..\\..\\win.mov', path.join(folder, 'win.mov')],
    ['/etc/passwd', path.join(folder, 'passwd')],
    ['sub/dir/deep.mov', path.join(folder, 'deep.mov')],
  ]);
  for (const j of jobs) await ok('cancel_download', { jobId: j.id });
});

// The partial file is created exclusively: a name held by a link is taken, never followed, and
// the download moves on to the next free name.
test('a partial file that is a link is not followed', { timeout: 60000 }, async () => {
  const victim = path.join(sandbox, 'victim.txt');
  writeFileSync(victim, 'precious');
  const [job] = await queue([{ media_id: 'media-2', filename: 'linked.mxf' }]);
  symlinkSync(victim, partOf(job.destination_path));
  await ok('start_downloads');
  await waitStatus(job.id, 'completed');
  const row = (await ok('get_download_jobs')).find((j) => j.id === job.id);
  assert.equal(row.destination_path, path.join(path.dirname(job.destination_path), 'linked (2).mxf'));
  assert.equal(readFileSync(victim, 'utf8'), 'precious');
  assert.equal(readlinkSync(partOf(job.destination_path)), victim);
});

test('exact error texts of the commands', { timeout: 60000 }, async () => {
  const missing = path.join(sandbox, 'no-such-folder');
  assert.deepEqual(await ipc('queue_downloads', { items: [], projectId: 'proj-1', destination: missing, downloadType: 'original' }), {
    err: `Destination directory does not exist: ${missing}`,
  });
  assert.deepEqual(await ipc('queue_downloads', { items: [{ media_id: 'm', filename: 7 }], projectId: 'p', destination: folder, downloadType: 'original' }), {
    err: 'invalid args `items` for command `queue_downloads`: invalid type: integer `7`, expected a string',
  });
  assert.deepEqual(await ipc('resume_download', { jobId: 'nope' }), { err: 'Job not found' });
  assert.deepEqual(await ipc('retry_download', { jobId: 'nope' }), { err: 'Job not found' });
  assert.deepEqual(await ipc('pause_download', { jobId: 'nope' }), { ok: null });
  assert.deepEqual(await ipc('cancel_download', { jobId: 'nope' }), { ok: null });
  assert.deepEqual(await ipc('get_download_url', { projectId: 'proj-1', mediaId: 'nope' }), {
    err: 'Failed to get download URL: Failed to get download URL (404 Not Found): {"message":"Media not found"}',
  });
  const url = await ok('get_download_url', { projectId: 'proj-1', mediaId: 'media-1', downloadType: 'proxy' });
  assert.match(url, /\/files\/media\/media-1\/proxy\?X-Fake-Signature=/);
  const media = await ok('get_project_media', { projectId: 'proj-1' });
  assert.deepEqual(media[0], {
    id: 'media-1', filename: 'clip.mov', file_size: 65536, thumbnail_url: 'data:image/jpeg;base64,dGh1bWI=',
    created_at: '2024-05-01T10:00:00Z', media_type: 'video', has_proxy: true, has_original: true,
  });
  assert.deepEqual(await ipc('get_project_media', { projectId: 'proj-9' }), {
    err: 'Failed to fetch media: Failed to get project media (403 Forbidden): {"message":"Forbidden"}',
  });
});

// The agent ends (killed) with one download paused by hand and one in the middle of its body; the
// next start shows both paused with their totals, and each bar as wide as its share.
test('downloads restored paused after a restart keep their totals and show their fraction', { timeout: 120000 }, async () => {
  const MiB = 1024 * 1024;
  const sb = makeSandbox('quillfern-restart-');
  const world = { sandbox: sb };
  let browser;
  try {
    world.cloud = await startTool(process.env.QUILLFERN_FAKE_CLOUD, sb.env);
    const fakeCloud = (route, body) => postJson(world.cloud.base, route, body);
    seedSettings(sb.env, world.cloud.base.replace(/\/$/, ''), await signedInFields(world.cloud.base));
    const into = path.join(sb.dir, 'downloads');
    mkdirSync(into);
    // Larger than one sync step, held past it: the run has stored a synced length by then.
    await fakeCloud('/__fake/media', { id: 'big', project_id: 'proj-1', filename: 'big.mov', size: 12 * MiB, seed: 4 });
    await fakeCloud('/__fake/files/script', { name: 'media/big/original', faults: [{ kind: 'stall_after', after: 10 * MiB }] });
    await fakeCloud('/__fake/media', { id: 'small', project_id: 'proj-1', filename: 'small.mov', size: 400000, seed: 4 });
    await fakeCloud('/__fake/files/script', { name: 'media/small/original', faults: [{ kind: 'stall_after', after: 100000 }] });
    world.host = await startTool(process.env.QUILLFERN_BROWSER_HOST, sb.env);
    const call = async (cmd, args = {}) => {
      const r = await postJson(world.host.base, '/ipc', { cmd, args });
      assert.ok('ok' in r.body, `${cmd} failed: ${r.body.err}`);
      return r.body.ok;
    };
    const jobs = await call('queue_downloads', {
      items: [{ media_id: 'big', filename: 'big.mov' }, { media_id: 'small', filename: 'small.mov' }],
      projectId: 'proj-1', destination: into, downloadType: 'original',
    });
    assert.equal(jobs.length, 2);
    await call('start_downloads');
    const part = (name) => path.join(into, `${name}.part`);
    const sizeOf = (file) => (existsSync(file) ? statSync(file).size : -1);
    await waitUntil(() => sizeOf(part('big.mov')) === 10 * MiB && sizeOf(part('small.mov')) === 100000, 'both bodies held');
    const small = jobs.find((j) => j.filename === 'small.mov');
    await call('pause_download', { jobId: small.id });
    await waitUntil(async () => (await call('get_download_jobs')).find((j) => j.id === small.id).status === 'paused', 'small paused');

    // The end of the program, with the large one still running.
    const ended = new Promise((resolve) => world.host.process.once('exit', resolve));
    world.host.process.kill('SIGKILL');
    await ended;
    await fakeCloud('/__fake/files/release', {});
    world.host = await startTool(process.env.QUILLFERN_BROWSER_HOST, sb.env);

    browser = await launchBrowser();
    world.context = await browser.newContext({ viewport: { width: 1000, height: 700 } });
    const page = await world.context.newPage();
    await page.goto(world.host.base);
    await page.locator('header').waitFor();
    await page.locator('nav').getByRole('button', { name: /^Download Queue/ }).click();
    await waitUntil(async () => (await page.locator('[data-download-id][data-status="paused"]').count()) === 2, 'two paused rows');
    const stored = await call('get_download_jobs');
    for (const [name, size, total] of [['big.mov', 12 * MiB, '12 MB'], ['small.mov', 400000, '390.6 KB']]) {
      const job = stored.find((j) => j.filename === name);
      assert.ok(job.bytes_downloaded > 0, `${name}: ${JSON.stringify(job)}`);
      assert.equal(job.total_bytes, size, name);
      const shown = await page.locator(`[data-download-id="${job.id}"]`).evaluate((r) => ({
        text: r.querySelector('[data-testid="size-text"]').textContent,
        width: r.querySelector('[style*="width"]')?.style.width ?? null,
      }));
      assert.ok(shown.text.endsWith(` / ${total}`), `${name}: ${JSON.stringify(shown)}`);
      const percent = Number.parseFloat(shown.width);
      const expected = (job.bytes_downloaded / job.total_bytes) * 100;
      assert.ok(percent > 0 && Math.abs(percent - expected) <= 1, `${name}: ${JSON.stringify({ shown, expected })}`);
    }
    await screenshot(page, 'view-download-queue-restored');
  } finally {
    await endWorld(world);
    await browser?.close();
  }
});
