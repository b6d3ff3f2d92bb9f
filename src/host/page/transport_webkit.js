// The window's transport of the page bridge (the protocol is described at the top of bridge.js):
// calls go to the window's script message handler, whose reply is the answer object's JSON text.
// Events arrive as scripts that the window runs (window.__QUILLFERN__.__emit), so this transport
// never delivers.
function openTransport() {
  'use strict';
  function parsed(reply) {
    if (typeof reply !== 'string') return reply;
    try { return JSON.parse(reply); } catch (e) { return undefined; }
  }
  return function post(cmd, args) {
    return window.webkit.messageHandlers.quillfern.postMessage({ cmd: cmd, args: args }).then(parsed);
  };
}
