// The configuration fixed at build time: identity, the window record, package facts, icons and
// companion programs, as the host and the package need them.
#include <gtest/gtest.h>

#include "host/app_config.h"
#include "host/assets.h"

namespace quillfern::host {
namespace {

// Both tests hand a freshly built configuration to this one helper, which compares it with literal
// values, so the direct build and the build on a separate thread answer to the same list. A
// deliberate change of a configured value must be made here too. A failing ASSERT returns from
// this helper only; the calling test carries on.
void expect_fixed_values(const AppConfig& c) {
  EXPECT_EQ(c.product_name, "Quillfern Agent");
  EXPECT_EQ(c.version, "0.1.13");
  EXPECT_EQ(c.identifier, "com.quillfern.proxy");

  // Must hold before the main window is read below, so it stops the helper instead of only
  // recording a failure.
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Quillfern Agent");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 1000);
  EXPECT_EQ(w.height, 700);
  EXPECT_EQ(w.min_width, 800);
  EXPECT_EQ(w.min_height, 500);
  EXPECT_TRUE(w.center);
  EXPECT_TRUE(w.resizable);
  EXPECT_TRUE(w.drag_drop);
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.focus);

  EXPECT_EQ(c.dev_url, "http://127.0.0.1:1420/");
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(c.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                               "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(c.external_bins, (std::vector<std::string>{"binaries/mediainfo", "binaries/ffmpeg"}));

  EXPECT_EQ(c.package.name, "Quillfern Agent");
  EXPECT_EQ(c.package.version.major, 0u);
  EXPECT_EQ(c.package.version.minor, 1u);
  EXPECT_EQ(c.package.version.patch, 13u);
  EXPECT_EQ(c.package.authors, "Quillfern");
  EXPECT_EQ(c.package.description, "Quillfern Proxy Client - Generate and upload video proxies");
  EXPECT_EQ(c.package.package_name, "quillfern-proxy-client");

  EXPECT_EQ(c.icon.width, 256);
  EXPECT_EQ(c.icon.height, 256);
  // 256 x 256 pixels at 4 bytes each give 262144.
  EXPECT_EQ(c.icon.rgba.size(), 262144u);
  ASSERT_NE(c.assets, nullptr);
  EXPECT_NE(c.assets->find("/index.html"), nullptr);
}

TEST(AppConfig, HoldsTheFixedValuesOfTheApplication) { expect_fixed_values(build_app_config()); }

TEST(AppConfig, StartUpBuildsTheSameRecordOnAThreadOfItsOwn) {
  Result<AppConfig> c = build_app_config_on_own_thread();
  // Ends the test on an error, since the lines below dereference the result.
  ASSERT_TRUE(c.ok()) << c.error();
  expect_fixed_values(*c);
  // The helper checks only the size of the pixel data; this compares its bytes with those of a
  // second build.
  EXPECT_EQ(c->icon.rgba, build_app_config().icon.rgba);
}

}  // namespace
}  // namespace quillfern::host
