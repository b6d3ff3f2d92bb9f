/*
 * Lower-cases, trims, checks, repairs, percent-encodes and quotes byte strings taken as UTF-8.
 * Trimming, the blank check, lossy repair and quoting step through the text with decode, an
 * adapter over utf8::decode, so they agree on where a character ends and how many bytes one U+FFFD
 * replaces. Lower-casing goes through ICU and UTF-16 instead, while percent-encoding and the
 * visible ASCII check look at single bytes. No state is kept between calls.
 */
#include "base/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "base/utf8.h"

namespace quillfern::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the sequence at pos: its length and code point, or 0 with bad_len set to the bytes
// that one U+FFFD stands for.
size_t decode(std::string_view s, size_t pos, char32_t& cp, size_t& bad_len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const utf8::Sequence seq = utf8::decode(p, reinterpret_cast<const unsigned char*>(s.data()) + s.size());
  cp = seq.code_point;
  bad_len = seq.bad;
  return seq.length;
}

// The lead byte takes the high bits and each continuation byte six more: U+FFFD becomes EF BF BD.
// cp must be a Unicode scalar value, neither a surrogate nor above U+10FFFF.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Calls fn(code_point, byte_offset, byte_length, valid) for each character; each maximal invalid
// subpart comes as U+FFFD with valid false.
template <class Fn>
void for_each_char(std::string_view s, Fn&& fn) {
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = 0;
    size_t bad = 0;
    const size_t n = decode(s, pos, cp, bad);
    // bad is at least 1 here, so the loop still moves on. In E2 82 41 the first two bytes come as
    // one U+FFFD of length 2, then 41 as "A".
    if (n == 0) {
      fn(kReplacement, pos, bad, false);
      pos += bad;
    } else {
      fn(cp, pos, n, true);
      pos += n;
    }
  }
}

// pos must lie before the end of s, since the decoder reads a byte at once. len is 0 for an
// invalid sequence, which does not count as white space.
bool is_white_space(std::string_view s, size_t pos, size_t& len) {
  char32_t cp = 0;
  size_t bad = 0;
  len = decode(s, pos, cp, bad);
  return len != 0 && u_isUWhiteSpace(static_cast<UChar32>(cp));
}

// The last character that ends at end (the first byte of a sequence is a non-continuation byte).
bool white_space_before(std::string_view s, size_t end, size_t& len) {
  size_t start = end;
  for (size_t back = 0; back < 4 && start > 0; ++back) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  size_t n = 0;
  // The character found must reach exactly to end. For E3 80 80 (U+3000) start is 0 and 0 + 3
  // matches; for a space and a stray 80 the walk back lands on the space, 0 + 1 is not 2, and
  // nothing is trimmed.
  if (!is_white_space(s, start, n) || start + n != end) return false;
  len = n;
  return true;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // Unsigned, so that the shift gives an index from 0 to 15: byte C3 becomes %C3.
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

std::string to_lower(std::string_view utf8) {
  if (utf8.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  // UTF-8 -> UTF-16 (invalid bytes become U+FFFD), lower-case in the root locale, back to UTF-8.
  std::u16string wide(utf8.size(), u'\0');
  int32_t wide_len = 0;
  // One UTF-16 unit per input byte is room enough: sequences of one to three bytes give one unit,
  // four bytes give two.
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, utf8.data(),
                       static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(utf8);
  wide.resize(static_cast<size_t>(wide_len));

  // Lower-casing can lengthen the text, hence the spare 16 units. When they are too few, ICU
  // reports the needed length in n and the second pass gets that much room.
  std::u16string lower(wide.size() + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU functions return at once when status already holds an error, so the overflow of the
    // first pass has to be cleared.
    status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(),
                                   static_cast<int32_t>(wide.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lower.assign(static_cast<size_t>(n), u'\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(utf8);
    lower.resize(static_cast<size_t>(n));
    break;
  }

  // A UTF-16 unit needs at most three UTF-8 bytes; a surrogate pair needs four for its two units.
  std::string out(lower.size() * 3, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, lower.data(),
              static_cast<int32_t>(lower.size()), &status);
  if (U_FAILURE(status)) return std::string(utf8);
  out.resize(static_cast<size_t>(out_len));
  return out;
}

std::string trim(std::string_view utf8) {
  size_t begin = 0;
  size_t end = utf8.size();
  size_t len = 0;
  while (begin < end && is_white_space(utf8, begin, len)) begin += len;
  while (end > begin && white_space_before(utf8, end, len)) end -= len;
  return std::string(utf8.substr(begin, end - begin));
}

bool is_blank(std::string_view utf8) {
  size_t pos = 0;
  size_t len = 0;
  while (pos < utf8.size()) {
    // Invalid bytes make the text not blank, so past this line len is at least 1 and the loop
    // ends.
    if (!is_white_space(utf8, pos, len)) return false;
    pos += len;
  }
  return true;
}

bool is_valid_utf8(std::string_view bytes) { return utf8::valid(bytes.data(), bytes.size()); }

bool is_visible_ascii(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for_each_char(bytes, [&](char32_t, size_t pos, size_t len, bool valid) {
    if (valid) {
      out.append(bytes.substr(pos, len));
    } else {
      append_utf8(out, kReplacement);
    }
  });
  return out;
}

std::string percent_encode_path_segment(std::string_view s) { return percent_encode(s); }

std::string percent_encode_query_value(std::string_view s) { return percent_encode(s); }

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for_each_char(s, [&](char32_t cp, size_t pos, size_t len, bool valid) {
    // An invalid sequence arrives as U+FFFD, matches none of these cases and is written at the
    // end.
    switch (cp) {
      case '"': out += "\\\""; return;
      case '\\': out += "\\\\"; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      case '\0': out += "\\0"; return;
      default: break;
    }
    // C0 controls, DEL and C1 controls.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u{";
      if (cp >= 0x10) out += kHex[cp >> 4];
      out += kHex[cp & 0x0F];
      out += '}';
      return;
    }
    if (valid) {
      out.append(s.substr(pos, len));
    } else {
      append_utf8(out, kReplacement);  // an invalid byte sequence shows as U+FFFD
    }
  });
  out += '"';
  return out;
}

std::string debug_option(const std::optional<std::string>& s) {
  // Left unquoted, which tells an absent value from the text None, shown as Some("None").
  if (!s) return "None";
  return "Some(" + debug_quote(*s) + ")";
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace quillfern::text
