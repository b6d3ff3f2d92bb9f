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
