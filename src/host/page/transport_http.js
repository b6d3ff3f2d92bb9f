// The browser host's transport of the page bridge: calls are POST /ipc requests, events and the
// places of answers come on the GET /events stream. The protocol, and why answers wait for their
// markers, is described at the top of bridge.js.
function openTransport(deliver) {
  'use strict';
  var pageId = Math.random().toString(36).slice(2, 10) + Date.now().toString(36);
  var callCount = 0;
  var calls = new Map();      // call name -> { answer, seq, marked, resolve }
  var streamStart = null;     // number of the last frame sent before the current stream began
  var frames = [];            // frames read but not yet delivered, in stream order
  var heldBy = null;          // the call whose answer must resolve before later frames
  var pumping = false;
  var tasks = new MessageChannel();
  var taskQueue = [];
  tasks.port1.onmessage = function () { var fn = taskQueue.shift(); if (fn) fn(); };
  function nextTask(fn) { taskQueue.push(fn); tasks.port2.postMessage(0); }

  function finish(name) {
    var c = calls.get(name);
    calls.delete(name);
    c.resolve(c.answer);
    if (heldBy === name) {
      heldBy = null;
      schedulePump();
    }
  }
  function settle(name) {
    var c = calls.get(name);
    if (!c || !c.answer) return;
    if (c.marked || c.seq === null || (streamStart !== null && c.seq <= streamStart)) finish(name);
  }
  function schedulePump() {
    if (pumping || heldBy !== null || frames.length === 0) return;
    pumping = true;
    nextTask(pump);
  }
  function pump() {
    pumping = false;
    try {
      while (heldBy === null && frames.length > 0) {
        var f = frames.shift();
        if (f.answered !== undefined) {
          var c = calls.get(f.answered);
          if (!c) continue;  // another page's call, or one already settled
          c.marked = true;
          heldBy = f.answered;
          if (c.answer) finish(f.answered);
          return;
        }
        if (f.event !== undefined) {
          var payload;
          try { payload = JSON.parse(f.data); } catch (e) { payload = null; }
          deliver(f.event, payload);
        }
      }
    } finally {
      schedulePump();
    }
  }
  function onFrame(f, first) {
    if (first) {
      streamStart = f.id === undefined ? 0 : Number(f.id);
      Array.from(calls.keys()).forEach(settle);
      return;
    }
    if (f.event !== undefined || f.answered !== undefined) {
      frames.push(f);
      schedulePump();
    }
  }
  // Reads text/event-stream frames: "field: value" lines, a blank line ends a frame.
  function readStream() {
    var first = true;
    var buffer = '';
    var frame = {};
    var decoder = new TextDecoder();
    function line(l) {
      if (l === '') {
        if (Object.keys(frame).length || first) onFrame(frame, first);
        first = false;
        frame = {};
        return;
      }
      if (l.charAt(0) === ':') return;
      var colon = l.indexOf(':');
      var field = colon < 0 ? l : l.slice(0, colon);
      var value = colon < 0 ? '' : l.slice(colon + 1);
      if (value.charAt(0) === ' ') value = value.slice(1);
      if (field === 'data') frame.data = frame.data === undefined ? value : frame.data + '\n' + value;
      else if (field === 'event' || field === 'id' || field === 'answered') frame[field] = value;
    }
    return fetch('/events', { headers: { Accept: 'text/event-stream' }, cache: 'no-store' }).then(function (r) {
      if (!r.ok || !r.body) throw new Error('the host answered ' + r.status);
      var reader = r.body.getReader();
      function more() {
        return reader.read().then(function (chunk) {
          if (chunk.done) return;
          buffer += decoder.decode(chunk.value, { stream: true });
          var at;
          while ((at = buffer.indexOf('\n')) >= 0) {
            var l = buffer.slice(0, at);
            buffer = buffer.slice(at + 1);
            line(l.charAt(l.length - 1) === '\r' ? l.slice(0, -1) : l);
          }
          return more();
        });
      }
      return more();
    });
  }
  // The stream reconnects after a second when it ends or fails, as an EventSource would.
  function keepStreaming() {
    readStream().catch(function () {}).then(function () {
      streamStart = null;
      setTimeout(keepStreaming, 1000);
    });
  }
  keepStreaming();

  return function post(cmd, args) {
    var name = pageId + '-' + (++callCount);
    return new Promise(function (resolve) {
      calls.set(name, { answer: null, seq: null, marked: false, resolve: resolve });
      fetch('/ipc', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ cmd: cmd, args: args, call: name })
      }).then(function (r) {
        var seq = r.headers.get('Quillfern-Sequence');
        return r.json().catch(function () { return { err: 'The host answered ' + r.status + ' without JSON' }; })
          .then(function (answer) { return { answer: answer, seq: seq === null ? null : Number(seq) }; });
      }, function (e) {
        return { answer: { err: String(e && e.message || e) }, seq: null };
      }).then(function (got) {
        var c = calls.get(name);
        c.answer = got.answer;
        c.seq = got.seq;
        settle(name);
      });
    });
  };
}
