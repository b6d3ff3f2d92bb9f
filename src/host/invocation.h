// One call of a command from the page and its one-shot answer channel.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "host/permissions.h"

namespace quillfern::host {

class Host;

// The answer of one call: a JSON value (as JSON text) or an error text.
struct Answer {
  bool ok = false;
  std::string text;  // JSON text when ok, else the error text shown to the page
  // How long the command's body itself ran, when the dispatcher timed it (zero otherwise). Not
  // part of what the page gets; the browser host reports it, so that a benchmark can tell the
  // transport's time from the command's in one and the same call.
  std::chrono::nanoseconds body_time{0};
};

// Answers one page call exactly once. Copies share the call: the first answer counts, later ones
// are ignored, and when the last copy goes without an answer the page gets
// "Command {} ended without an answer", so no promise of the page stays pending. Any thread.
class Resolver {
 public:
  using Deliver = std::function<void(Answer)>;

  Resolver(std::string command, Deliver deliver);

  // Succeeds with a JSON value given as JSON text (the core's writer output; "null" for none).
  // body_time: see Answer.
  void resolve_json(std::string json_text, std::chrono::nanoseconds body_time = {});
  void resolve_null() { resolve_json("null"); }
  void reject(std::string error_text, std::chrono::nanoseconds body_time = {});

  bool answered() const;
  const std::string& command() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string name;
  nlohmann::json args = nlohmann::json::object();  // the camelCase argument object
  CallOrigin origin;
  Resolver resolver;
  std::shared_ptr<Host> app;  // the application handle (events, state, opener)
};

// The core's dispatcher. Returns true when it took the call over (it answers through the
// resolver, now or later); false when the name is none of its commands, and the host then
// answers "Command {} not found". Called on the transport's thread; must not wait for a command.
using InvokeHandler = std::function<bool(Invocation&)>;

// A handler that knows no commands: every call is answered "Command {} not found".
bool no_commands(Invocation&);

}  // namespace quillfern::host
