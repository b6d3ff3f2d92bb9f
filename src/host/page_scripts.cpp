#include "host/page_scripts.h"

#include <nlohmann/json.hpp>

#include <string_view>

#include "host/os_info.h"

// The files of src/host/page/, compiled in as they stand by the asset embedder (cmake/ui.cmake),
// so that they are edited and read as JavaScript. The protocol is described in bridge.js.
namespace quillfern::host::page_files {
extern const std::string_view kBridge;          // bridge.js: declares startBridge(os, openTransport)
extern const std::string_view kWebKitTransport;  // transport_webkit.js: declares openTransport()
extern const std::string_view kHttpTransport;    // transport_http.js: declares openTransport(deliver)
}  // namespace quillfern::host::page_files

namespace quillfern::host {
namespace {

std::string json_string(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string page_script(PageTransport transport) {
  // One function scope around both files keeps their declarations out of the page's globals; the
  // line breaks keep a file's last line from running into the next.
  std::string script = "(function () {\n";
  script += page_files::kBridge;
  script += "\n";
  script += transport == PageTransport::WebKitMessage ? page_files::kWebKitTransport : page_files::kHttpTransport;
  script += "\nstartBridge(" + os_info_json() + ", openTransport);\n})();\n";
  return script;
}

std::string event_delivery_script(const std::string& name, const std::string& payload_json) {
  return "window.__QUILLFERN__&&window.__QUILLFERN__.__emit(" + json_string(name) + "," + json_string(payload_json) +
         ");";
}

}  // namespace quillfern::host
