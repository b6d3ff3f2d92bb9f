// The build step that compiles the web interface in: every file of the build output in the
// table, the hash of each script file as a global script source, and the hashes of a page's own
// inline scripts (not of its external scripts) in that page's list; a page whose inline style or
// style nonce would turn off the policy's 'unsafe-inline' for styles fails the step.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace quillfern::host
