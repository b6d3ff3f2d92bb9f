// The build step that compiles the web interface in: every file of the build output in the
// table, the hash of each script file as a global script source, and the hashes of a page's own
// inline scripts (not of its external scripts) in that page's list; a page whose inline style or
// style nonce would turn off the policy's 'unsafe-inline' for styles fails the step.
#include <gtest/gtest.h>
#include <fmt/core.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/test_support.h"

namespace quillfern::host {
namespace {

namespace fs = std::filesystem;

std::string sha256_source(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

// Runs the embedder on the folder and returns the C++ source it wrote.
std::string embed(const fs::path& dist, const fs::path& out) {
  platform::Command command{fs::path(QUILLFERN_BINARY_DIR) / "asset_embedder", {dist.string(), out.string()}, {}};
  platform::RunOptions options;
  options.time_limit = std::chrono::seconds(60);
  Result<platform::RunResult> run = platform::run(command, options);
  EXPECT_TRUE(run.ok()) << run.error();
  if (!run.ok()) return {};
  EXPECT_TRUE(run->status.success()) << run->stderr_bytes;
  return test::read_file(out);
}

TEST(AssetEmbedder, ListsFilesAndTheHashSourcesOfScriptsAndInlineContent) {
  test::TempDir dir;
  fs::path dist = dir / "dist";
  fs::create_directories(dist / "assets");
  const std::string inline_script = "window.ready = 1;";
  const std::string second_script = "window.later = 2;";
  const std::string module = "export const x = 1;\n";
  test::write_file(dist / "index.html",
                   "<!doctype html><html><head><script type=\"module\" crossorigin src=\"/assets/index-AbCd1234.js\">"
                   "</script><script data-src=\"x\">" + inline_script + "</script><STYLE></STYLE><SCRIPT>" +
                       second_script + "</SCRIPT><script src=/other.js></script></head><body>"
                       "<div id=\"root\" style=\"width: 40%\"></div></body></html>");
  test::write_file(dist / "assets" / "index-AbCd1234.js", module);
  test::write_file(dist / "plain.html", "<p>no inline content</p>");

  std::string first = embed(dist, dir / "first.cpp");
  EXPECT_NE(first.find("{\"/assets/index-AbCd1234.js\", {kFile"), std::string::npos);
  EXPECT_NE(first.find("{\"/index.html\", {kFile"), std::string::npos);
  EXPECT_NE(first.find("{\"/plain.html\", {}},"), std::string::npos) << "a page without inline content has an empty list";

  // The page's own list: its inline scripts in page order, nothing for external scripts, the
  // empty style element or the style attribute.
  const std::string page_list = "{CspHash::Kind::Script, \"" + sha256_source(inline_script) +
                                "\"},\n    {CspHash::Kind::Script, \"" + sha256_source(second_script) + "\"},\n};";
  EXPECT_NE(first.find(page_list), std::string::npos) << first.substr(first.find("const CspHash"));
  // The global list: the module script over its uncompressed bytes.
  const std::string global = "kGlobalHashes[] = {\n    {CspHash::Kind::Script, \"" + sha256_source(module) + "\"},\n};";
  EXPECT_NE(first.find(global), std::string::npos);

  // One byte more in the module changes its hash source.
  test::write_file(dist / "assets" / "index-AbCd1234.js", module + " ");
  std::string second = embed(dist, dir / "second.cpp");
  EXPECT_EQ(second.find(sha256_source(module)), std::string::npos);
  EXPECT_NE(second.find(sha256_source(module + " ")), std::string::npos);
}

TEST(AssetEmbedder, RefusesAPageThatWouldTurnOffInlineStyles) {
  struct Case {
    const char* page;
    const char* error;  // null: the page embeds
  };
  const Case cases[] = {
      {"<head><style>.bar { width: 1px }</style></head>", "/index.html: an inline <style> element would add its hash"},
      {"<head><STYLE media=\"screen\">p{}</STYLE></head>", "/index.html: an inline <style> element would add its hash"},
      {"<head><link rel=\"stylesheet\" nonce=\"__QUILLFERN_STYLE_NONCE__\" href=\"/a.css\"></head>",
       "/index.html: a style nonce would add 'nonce-...' to style-src"},
      {"<body><div class=\"bar\" style=\"width: 40%\"></div></body>", nullptr},
      {"<head><style></style><link rel=\"stylesheet\" href=\"/a.css\"></head>", nullptr},
      {"<head><script nonce=\"__QUILLFERN_SCRIPT_NONCE__\">1</script></head>", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    test::TempDir dir;
    fs::create_directories(dir / "dist");
    test::write_file(dir / "dist" / "index.html", c.page);
    platform::Command command{fs::path(QUILLFERN_BINARY_DIR) / "asset_embedder",
                              {(dir / "dist").string(), (dir / "out.cpp").string()}, {}};
    Result<platform::RunResult> run = platform::run(command);
    ASSERT_TRUE(run.ok()) << run.error();
    if (c.error) {
      EXPECT_EQ(run->status.code, 1);
      EXPECT_NE(run->stderr_bytes.find(c.error), std::string::npos) << run->stderr_bytes;
      EXPECT_FALSE(fs::exists(dir / "out.cpp"));
    } else {
      EXPECT_TRUE(run->status.success()) << run->stderr_bytes;
      EXPECT_TRUE(fs::exists(dir / "out.cpp"));
    }
  }
}

TEST(AssetEmbedder, RefusesAFolderWithoutTheEntryPage) {
  test::TempDir dir;
  fs::create_directories(dir / "dist");
  test::write_file(dir / "dist" / "app.js", "1");
  platform::Command command{fs::path(QUILLFERN_BINARY_DIR) / "asset_embedder",
                            {(dir / "dist").string(), (dir / "out.cpp").string()}, {}};
  Result<platform::RunResult> run = platform::run(command);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->status.code, 1);
  EXPECT_NE(run->stderr_bytes.find("no index.html in"), std::string::npos) << run->stderr_bytes;
  EXPECT_FALSE(fs::exists(dir / "out.cpp"));
}

// The bytes of the string literals that follow `const std::string_view <name> =` up to the `;`,
// read by the language's rules: nothing when a literal holds an escape that the embedder has no
// business writing, or does not end.
std::optional<std::string> literal_bytes(const std::string& source, const std::string& name) {
  size_t at = source.find("const std::string_view " + name + " =");
  if (at == std::string::npos) return std::nullopt;
  std::string bytes;
  for (size_t i = source.find('=', at) + 1; i < source.size(); ++i) {
    char c = source[i];
    if (c == ';') return bytes;
    if (c != '"') continue;
    for (++i; i < source.size() && source[i] != '"'; ++i) {
      if (source[i] != '\\') {
        if (source[i] == '\n') return std::nullopt;
        bytes += source[i];
        continue;
      }
      char e = ++i < source.size() ? source[i] : '\0';
      if (e == '\\' || e == '"') {
        bytes += e;
      } else if (e == 'n') {
        bytes += '\n';
      } else if (e >= '0' && e <= '7') {
        int value = 0;
        for (int n = 0; n < 3 && i < source.size() && source[i] >= '0' && source[i] <= '7'; ++n, ++i)
          value = value * 8 + (source[i] - '0');
        --i;
        bytes += static_cast<char>(value);
      } else {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

Result<platform::RunResult> embed_texts(std::vector<std::string> args) {
  args.insert(args.begin(), "--texts");
  return platform::run(platform::Command{fs::path(QUILLFERN_BINARY_DIR) / "asset_embedder", args, {}});
}

// The page scripts go in as they stand, whatever bytes they hold.
TEST(AssetEmbedderTexts, EachFileBecomesAConstantWithItsExactBytes) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"quotes, backslashes and a regular expression", "var s = \"a\\\"b\" + '\\\\';\nvar r = /^(https?:\\/\\/)/;\n"},
      {"no line break at the end", "// last line\nreturn 1;"},
      {"carriage returns, tabs and a digit after a control byte", "a\r\n\tb\x01" "7\n"},
      {"bytes that are not UTF-8, a line separator and a comment closer", std::string("\xff\xfe */ \xe2\x80\xa8\n")},
      {"blank lines only", "\n\n"},
      {"empty", ""},
  };
  test::TempDir dir;
  std::vector<std::string> args = {(dir / "texts.cpp").string(), "quillfern::host::probe"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    fs::path file = dir / ("file" + std::to_string(i) + ".js");
    test::write_file(file, cases[i].text);
    args.push_back("kText" + std::to_string(i) + "=" + file.string());
  }
  Result<platform::RunResult> run = embed_texts(args);
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_TRUE(run->status.success()) << run->stderr_bytes;
  std::string source = test::read_file(dir / "texts.cpp");
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(literal_bytes(source, "kText" + std::to_string(i)), cases[i].text) << cases[i].what;
}

TEST(AssetEmbedderTexts, ABadArgumentOrAMissingFileWritesNothing) {
  test::TempDir dir;
  test::write_file(dir / "a.js", "1;\n");
  struct Case {
    std::string arg;
    const char* error;
  } cases[] = {
      {"kA", "expected <name>=<file>, got kA"},
      {fmt::format("={}", (dir / "a.js").string()), "expected <name>=<file>, got ="},
      {fmt::format("kA={}", (dir / "missing.js").string()), "cannot read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    Result<platform::RunResult> run = embed_texts({(dir / "out.cpp").string(), "ns", "kB=" + (dir / "a.js").string(), c.arg});
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->status.code, 1);
    EXPECT_NE(run->stderr_bytes.find(c.error), std::string::npos) << run->stderr_bytes;
    EXPECT_FALSE(fs::exists(dir / "out.cpp"));
  }
}

}  // namespace
}  // namespace quillfern::host
