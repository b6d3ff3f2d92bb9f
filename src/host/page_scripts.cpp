#include "host/page_scripts.h"

#include <nlohmann/json.hpp>

#include "host/os_info.h"

namespace quillfern::host {
namespace {

// Every answer arrives as {"ok": value} or {"err": "text"}; a failed call rejects with the text.
constexpr const char* kBridgeHead = R"JS((function () {
  'use strict';
  if (window.__QUILLFERN__) return;
  var listeners = new Map();
  function unwrap(r) {
    if (r && typeof r === 'object' && 'err' in r) return Promise.reject(r.err);
    if (r && typeof r === 'object' && 'ok' in r) return r.ok;
    return Promise.reject('The host gave no answer');
  }
  function deliver(name, payload) {
    var set = listeners.get(name);
    if (!set) return;
    Array.from(set).forEach(function (cb) {
      try { cb(payload); } catch (e) { console.error('Listener of ' + name + ' failed:', e); }
    });
  }
)JS";

constexpr const char* kWebKitTransport = R"JS(
  function post(cmd, args) {
    return window.webkit.messageHandlers.quillfern.postMessage({ cmd: cmd, args: args });
  }
  function subscribe(name) {}
)JS";

// Over HTTP, answers come on the /ipc responses and events on the /events stream, two channels
// that can overtake each other. The window delivers both through one queue, and pages rely on
// that order (an answer comes after the events its command sent, and before later ones). So the
// host gives every event and every answer a place in one sequence: the stream carries each
// event's number ("id:") and a marker ("answered: <call>") at each answer's place, the /ipc
// response the number in its Quillfern-Sequence header. The bridge reads the stream itself and
// holds later frames at a marker until that call's response has arrived and resolved its promise;
// an answer given before this page's stream began (its number not above the stream's first "id:")
// resolves at once. The events ready before a marker reach their listeners in one task, as the
// window hands over the events it has queued in one script (a task for each of a hundred events
// would cost the page more than the listeners do); a resolved answer ends its task, so that
// what waits on it runs before the events after it.
constexpr const char* kHttpTransport = R"JS(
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

  function post(cmd, args) {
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
  }
  function subscribe(name) {}
)JS";

constexpr const char* kBridgeTail = R"JS(
  function invoke(cmd, args) {
    return post(String(cmd), args === undefined ? {} : args).then(unwrap);
  }
  function listen(event, cb) {
    var name = String(event);
    var set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
      subscribe(name);
    }
    var entry = function (payload) { cb(payload); };
    set.add(entry);
    return function () { set.delete(entry); };
  }
  Object.defineProperty(window, '__QUILLFERN__', {
    value: Object.freeze({
      invoke: invoke,
      listen: listen,
      os: Object.freeze(OS_INFO),
      __emit: function (name, text) {
        var payload;
        try { payload = JSON.parse(text); } catch (e) { payload = null; }
        deliver(name, payload);
      }
    })
  });

  // Dialogs: alert and confirm become native message dialogs.
  window.alert = function (message) {
    invoke('plugin:dialog|message', { message: message === undefined ? '' : String(message) })
      .catch(function (e) { console.error('alert failed:', e); });
  };
  window.confirm = function (message) {
    return invoke('plugin:dialog|confirm', { message: message === undefined ? '' : String(message) });
  };

  function isOutside(href) { return /^(https?:\/\/|mailto:|tel:)/.test(href); }
  function linkOf(e) {
    var path = e.composedPath ? e.composedPath() : [];
    for (var i = 0; i < path.length; i++) {
      if (path[i] instanceof HTMLAnchorElement && path[i].href) return path[i];
    }
    return null;
  }
  // Shell: a click on a link that opens a new window, to an outside address, opens it with the system.
  function onBodyClick(e) {
    var a = linkOf(e);
    if (!a || a.target !== '_blank' || !isOutside(a.href)) return;
    e.preventDefault();
    invoke('plugin:shell|open', { path: a.href }).catch(function (err) { console.error('Failed to open link:', err); });
  }
  function watchBody() { document.body.addEventListener('click', onBodyClick); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', watchBody);
  else watchBody();
  // Opener: primary-button clicks on new-window links, or with ctrl or shift, that the shell left alone.
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var a = linkOf(e);
    if (!a || !(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(a.href); } catch (err) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch(function (err) { console.error('Failed to open link:', err); });
  });
})();
)JS";

std::string json_string(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string page_script(PageTransport transport) {
  std::string script = kBridgeHead;
  script += "  var OS_INFO = " + os_info_json() + ";\n";
  script += transport == PageTransport::WebKitMessage ? kWebKitTransport : kHttpTransport;
  script += kBridgeTail;
  return script;
}

std::string event_delivery_script(const std::string& name, const std::string& payload_json) {
  return "window.__QUILLFERN__&&window.__QUILLFERN__.__emit(" + json_string(name) + "," + json_string(payload_json) +
         ");";
}

}  // namespace quillfern::host
