// The host's own page commands ("plugin:<group>|<command>"). The permission check has already
// passed when these run; each reads its arguments, checks scopes and calls the backend.
#include <filesystem>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/text.h"
#include "host/host.h"
#include "host/os_info.h"

namespace quillfern::host {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::host";

using nlohmann::json;

// An argument that cannot be read, in the bridge's wording.
struct BadArgs {
  // run_host_command catches this and sends the text to the page as the rejection.
  std::string text;
};

// Integers and floating-point values have types of their own in the library; they all reach the
// default branch and read "number".
std::string type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "number";
  }
}

// Builds the value without throwing it, so callers write `throw bad(...)`. A number passed as
// title to message gives: invalid args `title` for command `message`: invalid type: number,
// expected a string.
BadArgs bad(std::string_view command, std::string_view key, std::string message) {
  return BadArgs{"invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + message};
}

// Typed reading of one call's argument object. It keeps a view of the command name and a reference
// to the arguments and copies neither, so both must outlive it; run_host_command keeps them in its
// own local and in the Invocation.
class Args {
 public:
  Args(std::string_view command, const json& args) : command_(command), args_(args) {}

  // A key that is absent, a key set to null and arguments that are not an object all give nullptr,
  // so the readers below treat them alike. The pointer leads into the call's arguments and is good
  // only as long as they are.
  const json* find(const char* key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // An empty string counts as present and is returned; only an absent or null key fails as
  // missing.
  std::string text(const char* key) const {
    const json* v = find(key);
    if (!v) throw bad(command_, key, "command " + std::string(command_) + " missing required key " + key);
    if (!v->is_string()) throw bad(command_, key, "invalid type: " + type_name(*v) + ", expected a string");
    return v->get<std::string>();
  }
  // Optional covers absence only: a value of the wrong type still fails the call instead of being
  // ignored.
  std::optional<std::string> opt_text(const char* key) const {
    const json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) throw bad(command_, key, "invalid type: " + type_name(*v) + ", expected a string");
    return v->get<std::string>();
  }
  bool flag(const char* key) const {
    const json* v = find(key);
    if (!v) return false;
    if (!v->is_boolean()) throw bad(command_, key, "invalid type: " + type_name(*v) + ", expected a boolean");
    return v->get<bool>();
  }
  // One malformed entry fails the whole call, so a dialog never opens with part of the requested
  // filters. An absent key gives an empty list.
  std::vector<FileFilter> filters() const {
    std::vector<FileFilter> out;
    const json* v = find("filters");
    if (!v) return out;
    if (!v->is_array()) throw bad(command_, "filters", "invalid type: " + type_name(*v) + ", expected a sequence");
    for (const json& f : *v) {
      // The contains checks must come before the reads: operator[] on a const json object has
      // undefined behaviour when the key does not exist.
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
          !f["extensions"].is_array())
        throw bad(command_, "filters", "each filter needs a name and a list of extensions");
      FileFilter filter{f["name"].get<std::string>(), {}};
      for (const json& e : f["extensions"]) {
        if (!e.is_string()) throw bad(command_, "filters", "extensions must be strings");
        filter.extensions.push_back(e.get<std::string>());
      }
      out.push_back(std::move(filter));
    }
    return out;
  }
  // An event sent without a payload carries JSON null, so emit still gets valid JSON text.
  json payload() const {
    const json* v = find("payload");
    return v ? *v : json(nullptr);
  }

 private:
  std::string_view command_;
  const json& args_;
};

// Adds the quotes and escapes that resolve_json needs, as it takes JSON text and not plain text.
// dump throws on invalid UTF-8, so text from outside has to be checked before it comes here.
std::string json_text(std::string_view s) { return json(std::string(s)).dump(); }

MessageDialogRequest message_request(const Args& a, MessageDialogRequest::Buttons buttons) {
  MessageDialogRequest r;
  r.buttons = buttons;
  r.message = a.text("message");
  r.title = a.opt_text("title").value_or("");
  std::string kind = a.opt_text("kind").value_or("info");
  // Any other kind falls back to "info" without an error, so "question" shows as "info".
  r.kind = (kind == "warning" || kind == "error") ? kind : "info";
  r.ok_label = a.opt_text("okLabel");
  r.cancel_label = a.opt_text("cancelLabel");
  return r;
}

// The address check shared by every way of opening something with the system.
std::optional<std::string> check_address(std::string_view url, bool (*scope)(std::string_view)) {
  // This test runs first, and its refusal leaves the address out; the scope refusal below repeats
  // the address, which by then is known to be valid UTF-8 without control characters.
  if (has_control_characters(url)) return "Refused to open an address with control characters";
  if (!scope(url)) return "Not allowed to open url " + std::string(url);
  return std::nullopt;
}

}  // namespace

// Turns the dialog's result into the page's answer. No result and an empty list both mean null;
// otherwise the shape follows the request and not the number of files picked.
Answer file_dialog_answer(const FileDialogRequest& request, const std::optional<std::vector<std::string>>& picked) {
  if (!picked || picked->empty()) return Answer{true, "null"};
  for (const std::string& p : *picked) {
    // Checked before anything is dumped, because file names on Linux are plain bytes and dump
    // would throw on invalid UTF-8. One such path fails the whole selection.
    if (!text::is_valid_utf8(p)) return Answer{false, "path contains invalid UTF-8 characters"};
  }
  // With multiple set, a single pick "/a" is answered as ["/a"]; without it, as "/a". A save
  // request gets one string whatever multiple says.
  if (request.multiple && !request.save) return Answer{true, json(*picked).dump()};
  return Answer{true, json_text(picked->front())};
}

// A dialog with only an OK button has nothing to decide, so accepted is ignored and the page gets
// null; the two-button forms give true or false.
Answer message_dialog_answer(const MessageDialogRequest& request, bool accepted) {
  if (request.buttons == MessageDialogRequest::Buttons::Ok) return Answer{true, "null"};
  return Answer{true, accepted ? "true" : "false"};
}

Status Host::open_url(std::string_view url) {
  if (auto refused = check_address(url, &opener_scope_allows)) return fail(*refused);
  log::info(kTarget, "Opening {} with the system", url_for_log(url));
  return backend_->open_with_system(std::string(url));
}

// Splits the key into group and command, then finds the matching branch. A branch that handles the
// command answers or starts a dialog and returns; an unknown command in a known group drops out of
// the chain to the final reject. Only BadArgs is caught here, so any other exception goes on to
// the caller.
void Host::run_host_command(Invocation& call) {
  const std::string& key = call.name;
  // 7 is the length of "plugin:". In "plugin:os|arch" the bar is at index 9, so the group is the 2
  // characters "os" and the command starts at index 10. The key must contain a bar, as each entry
  // of the permission list does.
  std::string group = key.substr(7, key.find('|') - 7);
  std::string command = key.substr(key.find('|') + 1);
  Args a(command, call.args);
  Resolver& r = call.resolver;
  // Captures a copy of the resolver, not the reference, so the backend can answer after this
  // function has returned and the call is gone.
  auto answer_with = [r](Answer ans) mutable {
    if (ans.ok) r.resolve_json(std::move(ans.text));
    else r.reject(std::move(ans.text));
  };

  try {
    if (group == "app") {
      if (command == "version" || command == "app_host_version") return r.resolve_json(json_text(app_version_));
      if (command == "name") return r.resolve_json(json_text(app_name_));
      if (command == "identifier") return r.resolve_json(json_text(app_identifier_));
      if (command == "bundle_type") return r.resolve_null();  // not installed from a package
      if (command == "register_listener" || command == "remove_listener") return r.resolve_null();
    } else if (group == "os") {
      // Collected anew on each os call, which reads the release file and calls uname whichever
      // fact is asked for.
      OsInfo os = os_info();
      if (command == "platform") return r.resolve_json(json_text(os.platform));
      if (command == "os_type") return r.resolve_json(json_text(os.os_type));
      if (command == "family") return r.resolve_json(json_text(os.family));
      if (command == "version") return r.resolve_json(json_text(os.version));
      if (command == "arch") return r.resolve_json(json_text(os.arch));
      if (command == "exe_extension") return r.resolve_json(json_text(os.exe_extension));
      if (command == "locale") {
        // Having no locale is a normal answer, JSON null, and not an error.
        auto locale = os_locale();
        return r.resolve_json(locale ? json_text(*locale) : "null");
      }
    } else if (group == "event") {
      if (command == "listen") {
        std::string event = a.text("event");
        if (!is_valid_event_name(event)) throw bad(command, "event", "invalid event name " + json_text(event));
        // The atomic counter starts at 1 and gives each listen call its own number.
        return r.resolve_json(std::to_string(next_listener_id_++));
      }
      if (command == "unlisten") return r.resolve_null();
      if (command == "emit" || command == "emit_to") {
        std::string event = a.text("event");
        if (!is_valid_event_name(event)) throw bad(command, "event", "invalid event name " + json_text(event));
        // Both commands read the event name and payload alone, and both go through Host::emit.
        emit(event, a.payload().dump());
        return r.resolve_null();
      }
    } else if (group == "dialog") {
      if (command == "open" || command == "save") {
        FileDialogRequest req;
        req.save = command == "save";
        // When saving, neither flag is read, so even a value of the wrong type there does not fail
        // the call.
        req.directory = !req.save && a.flag("directory");
        req.multiple = !req.save && a.flag("multiple");
        req.title = a.opt_text("title").value_or("");
        req.default_path = a.opt_text("defaultPath");
        req.filters = a.filters();
        return backend_->show_file_dialog(std::move(req), answer_with);
      }
      if (command == "message") return backend_->show_message_dialog(message_request(a, MessageDialogRequest::Buttons::Ok), answer_with);
      if (command == "confirm") return backend_->show_message_dialog(message_request(a, MessageDialogRequest::Buttons::OkCancel), answer_with);
      if (command == "ask") return backend_->show_message_dialog(message_request(a, MessageDialogRequest::Buttons::YesNo), answer_with);
    } else if (group == "opener") {
      if (command == "open_url") {
        std::string url = a.text("url");
        // The same check as in Host::open_url, made here so that the refusal reaches the page as
        // it is, while a launcher failure gets the "Failed to open URL: " prefix.
        if (auto refused = check_address(url, &opener_scope_allows)) return r.reject(*refused);
        log::info(kTarget, "Opening {} with the system", url_for_log(url));
        Status s = backend_->open_with_system(url);
        return s ? r.resolve_null() : r.reject("Failed to open URL: " + s.error());
      }
      if (command == "reveal_item_in_dir") {
        std::string path = a.text("path");
        // Also turns down invalid UTF-8, so the path can be repeated in the error text below.
        if (has_control_characters(path)) return r.reject("Refused to reveal a path with control characters");
        std::error_code ec;
        std::filesystem::path p(path);
        // The error_code form of exists does not throw: a path that cannot be examined counts as
        // not existing and is rejected.
        if (!p.is_absolute() || !std::filesystem::exists(p, ec)) return r.reject("Failed to reveal " + path + ": no such file or folder");
        return backend_->reveal_in_folder(path, [r](Status s) mutable {
          if (s) r.resolve_null();
          else r.reject(s.error());
        });
      }
    } else if (group == "shell") {
      if (command == "open") {
        std::string path = a.text("path");
        // Uses the shell scope, which is stricter than the opener's: it wants a word character
        // right after the prefix and at least one more character.
        if (auto refused = check_address(path, &shell_scope_allows)) return r.reject(*refused);
        log::info(kTarget, "Opening {} with the system", url_for_log(path));
        Status s = backend_->open_with_system(path);
        return s ? r.resolve_null() : r.reject("Failed to open URL: " + s.error());
      }
    }
  } catch (const BadArgs& e) {
    return r.reject(e.text);
  }
  // Granted to the page but not needed by this application's interface.
  r.reject("Command " + key + " not supported by this host");
}

}  // namespace quillfern::host
