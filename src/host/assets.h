// The web interface compiled into the program: a table from path to Brotli-compressed bytes, the
// content-security-policy hash sources that go with it, and the rules by which a host serves a
// request of the window's page from it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::host {

// A hash source of the policy, for example 'sha256-<44 characters of Base64>' with its quotes.
struct CspHash {
  enum class Kind { Script, Style };
  Kind kind;
  std::string_view source;
};

// One stored file: its path below the front-end folder ("/index.html", "/assets/index-….js").
struct Asset {
  std::string_view path;
  std::span<const unsigned char> brotli;
};

// Hash sources of one page's inline scripts and styles, keyed by the page's path.
struct PageHashes {
  std::string_view path;
  std::span<const CspHash> hashes;
};

struct AssetTable {
  std::span<const Asset> assets;
  std::span<const PageHashes> page_hashes;
  // Hashes that every page gets: one script hash per script file among the assets.
  std::span<const CspHash> global_hashes;

  // The asset stored under the path, or null.
  const Asset* find(std::string_view path) const;
  // The page's own hashes followed by the global ones.
  std::vector<CspHash> hashes_for(std::string_view page_path) const;
};

// The table generated from the web interface's build output (or the placeholder page when the
// build leaves the interface out). Fixed at build time.
const AssetTable& embedded_assets();

// Decompresses stored bytes; nothing when they are not valid Brotli.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> compressed);

// The MIME type sent for a path, from its extension ("application/octet-stream" when unknown).
std::string_view mime_type_for(std::string_view path);

// The policy with the hashes added: script hashes to script-src, style hashes to style-src.
// A directive that the policy lacks is appended with the hashes alone.
std::string csp_with_hashes(std::string_view policy, const std::vector<CspHash>& hashes);

// Placeholders that an HTML page may hold where a script or style element needs a nonce: each
// occurrence is replaced by a fresh random number when the page is served, and the matching
// 'nonce-<number>' source is added to script-src or style-src of that response's policy.
inline constexpr std::string_view kScriptNoncePlaceholder = "__QUILLFERN_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__QUILLFERN_STYLE_NONCE__";

struct ServedAsset {
  std::string path;       // the table path that answered ("/index.html" for a fallback)
  std::string mime_type;
  std::string body;       // decompressed bytes
  std::optional<std::string> csp;  // set for .html pages only
};

// Serves a request path of the page (as it stands in the URL, percent-encoded, with or without
// a leading "/"): the asset, else the path with ".html", else the path + "/index.html", else the
// entry page. Nothing when even the entry page is missing or its bytes do not decompress. An HTML
// page gets the policy with its own and the global hashes, then its nonces.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path,
                                       std::string_view policy);

}  // namespace quillfern::host
