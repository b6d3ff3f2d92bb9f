// Records to and from JSON, driven by a declaration per record:
//
//   struct SwitchResponse { std::string token; };
//   template <> struct quillfern::json::Describe<SwitchResponse> {
//     static constexpr const char* name = "SwitchResponse";
//     static constexpr auto fields = std::make_tuple(
//         json::required("token", &SwitchResponse::token));
//   };
//
// Field kinds: required (must be present), optional (a std::optional member: absent or null is
// none), defaulted (absent keeps the member's value of a default-constructed record, so the
// defaults live in the member initialisers). Modifiers: .alias("other_key") (a second key
// accepted when reading), .size_type() (number errors expect "usize"), .skip_if_none() (the
// writer leaves the key out when the optional is empty). json::extra_keys(&R::m) collects every
// unknown key of the object form into a std::map<std::string, nlohmann::json>.
//
// A record reads from its object form or its array form (the field values in declaration
// order) and is written compact, in declaration order. Enumerations are declared with
// DescribeEnum: texts[i] is the JSON text of the enumerator whose underlying value is i.
//
// Reader errors from text end in " at line L column C"; those from a parsed value (command
// arguments) carry no position.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "json/detail.h"

namespace quillfern::json {

template <class T>
struct Describe;
template <class T>
struct DescribeEnum;

enum class Kind : std::uint8_t { Required, Optional, Defaulted };

template <class R, class M>
struct Field {
  using record_type = R;
  using member_type = M;

  std::string_view key;
  M R::*member;
  Kind kind;
  std::string_view alias_key{};
  bool is_size = false;
  bool skip_none = false;

  constexpr Field alias(const char* other) const {
    Field f = *this;
    f.alias_key = other;
    return f;
  }
  constexpr Field size_type() const {
    Field f = *this;
    f.is_size = true;
    return f;
  }
  constexpr Field skip_if_none() const {
    Field f = *this;
    f.skip_none = true;
    return f;
  }
};

template <class R>
struct ExtraKeys {
  std::map<std::string, nlohmann::json> R::*member;
};

template <class R, class M>
constexpr Field<R, M> required(const char* key, M R::*member) {
  return Field<R, M>{key, member, Kind::Required};
}
template <class R, class M>
constexpr Field<R, M> optional(const char* key, M R::*member) {
  return Field<R, M>{key, member, Kind::Optional};
}
template <class R, class M>
constexpr Field<R, M> defaulted(const char* key, M R::*member) {
  return Field<R, M>{key, member, Kind::Defaulted};
}
template <class R>
constexpr ExtraKeys<R> extra_keys(std::map<std::string, nlohmann::json> R::*member) {
  return ExtraKeys<R>{member};
}

namespace detail {

template <class T>
concept Described = requires { Describe<T>::fields; };
template <class T>
concept DescribedEnum = std::is_enum_v<T> && requires { DescribeEnum<T>::texts; };

template <class T>
inline constexpr bool always_false = false;

struct Opts {
  bool size = false;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_extra : std::false_type {};
template <class R>
struct is_extra<ExtraKeys<R>> : std::true_type {};

// Reading and writing one value of a member type.
template <class T, class Enable = void>
struct Codec {
  static_assert(always_false<T>, "this member type has no JSON form");
};

template <>
struct Codec<std::string> {
  static void read(Reader& r, std::string& v, Opts) { r.read_string(v); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
  static void read(Reader& r, bool& v, Opts) { v = r.read_bool(); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<double> {
  static void read(Reader& r, double& v, Opts) { v = r.read_double(); }
  static void write(Writer& w, double v) { w.f64(v); }
};

template <class T>
constexpr std::string_view unsigned_name() {
  if constexpr (sizeof(T) == 1) return "u8";
  else if constexpr (sizeof(T) == 2) return "u16";
  else if constexpr (sizeof(T) == 4) return "u32";
  else return "u64";
}
template <class T>
constexpr std::string_view signed_name() {
  if constexpr (sizeof(T) == 1) return "i8";
  else if constexpr (sizeof(T) == 2) return "i16";
  else if constexpr (sizeof(T) == 4) return "i32";
  else return "i64";
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> &&
                                 !std::is_same_v<T, bool>>> {
  static void read(Reader& r, T& v, Opts o) {
    v = static_cast<T>(r.read_unsigned(o.size ? std::string_view("usize") : unsigned_name<T>(),
                                       std::numeric_limits<T>::max()));
  }
  static void write(Writer& w, T v) { w.u64(v); }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>>> {
  static void read(Reader& r, T& v, Opts o) {
    v = static_cast<T>(r.read_signed(o.size ? std::string_view("isize") : signed_name<T>(),
                                     std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
  }
  static void write(Writer& w, T v) { w.i64(v); }
};

template <>
struct Codec<std::filesystem::path> {
  static void read(Reader& r, std::filesystem::path& v, Opts) {
    std::string s;
    r.read_string(s);
    v = std::filesystem::path(std::move(s));
  }
  static void write(Writer& w, const std::filesystem::path& v) { w.path(v); }
};

template <>
struct Codec<UtcTime> {
  static void read(Reader& r, UtcTime& v, Opts) { v = r.read_time(); }
  static void write(Writer& w, UtcTime v) { w.time(v); }
};

template <>
struct Codec<nlohmann::json> {
  static void read(Reader& r, nlohmann::json& v, Opts) { r.read_free(v); }
  static void write(Writer& w, const nlohmann::json& v) { w.free(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static void read(Reader& r, std::optional<T>& v, Opts o) {
    if (r.read_null_if_present()) {
      v.reset();
      return;
    }
    v.emplace();
    Codec<T>::read(r, *v, o);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void read(Reader& r, std::vector<T>& v, Opts o) {
    if (r.peek_value() != '[') r.invalid_type("a sequence");
    r.begin_array();
    v.clear();
    bool first = true;
    while (r.array_next(first)) {
      v.emplace_back();
      Codec<T>::read(r, v.back(), o);
    }
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.raw('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.raw(',');
      first = false;
      Codec<T>::write(w, e);
    }
    w.raw(']');
  }
};

template <class E>
struct Codec<E, std::enable_if_t<DescribedEnum<E>>> {
  using D = DescribeEnum<E>;
  static void read(Reader& r, E& v, Opts) {
    v = static_cast<E>(r.read_enum(D::name, D::texts.data(), D::texts.size()));
  }
  static void write(Writer& w, E v) {
    auto i = static_cast<std::size_t>(v);
    if (i < D::texts.size()) w.string(D::texts[i]);
    else w.null();
  }
};

template <class R>
constexpr std::size_t field_count() {
  return std::apply(
      [](const auto&... f) {
        return (std::size_t{0} + ... + (is_extra<std::decay_t<decltype(f)>>::value ? 0 : 1));
      },
      Describe<R>::fields);
}

template <class R>
constexpr bool has_extra_keys() {
  return std::apply(
      [](const auto&... f) { return (false || ... || is_extra<std::decay_t<decltype(f)>>::value); },
      Describe<R>::fields);
}

std::string array_form_name(std::string_view name, std::size_t fields);
[[noreturn]] void fail_missing(Reader& r, std::string_view key);
[[noreturn]] void fail_duplicate(Reader& r, std::string_view key);
[[noreturn]] void fail_short_array(Reader& r, std::size_t index, std::string_view name,
                                   std::size_t fields);
void read_extra(Reader& r, std::map<std::string, nlohmann::json>& map, std::string_view key);
void write_extra(Writer& w, const std::map<std::string, nlohmann::json>& map, bool& first);
void record_type_error(Reader& r, std::string_view name);

template <class R>
struct RecordCodec {
  static constexpr auto& fields = Describe<R>::fields;
  static constexpr std::size_t count = field_count<R>();
  static constexpr bool extra = has_extra_keys<R>();
  static_assert(count <= 64, "a record has at most 64 fields");

  template <class F>
  static bool match(const F& f, std::string_view key) {
    return key == f.key || (!f.alias_key.empty() && key == f.alias_key);
  }

  // Offers the key to every field in turn; reads the value of the one that takes it.
  template <std::size_t... I>
  static bool read_keyed(Reader& r, R& out, std::string_view key, std::uint64_t& met,
                         std::index_sequence<I...>) {
    bool taken = false;
    std::size_t n = 0;
    (void)((take_key<I>(r, out, key, met, n, taken)) || ...);
    return taken;
  }

  template <std::size_t I>
  static bool take_key(Reader& r, R& out, std::string_view key, std::uint64_t& met,
                       std::size_t& n, bool& taken) {
    const auto& f = std::get<I>(fields);
    using FT = std::decay_t<decltype(f)>;
    if constexpr (is_extra<FT>::value) {
      return false;
    } else {
      std::size_t index = n++;
      if (!match(f, key)) return false;
      std::uint64_t bit = std::uint64_t{1} << index;
      if (met & bit) fail_duplicate(r, f.key);
      met |= bit;
      r.expect_colon();
      Codec<typename FT::member_type>::read(r, out.*(f.member), Opts{f.is_size});
      taken = true;
      return true;
    }
  }

  template <std::size_t... I>
  static void check_missing(Reader& r, R& out, std::uint64_t met, std::index_sequence<I...>) {
    std::size_t n = 0;
    (check_one<I>(r, out, met, n), ...);
  }

  template <std::size_t I>
  static void check_one(Reader& r, R& out, std::uint64_t met, std::size_t& n) {
    const auto& f = std::get<I>(fields);
    using FT = std::decay_t<decltype(f)>;
    if constexpr (!is_extra<FT>::value) {
      std::size_t index = n++;
      if (met & (std::uint64_t{1} << index)) return;
      if (f.kind == Kind::Required) fail_missing(r, f.key);
      if constexpr (is_optional<typename FT::member_type>::value) {
        if (f.kind == Kind::Optional) (out.*(f.member)).reset();
      }
    }
  }

  template <std::size_t... I>
  static void read_positional(Reader& r, R& out, std::index_sequence<I...>) {
    bool first = true;
    bool ended = false;
    std::size_t n = 0;
    (read_element<I>(r, out, first, ended, n), ...);
    if (!ended) r.end_record_array(count);
  }

  template <std::size_t I>
  static void read_element(Reader& r, R& out, bool& first, bool& ended, std::size_t& n) {
    const auto& f = std::get<I>(fields);
    using FT = std::decay_t<decltype(f)>;
    if constexpr (!is_extra<FT>::value) {
      std::size_t index = n++;
      if (!ended) {
        if (r.array_next(first)) {
          Codec<typename FT::member_type>::read(r, out.*(f.member), Opts{f.is_size});
          return;
        }
        ended = true;
      }
      if (f.kind != Kind::Defaulted) fail_short_array(r, index, Describe<R>::name, count);
    }
  }

  static void read(Reader& r, R& out, Opts) {
    int c = r.peek_value();
    if (c == -1) r.fail_eof_at_value(true);
    if (c == '{') {
      r.begin_object();
      std::uint64_t met = 0;
      bool first = true;
      std::string_view key;
      constexpr auto seq = std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(fields)>>>();
      while (r.object_next(first, key)) {
        if (read_keyed(r, out, key, met, seq)) continue;
        if constexpr (extra) {
          read_extra(r, out.*(extra_member()), key);
        } else {
          r.expect_colon();
          r.skip_value();
        }
      }
      check_missing(r, out, met, seq);
      return;
    }
    if (c == '[' && !extra) {
      r.begin_array();
      read_positional(r, out,
                      std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(fields)>>>());
      return;
    }
    record_type_error(r, Describe<R>::name);
  }

  static constexpr auto extra_member() {
    return std::apply(
        [](const auto&... f) {
          std::map<std::string, nlohmann::json> R::*m = nullptr;
          ((assign_extra(m, f)), ...);
          return m;
        },
        fields);
  }
  template <class F>
  static constexpr void assign_extra(std::map<std::string, nlohmann::json> R::*& m, const F& f) {
    if constexpr (is_extra<F>::value) m = f.member;
  }

  static void write(Writer& w, const R& v) {
    w.raw('{');
    bool first = true;
    std::apply([&](const auto&... f) { (write_field(w, v, f, first), ...); }, fields);
    w.raw('}');
  }

  template <class F>
  static void write_field(Writer& w, const R& v, const F& f, bool& first) {
    if constexpr (is_extra<F>::value) {
      write_extra(w, v.*(f.member), first);
    } else {
      const auto& m = v.*(f.member);
      if constexpr (is_optional<typename F::member_type>::value) {
        if (f.skip_none && !m.has_value()) return;
      }
      if (!first) w.raw(',');
      first = false;
      w.key(f.key);
      Codec<typename F::member_type>::write(w, m);
    }
  }
};

template <class R>
struct Codec<R, std::enable_if_t<Described<R>>> : RecordCodec<R> {};

template <class T>
void read_into(Reader& r, void* target) {
  Codec<T>::read(r, *static_cast<T*>(target), Opts{});
}
template <class T>
void write_from(Writer& w, const void* source) {
  Codec<T>::write(w, *static_cast<const T*>(source));
}

}  // namespace detail

// Reads one JSON value of type T from text: only whitespace may surround it.
// Errors: "<message> at line L column C".
template <class T>
Result<T> from_text(std::string_view text) {
  T out{};
  std::string error;
  if (!detail::run_reader(text, detail::Mode::Text, &detail::read_into<T>, &out, error))
    return fail(std::move(error));
  return out;
}

// Reads T from a parsed value (command arguments): keys in sorted order, no positions.
template <class T>
Result<T> from_value(const nlohmann::json& value) {
  T out{};
  std::string error;
  if (!detail::run_value_reader(value, &detail::read_into<T>, &out, error))
    return fail(std::move(error));
  return out;
}

// Reads T from the body of an HTTP answer; any failure is "error decoding response body".
template <class T>
Result<T> from_http_body(std::string_view body) {
  T out{};
  std::string error;
  if (!detail::run_reader(body, detail::Mode::Text, &detail::read_into<T>, &out, error))
    return fail("error decoding response body");
  return out;
}

// Writes T as compact JSON. Fails only for a path that is not valid UTF-8.
template <class T>
Result<std::string> to_text(const T& value) {
  std::string out;
  std::string error;
  if (!detail::run_writer(out, &detail::write_from<T>, &value, error)) return fail(std::move(error));
  return out;
}

// Writes a free value with the record writer's rules (sorted keys as held, shortest floats).
std::string write_value(const nlohmann::json& value);

// Reads free JSON text with the record reader's rules and messages: objects keep their keys
// sorted and the last value of a repeated key; integers >= 0 are unsigned, negative ones signed,
// everything else a double.
Result<nlohmann::json> parse_value(std::string_view text);

}  // namespace quillfern::json
