// The one UTF-8 decoder of the program: well-formed sequences only (no overlong forms, no
// surrogates, nothing above U+10FFFF). The text helpers, the JSON reader and writer and the
// credential store all judge bytes with it, so that no two places disagree on what is UTF-8.
#pragma once

#include <cstddef>

namespace quillfern::utf8 {

struct Sequence {
  // Bytes of the well-formed sequence at the start; 0 when none starts there.
  std::size_t length = 0;
  // When length is 0: the bytes that one U+FFFD stands for (the maximal subpart, at least 1).
  std::size_t bad = 0;
  // When length is 0: the bytes ran out inside a sequence that was well-formed so far.
  bool truncated = false;
  char32_t code_point = 0;
};

// Decodes the sequence that starts at p (p < end).
inline Sequence decode(const unsigned char* p, const unsigned char* end) {
  const unsigned char b0 = *p;
  if (b0 < 0x80) return Sequence{1, 0, false, b0};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t value = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlongs
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlongs
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return Sequence{0, 1, false, 0};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (p + i >= end) return Sequence{0, i, true, 0};
    const unsigned char b = p[i];
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return Sequence{0, i, false, 0};
    value = (value << 6) | (b & 0x3F);
  }
  return Sequence{need + 1, 0, false, value};
}

// True when every byte belongs to a well-formed sequence.
inline bool valid(const char* data, std::size_t size) {
  auto p = reinterpret_cast<const unsigned char*>(data);
  const auto end = p + size;
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const Sequence s = decode(p, end);
    if (s.length == 0) return false;
    p += s.length;
  }
  return true;
}

}  // namespace quillfern::utf8
