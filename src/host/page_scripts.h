// The scripts the host places in every page before the page's own code runs: the bridge
// window.__QUILLFERN__ = { invoke(cmd, args) -> Promise, listen(event, cb) -> unlisten, os },
// the native alert and confirm, and the link handling that opens outside addresses with the system.
// They are the files of src/host/page/; bridge.js describes what each side sends and in which order.
#pragma once

#include <string>

namespace quillfern::host {

enum class PageTransport {
  WebKitMessage,  // window.webkit.messageHandlers.quillfern with replies; events by evaluation
  Http,           // POST /ipc and GET /events (the browser host)
};

// The name of the window's script message handler.
inline constexpr const char* kMessageHandlerName = "quillfern";

// The whole page script for the transport, with the operating-system facts filled in.
std::string page_script(PageTransport transport);

// The script that hands one event to the page's listeners (WebKit transport). The name must be
// valid (is_valid_event_name); the payload travels as a JSON string and is parsed in the page.
// It is one statement that never throws, so that the scripts of several events can be joined
// into one evaluation.
std::string event_delivery_script(const std::string& name, const std::string& payload_json);

}  // namespace quillfern::host
