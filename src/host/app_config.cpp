/*
 * Fills the application's configuration from constants, draws the window icon in code, and can run
 * that assembly on a thread with a fixed stack size. build_app_config_on_own_thread starts
 * build_on_thread, which calls build_app_config and leaves either the result or an error text in a
 * ConfigThread record. The two threads share that record without a lock, so it is read only after
 * the join.
 */
#include "host/app_config.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <optional>
#include <string_view>

#include "build_config.h"
#include "host/assets.h"

namespace quillfern::host {
namespace {

// script-src has no 'unsafe-inline', so an inline script runs only when a hash or nonce source for
// it is added to the policy.
constexpr const char* kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' https: data:; "
    "connect-src 'self' https:";

// Reads up to three numbers parted by dots and stops at the first thing that does not fit; parts
// not reached stay 0. "1.4" gives 1, 4, 0 and "2.0.5-beta" gives 2, 0, 5.
SemVer parse_version(std::string_view text) {
  SemVer v;
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (uint64_t* part : parts) {
    auto [next, ec] = std::from_chars(text.data(), text.data() + text.size(), *part);
    text.remove_prefix(static_cast<size_t>(next - text.data()));
    if (ec != std::errc() || text.empty() || text.front() != '.') break;
    text.remove_prefix(1);
  }
  return v;
}

// The window icon, drawn once: a leaf-green ring with a tail on a dark rounded square, with
// smooth edges.
WindowIcon draw_icon() {
  constexpr int kSize = 256;
  WindowIcon icon{kSize, kSize, std::vector<uint8_t>(kSize * kSize * 4)};
  auto clamp01 = [](double x) { return std::clamp(x, 0.0, 1.0); };
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      double px = x + 0.5, py = y + 0.5;
      // Rounded square, corner radius 48, 8 px margin.
      double qx = std::max(std::abs(px - 128.0) - 72.0, 0.0);
      double qy = std::max(std::abs(py - 128.0) - 72.0, 0.0);
      // Signed distance to the rounded edge, negative inside: 72 + 48 = 120 from the centre leaves
      // the 8 px margin. Clamping 0.5 minus such a distance gives pixels on an edge partial cover,
      // which makes it smooth.
      double square = std::sqrt(qx * qx + qy * qy) - 48.0;
      double bg = clamp01(0.5 - square);
      // Ring of radius 62 and width 22, centred a little up and left.
      double d = std::hypot(px - 120.0, py - 118.0);
      double ring = clamp01(0.5 - (std::abs(d - 62.0) - 11.0));
      // Tail from the ring's lower right towards the corner.
      double tx = px - 160.0, ty = py - 158.0;
      // Axes turned by 45 degrees, so the tail is a straight bar 22 wide. It starts at -10, about
      // 46.6 from the ring's centre and short of the ring's inner edge at 51, so the two join
      // without a gap.
      double along = (tx + ty) / std::sqrt(2.0);
      double across = (tx - ty) / std::sqrt(2.0);
      double tail = (along > -10.0 && along < 48.0) ? clamp01(0.5 - (std::abs(across) - 11.0)) : 0.0;
      double fg = std::max(ring, tail) * bg;
      uint8_t* p = &icon.rgba[(static_cast<size_t>(y) * kSize + x) * 4];
      double r = 0x1f * (1 - fg) + 0x4a * fg, g = 0x23 * (1 - fg) + 0xde * fg, b = 0x28 * (1 - fg) + 0x80 * fg;
      p[0] = static_cast<uint8_t>(std::lround(r));
      p[1] = static_cast<uint8_t>(std::lround(g));
      p[2] = static_cast<uint8_t>(std::lround(b));
      p[3] = static_cast<uint8_t>(std::lround(255 * bg));
    }
  }
  return icon;
}

}  // namespace

AppConfig build_app_config() {
  AppConfig c;
  c.product_name = kProductName;
  c.version = build::kAppVersion;
  c.identifier = build::kAppIdentifier;

  WindowConfig main;
  main.label = "main";
  main.title = c.product_name;
  main.url = "index.html";
  main.width = 1000;
  main.height = 700;
  main.min_width = 800;
  main.min_height = 500;
  main.center = true;
  // main_window() returns windows.front(), so the list must not stay empty.
  c.windows.push_back(main);

  c.csp = kCsp;
  c.dev_url = "http://127.0.0.1:1420/";
  c.frontend_dist = "../dist";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  c.external_bins = {"binaries/mediainfo", "binaries/ffmpeg"};
  c.assets = &embedded_assets();
  c.package = PackageInfo{c.product_name, parse_version(c.version), "Quillfern",
                          "Quillfern Proxy Client - Generate and upload video proxies", "quillfern-proxy-client"};
  c.icon = draw_icon();
  return c;
}

namespace {

struct ConfigThread {
  std::optional<AppConfig> config;
  std::string error;
};

void* build_on_thread(void* arg) {
  auto* t = static_cast<ConfigThread*>(arg);
  // An exception that left the thread function would end the program, so it is turned into text
  // for the waiting thread.
  try {
    t->config = build_app_config();
  } catch (const std::exception& e) {
    t->error = e.what();
  } catch (...) {
    t->error = "unknown error";
  }
  return nullptr;
}

}  // namespace

Result<AppConfig> build_app_config_on_own_thread() {
  constexpr size_t kStack = size_t{8} << 20;
  ConfigThread work;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail("unable to create thread with 8MiB stack");
  pthread_t thread;
  bool started = pthread_attr_setstacksize(&attr, kStack) == 0 &&
                 pthread_create(&thread, &attr, &build_on_thread, &work) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return fail("unable to create thread with 8MiB stack");
  // The new thread writes to work, which lives in this stack frame, so the function must not
  // return before the join.
  pthread_join(thread, nullptr);
  if (!work.config) return fail("Failed to create the application configuration: " + work.error);
  return std::move(*work.config);
}

}  // namespace quillfern::host
