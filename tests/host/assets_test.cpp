// Serving the window's page from the compiled-in table: path -> asset or fallback, MIME type,
// the policy header on HTML pages only, hash sources in script-src (and style-src) only.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <map>
#include <string>
#include <vector>

#include "host/app_config.h"
#include "host/assets.h"

namespace quillfern::host {
namespace {

// Base policy passed to serve_asset. The expected headers further down repeat this text in full
// with hash or nonce sources inserted, so a directive changed here has to be changed in each of
// those strings as well.
constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' https: data:; "
    "connect-src 'self' https:";

std::vector<unsigned char> compress(const std::string& s) {
  // size goes into the encoder as the capacity of out and comes back as the number of bytes
  // written, so the buffer must be allocated from it before the call and cut to it afterwards.
  size_t size = BrotliEncoderMaxCompressedSize(s.size()) + 16;
  std::vector<unsigned char> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                                    reinterpret_cast<const uint8_t*>(s.data()), &size, out.data()));
  // Without this cut the unused rest of the buffer would follow the stream as extra bytes, and
  // brotli_decompress refuses input with anything after the end of the stream.
  out.resize(size);
  return out;
}

// A small table like the real one, plus pages that exercise each fallback and a broken entry.
class ServingTable : public ::testing::Test {
 protected:
  // The order matters: stored_ is filled first, then assets_ is built from it, then table_ from
  // assets_. All of them are members, so the bytes live as long as the table whether or not it
  // only refers to them. The map yields its paths sorted, but the nonce test appends "/nonce.html"
  // after "/quillfern.svg" and still expects to find it, so lookup may not depend on sorted
  // entries.
  void SetUp() override {
    add("/index.html", "<!doctype html><title>entry</title>");
    add("/about.html", "<p>about</p>");
    add("/docs/index.html", "<p>docs</p>");
    add("/assets/index-DPOn_oXS.js", "console.log('module');");
    add("/assets/index-LwWYsnXx.css", "body{color:red}");
    // These eight bytes are the PNG signature. They include CR LF and 0x1a, so the body comparison
    // also shows that binary content comes back byte for byte.
    add("/assets/agent-logo-white-Bw4caWSr.png", std::string("\x89PNG\r\n\x1a\n", 8));
    add("/quillfern.svg", "<svg/>");
    add("/data.bin", "raw");
    add("/a b.txt", "spaced");
    // Written to stored_ directly, because add() would compress it. It gets no entry in
    // originals_, which is fine since a request for it is expected to return the entry page.
    stored_["/broken.js"] = {1, 2, 3, 4, 5};  // not Brotli
    for (auto& [path, bytes] : stored_) assets_.push_back(Asset{path, bytes});
    table_ = AssetTable{assets_, pages_, global_};
  }
  void add(const std::string& path, const std::string& content) {
    // The plain text is kept under the same path, so a test can compare a served body with what
    // went in before compression.
    originals_[path] = content;
    stored_[path] = compress(content);
  }

  std::map<std::string, std::string> originals_;
  std::map<std::string, std::vector<unsigned char>> stored_;
  std::vector<Asset> assets_;
  // One hash of each kind on the same page, so the policy test can tell that the script hash lands
  // in script-src and the style hash in style-src.
  CspHash about_hashes_[2] = {{CspHash::Kind::Script, "'sha256-inline-script'"}, {CspHash::Kind::Style, "'sha256-inline-style'"}};
  // Has to stay below about_hashes_: members are initialized in the order they are declared, and
  // this initializer uses that array.
  PageHashes pages_[2] = {{"/index.html", {}}, {"/about.html", about_hashes_}};
  CspHash global_[1] = {{CspHash::Kind::Script, "'sha256-module'"}};
  AssetTable table_;
};

TEST_F(ServingTable, PathsMapToAssetsOrFallBackToTheEntryPage) {
  struct Case {
    const char* request;
    const char* served;
    const char* mime;
  };
  // The rows pin the order of the lookup. An exact path wins; "/about" has none and becomes
  // "/about.html"; "/docs" has no "/docs.html" and becomes "/docs/index.html"; "/settings" matches
  // none of these and gets "/index.html". Percent escapes are decoded first, so "%2D" finds the
  // name with "-", while the invalid "%zz" ends at the entry page instead of an error.
  const std::vector<Case> cases = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/settings", "/index.html", "text/html"},
      {"/settings/", "/index.html", "text/html"},
      {"/nested/deep/path", "/index.html", "text/html"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/assets/index-DPOn_oXS.js", "/assets/index-DPOn_oXS.js", "text/javascript"},
      {"/assets/index%2DDPOn_oXS.js", "/assets/index-DPOn_oXS.js", "text/javascript"},
      {"assets/index-DPOn_oXS.js", "/assets/index-DPOn_oXS.js", "text/javascript"},
      {"/assets/index-LwWYsnXx.css", "/assets/index-LwWYsnXx.css", "text/css"},
      {"/assets/agent-logo-white-Bw4caWSr.png", "/assets/agent-logo-white-Bw4caWSr.png", "image/png"},
      {"/quillfern.svg", "/quillfern.svg", "image/svg+xml"},
      {"/data.bin", "/data.bin", "application/octet-stream"},
      {"/a%20b.txt", "/a b.txt", "text/plain"},
      {"/broken.js", "/index.html", "text/html"},  // stored bytes that do not decompress count as missing
      {"/%zz", "/index.html", "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto served = serve_asset(table_, c.request, kPolicy);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->path, c.served);
    EXPECT_EQ(served->mime_type, c.mime);
    // Looked up by the served path, not the requested one. A served path that add() never stored
    // would yield an empty string here and fail the comparison.
    EXPECT_EQ(served->body, originals_[c.served]);
  }
}

TEST_F(ServingTable, PolicyHeaderOnHtmlOnlyWithHashesInTheirDirectives) {
  struct Case {
    const char* request;
    const char* csp;  // nullptr: no policy header
  };
  // A page's own hashes come before the global one: "/about" lists its inline script hash and then
  // the module hash. "/settings" expects the same header as "/", because the policy follows the
  // page that is served and not the path that was asked for.
  const std::vector<Case> cases = {
      {"/", "default-src 'self'; script-src 'self' 'sha256-module'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' https: data:; connect-src 'self' https:"},
      {"/settings", "default-src 'self'; script-src 'self' 'sha256-module'; style-src 'self' 'unsafe-inline'; "
                    "img-src 'self' https: data:; connect-src 'self' https:"},
      {"/about", "default-src 'self'; script-src 'self' 'sha256-inline-script' 'sha256-module'; "
                 "style-src 'self' 'unsafe-inline' 'sha256-inline-style'; img-src 'self' https: data:; "
                 "connect-src 'self' https:"},
      {"/assets/index-DPOn_oXS.js", nullptr},
      {"/assets/index-LwWYsnXx.css", nullptr},
      {"/assets/agent-logo-white-Bw4caWSr.png", nullptr},
      {"/quillfern.svg", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto served = serve_asset(table_, c.request, kPolicy);
    ASSERT_TRUE(served.has_value());
    if (c.csp) {
      ASSERT_TRUE(served->csp.has_value());
      EXPECT_EQ(*served->csp, c.csp);
    } else {
      EXPECT_FALSE(served->csp.has_value());
    }
  }
}

// Each placeholder occurrence gets a number of its own, fresh for every response, and exactly
// the numbers in the page appear as nonce sources after the hashes of their directive.
TEST_F(ServingTable, NoncePlaceholdersAreFilledAndAddedToTheirDirective) {
  // Two script placeholders and one style placeholder, so numbers_in returns the script numbers at
  // index 0 and 1 and the style number at index 2.
  std::string page =
      "<script nonce=\"__QUILLFERN_SCRIPT_NONCE__\">a()</script><script nonce=\"__QUILLFERN_SCRIPT_NONCE__\">b()"
      "</script><style nonce=\"__QUILLFERN_STYLE_NONCE__\">p{}</style>";
  stored_["/nonce.html"] = compress(page);
  assets_.push_back(Asset{"/nonce.html", stored_["/nonce.html"]});
  // The table is built again after the push_back, since a growing vector can move its elements and
  // a table referring to the old ones would be left with stale memory.
  table_ = AssetTable{assets_, pages_, global_};

  auto numbers_in = [](const std::string& body) {
    std::vector<std::string> out;
    const std::string key = "nonce=\"";
    for (size_t at = body.find(key); at != std::string::npos; at = body.find(key, at + 1)) {
      size_t start = at + key.size();
      // Takes the text from behind the opening quote up to the next quote: for nonce="123" the
      // search stops at the closing quote and 123 is returned.
      out.push_back(body.substr(start, body.find('"', start) - start));
    }
    return out;
  };
  auto first = serve_asset(table_, "/nonce", kPolicy);
  auto second = serve_asset(table_, "/nonce.html", kPolicy);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body.find("__QUILLFERN_"), std::string::npos);
  std::vector<std::string> n = numbers_in(first->body);
  ASSERT_EQ(n.size(), 3u);
  for (const std::string& number : n) {
    EXPECT_FALSE(number.empty());
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << number;
  }
  EXPECT_NE(n[0], n[1]);
  // The second request reaches the same page by its full name, so any difference between the lists
  // comes from fresh numbers and not from another page.
  EXPECT_NE(numbers_in(second->body), n);
  // The expected header is put together from the numbers read out of the body. A header whose
  // numbers differ from those in the tags would make a browser block the inline code.
  EXPECT_EQ(*first->csp, "default-src 'self'; script-src 'self' 'sha256-module' 'nonce-" + n[0] + "' 'nonce-" + n[1] +
                             "'; style-src 'self' 'unsafe-inline' 'nonce-" + n[2] +
                             "'; img-src 'self' https: data:; connect-src 'self' https:");
  // Placeholders in other files are left alone.
  stored_["/nonce.js"] = compress("x('__QUILLFERN_SCRIPT_NONCE__')");
  assets_.push_back(Asset{"/nonce.js", stored_["/nonce.js"]});
  table_ = AssetTable{assets_, pages_, global_};
  EXPECT_EQ(serve_asset(table_, "/nonce.js", kPolicy)->body, "x('__QUILLFERN_SCRIPT_NONCE__')");
}

TEST_F(ServingTable, NothingWhenEvenTheEntryPageIsMissing) {
  std::vector<Asset> only_script = {Asset{"/assets/index-DPOn_oXS.js", stored_["/assets/index-DPOn_oXS.js"]}};
  AssetTable table{only_script, {}, {}};
  // Without "/index.html" the fallback has nowhere to end, so the result is empty; the exact match
  // below does not need the entry page and is still served.
  EXPECT_FALSE(serve_asset(table, "/settings", kPolicy).has_value());
  EXPECT_TRUE(serve_asset(table, "/assets/index-DPOn_oXS.js", kPolicy).has_value());
}

TEST(Brotli, TruncatedOrTrailingBytesDoNotCount) {
  std::vector<unsigned char> good = compress("hello, hello, hello");
  EXPECT_EQ(brotli_decompress(good), "hello, hello, hello");
  // Cutting two bytes leaves a stream that never reaches its end. Output decoded up to that point
  // must not be returned as if it were the whole text.
  std::vector<unsigned char> truncated(good.begin(), good.end() - 2);
  EXPECT_FALSE(brotli_decompress(truncated).has_value());
  std::vector<unsigned char> trailing = good;
  trailing.push_back(0x42);
  EXPECT_FALSE(brotli_decompress(trailing).has_value());
}

std::string sha256_source(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  // A digest of 32 bytes becomes 44 base64 characters, and EVP_EncodeBlock writes a terminating
  // zero after them, so 64 bytes are enough. The returned n does not count that zero.
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

// The table the build compiled in (the interface, or the placeholder page): the entry page's
// policy carries the hash of exactly the module script it loads.
TEST(EmbeddedAssets, EntryPagePolicyCarriesTheHashOfItsModuleScript) {
  AppConfig config = build_app_config();
  EXPECT_EQ(config.csp,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' https: data:; "
            "connect-src 'self' https:");
  EXPECT_EQ(config.csp.size(), 127u);

  auto page = serve_asset(*config.assets, "/", config.csp);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->path, "/index.html");
  EXPECT_EQ(serve_asset(*config.assets, "/index.html", config.csp)->body, page->body);
  EXPECT_EQ(serve_asset(*config.assets, "/settings", config.csp)->body, page->body);

  const std::string tag = "<script type=\"module\" crossorigin src=\"";
  size_t at = page->body.find(tag);
  ASSERT_NE(at, std::string::npos) << page->body;
  // The start of the value is at + tag.size(); its length is the position of the next quote minus
  // that start.
  std::string src = page->body.substr(at + tag.size(), page->body.find('"', at + tag.size()) - at - tag.size());
  auto script = serve_asset(*config.assets, src, config.csp);
  ASSERT_TRUE(script.has_value());
  // Equal paths prove that the script itself was found. A missing asset would also give a result,
  // but with the path of the entry page.
  EXPECT_EQ(script->path, src);
  EXPECT_EQ(script->mime_type, "text/javascript");
  EXPECT_FALSE(script->csp.has_value());

  // The hash is taken over the decompressed body, which is what the browser runs and hashes. The
  // size is 8 characters of prefix, 44 of base64 and the closing quote: 53.
  std::string hash = sha256_source(script->body);
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_EQ(*page->csp, "default-src 'self'; script-src 'self' " + hash +
                            "; style-src 'self' 'unsafe-inline'; img-src 'self' https: data:; connect-src 'self' https:");
}

}  // namespace
}  // namespace quillfern::host
