// The compact writer: strings with the JSON escapes, shortest round-trip floats, free values.
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "json/detail.h"
#include "json/json.h"

namespace quillfern::json::detail {
namespace {

bool valid_utf8(std::string_view s) { return utf8::valid(s.data(), s.size()); }

struct Digits {
  bool negative;
  std::string digits;  // significant digits, no leading or trailing zeros (at least one digit)
  int point;           // the value is 0.digits x 10^point
};

// v must be finite, as infinities and NaN have no exponent to parse. Without a precision, to_chars
// gives the fewest digits that read back as the same double: 1234.5 arrives as 1.2345e+03.
Digits shortest_digits(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  Digits d{false, {}, 0};
  std::size_t i = 0;
  if (s[i] == '-') {
    d.negative = true;
    ++i;
  }
  for (; i < s.size() && s[i] != 'e'; ++i) {
    if (s[i] != '.') d.digits.push_back(s[i]);
  }
  int exponent = 0;
  // from_chars accepts no leading plus sign, so it is stepped over.
  std::from_chars(s.data() + i + 1 + (s[i + 1] == '+' ? 1 : 0), s.data() + s.size(), exponent);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // Moving the first digit behind the point raises the exponent by one: 1.2345e3 is 0.12345 x
  // 10^4.
  d.point = exponent + 1;
  return d;
}

}  // namespace

// Every branch writes a point or an exponent, so parse_number reads the result back as a floating
// point number, not an integer.
std::string format_double(double v) {
  Digits d = shortest_digits(v);
  const int n = static_cast<int>(d.digits.size());
  const int k = d.point;
  std::string out = d.negative ? "-" : "";
  // 1e15 has k 16 and is written 1000000000000000.0; 1e16 has k 17 and takes the exponent form.
  if (k >= n && k <= 16) {
    out += d.digits;
    out.append(static_cast<std::size_t>(k - n), '0');
    out += ".0";
  } else if (k > 0 && k <= 16) {
    out.append(d.digits, 0, static_cast<std::size_t>(k));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(k));
  } else if (k > -5 && k <= 0) {
    // 1e-5 has k -4 and becomes 0.00001; 1e-6 has k -5 and takes the exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-k), '0');
    out += d.digits;
  } else {
    out += d.digits[0];
    if (n > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    out += 'e';
    out += std::to_string(k - 1);
  }
  return out;
}

// run marks the start of the stretch not yet copied, and flush appends it when a byte must be
// escaped or replaced. run must then move up to p, or bytes would be written twice.
void Writer::string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  auto end = p + s.size();
  auto run = p;
  auto flush = [&](const unsigned char* to) {
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(to - run));
  };
  while (p < end) {
    unsigned char c = *p;
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      const utf8::Sequence seq = utf8::decode(p, end);
      if (seq.length) {
        p += seq.length;
        continue;
      }
      // Not UTF-8: the replacement character keeps the output readable JSON.
      flush(p);
      out.append("\xEF\xBF\xBD");
      p += seq.bad;
      run = p;
      continue;
    }
    flush(p);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++p;
    run = p;
  }
  flush(p);
  out.push_back('"');
}

void Writer::u64(std::uint64_t v) {
  // A 64-bit value takes at most 20 characters, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::i64(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::f64(double v) {
  // JSON has no notation for these values, and shortest_digits cannot handle them.
  if (!std::isfinite(v)) {
    null();
    return;
  }
  out += format_double(v);
}

void Writer::path(const std::filesystem::path& p) {
  const std::string& s = p.native();
  // string would replace the bad bytes, and the path would then name another file. run_writer
  // turns the exception into a false result.
  if (!valid_utf8(s)) throw WriteError{"path contains invalid UTF-8 characters"};
  string(s);
}

void Writer::time(UtcTime t) { string(to_rfc3339_json(t)); }

namespace {

void write_scalar(Writer& w, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::boolean: w.boolean(v.get<bool>()); return;
    case T::number_integer: w.i64(v.get<std::int64_t>()); return;
    case T::number_unsigned: w.u64(v.get<std::uint64_t>()); return;
    case T::number_float: w.f64(v.get<double>()); return;
    case T::string: w.string(v.get_ref<const std::string&>()); return;
    // JSON has no binary type, so the bytes go out as an array of numbers.
    case T::binary: {
      w.raw('[');
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) w.raw(',');
        first = false;
        w.u64(b);
      }
      w.raw(']');
      return;
    }
    default: w.null(); return;
  }
}

}  // namespace

// Free values may nest arbitrarily deep (a parsed command argument), so this walks them with
// an explicit stack instead of recursion.
void Writer::free(const nlohmann::json& v) {
  struct Frame {
    const nlohmann::json* value;
    nlohmann::json::const_iterator it;
    bool first;
  };
  std::vector<Frame> stack;
  // Scalars are written at once. A container gets its opening bracket and a frame; the loop below
  // writes its children and closes it.
  auto open = [&](const nlohmann::json& j) {
    if (j.is_object() || j.is_array()) {
      raw(j.is_object() ? '{' : '[');
      stack.push_back(Frame{&j, j.cbegin(), true});
    } else {
      write_scalar(*this, j);
    }
  };
  open(v);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.value->cend()) {
      raw(f.value->is_object() ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (!f.first) raw(',');
    f.first = false;
    if (f.value->is_object()) {
      string(f.it.key());
      raw(':');
    }
    const nlohmann::json& child = *f.it;
    // Must come before open, whose push_back may move the frames and leave f dangling. child
    // refers to the value, not the stack, so it stays valid.
    ++f.it;
    open(child);  // may grow the stack: f is not used after this
  }
}

bool run_writer(std::string& out, void (*fn)(Writer&, const void*), const void* source,
                std::string& error) {
  // A separate Writer collects the text, so out keeps its old content when fn throws.
  Writer w;
  try {
    fn(w, source);
  } catch (WriteError& e) {
    error = std::move(e.message);
    return false;
  }
  out = std::move(w.out);
  return true;
}

std::string write_free_value(const nlohmann::json& v) {
  Writer w;
  w.free(v);
  return std::move(w.out);
}

// first is shared with the caller, so commas come out right between these members and those
// written before or after. Keys follow the map's sorted order.
void write_extra(Writer& w, const std::map<std::string, nlohmann::json>& map, bool& first) {
  for (const auto& [k, v] : map) {
    if (!first) w.raw(',');
    first = false;
    w.string(k);
    w.raw(':');
    w.free(v);
  }
}

}  // namespace quillfern::json::detail

namespace quillfern::json {

std::string write_value(const nlohmann::json& value) { return detail::write_free_value(value); }

}  // namespace quillfern::json
