/*
 * Converts between bytes and Base64 text, with OpenSSL doing the block coding and the checks
 * around it making decoding strict. The URL functions only translate characters and padding around
 * the standard pair. decode re-encodes its own result to compare it with the input, so a change to
 * encode also changes what decode accepts.
 */
#include "base/base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace quillfern::base64 {
namespace {

bool standard_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string encode(std::string_view bytes) {
  if (bytes.empty()) return {};
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra 1: 4 bytes need 8 characters
  // plus 1, and the resize drops the NUL.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  // At most two "=" count as padding; in "A===" the third fails the alphabet check.
  std::size_t pad = 0;
  while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  // OpenSSL's block decoder skips white space and reads padding loosely: the alphabet is
  // checked here first.
  if (!std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(pad), standard_char)) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::nullopt;
  // OpenSSL counts padding as zero bytes: "QQ==" decodes to 3 bytes, and dropping 2 leaves "A".
  out.resize(out.size() - pad);
  // Bits that the padding leaves over must be zero, so every byte string has one text form.
  if (encode(out) != text) return std::nullopt;
  return out;
}

std::string encode_url(std::string_view bytes) {
  std::string out = encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> decode_url(std::string_view text) {
  // A single leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') return std::nullopt;
  }
  // The outer % 4 keeps full groups unpadded: length 8 adds none, 7 adds one, 6 adds two.
  standard.append((4 - standard.size() % 4) % 4, '=');
  return decode(standard);
}

}  // namespace quillfern::base64
