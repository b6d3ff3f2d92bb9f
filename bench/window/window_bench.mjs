// The job list in the real window (the GTK window under a virtual display), as a user meets it
// with a long stored history: for N = 1,000 and 10,000 stored jobs, the time from
// the page's first render to the first frame with the job list, and the time of the status bar's
// Clear of the Upload Queue (all of them finished jobs of that queue) from the click to the frame
// that shows the empty list. Both are read in the page, which writes them to its console (the
// window passes the console on at the host's debug level); the clicks are the pointer's, on the
// pixels a user would click.
//   QUILLFERN_AGENT=<quillfern-agent> QUILLFERN_FAKE_CLOUD=<binary> QUILLFERN_X11_POINTER=<x11_pointer>
//   [QUILLFERN_ARTIFACTS=<folder>] node window_bench.mjs [N ...]
// Prints bench-result lines (see bench/run-all).
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { makeSandbox, seedSettings, signedInFields, startTool, stopTool } from '../../tests/e2e/harness.mjs';
import { seedHistory } from '../../tests/e2e/history.mjs';

const finishedStatus = (i) => (i % 10 === 8 ? 'failed' : i % 10 === 9 ? 'cancelled' : 'complete');

const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0);
const HISTORIES = sizes.length ? sizes : [1000, 10000];
const pointer = process.env.QUILLFERN_X11_POINTER;
const artifacts = process.env.QUILLFERN_ARTIFACTS;

function result(figure, value, unit, goal) {
  console.log(`bench-result | figure=${figure} | ours=${Number(value.toFixed(1))} ${unit} | goal=ours ${goal}`);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function waitFor(what, condition, seconds) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const v = await condition();
    if (v) return v;
    if (Date.now() > end) throw new Error(`${what}: not within ${seconds} s`);
    await sleep(100);
  }
}

// A virtual display of its own: Xvfb picks the number and writes it on descriptor 3.
function startDisplay() {
  return new Promise((resolve, reject) => {
    const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    let text = '';
    x.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve({ process: x, display: `:${text.trim()}` });
    });
    x.on('exit', () => reject(new Error('Xvfb ended')));
  });
}

const run = (cmd, args, env) => {
  try {
    return execFileSync(cmd, args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch {
    return null;
  }
};

async function measure(n) {
  const sandbox = makeSandbox('quillfern-window-bench-');
  let cloud = null;
  let display = null;
  let agent = null;
  const lines = [];
  try {
    cloud = await startTool(process.env.QUILLFERN_FAKE_CLOUD, sandbox.env);
    seedSettings(sandbox.env, cloud.base.replace(/\/$/, ''), await signedInFields(cloud.base));
    // Every job a finished one of the Upload Queue (normal-mode proxies with their proxy files:
    // mostly complete, some failed uploading or cancelled), so that its Clear empties the list.
    seedHistory(sandbox.env, { jobs: n, downloads: n / 10, statusOf: finishedStatus });
    display = await startDisplay();
    const env = { ...sandbox.env, DISPLAY: display.display, NO_AT_BRIDGE: '1', QUILLFERN_LOG: 'error,quillfern_proxy_client_lib::host=debug' };
    agent = spawn(process.env.QUILLFERN_AGENT, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    for (const stream of [agent.stdout, agent.stderr]) {
      let rest = '';
      stream.on('data', (chunk) => {
        const parts = (rest + chunk).split('\n');
        rest = parts.pop();
        lines.push(...parts);
      });
    }
    const line = (re) => lines.map((l) => re.exec(l)).find((m) => m);

    // The page's own report of its first list.
    const first = await waitFor('the first job list', () => line(/First job list on screen: (\d+) jobs; (\d+) ms after the page's first render; .*first render (\d+) ms, asked (\d+) ms, answered (\d+) ms, on screen (\d+) ms/), 300);
    if (Number(first[1]) !== n) throw new Error(`the page listed ${first[1]} jobs, the store holds ${n}`);
    result(`page_to_first_list_N${n}`, Number(first[2]), 'ms', '<= 1000');
    const [rendered, asked, answered, shown] = first.slice(3).map(Number);
    console.log(`N=${n}: page began → first render ${rendered} ms, list asked at ${asked} ms, answered at ${answered} ms (${answered - asked} ms in the call), on screen at ${shown} ms (${shown - answered} ms to draw)`);

    const wid = await waitFor('the window', () => {
      const tree = run('xwininfo', ['-root', '-tree'], env) ?? '';
      const m = tree.split('\n').find((l) => l.includes('"Quillfern Agent": ("com.quillfern.proxy"') && l.includes(' 1000x700+'));
      return m ? m.trim().split(/\s+/)[0] : null;
    }, 60);
    const spots = (x, y, w, h, colour, gap) =>
      (run(pointer, ['spots', wid, String(x), String(y), String(w), String(h), colour, String(gap)], env) ?? '')
        .trim().split('\n').filter(Boolean).map((l) => l.split(' ').map(Number));
    const footerY = 700 - 48;
    const press = async (x, y, hover) => {
      run(pointer, ['move', wid, String(x), String(y)], env);
      await waitFor(`the pointer over ${x},${y}`, () => spots(x - 12, y - 6, 24, 12, hover, 2).length > 0, 20);
      run(pointer, ['click', wid, String(x), String(y)], env);
    };
    const shot = (name) => {
      if (!artifacts) return;
      mkdirSync(artifacts, { recursive: true });
      run('sh', ['-c', `xwd -id ${wid} -silent | convert xwd:- "${path.join(artifacts, name)}.png"`], env);
    };

    // The sidebar's four icons (add files, upload queue, download media, download queue); the
    // upload queue's is the second.
    const icons = await waitFor('the sidebar', () => {
      const found = spots(20, 60, 40, footerY - 60, '4ec9b0~10,4fc1ff~10', 10);
      return found.length === 4 ? found : null;
    }, 60);
    const [, iy, , ih] = icons[1];
    await press(128, iy + Math.floor(ih / 2), '37373d');
    // The status bar's "Start Processing", disabled with nothing to start (the accent at half
    // opacity over the bar), with Clear left of it.
    const start = await waitFor('the status bar\'s buttons', () => spots(257, footerY, 1000 - 257, 48, '15527d~16', 2).find((s) => s[4] >= 1000), 60);
    await sleep(500);
    shot(`window-upload-queue-N${n}`);
    const before = lines.length;
    await press(start[0] - 8 - 35, start[1] + Math.floor(start[3] / 2), '2a2d2e');
    const clearable = n;
    await sleep(n >= 10000 ? 2000 : 300);
    shot(`window-clearing-N${n}`);
    const cleared = await waitFor('the Clear', () => line(/\[StatusBar\] Cleared (\d+) of (\d+) jobs in (\d+) ms; longest delay of the page (\d+) ms/), 600);
    if (Number(cleared[1]) !== clearable) throw new Error(`Clear removed ${cleared[1]} of ${cleared[2]} jobs, expected ${clearable}`);
    result(`clear_upload_queue_N${n}`, Number(cleared[3]) / 1000, 's', '<= 10');
    result(`clear_longest_page_delay_N${n}`, Number(cleared[4]), 'ms', '<= 200');
    console.log(`N=${n}: Clear removed ${cleared[1]} jobs, ${(Number(cleared[3]) / Number(cleared[1])).toFixed(3)} ms each (lines after the click: ${lines.length - before})`);
    await sleep(500);
    shot(`window-cleared-N${n}`);
  } finally {
    if (artifacts && agent) {
      mkdirSync(artifacts, { recursive: true });
      writeFileSync(path.join(artifacts, `window-agent-N${n}.log`), lines.join('\n'));
    }
    agent?.kill();
    if (agent) await new Promise((r) => (agent.exitCode !== null ? r() : agent.once('exit', r)));
    display?.process.kill();
    if (cloud) await stopTool(cloud);
    sandbox.remove();
  }
}

for (const n of HISTORIES) await measure(n);
