// The command table: every command is one row {name, body}. Each group file
// (commands/queue.cpp, job.cpp, settings.cpp, account.cpp, download.cpp, media.cpp) adds its
// rows; the dispatcher (lib.cpp) matches names, moves the call into a task, and answers once.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json.h"

namespace quillfern {
struct AppState;
namespace host {
class Host;
}
}  // namespace quillfern

namespace quillfern::commands {

// One call as a command body sees it. The body reads every argument first (through the readers
// below, which give the dispatcher's exact texts), then does its work.
struct Call {
  std::string_view name;                // the command's name
  const nlohmann::json& args;           // the camelCase argument object
  std::shared_ptr<AppState> state;      // the registered AppState
  std::shared_ptr<host::Host> app;      // the application handle
};

// A command body answers with JSON text ("null" for none) or with its error text.
using Body = std::function<Result<std::string>(Call&)>;

struct Row {
  std::string_view name;
  Body body;
};

// Argument readers. A missing required key, or a value that does not read as its type, gives
// "invalid args `{key}` for command `{name}`: {reader's message}".
Result<std::string> text_arg(const Call& call, std::string_view key);
Result<std::optional<std::string>> optional_text_arg(const Call& call, std::string_view key);
Result<bool> flag_arg(const Call& call, std::string_view key);
Result<std::optional<bool>> optional_flag_arg(const Call& call, std::string_view key);
Result<std::vector<std::string>> texts_arg(const Call& call, std::string_view key);
// A record argument read with the record's own JSON descriptor (json::from_value).
Result<nlohmann::json> value_arg(const Call& call, std::string_view key);
std::string invalid_args(const Call& call, std::string_view key, std::string_view message);

template <class T>
Result<T> record_arg(const Call& call, std::string_view key) {
  auto value = value_arg(call, key);
  if (!value) return fail(value.error());
  auto record = json::from_value<T>(*value);
  if (!record) return fail(invalid_args(call, key, record.error()));
  return record;
}

// The rows of each group; the dispatcher (lib.cpp) joins them into its table once. Every command
// it lists, except has_refresh_token which it answers itself, has its row in one of these groups;
// a row whose name it does not list is logged and never reached.
std::vector<Row> queue_commands();
std::vector<Row> job_commands();
std::vector<Row> settings_commands();
std::vector<Row> account_commands();
std::vector<Row> download_commands();
std::vector<Row> media_commands();

}  // namespace quillfern::commands
