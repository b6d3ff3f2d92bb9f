/*
 * Filters log lines by level and target prefix, formats them and writes them to standard error
 * through spdlog's sink. A line normally passes enabled, is formatted by the caller, then goes
 * through write, which first hands it to live captures and then asks the filter again before
 * printing. Filter, sink and captures sit in one process-wide State: a shared mutex guards the
 * first two, a separate one the captures, and two atomics let the common checks skip the locks.
 */
#include "base/log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/time.h"

namespace quillfern::log {

namespace {

struct Directive {
  std::string prefix;
  int level;  // 0 = off, else the Level value
};

struct Filter {
  int default_level = static_cast<int>(Level::Error);
  std::vector<Directive> directives;  // longest prefix first
  int max_level = static_cast<int>(Level::Error);

  // The first match is the longest only because parse_filter sorts directives by falling prefix
  // length. Matching is plain text, so "queue" also matches "queue2".
  int level_for(std::string_view target) const {
    for (const auto& d : directives) {
      if (target.substr(0, d.prefix.size()) == d.prefix) return d.level;
    }
    return default_level;
  }
};

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An unknown or empty word gives nullopt, which is distinct from "off" (0), so the caller can
// ignore the directive instead of silencing a target.
std::optional<int> parse_level(std::string_view word) {
  std::string lower;
  for (const char c : trim_ascii(word)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off") return 0;
  if (lower == "error") return static_cast<int>(Level::Error);
  if (lower == "warn") return static_cast<int>(Level::Warn);
  if (lower == "info") return static_cast<int>(Level::Info);
  if (lower == "debug") return static_cast<int>(Level::Debug);
  if (lower == "trace") return static_cast<int>(Level::Trace);
  return std::nullopt;
}

// For "info,a=warn,a::b=debug", the target a::b::c gets debug, a::x gets warn and everything else
// info; max_level becomes 4 (debug). Empty items, as in "info,,a=warn", are skipped, and an empty
// text leaves the default at error.
Filter parse_filter(std::string_view text) {
  Filter f;
  std::map<std::string, int> by_prefix;  // a repeated prefix: the last directive wins
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view item = trim_ascii(text.substr(0, comma));
    if (!item.empty()) {
      const size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        // A later bare level replaces an earlier one, so "info,debug" ends as debug.
        if (auto level = parse_level(item)) f.default_level = *level;
      } else {
        const std::string_view target = trim_ascii(item.substr(0, eq));
        const auto level = parse_level(item.substr(eq + 1));
        if (!target.empty() && level) by_prefix[std::string(target)] = *level;
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  for (auto& [prefix, level] : by_prefix) f.directives.push_back({prefix, level});
  std::stable_sort(f.directives.begin(), f.directives.end(),
                   [](const Directive& a, const Directive& b) { return a.prefix.size() > b.prefix.size(); });
  // The most verbose level any target may reach. passes_filter refuses by it before looking at
  // targets, so it must cover the default and every directive.
  f.max_level = f.default_level;
  for (const auto& d : f.directives) f.max_level = std::max(f.max_level, d.level);
  return f;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::err;
}

std::string_view upper_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::err: return "ERROR";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::info: return "INFO";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::trace: return "TRACE";
    default: return "ERROR";
  }
}

// "[<time> <LEVEL> <target>] <message>", the level word being the coloured range. The logger
// name of the message carries the target.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    // The time in UTC, always with milliseconds so that the lines line up.
    const auto when = std::chrono::floor<std::chrono::milliseconds>(msg.time);
    const auto whole = std::chrono::floor<std::chrono::seconds>(when);
    // Whole seconds are formatted first so that the milliseconds can be added by hand: a remainder
    // of 7 ms gives ".007Z".
    std::string stamp = to_rfc3339_json(UtcTime{whole});
    stamp.pop_back();  // the "Z", written after the fraction
    fmt::format_to(std::back_inserter(dest), "[{}.{:03}Z ", stamp, (when - whole).count());
    auto append = [&dest](std::string_view s) { dest.append(s.data(), s.data() + s.size()); };
    // The sink colours the bytes between these two offsets, so they must enclose exactly the level
    // word, without its padding.
    msg.color_range_start = dest.size();
    const std::string_view name = upper_name(msg.level);
    append(name);
    msg.color_range_end = dest.size();
    // "INFO" gets two spaces and "ERROR" one. The subtraction needs names of at most six
    // characters, so a longer one in upper_name would wrap it.
    append(std::string_view("      ", 6 - name.size()));  // the word padded to five, then a space
    append(std::string_view(msg.logger_name.data(), msg.logger_name.size()));
    append("] ");
    append(std::string_view(msg.payload.data(), msg.payload.size()));
    append("\n");
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

using Sink = spdlog::sinks::ansicolor_stderr_sink_mt;

std::shared_ptr<Sink> make_sink(Style style) {
  const auto mode = style == Style::Always  ? spdlog::color_mode::always
                    : style == Style::Never ? spdlog::color_mode::never
                                            : spdlog::color_mode::automatic;
  auto sink = std::make_shared<Sink>(mode);
  sink->set_formatter(std::make_unique<LineFormatter>());
  return sink;
}

// Records and observers are keyed by capture id, and the mutex guards both maps and next_id. A
// capture without an observer has an entry in records only.
struct CaptureStore {
  std::mutex mutex;
  int next_id = 1;
  std::map<int, std::vector<Record>> records;
  // Shared, so that a line being handed to an observer keeps it alive past its capture's end.
  std::map<int, std::shared_ptr<const Capture::Observer>> observers;
};

// Everything lives for the whole process (never destroyed), so that threads still logging while
// the program exits find it intact.
struct State {
  std::shared_mutex mutex;  // guards filter and sink
  Filter filter;
  std::shared_ptr<Sink> sink = make_sink(Style::Auto);
  // A copy of filter.max_level that can be read without the mutex.
  std::atomic<int> max_level{static_cast<int>(Level::Error)};
  std::atomic<int> live_captures{0};
  CaptureStore captures;
};

State& state() {
  static State* s = new State();
  return *s;
}

bool passes_filter(State& s, Level level, std::string_view target) {
  // Refuses most unwanted lines without a lock. With everything off the maximum is 0, so even
  // Error (1) stops here.
  if (static_cast<int>(level) > s.max_level.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(s.mutex);
  return static_cast<int>(level) <= s.filter.level_for(target);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "error";
}

void set_filter(std::string_view text) {
  Filter f = parse_filter(text);
  State& s = state();
  // Parsing is done before the lock is taken, so logging threads wait only for the swap.
  std::unique_lock lock(s.mutex);
  s.max_level.store(f.max_level);
  s.filter = std::move(f);
}

void set_style(Style style) {
  auto sink = make_sink(style);
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.sink = std::move(sink);
}

void init_from_env() {
  const char* filter = std::getenv("QUILLFERN_LOG");
  // An unset variable becomes an empty text, which resets the filter to errors only.
  set_filter(filter ? filter : "");
  const char* style = std::getenv("QUILLFERN_LOG_STYLE");
  // Unlike filter levels, the style is compared exactly: "Always" falls through to Auto.
  const std::string_view style_text = style ? style : "auto";
  if (style_text == "always") {
    set_style(Style::Always);
  } else if (style_text == "never") {
    set_style(Style::Never);
  } else {
    set_style(Style::Auto);
  }
}

bool enabled(Level level, std::string_view target) {
  State& s = state();
  // While a capture lives, the message must be built for it even if the filter would drop the
  // line; write applies the filter again before printing.
  if (s.live_captures.load(std::memory_order_relaxed) > 0) return true;
  return passes_filter(s, level, target);
}

void write(Level level, std::string_view target, std::string message) {
  State& s = state();
  if (s.live_captures.load() > 0) {
    // Observers are copied out and called after the capture lock is released, so one may log, read
    // its records or create another capture without deadlocking.
    std::vector<std::shared_ptr<const Capture::Observer>> observers;
    {
      std::lock_guard lock(s.captures.mutex);
      for (auto& [id, lines] : s.captures.records) lines.push_back({level, std::string(target), message});
      for (const auto& [id, observer] : s.captures.observers) observers.push_back(observer);
    }
    if (!observers.empty()) {
      const Record record{level, std::string(target), message};
      for (const auto& observer : observers) (*observer)(record);
    }
  }
  if (!passes_filter(s, level, target)) return;
  // Holding the sink by shared pointer lets the output run without the lock; a set_style meanwhile
  // replaces the sink for later lines, and this one stays alive until the line is out.
  std::shared_ptr<Sink> sink;
  {
    std::shared_lock lock(s.mutex);
    sink = s.sink;
  }
  // The message only views target and message, which both outlive the log call below.
  const spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                                     spdlog::string_view_t(message.data(), message.size()));
  sink->log(msg);
}

Capture::Capture() {
  State& s = state();
  std::lock_guard lock(s.captures.mutex);
  id_ = s.captures.next_id++;
  // Creates the empty list at once: write appends only to lists that exist, and records() looks
  // the id up with at(), which throws when it is missing.
  s.captures.records[id_];
  s.live_captures.fetch_add(1);
}

// The delegated constructor registers the capture first, so a line from another thread in between
// is recorded but not observed.
Capture::Capture(Observer on_line) : Capture() {
  State& s = state();
  std::lock_guard lock(s.captures.mutex);
  s.captures.observers[id_] = std::make_shared<const Observer>(std::move(on_line));
}

Capture::~Capture() {
  State& s = state();
  std::lock_guard lock(s.captures.mutex);
  s.captures.records.erase(id_);
  s.captures.observers.erase(id_);
  s.live_captures.fetch_sub(1);
}

// Returns a copy taken under the lock, so has and contains can walk it while other threads go on
// logging.
std::vector<Record> Capture::records() const {
  State& s = state();
  std::lock_guard lock(s.captures.mutex);
  return s.captures.records.at(id_);
}

bool Capture::has(Level level, std::string_view message, std::string_view target) const {
  for (const auto& r : records()) {
    if (r.level == level && r.message == message && (target.empty() || r.target == target)) return true;
  }
  return false;
}

bool Capture::contains(std::string_view text) const {
  for (const auto& r : records()) {
    if (r.message.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace quillfern::log
