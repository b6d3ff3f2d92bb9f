// Build step: compresses every file of the web interface's build output with Brotli and writes a
// C++ source holding the asset table and the content-security-policy hash sources (the SHA-256 of
// each script file, and of the inline scripts of each HTML page). A page whose inline style or style
// nonce would turn off the policy's 'unsafe-inline' for styles fails the step.
//
// With --texts it writes files as they stand into string constants instead (the page bridge's
// scripts, which the host joins into the script it gives each page): each <name>=<file> becomes
// `extern const std::string_view <name>` in the namespace, for a declaration elsewhere to match.
//
//   asset_embedder <dist folder> <output .cpp>
//   asset_embedder --texts <output .cpp> <namespace> <name>=<file>...
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/assets.h"

namespace fs = std::filesystem;

namespace {

struct Hash {
  bool script;
  std::string source;
};

struct File {
  std::string path;  // "/assets/index-….js"
  std::string bytes;
  std::string compressed;
  std::vector<Hash> inline_hashes;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  if (!in && !in.eof()) throw std::runtime_error("cannot read " + p.string());
  return s.str();
}

std::string brotli(const std::string& data, bool text) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("Brotli compression failed");
  out.resize(size);
  return out;
}

// 'sha256-<Base64 of the digest>' with its quotes: 53 characters.
std::string sha256_source(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// True when the attribute text of a tag (lower case) names the attribute, with or without a value.
bool has_attribute(const std::string& attrs, const std::string& name) {
  size_t i = 0;
  auto space = [&](size_t at) { return at < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[at])); };
  while (i < attrs.size()) {
    while (space(i) || (i < attrs.size() && attrs[i] == '/')) ++i;
    size_t start = i;
    while (i < attrs.size() && !space(i) && attrs[i] != '=' && attrs[i] != '/') ++i;
    std::string found = attrs.substr(start, i - start);
    while (space(i)) ++i;
    if (i < attrs.size() && attrs[i] == '=') {
      ++i;
      while (space(i)) ++i;
      if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
        size_t close = attrs.find(attrs[i], i + 1);
        i = close == std::string::npos ? attrs.size() : close + 1;
      } else {
        while (i < attrs.size() && !space(i)) ++i;
      }
    }
    if (!found.empty() && found == name) return true;
  }
  return false;
}

// Hashes of the inline <script> (without src) and <style> elements of a page.
std::vector<Hash> inline_hashes(const std::string& html) {
  std::vector<Hash> out;
  std::string low = lower(html);
  for (const char* tag : {"script", "style"}) {
    std::string open = std::string("<") + tag;
    std::string close = std::string("</") + tag;
    size_t pos = 0;
    while ((pos = low.find(open, pos)) != std::string::npos) {
      size_t after = pos + open.size();
      if (after < low.size() && low[after] != '>' && !std::isspace(static_cast<unsigned char>(low[after]))) {
        pos = after;
        continue;
      }
      size_t tag_end = low.find('>', after);
      if (tag_end == std::string::npos) break;
      std::string attrs = low.substr(after, tag_end - after);
      size_t body_end = low.find(close, tag_end + 1);
      if (body_end == std::string::npos) break;
      bool external = std::string(tag) == "script" && has_attribute(attrs, "src");
      std::string body = html.substr(tag_end + 1, body_end - tag_end - 1);
      if (!external && !body.empty()) out.push_back({std::string(tag) == "script", sha256_source(body)});
      pos = body_end + close.size();
    }
  }
  return out;
}

// The window's policy lets inline styles through ('unsafe-inline' in style-src) because the
// interface sets widths and colours in style attributes (progress bars among them). Browsers
// ignore 'unsafe-inline' as soon as style-src also holds a hash or a nonce, and every such
// attribute would then silently stop applying. So a page that would bring one fails the build.
void refuse_style_sources(const File& page) {
  for (const Hash& h : page.inline_hashes) {
    if (!h.script)
      throw std::runtime_error(page.path + ": an inline <style> element would add its hash to style-src, where browsers "
                               "then ignore 'unsafe-inline' and the page's style attributes stop applying; move its "
                               "rules to a style sheet file");
  }
  if (page.bytes.find(quillfern::host::kStyleNoncePlaceholder) != std::string::npos)
    throw std::runtime_error(page.path + ": a style nonce would add 'nonce-...' to style-src, where browsers then ignore "
                             "'unsafe-inline' and the page's style attributes stop applying");
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string hash_list(const std::vector<Hash>& hashes) {
  std::string out;
  for (const Hash& h : hashes)
    out += "    {CspHash::Kind::" + std::string(h.script ? "Script" : "Style") + ", " + cpp_string(h.source) + "},\n";
  return out;
}

// One string literal per line of the text, so that the generated source stays readable.
std::string cpp_lines(const std::string& text) {
  if (text.empty()) return "\"\"";
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    out += "\n    " + cpp_string(text.substr(start, end - start));
    start = end;
  }
  return out;
}

// Writes beside the target and renames, so that a failed step never leaves half a source.
void write_output(const fs::path& out, const std::string& text) {
  fs::create_directories(out.parent_path());
  fs::path tmp = out;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    f.close();
    if (!f) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, out);
}

// asset_embedder --texts <output .cpp> <namespace> <name>=<file>...
int embed_texts(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: asset_embedder --texts <output .cpp> <namespace> <name>=<file>...\n";
    return 2;
  }
  std::ostringstream o;
  o << "// Generated by asset_embedder --texts. Do not edit.\n#include <string_view>\n\nnamespace " << argv[3]
    << " {\n";
  for (int i = 4; i < argc; ++i) {
    std::string arg = argv[i];
    size_t eq = arg.find('=');
    if (eq == 0 || eq == std::string::npos) throw std::runtime_error("expected <name>=<file>, got " + arg);
    std::string name = arg.substr(0, eq);
    fs::path file = arg.substr(eq + 1);
    std::string text = read_all(file);
    o << "\n// " << file.filename().generic_string() << ": " << text.size() << " bytes\nextern const std::string_view "
      << name << ";\nconst std::string_view " << name << " =" << cpp_lines(text) << ";\n";
  }
  o << "\n}  // namespace " << argv[3] << "\n";
  write_output(argv[2], o.str());
  return 0;
}

// asset_embedder <dist folder> <output .cpp>
int embed_interface(const fs::path& dist, const fs::path& out) {
  std::vector<File> files;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    File f;
    f.path = "/" + fs::relative(entry.path(), dist).generic_string();
    f.bytes = read_all(entry.path());
    bool text = ends_with(f.path, ".html") || ends_with(f.path, ".js") || ends_with(f.path, ".css") ||
                ends_with(f.path, ".svg") || ends_with(f.path, ".json");
    f.compressed = brotli(f.bytes, text);
    if (ends_with(f.path, ".html")) {
      f.inline_hashes = inline_hashes(f.bytes);
      refuse_style_sources(f);
    }
    files.push_back(std::move(f));
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
  if (std::none_of(files.begin(), files.end(), [](const File& f) { return f.path == "/index.html"; }))
    throw std::runtime_error("no index.html in " + dist.string());

  std::vector<Hash> global;
  for (const File& f : files)
    if (ends_with(f.path, ".js") || ends_with(f.path, ".mjs")) global.push_back({true, sha256_source(f.bytes)});

  std::ostringstream o;
  o << "// Generated by asset_embedder from " << dist.generic_string() << ". Do not edit.\n"
    << "#include \"host/assets.h\"\n\nnamespace quillfern::host {\nnamespace {\n\n";
  size_t stored = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    o << "// " << files[i].path << ": " << files[i].bytes.size() << " bytes, " << files[i].compressed.size()
      << " stored\nconst unsigned char kFile" << i << "[] = {";
    for (size_t j = 0; j < files[i].compressed.size(); ++j) {
      if (j % 20 == 0) o << "\n   ";
      o << ' ' << static_cast<unsigned>(static_cast<unsigned char>(files[i].compressed[j])) << ',';
    }
    o << "\n};\n\n";
    stored += files[i].compressed.size();
  }
  o << "const Asset kAssets[] = {\n";
  for (size_t i = 0; i < files.size(); ++i)
    o << "    {" << cpp_string(files[i].path) << ", {kFile" << i << ", sizeof kFile" << i << "}},\n";
  o << "};\n\n";
  std::vector<size_t> pages;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!ends_with(files[i].path, ".html")) continue;
    pages.push_back(i);
    if (!files[i].inline_hashes.empty())
      o << "const CspHash kPageHashes" << i << "[] = {\n" << hash_list(files[i].inline_hashes) << "};\n";
  }
  o << "const PageHashes kPages[] = {\n";
  for (size_t i : pages) {
    o << "    {" << cpp_string(files[i].path) << ", ";
    if (files[i].inline_hashes.empty()) o << "{}";
    else o << "kPageHashes" << i;
    o << "},\n";
  }
  o << "};\n";
  if (!global.empty()) o << "const CspHash kGlobalHashes[] = {\n" << hash_list(global) << "};\n";
  o << "\n}  // namespace\n\nconst AssetTable& embedded_assets() {\n"
    << "  static const AssetTable table{kAssets, kPages, " << (global.empty() ? "{}" : "kGlobalHashes") << "};\n"
    << "  return table;\n}\n\n}  // namespace quillfern::host\n";

  write_output(out, o.str());
  std::cout << "embedded " << files.size() << " files of " << dist.generic_string() << " (" << stored
            << " bytes stored)\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc >= 2 && std::string(argv[1]) == "--texts") return embed_texts(argc, argv);
    if (argc != 3) {
      std::cerr << "usage: asset_embedder <dist folder> <output .cpp>\n"
                   "       asset_embedder --texts <output .cpp> <namespace> <name>=<file>...\n";
      return 2;
    }
    return embed_interface(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "asset_embedder: " << e.what() << "\n";
    return 1;
  }
}
