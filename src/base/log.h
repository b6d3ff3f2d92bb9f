// Logging with a target per module (for example "quillfern_proxy_client_lib::queue::manager").
// The filter comes from QUILLFERN_LOG ("info,quillfern_proxy_client_lib::queue=debug": a default
// level and per-target levels matched by prefix; unset means error only); the colour style from
// QUILLFERN_LOG_STYLE ("auto", "always", "never"). Output goes to standard error.
#pragma once

#include <fmt/core.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "error", "warn", "info", "debug", "trace"

// Reads QUILLFERN_LOG and QUILLFERN_LOG_STYLE. Safe to call more than once; the last call wins.
void init_from_env();
// Sets the filter from a text in the QUILLFERN_LOG form (used by init_from_env and tests):
// comma-separated directives, each either a level ("info": the default for every target) or
// "target=level" (targets starting with that text; the longest matching prefix wins). Levels are
// error, warn, info, debug, trace and off, in any letter case; a directive that is neither form
// is ignored. Without a default directive the default is error.
void set_filter(std::string_view text);

enum class Style { Auto, Always, Never };
// Colour of the level word: Auto colours when standard error is a terminal.
void set_style(Style style);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string message);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Error, target)) write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Warn, target)) write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Info, target)) write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Debug, target)) write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Trace, target)) write(Level::Trace, target, fmt::format(f, std::forward<A>(a)...));
}

struct Record {
  Level level;
  std::string target;
  std::string message;
};

// Records every line written while it lives, whatever the filter says (tests).
// Captures nest; each sees the lines written during its own lifetime.
class Capture {
 public:
  // Called on the writing thread for each line, after it is recorded and with no lock of the log
  // held, so that a test can act at the very point a line is written.
  using Observer = std::function<void(const Record&)>;

  Capture();
  explicit Capture(Observer on_line);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // True when a line of this level has exactly this message (any target when target is empty).
  bool has(Level level, std::string_view message, std::string_view target = {}) const;
  // True when some line's message contains the text.
  bool contains(std::string_view text) const;

 private:
  int id_;
};

}  // namespace quillfern::log
