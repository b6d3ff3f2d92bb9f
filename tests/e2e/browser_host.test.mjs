// The embedded interface in Chromium through the browser host: it loads under its policy, host
// commands answer through the bridge, core events reach listeners in order, dialogs answer from a
// script, file drops arrive with their paths, and outside links go to the opener.
//   QUILLFERN_BROWSER_HOST=<binary> QUILLFERN_UI_DIR=<ui folder> node --test browser_host.test.mjs
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

const require = createRequire(path.join(process.env.QUILLFERN_UI_DIR, 'package.json'));
const { chromium } = require('playwright-core');

const sandbox = mkdtempSync(path.join(tmpdir(), 'quillfern-e2e-'));
const env = { ...process.env, HOME: sandbox, XDG_DATA_HOME: path.join(sandbox, 'data') };
let hostProcess;
let base;
let context;
let page;
const violations = [];
const consoleErrors = [];

function startHost() {
  return new Promise((resolve, reject) => {
    hostProcess = spawn(process.env.QUILLFERN_BROWSER_HOST, ['--port', '0'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    const timer = setTimeout(() => reject(new Error('the browser host did not start')), 15000);
    let out = '';
    hostProcess.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/^listening on (http:\/\/127\.0\.0\.1:\d+\/)\n/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    hostProcess.on('exit', (code) => reject(new Error(`the browser host exited with ${code}`)));
  });
}

async function post(route, body, headers = {}) {
  const r = await fetch(new URL(route, base), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...headers },
    body: JSON.stringify(body),
  });
  return { status: r.status, body: r.headers.get('content-type')?.includes('json') ? await r.json() : await r.text() };
}

async function getJson(route) {
  return (await fetch(new URL(route, base))).json();
}

before(async () => {
  base = await startHost();
  context = await chromium.launchPersistentContext(path.join(sandbox, 'chromium-profile'), {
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
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      (window.__violations ||= []).push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  page = context.pages()[0] ?? (await context.newPage());
  page.on('console', (m) => {
    if (m.type() === 'error') consoleErrors.push(m.text());
  });
});

after(async () => {
  await context?.close();
  if (hostProcess && hostProcess.exitCode === null) {
    const exited = new Promise((resolve) => hostProcess.once('exit', (code) => resolve(code)));
    hostProcess.kill('SIGTERM');
    assert.equal(await exited, 0, 'the browser host ends cleanly on SIGTERM');
  }
  rmSync(sandbox, { recursive: true, force: true });
});

test('the page loads under its policy without violations', { timeout: 60000 }, async () => {
  const response = await page.goto(base);
  assert.equal(response.status(), 200);
  const csp = response.headers()['content-security-policy'];
  assert.match(
    csp,
    /^default-src 'self'; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='; style-src 'self' 'unsafe-inline'; img-src 'self' https: data:; connect-src 'self' https:$/,
  );
  await page.waitForFunction(() => document.readyState === 'complete' && window.__QUILLFERN__ !== undefined);
  await page.waitForFunction(() => document.getElementById('root')?.childNodes.length > 0);
  await page.waitForTimeout(300);
  assert.deepEqual(await page.evaluate(() => window.__violations ?? []), []);
  assert.deepEqual(consoleErrors.filter((t) => /Content Security Policy|Refused to/i.test(t)), []);

  // The policy holds: an inline script does not run, and the attempt is reported.
  const ran = await page.evaluate(async () => {
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.head.appendChild(s);
    await new Promise((r) => setTimeout(r, 100));
    return window.__inlineRan === true;
  });
  assert.equal(ran, false);
  assert.ok((await page.evaluate(() => window.__violations)).some((v) => v.startsWith('script-src')));
});

test('the policy lets inline styles and https through and keeps http out', { timeout: 30000 }, async () => {
  const result = await page.evaluate(async () => {
    window.__violations = [];
    const el = document.createElement('div');
    el.setAttribute('style', 'width: 37%; color: rgb(1, 2, 3)');
    document.body.appendChild(el);
    const color = getComputedStyle(el).color;
    const load = (src) =>
      new Promise((resolve) => {
        const img = new Image();
        img.onload = img.onerror = () => resolve();
        img.src = src;
      });
    await load('http://127.0.0.2:9/blocked.png');
    await load('https://127.0.0.2:9/allowed.png');
    const refused = await fetch('http://127.0.0.2:9/blocked').then(() => 'answered', () => 'refused');
    await fetch('https://127.0.0.2:9/allowed').catch(() => {});
    await new Promise((r) => setTimeout(r, 200));
    el.remove();
    return { color, refused, violations: window.__violations };
  });
  assert.equal(result.color, 'rgb(1, 2, 3)');
  assert.equal(result.refused, 'refused');
  assert.deepEqual(result.violations.sort(), [
    'connect-src http://127.0.0.2:9/blocked',
    'img-src http://127.0.0.2:9/blocked.png',
  ]);
});

test('invoke answers host commands and reports unknown and forbidden ones', { timeout: 30000 }, async () => {
  const answers = await page.evaluate(async () => {
    const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err }));
    const q = window.__QUILLFERN__;
    return [
      await settle(q.invoke('plugin:app|version')),
      await settle(q.invoke('plugin:app|name')),
      await settle(q.invoke('is_signed_in')),
      await settle(q.invoke('no_such_command')),
      await settle(q.invoke('plugin:window|set_title', { title: 'x' })),
      await settle(q.invoke('plugin:shell|open', { path: 'file:///etc/passwd' })),
    ];
  });
  assert.deepEqual(answers, [
    { ok: '0.1.13' },
    { ok: 'Quillfern Agent' },
    { ok: false },
    { err: 'Command no_such_command not found' },
    { err: 'Command plugin:window|set_title not allowed by ACL' },
    { err: 'Not allowed to open url file:///etc/passwd' },
  ]);
  assert.equal(await page.evaluate(() => window.__QUILLFERN__.os.platform), 'linux');
});

test('events sent by the core reach a listener in order', { timeout: 30000 }, async () => {
  await page.evaluate(() => {
    window.__got = [];
    window.__QUILLFERN__.listen('job-progress', (p) => window.__got.push(p));
    const un = window.__QUILLFERN__.listen('job-status', (p) => window.__got.push({ wrong: p }));
    un();
  });
  const events = [];
  for (let i = 0; i < 25; i++) events.push({ event: 'job-progress', payload: { id: 'job', progress: i * 4.0, status: 'encoding' } });
  events.splice(10, 0, { event: 'job-status', payload: { id: 'job', status: 'encoding', error: null, media_id: null } });
  const first = await post('/__test/emit', { events: events.slice(0, 15) });
  assert.ok(first.body.clients >= 1, 'the page has an open event stream');
  await post('/__test/emit', { events: events.slice(15) });
  await page.waitForFunction(() => window.__got.length >= 25, null, { timeout: 10000 });
  const got = await page.evaluate(() => window.__got);
  assert.deepEqual(got.map((p) => p.progress), Array.from({ length: 25 }, (_, i) => i * 4));
});

test('an event with a name outside the allowed characters never reaches a listener', { timeout: 30000 }, async () => {
  await page.evaluate(() => {
    window.__bad = [];
    window.__after = [];
    window.__QUILLFERN__.listen('bad name!', (p) => window.__bad.push(p));
    window.__QUILLFERN__.listen('after-bad', (p) => window.__after.push(p));
  });
  // Events arrive in order, so once the one sent after it is there, the bad one would be too.
  await post('/__test/emit', { events: [{ event: 'bad name!', payload: 1 }, { event: 'after-bad', payload: 2 }] });
  await page.waitForFunction(() => window.__after.length === 1, null, { timeout: 10000 });
  assert.deepEqual(await page.evaluate(() => window.__bad), []);
});

test('an answer comes after the events its command sent, as in the window', { timeout: 60000 }, async () => {
  // plugin:event|emit sends its event, then answers: the listener must have run by the time the
  // answer resolves, one call after the other and with many calls at once.
  const result = await page.evaluate(async () => {
    const q = window.__QUILLFERN__;
    const seen = new Set();
    const un = q.listen('order-check', (p) => seen.add(p));
    const late = [];
    for (let i = 0; i < 300; i++) {
      await q.invoke('plugin:event|emit', { event: 'order-check', payload: i });
      if (!seen.has(i) || seen.size !== i + 1) late.push(i);
    }
    const lateAtOnce = [];
    await Promise.all(
      Array.from({ length: 300 }, (_, k) =>
        q.invoke('plugin:event|emit', { event: 'order-check', payload: 1000 + k }).then(() => {
          if (!seen.has(1000 + k)) lateAtOnce.push(k);
        }),
      ),
    );
    un();
    return { late, lateAtOnce, seen: seen.size };
  });
  assert.deepEqual(result, { late: [], lateAtOnce: [], seen: 600 });
});

// The bridge's own order, with its transport played by hand: the bridge of the browser host runs
// in a blank page whose fetch is a stub, so that each case decides when stream frames and /ipc
// responses arrive. Steps: "call a" invokes a command (its answer, or a few awaits after it, is
// logged as "answer a"), "event x" and "answered a" add a frame to the stream (a marker of a call
// that no page made is "answered other"), "send" hands the frames so far to the page, "respond a
// <seq>" lets call a's response arrive with that sequence number, "|" logs a bar once the page
// has done everything it can. A case with "second" has a second listener ("also x"). Every case
// runs twice: with each batch of frames in one chunk, and with one byte per chunk.
const bridgeOrderCases = [
  {
    name: 'an answer that came first waits for its marker, between the events before and after it',
    steps: ['call a', 'respond a 3', '|', 'event 1', 'event 2', 'answered a', 'event 3', 'send'],
    log: ['|', 'event 1', 'event 2', 'answer a', 'event 3'],
  },
  {
    name: 'a marker in the middle of a burst holds the events after it until the answer comes',
    steps: ['call a', 'event 1', 'answered a', 'event 2', 'event 3', 'send', '|', 'respond a 2'],
    log: ['event 1', '|', 'answer a', 'event 2', 'event 3'],
  },
  {
    name: 'two markers in one burst, answered in the opposite order',
    steps: ['call a', 'call b', 'event 1', 'answered a', 'event 2', 'answered b', 'event 3', 'send', 'respond b 4', '|', 'respond a 2'],
    log: ['event 1', '|', 'answer a', 'event 2', 'answer b', 'event 3'],
  },
  {
    name: 'frames that arrive while a marker holds wait behind it',
    steps: ['call a', 'event 1', 'answered a', 'send', 'event 2', 'send', '|', 'respond a 2', 'event 3', 'send'],
    log: ['event 1', '|', 'answer a', 'event 2', 'event 3'],
  },
  {
    name: "another page's marker holds nothing",
    steps: ['event 1', 'answered other', 'event 2', 'send'],
    log: ['event 1', 'event 2'],
  },
  {
    name: 'an answer given before the stream began resolves without a marker',
    start: 5,
    steps: ['call a', 'respond a 4', '|', 'event 1', 'send'],
    log: ['answer a', '|', 'event 1'],
  },
  {
    name: 'a throwing listener and an unreadable payload stop neither the other listener nor the burst',
    second: true,
    steps: ['event 1', 'event throw', 'event {bad', 'event 3', 'send'],
    log: ['event 1', 'also 1', 'event throw', 'also throw', 'event null', 'also null', 'event 3', 'also 3'],
  },
];

// The host builds the bridge from the files in the tree at build time: the cases below then run
// against those files, and a stale or mangled copy of them fails here.
test('the served bridge holds the page files as they stand', { timeout: 30000 }, async () => {
  const bridge = await (await fetch(new URL('/__quillfern/bridge.js', base))).text();
  const file = (name) => readFileSync(new URL(`../../src/host/page/${name}`, import.meta.url), 'utf8');
  assert.ok(bridge.includes(file('bridge.js')), 'bridge.js');
  assert.ok(bridge.includes(file('transport_http.js')), 'transport_http.js');
  assert.ok(!bridge.includes(file('transport_webkit.js')), "the window's transport stays out");
});

test('the bridge keeps the order of events and answers, case by case', { timeout: 120000 }, async () => {
  const bridge = await (await fetch(new URL('/__quillfern/bridge.js', base))).text();
  for (const c of bridgeOrderCases) {
    for (const split of [false, true]) {
      const blank = await context.newPage();
      await blank.evaluate(({ start, split }) => {
        const encoder = new TextEncoder();
        let stream;
        let id = start;
        let text = `: connected\nid: ${start}\n\n`;
        const calls = new Map();
        window.__log = [];
        window.__calls = calls;
        window.__frame = (lines) => {
          text += `${lines}\nid: ${++id}\n\n`;
        };
        window.__send = () => {
          const bytes = encoder.encode(text);
          text = '';
          if (!split) stream.enqueue(bytes);
          else for (const b of bytes) stream.enqueue(new Uint8Array([b]));
        };
        window.fetch = (url, init) => {
          if (url === '/events') {
            const body = new ReadableStream({ start: (controller) => void (stream = controller) });
            window.__send();
            return Promise.resolve(new Response(body, { headers: { 'Content-Type': 'text/event-stream' } }));
          }
          const { cmd, call } = JSON.parse(init.body);
          const entry = calls.get(cmd);
          entry.name = call;
          return new Promise((resolve) => {
            entry.respond = (seq) =>
              resolve(new Response(JSON.stringify({ ok: cmd }), { headers: { 'Quillfern-Sequence': String(seq) } }));
          });
        };
      }, { start: c.start ?? 0, split });
      await blank.addScriptTag({ content: bridge });
      const log = await blank.evaluate(async ({ steps, second }) => {
        const q = window.__QUILLFERN__;
        const log = window.__log;
        q.listen('e', (p) => {
          log.push(`event ${p}`);
          if (p === 'throw') throw new Error('a listener fails');
        });
        if (second) q.listen('e', (p) => log.push(`also ${p}`));
        // Everything the page can do before the next step: the frames read and delivered, and
        // what an answer lets run.
        const idle = async () => {
          for (let n = 0; n < 4; n += 1) await new Promise((resolve) => setTimeout(resolve, 15));
        };
        await idle();
        for (const step of steps) {
          const [what, arg, seq] = step.split(' ');
          if (what === 'call') {
            window.__calls.set(arg, {});
            q.invoke(arg).then(async (v) => {
              await null;
              await null;
              log.push(`answer ${v}`);
            });
          } else if (what === 'respond') {
            window.__calls.get(arg).respond(Number(seq));
          } else if (what === 'event') {
            window.__frame(`event: e\ndata: ${arg === '{bad' ? arg : JSON.stringify(arg)}`);
          } else if (what === 'answered') {
            window.__frame(`answered: ${arg === 'other' ? 'otherpage-1' : window.__calls.get(arg).name}`);
          } else if (what === 'send') {
            window.__send();
          } else if (what === '|') {
            await idle();
            log.push('|');
          }
        }
        await idle();
        return log;
      }, { steps: c.steps, second: c.second === true });
      await blank.close();
      assert.deepEqual(log, c.log, `${c.name}${split ? ', one byte per chunk' : ''}`);
    }
  }
});

test('a scripted dialog answers and an unscripted one fails', { timeout: 30000 }, async () => {
  await post('/__test/dialog', [
    { kind: 'open', answer: ['/videos/a.mov', '/videos/b.MP4'] },
    { kind: 'message' },
  ]);
  const picked = await page.evaluate(() =>
    window.__QUILLFERN__.invoke('plugin:dialog|open', {
      multiple: true,
      filters: [{ name: 'Video', extensions: ['mp4', 'mov'] }],
    }),
  );
  assert.deepEqual(picked, ['/videos/a.mov', '/videos/b.MP4']);
  await page.evaluate(() => window.alert('Please select a project first'));
  // alert does not wait for its dialog: let the host show it before the next dialog is asked
  // for, or the two calls can reach it in either order.
  for (const deadline = Date.now() + 20000; (await getJson('/__test/dialogs')).length < 2; ) {
    assert.ok(Date.now() < deadline, 'the alert never reached the host');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  const unscripted = await page.evaluate(() =>
    window.__QUILLFERN__.invoke('plugin:dialog|open', { directory: true }).then(
      () => 'answered',
      (e) => e,
    ),
  );
  assert.equal(unscripted, 'No scripted answer for the open dialog');
  const shown = await getJson('/__test/dialogs');
  assert.deepEqual(
    shown.map((d) => d.kind),
    ['open', 'message', 'open'],
  );
  assert.equal(shown[1].message, 'Please select a project first');
  assert.deepEqual(shown[0].filters, [{ name: 'Video', extensions: ['mp4', 'mov'] }]);
});

test('a file drop reaches the page with its paths', { timeout: 30000 }, async () => {
  await page.evaluate(() => {
    window.__drops = [];
    window.__QUILLFERN__.listen('host:drag-drop', (p) => window.__drops.push(p));
  });
  const paths = ['/home/user/Videos/clip one.mov', '/tmp/b.mp4'];
  await post('/__test/drop', { paths });
  await page.waitForFunction(() => window.__drops.some((d) => d.type === 'drop'), null, { timeout: 10000 });
  const drops = await page.evaluate(() => window.__drops);
  assert.deepEqual(drops.map((d) => d.type), ['enter', 'over', 'drop']);
  assert.deepEqual(drops[2].paths, paths);
});

test('outside links open with the system and the page stays', { timeout: 30000 }, async () => {
  const before = page.url();
  await page.evaluate(() => {
    const a = document.createElement('a');
    a.href = 'https://app.quillfern.example/help';
    a.target = '_blank';
    a.id = 'outside';
    a.textContent = 'help';
    document.body.appendChild(a);
  });
  await page.click('#outside');
  const deadline = Date.now() + 5000;
  let opened = [];
  while (Date.now() < deadline && opened.length === 0) {
    opened = await getJson('/__test/opened');
    if (opened.length === 0) await new Promise((r) => setTimeout(r, 100));
  }
  assert.deepEqual(opened, [{ open: 'https://app.quillfern.example/help' }]);
  assert.equal(page.url(), before);
  assert.equal(context.pages().length, 1);
});

test('a ctrl-click on a plain outside link goes to the opener and the page stays', { timeout: 30000 }, async () => {
  const before = page.url();
  const count = (await getJson('/__test/opened')).length;
  await page.evaluate(() => {
    const a = document.createElement('a');
    a.href = 'https://app.quillfern.example/plain';
    a.id = 'plain-outside';
    a.textContent = 'plain';
    document.body.appendChild(a);
  });
  await page.click('#plain-outside', { modifiers: ['Control'] });
  const deadline = Date.now() + 5000;
  let opened = [];
  while (Date.now() < deadline && opened.length <= count) {
    opened = await getJson('/__test/opened');
    if (opened.length <= count) await new Promise((r) => setTimeout(r, 100));
  }
  assert.deepEqual(opened.slice(count), [{ open: 'https://app.quillfern.example/plain' }]);
  assert.equal(page.url(), before);
  assert.equal(context.pages().length, 1);
});

test('/ipc answers every request with ok or err', { timeout: 30000 }, async () => {
  const malformed = await fetch(new URL('/ipc', base), { method: 'POST', body: 'not json' });
  assert.equal(malformed.status, 400);
  assert.ok(typeof (await malformed.json()).err === 'string');
  const unknown = await post('/ipc', { cmd: 'no_such_command', args: {} });
  assert.deepEqual(unknown, { status: 200, body: { err: 'Command no_such_command not found' } });
  // The host may also be named localhost.
  const byName = await new Promise((resolve, reject) => {
    const u = new URL(base);
    const req = http.request(
      { host: u.hostname, port: u.port, path: '/ipc', method: 'POST', headers: { Host: `localhost:${u.port}` } },
      (r) => {
        let text = '';
        r.on('data', (c) => (text += c));
        r.on('end', () => resolve({ status: r.statusCode, body: JSON.parse(text) }));
      },
    );
    req.on('error', reject);
    req.end(JSON.stringify({ cmd: 'plugin:app|identifier' }));
  });
  assert.deepEqual(byName, { status: 200, body: { ok: 'com.quillfern.proxy' } });
});

test('requests from other sites are refused', { timeout: 30000 }, async () => {
  const foreign = await post('/ipc', { cmd: 'plugin:app|version' }, { Origin: 'http://evil.example' });
  assert.equal(foreign.status, 403);
  // A name that resolves to this machine (DNS rebinding) still carries a foreign Host.
  const rebinding = await new Promise((resolve, reject) => {
    const u = new URL(base);
    http
      .get({ host: u.hostname, port: u.port, path: '/', headers: { Host: `evil.example:${u.port}` } }, (r) => {
        r.resume();
        resolve(r.statusCode);
      })
      .on('error', reject);
  });
  assert.equal(rebinding, 403);
  const own = await post('/ipc', { cmd: 'plugin:app|version' }, { Origin: base.replace(/\/$/, '') });
  assert.deepEqual(own.body, { ok: '0.1.13' });
});
