/*
 * Sets environment variables and checks the folders that the path functions derive from them. The
 * first test walks the fallback order of the cache folder, the second the two data folders below
 * one base. The functions read the process environment, so the overrides must still be in scope at
 * each call.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/test_support.h"

namespace quillfern {
namespace {

struct CacheBaseCase {
  const char* name;
  std::optional<std::string> localappdata;
  std::optional<std::string> xdg_cache_home;
  std::optional<std::string> home;
  std::string expected;
};

TEST(Paths, CacheBaseFollowsTheFirstUsableFolder) {
  const std::string bad = "/home/caf\xe9";  // Latin-1, not UTF-8
  const std::vector<CacheBaseCase> cases = {
      {"local app data wins", "/lad", "/xdg", "/home/u", "/lad"},
      {"local app data that is not UTF-8 is skipped", bad, "/xdg", "/home/u", "/xdg"},
      {"cache home", std::nullopt, "/xdg", "/home/u", "/xdg"},
      {"cache home that is not UTF-8 is skipped", std::nullopt, bad, "/home/u", "/home/u/.cache"},
      {"empty cache home is unset", std::nullopt, "", "/home/u", "/home/u/.cache"},
      {"home that is not UTF-8 gives the working folder", std::nullopt, std::nullopt, bad, "."},
  };
  for (const auto& c : cases) {
    // An optional without a value reaches ScopedEnv as a null pointer and an empty one as "",
    // which keeps unset and empty apart as inputs, though both must fall through to HOME.
    test::ScopedEnv lad("LOCALAPPDATA", c.localappdata ? c.localappdata->c_str() : nullptr);
    test::ScopedEnv xdg("XDG_CACHE_HOME", c.xdg_cache_home ? c.xdg_cache_home->c_str() : nullptr);
    test::ScopedEnv home("HOME", c.home ? c.home->c_str() : nullptr);
    EXPECT_EQ(platform::cache_base_dir().string(), c.expected) << c.name;
  }
}

TEST(Paths, DataAndTokenFoldersSitSideBySide) {
  test::ScopedEnv xdg("XDG_DATA_HOME", "/data");
  EXPECT_EQ(platform::app_data_dir().string(), "/data/com.quillfern.proxy");
  EXPECT_EQ(platform::token_dir().string(), "/data/quillfern-proxy-client");
}

}  // namespace
}  // namespace quillfern
