// The page bridge: the script the host places in every page before the page's own code runs. It
// gives the page window.__QUILLFERN__ = { invoke(cmd, args) -> Promise, listen(event, cb) ->
// unlisten, os }, turns alert and confirm into native dialogs, and hands outside links to the
// system. The page's only user of it is ui/src/host.ts.
//
// The host joins this file and one transport file (transport_webkit.js in the window,
// transport_http.js in the browser host) into one script:
//
//   (function () {
//   <this file>
//   <the transport file>
//   startBridge(<the operating-system facts as JSON>, openTransport);
//   })();
//
// Each file declares one function, and the function around them keeps those names out of the
// page's globals: the page gets window.__QUILLFERN__ and the replaced alert and confirm, no more.
//
// WIRE PROTOCOL
//
// Calls. invoke(cmd, args) hands the transport {cmd, args} (args {} when left out). The host
// answers every call exactly once, also when the name is unknown or the command fails, with
// {"ok": <value>} or {"err": "<text>"}. The promise resolves with the value or rejects with the
// text; an answer of any other shape rejects with "The host gave no answer".
//
// Events. Each event is a name and a payload sent as JSON text. deliver() parses the text (a
// payload that does not parse arrives as null) and calls every listener of the name once, in the
// order they were added; a listener that throws is logged and the others still run.
//
// Order. Pages rely on the window's order: the events a command sends reach the page before the
// command's answer, and the answer before the events sent after it (so a list that the page
// loads with a command is never undone by an older event, nor misses a newer one). Each
// transport keeps that order:
//
// In the window (transport_webkit.js):
//   page -> host  window.webkit.messageHandlers.quillfern.postMessage({cmd, args}); the message's
//                 reply is the answer object's JSON text, which the transport parses (the reply
//                 fails only when the window cannot pass the answer to the page, and the promise
//                 then rejects with that error).
//   host -> page  an event is the statement
//                   window.__QUILLFERN__&&window.__QUILLFERN__.__emit("<name>","<payload JSON>");
//                 the statements queued one after another in one turn of the window's main
//                 loop run as one script.
//   Replies and event scripts leave the main thread through one queue in the order the core gave
//   them, so the page sees that order without doing anything.
//
// In the browser host (transport_http.js), answers and events come on two channels that can
// overtake each other:
//   page -> host  POST /ipc {"cmd", "args", "call": "<page id>-<n>"}, one request per call.
//   host -> page  200, the answer as the JSON body, and the header Quillfern-Sequence: <place>.
//   page -> host  GET /events, kept open; reopened a second after it ends or fails.
//   host -> page  text/event-stream frames ("field: value" lines, a blank line ends a frame):
//                   ": connected" with "id: <place of the last frame sent before this stream>",
//                     always the first frame;
//                   "event: <name>", "data: <payload JSON>" (one data line per line of it) and
//                     "id: <place>" for each event;
//                   "answered: <call>" and "id: <place>" where the answer to that call was given
//                     (only for call names of letters, digits, "-" and "_", at most 64);
//                   ": keep-alive" when nothing else was sent for ten seconds.
//   Every event and every answer takes the next place in one sequence, in the order the core
//   gave them, and every open stream gets every event and every marker (other pages' too).
//   The page gives each answer its place back: it delivers the frames in stream order and
//   resolves a call at that call's marker; the frames after the marker wait until the call's
//   response has come and resolved its promise. A response whose place is not after the stream's
//   first "id:" was given before the stream began and resolves at once, as does one without a
//   place (a request that failed); one that comes while no stream is open resolves when the next
//   stream begins. A marker of another page's call, or of a call already settled, holds nothing.
//   The frames ready before a marker reach their listeners in one task, as the window runs the
//   events it has queued in one script (a task for each of a hundred events would cost the page
//   more than its listeners do); a resolved answer ends its task, so that what waits on the
//   answer runs before the events after it.
function startBridge(os, openTransport) {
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
  // post(cmd, args) -> Promise of the answer object.
  var post = openTransport(deliver);

  function invoke(cmd, args) {
    return post(String(cmd), args === undefined ? {} : args).then(unwrap);
  }
  function listen(event, cb) {
    var name = String(event);
    var set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    var entry = function (payload) { cb(payload); };
    set.add(entry);
    return function () { set.delete(entry); };
  }
  Object.defineProperty(window, '__QUILLFERN__', {
    value: Object.freeze({
      invoke: invoke,
      listen: listen,
      os: Object.freeze(os),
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
}
