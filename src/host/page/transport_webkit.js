// The window's transport of the page bridge (the protocol is described at the top of bridge.js):
// calls go to the window's script message handler, whose reply is the answer. Events arrive as
// scripts that the window runs (window.__QUILLFERN__.__emit), so this transport never delivers.
function openTransport() {
  'use strict';
  return function post(cmd, args) {
    return window.webkit.messageHandlers.quillfern.postMessage({ cmd: cmd, args: args });
  };
}
