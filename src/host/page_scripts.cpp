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

constexpr const char* kHttpTransport = R"JS(
  function post(cmd, args) {
    return fetch('/ipc', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ cmd: cmd, args: args })
    }).then(function (r) {
      return r.json().catch(function () { return { err: 'The host answered ' + r.status + ' without JSON' }; });
    }, function (e) { return { err: String(e && e.message || e) }; });
  }
  var source = new EventSource('/events');
  function subscribe(name) {
    source.addEventListener(name, function (e) { deliver(name, JSON.parse(e.data)); });
  }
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
      __emit: function (name, text) { deliver(name, JSON.parse(text)); }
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
