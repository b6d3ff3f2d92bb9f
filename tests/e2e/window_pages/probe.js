// Measures under the page's policy and reports through the bridge, one check at a time.
const bridge = window.__QUILLFERN__;
// The page's first call, made as soon as its script runs: it must find the set-up step ended.
const setupDone = bridge.invoke('probe_setup_done');
if (document.readyState !== 'complete') await new Promise((done) => window.addEventListener('load', done, { once: true }));

// A progress bar drawn by its style attribute: 40% of its 500 px track when the policy lets style
// attributes apply, the whole track when it does not.
const bar = document.getElementById('bar').getBoundingClientRect().width;
const track = document.getElementById('track').getBoundingClientRect().width;
await bridge.invoke('probe_report', { check: 'progress', bar, track });

// An image over plain http, which img-src refuses (the address is on this machine, and the
// request is never made): the refusal is the violation that the desktop tests must see in the
// window's console output.
const loaded = await new Promise((done) => {
  const img = new Image();
  img.onload = () => done(true);
  img.onerror = () => done(false);
  img.src = 'http://127.0.0.2:9/refused.png';
  document.body.appendChild(img);
});
await bridge.invoke('probe_report', { check: 'refused-load', loaded });

await bridge.invoke('probe_report', { check: 'setup', done: await setupDone });

// An answer comes after the events its call sent, also when the window hands over many queued
// events at once: "late" lists the calls whose own events were not all there at their answer.
const count = 10;
const seen = [];
const unlisten = bridge.listen('probe-burst', (p) => seen.push(p.burst));
const late = [];
await Promise.all(
  Array.from({ length: 20 }, (_, burst) =>
    bridge.invoke('probe_burst', { burst, count }).then(() => {
      if (seen.filter((b) => b === burst).length !== count) late.push(burst);
    }),
  ),
);
unlisten();
await bridge.invoke('probe_report', { check: 'order', events: seen.length, late });
