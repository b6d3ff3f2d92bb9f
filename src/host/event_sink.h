// Events from the core to every listener of the page.
#pragma once

#include <string>
#include <string_view>

namespace quillfern::host {

// Letters, digits and "-", "/", ":", "_"; not empty. Event names that stored pages listen for
// ("job-status", "download:progress", ...) all qualify.
bool is_valid_event_name(std::string_view name);

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends one event with its payload as JSON text (the word null for none). Any thread, also
  // while the caller holds a lock: never blocks, never fails, and events reach the page in the
  // order of the calls. A name outside the allowed characters is dropped (and logged).
  virtual void emit(std::string_view name, std::string payload_json) = 0;
};

}  // namespace quillfern::host
