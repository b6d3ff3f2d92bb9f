#include "commands/command.h"

#include <fmt/core.h>

namespace quillfern::commands {
namespace {

// The value under key, or the missing-key error. Arguments that are no JSON object hold no key.
Result<const nlohmann::json*> lookup(const Call& call, std::string_view key) {
  if (call.args.is_object()) {
    auto it = call.args.find(key);
    if (it != call.args.end()) return &*it;
  }
  return fail(invalid_args(call, key, fmt::format("command {} missing required key {}", call.name, key)));
}

// A required argument: present, and read as T (null is a type error, not a missing key).
template <class T>
Result<T> required(const Call& call, std::string_view key) {
  auto value = lookup(call, key);
  if (!value) return fail(value.error());
  auto read = json::from_value<T>(**value);
  if (!read) return fail(invalid_args(call, key, read.error()));
  return read;
}

// An optional argument: absent or null is none.
template <class T>
Result<std::optional<T>> optional(const Call& call, std::string_view key) {
  if (!call.args.is_object()) return std::optional<T>{};
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return std::optional<T>{};
  auto read = json::from_value<T>(*it);
  if (!read) return fail(invalid_args(call, key, read.error()));
  return std::optional<T>(std::move(read).value());
}

}  // namespace

std::string invalid_args(const Call& call, std::string_view key, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, call.name, message);
}

Result<std::string> text_arg(const Call& call, std::string_view key) { return required<std::string>(call, key); }

Result<std::optional<std::string>> optional_text_arg(const Call& call, std::string_view key) {
  return optional<std::string>(call, key);
}

Result<bool> flag_arg(const Call& call, std::string_view key) { return required<bool>(call, key); }

Result<std::optional<bool>> optional_flag_arg(const Call& call, std::string_view key) {
  return optional<bool>(call, key);
}

Result<std::vector<std::string>> texts_arg(const Call& call, std::string_view key) {
  return required<std::vector<std::string>>(call, key);
}

Result<nlohmann::json> value_arg(const Call& call, std::string_view key) {
  auto value = lookup(call, key);
  if (!value) return fail(value.error());
  return **value;
}

}  // namespace quillfern::commands
