// Shared pieces of the browser suites: a sandbox HOME, the test tools started on free ports, a
// profile whose settings name the fake cloud, and Debian's Chromium through playwright-core.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';

const require = createRequire(path.join(process.env.QUILLFERN_UI_DIR, 'package.json'));
export const { chromium } = require('playwright-core');

export function makeSandbox(prefix) {
  const dir = mkdtempSync(path.join(tmpdir(), prefix));
  const env = {
    ...process.env,
    HOME: dir,
    XDG_DATA_HOME: path.join(dir, 'data'),
    XDG_CACHE_HOME: path.join(dir, 'cache'),
    XDG_CONFIG_HOME: path.join(dir, 'config'),
  };
  return { dir, env, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// Starts a tool that prints "listening on http://127.0.0.1:<port>/" when ready; resolves with
// { process, base, lines }. With `keepLog` its standard error is read as well: every line goes
// into `lines`, and its error and warning lines on to the test's standard error, as they would
// without it.
export function startTool(binary, env, args = ['--port', '0'], { keepLog = false } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, args, { env, stdio: ['ignore', 'pipe', keepLog ? 'pipe' : 'inherit'] });
    const timer = setTimeout(() => reject(new Error(`${path.basename(binary)} did not start`)), 20000);
    const lines = [];
    if (keepLog) {
      let rest = '';
      child.stderr.on('data', (chunk) => {
        const parts = (rest + chunk).split('\n');
        rest = parts.pop();
        for (const line of parts) {
          lines.push(line);
          if (/^\[\S+ (ERROR|WARN) /.test(line)) process.stderr.write(`${line}\n`);
        }
      });
    }
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/^listening on (http:\/\/127\.0\.0\.1:\d+\/)\n/);
      if (m) {
        clearTimeout(timer);
        resolve({ process: child, base: m[1], lines });
      }
    });
    child.on('exit', (code) => reject(new Error(`${path.basename(binary)} exited with ${code}`)));
  });
}

export async function stopTool(tool) {
  if (!tool || tool.process.exitCode !== null || tool.process.signalCode !== null) return;
  const exited = new Promise((resolve) => tool.process.once('exit', resolve));
  tool.process.kill('SIGTERM');
  await exited;
}

// Ends a test's world: its browser context, the core, the fake cloud and its folder.
// QUILLFERN_E2E_DEBUG=1 prints the page's console of the test first, for a failure's story.
export async function endWorld(world) {
  if (process.env.QUILLFERN_E2E_DEBUG === '1') for (const line of world.console ?? []) console.log(`# page: ${line}`);
  await world.context?.close();
  await stopTool(world.host);
  await stopTool(world.cloud);
  world.sandbox.remove();
}

// The settings of a fresh profile, as the agent stores them, with the service at `endpoint`.
export function settingsRecord(endpoint, cacheDir, fields = {}) {
  return {
    api_endpoint: endpoint,
    api_key: '',
    default_project_id: '',
    max_concurrent_jobs: 2,
    cache_directory: cacheDir,
    cache_max_size_gb: 50,
    hardware_encoder: 'None',
    auto_detect_hardware: false,
    default_process_with_azure: false,
    last_used_project_id: null,
    save_proxy_locally: false,
    proxy_save_location: 'SameAsSource',
    custom_proxy_folder: null,
    user_name: null,
    user_email: null,
    user_avatar: null,
    show_debug_logs: false,
    active_account_id: null,
    accounts: [],
    ...fields,
  };
}

// Writes the settings row before the agent first opens its store; the agent adds the rest of
// its schema itself.
export function seedSettings(env, endpoint, fields = {}) {
  const data = path.join(env.XDG_DATA_HOME, 'com.quillfern.proxy');
  mkdirSync(data, { recursive: true });
  // The chosen cache folder is there, as a user's own cache folder is: the agent never makes a
  // folder the user chose (it may be on a drive that is not plugged in).
  const cache = path.join(env.XDG_CACHE_HOME, 'proxies');
  mkdirSync(cache, { recursive: true });
  const record = JSON.stringify(settingsRecord(endpoint, cache, fields));
  const sql =
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);" +
    `INSERT OR REPLACE INTO settings VALUES ('app_settings', '${record.replaceAll("'", "''")}');`;
  execFileSync('sqlite3', [path.join(data, 'quillfern.db'), sql]);
}

export async function launchChromium(profileDir, env) {
  return chromium.launchPersistentContext(profileDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    env,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-quic',
    ],
  });
}

export async function postJson(base, route, body) {
  const r = await fetch(new URL(route, base), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  const text = await r.text();
  try {
    return { status: r.status, body: JSON.parse(text) };
  } catch {
    return { status: r.status, body: text };
  }
}

export async function getJson(base, route) {
  return (await fetch(new URL(route, base))).json();
}

// Polls a condition with a generous deadline (the page and the tools run on busy machines).
export async function waitUntil(condition, label = 'condition', timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await condition()) return;
    if (Date.now() > deadline) throw new Error(`${label}: not met in time`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A short clip of `seconds` made by ffmpeg from its test sources (picture and tone).
export function makeClip(file, seconds = 1) {
  execFileSync('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', `testsrc=duration=${seconds}:size=320x240:rate=25`,
    '-f', 'lavfi', '-i', `sine=duration=${seconds}`,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', file,
  ]);
  return file;
}

// Settings fields of a profile signed in to the fake cloud as `email` (a session the fake opened
// for the test; its refresh token is not kept, so the session lasts the access token's hour).
export async function signedInFields(cloudBase, email = 'editor@quillfern.test') {
  const { body } = await postJson(cloudBase, '/__fake/session', { email });
  return { api_key: body.access_token, user_name: 'Eddie Editor', user_email: email };
}

// The browser suites' Chromium, headless and quiet.
export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
}

export async function screenshot(page, name) {
  const dir = process.env.QUILLFERN_ARTIFACTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`) });
}

// A double-click as a hand makes one: two presses `gapMs` apart at the middle of the element, the
// second counted by the browser as the double-click's second click. Whatever the first press put
// under the pointer meanwhile gets the second.
export async function doubleClick(page, locator, gapMs = 150) {
  const box = await locator.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down({ clickCount: 1 });
  await page.mouse.up({ clickCount: 1 });
  await new Promise((r) => setTimeout(r, gapMs));
  await page.mouse.down({ clickCount: 2 });
  await page.mouse.up({ clickCount: 2 });
}

// The commands the page sends to the core from now on: name -> the arguments of each call.
export function recordCommands(page) {
  const sent = new Map();
  page.on('request', (r) => {
    if (!r.url().endsWith('/ipc') || r.method() !== 'POST') return;
    const { cmd, args } = JSON.parse(r.postData() ?? '{}');
    sent.set(cmd, [...(sent.get(cmd) ?? []), args]);
  });
  return { of: (cmd) => sent.get(cmd) ?? [] };
}

// Holds the first call of `cmd` on its way to the core until the returned function is called. (An
// answer cannot be held instead: the page takes the answers in the core's order, so a held answer
// would hold every later one.)
export async function holdFirstCall(page, cmd) {
  let release;
  const released = new Promise((r) => (release = r));
  let seen = 0;
  await page.route('**/ipc', async (route) => {
    if (JSON.parse(route.request().postData() ?? '{}').cmd === cmd && ++seen === 1) await released;
    await route.continue();
  });
  return release;
}
