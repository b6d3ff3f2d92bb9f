/*
 * Answers the page's requests from a read-only table of compressed files held in memory.
 * serve_asset turns the request path into a list of candidate table paths and takes the first one
 * that is present and decompresses. For an HTML page it then writes fresh nonces into the body and
 * builds a policy that names the same numbers, so body and policy belong together and must be sent
 * as a pair.
 */
#include "host/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <random>
#include <utility>

namespace quillfern::host {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX becomes its byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  // One pass only, so decoded text is not decoded again: "%2541" becomes "%41", not "A". A cut-off
  // escape at the end, as in "a%2", is copied unchanged.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A nonce must not be guessable: the system's random source, not a seeded generator.
uint64_t random_number() {
  std::random_device device;
  // Each call of the device gives an unsigned int, so two are joined into 64 bits. The first is
  // widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return (uint64_t{device()} << 32) | device();
}

// Replaces every occurrence of the placeholder by a fresh random number and returns one
// 'nonce-<number>' source per occurrence.
std::vector<std::string> fill_nonces(std::string& page, std::string_view placeholder) {
  std::vector<std::string> sources;
  size_t at = 0;
  while ((at = page.find(placeholder, at)) != std::string::npos) {
    std::string number = std::to_string(random_number());
    page.replace(at, placeholder.size(), number);
    // The search goes on behind the inserted number, whose length differs from the placeholder's.
    at += number.size();
    sources.push_back("'nonce-" + number + "'");
  }
  return sources;
}

}  // namespace

const Asset* AssetTable::find(std::string_view path) const {
  // Exact, case-sensitive match; the returned pointer points into the table, so it is valid as
  // long as the table's entries are.
  for (const Asset& a : assets) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

std::vector<CspHash> AssetTable::hashes_for(std::string_view page_path) const {
  std::vector<CspHash> out;
  for (const PageHashes& p : page_hashes) {
    if (p.path == page_path) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  }
  out.insert(out.end(), global_hashes.begin(), global_hashes.end());
  return out;
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  const uint8_t* next_in = compressed.data();
  size_t avail_in = compressed.size();
  std::array<uint8_t, 16384> buffer;
  BrotliDecoderResult result;
  // All the input is offered at once, so the loop repeats only while the 16384-byte buffer is too
  // small for the output. A decoder that asks for more input has met a truncated stream; that ends
  // the loop and counts as failure below, and the output gathered so far is dropped.
  do {
    uint8_t* next_out = buffer.data();
    size_t avail_out = buffer.size();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // avail_out is the space left over, so the difference is what this round wrote.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // Input that ends early, or bytes after the end of the stream, are not a stored file.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},         {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},           {".json", "application/json"}, {".map", "application/json"},
      {".svg", "image/svg+xml"},      {".png", "image/png"},        {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},        {".gif", "image/gif"},        {".webp", "image/webp"},
      {".ico", "image/x-icon"},       {".woff", "font/woff"},       {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},           {".txt", "text/plain"},       {".wasm", "application/wasm"},
  };
  // The folder part is cut off first, so a dot in a folder name is not taken for an extension:
  // "/v1.2/readme" has none. Of several dots the last counts, so "app.js.map" is looked up as
  // ".map".
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

std::string csp_with_hashes(std::string_view policy, const std::vector<CspHash>& hashes) {
  // Each source is put behind a space, so a list can be joined directly to a directive or to a
  // bare directive name.
  std::string scripts, styles;
  for (const CspHash& h : hashes) {
    std::string& list = h.kind == CspHash::Kind::Script ? scripts : styles;
    list += ' ';
    list += h.source;
  }
  std::vector<std::string> directives;
  bool saw_script = false, saw_style = false;
  size_t start = 0;
  // The policy is split at semicolons. The last piece ends at policy.size(), which sets start one
  // past it and stops the loop; an empty policy or a trailing semicolon gives an empty piece,
  // which is skipped.
  while (start <= policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view d = trim_blanks(policy.substr(start, end - start));
    if (!d.empty()) {
      std::string_view name = d.substr(0, d.find(' '));
      std::string directive(d);
      if (name == "script-src") {
        directive += scripts;
        saw_script = true;
      } else if (name == "style-src") {
        directive += styles;
        saw_style = true;
      }
      directives.push_back(std::move(directive));
    }
    start = end + 1;
  }
  // With the policy "script-src 'self'" and one style source X, the result is "script-src 'self';
  // style-src X". A list without sources adds no directive.
  if (!saw_script && !scripts.empty()) directives.push_back("script-src" + scripts);
  if (!saw_style && !styles.empty()) directives.push_back("style-src" + styles);
  std::string out;
  for (const std::string& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path,
                                       std::string_view policy) {
  std::string_view raw = request_path;
  // One trailing slash goes before decoding and one leading slash after it. "/docs/" becomes
  // "docs" and "/" becomes empty, which stands for the entry page.
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // The order sets the priority: "docs" tries "/docs", "/docs.html", "/docs/index.html", then
  // "/index.html". An unknown path such as "/missing.png" is therefore answered with the entry
  // page, and the type follows the candidate that matched, not the request.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const std::string& candidate : candidates) {
    const Asset* asset = table.find(candidate);
    if (!asset) continue;
    std::optional<std::string> body = brotli_decompress(asset->brotli);
    if (!body) continue;  // bytes that do not decompress count as a missing asset
    ServedAsset served{candidate, std::string(mime_type_for(candidate)), std::move(*body), std::nullopt};
    if (ends_with(candidate, ".html")) {
      std::vector<CspHash> sources = table.hashes_for(candidate);
      std::vector<std::string> script_nonces = fill_nonces(served.body, kScriptNoncePlaceholder);
      std::vector<std::string> style_nonces = fill_nonces(served.body, kStyleNoncePlaceholder);
      // CspHash holds only a view of its source, so n must be a reference into the nonce lists,
      // and those lists must live until csp_with_hashes has copied the text.
      for (const std::string& n : script_nonces) sources.push_back({CspHash::Kind::Script, n});
      for (const std::string& n : style_nonces) sources.push_back({CspHash::Kind::Style, n});
      served.csp = csp_with_hashes(policy, sources);
    }
    return served;
  }
  return std::nullopt;
}

}  // namespace quillfern::host
