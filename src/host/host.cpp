/*
 * Routes page calls to commands and sends events to the page through the backend. Dispatch wraps
 * the caller's Resolver in a logging one, then tries the built-in host commands before the invoke
 * hook. Copies of a Resolver share one State, which lets the first answer through and drops later
 * ones; if the last copy goes away unanswered, the State's destructor delivers a failure.
 * Drag-drop events become JSON and leave through emit, which checks the event name.
 */
#include "host/host.h"

#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/memory.h"
#include "base/text.h"
#include "host/app_config.h"

namespace quillfern::host {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::host";

// An answer this large (a long job list) was built from several times its size in records; the
// memory they took is handed back once calls quiet down.
constexpr std::size_t kLargeAnswer = 256 << 10;

std::string_view drag_type_text(DragDrop::Type t) {
  switch (t) {
    case DragDrop::Type::Enter: return "enter";
    case DragDrop::Type::Over: return "over";
    case DragDrop::Type::Drop: return "drop";
    case DragDrop::Type::Leave: return "leave";
  }
  return "leave";
}

}  // namespace

// ---- Resolver ----

struct Resolver::State {
  std::string command;
  Deliver deliver;
  std::mutex mutex;
  bool answered = false;

  // Takes the right to answer; true for the first caller only.
  bool claim() {
    std::lock_guard lock(mutex);
    if (answered) return false;
    answered = true;
    return true;
  }
  // Runs after claim or from the destructor, outside the lock, so the callback may call answered()
  // without deadlock. Exceptions stop here because one escaping the destructor would end the
  // program.
  void send(Answer a) {
    try {
      if (deliver) deliver(std::move(a));
    } catch (const std::exception& e) {
      log::error(kTarget, "Delivering the answer of {} failed: {}", command, e.what());
    } catch (...) {
      log::error(kTarget, "Delivering the answer of {} failed", command);
    }
  }
  ~State() {
    // No lock is needed: the last owner is gone, so no other thread can claim.
    if (!answered) send(Answer{false, "Command " + command + " ended without an answer"});
  }
};

Resolver::Resolver(std::string command, Deliver deliver) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->deliver = std::move(deliver);
}

void Resolver::resolve_json(std::string json_text, std::chrono::nanoseconds body_time) {
  if (state_->claim()) state_->send(Answer{true, std::move(json_text), body_time});
}

void Resolver::reject(std::string error_text, std::chrono::nanoseconds body_time) {
  if (state_->claim()) state_->send(Answer{false, std::move(error_text), body_time});
}

bool Resolver::answered() const {
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

const std::string& Resolver::command() const { return state_->command; }

bool no_commands(Invocation&) { return false; }

// ---- Host ----

Host::Host(HostOptions options, const AppConfig& config, std::shared_ptr<Backend> backend)
    : options_(std::move(options)),
      backend_(std::move(backend)),
      app_name_(config.product_name),
      app_version_(config.version),
      app_identifier_(config.identifier) {}

// Shared ownership is required: run_setup and dispatch call shared_from_this, which throws for a
// Host that no shared_ptr owns.
std::shared_ptr<Host> Host::create(HostOptions options, const AppConfig& config, std::shared_ptr<Backend> backend) {
  return std::shared_ptr<Host>(new Host(std::move(options), config, std::move(backend)));
}

void Host::emit(std::string_view name, std::string payload_json) {
  if (!is_valid_event_name(name)) {
    log::warn(kTarget, "Event {} dropped: its name may only hold letters, digits, -, /, : and _",
              text::debug_quote(name));
    return;
  }
  try {
    backend_->post_event(std::string(name), std::move(payload_json));
  } catch (...) {
    // Sending an event never fails its sender.
  }
}

Status Host::run_setup() {
  // The flag is set before the hook runs, so a second call, even after a failure, returns a
  // default Status without running it again.
  if (setup_done_.exchange(true)) return {};
  if (!options_.setup) return {};
  return options_.setup(shared_from_this());
}

void Host::dispatch(std::string name, nlohmann::json args, CallOrigin origin, Resolver resolver) {
  log::debug(kTarget, "Page call {}", name);
  // Every answer passes here once, so the log shows how each call ended.
  Resolver logged(name, [inner = resolver, name](Answer a) mutable {
    if (a.ok) {
      log::debug(kTarget, "Page call {} answered", name);
      // 256 << 10 is 262144 bytes, and an answer of exactly that size already counts as large.
      if (a.text.size() >= kLargeAnswer) return_freed_memory_when_quiet();
      inner.resolve_json(std::move(a.text), a.body_time);
    } else {
      log::debug(kTarget, "Page call {} failed: {}", name, a.text);
      inner.reject(std::move(a.text), a.body_time);
    }
  });
  if (args.is_null()) args = nlohmann::json::object();
  // The call carries a copy of the logging resolver, so a handler may keep it and answer after
  // dispatch has returned.
  Invocation call{name, std::move(args), std::move(origin), logged, shared_from_this()};
  try {
    if (is_host_command(call.name)) {
      if (!host_command_allowed(call.name, call.origin)) {
        logged.reject(not_allowed_text(call.name));
        return;
      }
      run_host_command(call);
      return;
    }
    // A missing hook and one that returns false both end as not found; after true, the answer is
    // left to the hook, at once or later.
    bool taken = options_.invoke && options_.invoke(call);
    if (!taken) logged.reject("Command " + name + " not found");
  } catch (const std::exception& e) {
    // Has no effect if the command answered before it threw, since the first claim wins.
    logged.reject("Command " + name + " failed: " + e.what());
  } catch (...) {
    logged.reject("Command " + name + " failed");
  }
}

void Host::drag_drop(const DragDrop& event) {
  // Both keys are present for every type: an Over event becomes {"paths":[],"type":"over"}.
  nlohmann::json payload = nlohmann::json::object();
  payload["type"] = drag_type_text(event.type);
  payload["paths"] = nlohmann::json::array();
  for (const std::string& p : event.paths) {
    // The dump() below throws on invalid UTF-8, so one bad path would lose the whole event.
    if (!text::is_valid_utf8(p)) {
      log::warn(kTarget, "Dropped path {} left out: it is not valid UTF-8", text::debug_quote(text::lossy_utf8(p)));
      continue;
    }
    payload["paths"].push_back(p);
  }
  if (event.type == DragDrop::Type::Drop) log::debug(kTarget, "Files dropped on the window: {}", text::debug_list(event.paths));
  emit(kDragDropEvent, payload.dump());
}

bool is_valid_event_name(std::string_view name) {
  // The loop alone would accept an empty name.
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace quillfern::host
