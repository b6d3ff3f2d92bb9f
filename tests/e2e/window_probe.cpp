// quillfern-window-probe <page folder>: the desktop window (the same GTK host, configuration and
// content security policy as quillfern-agent) showing the files of a test folder in place of the
// embedded interface. The folder's pages are served with the embedded interface's own hash
// sources, so the folder's /index.html gets exactly the policy of the interface's entry page.
// A page reports what it measured with invoke("probe_report", {...}): each such call prints
// "probe: <arguments as JSON>" on standard output and is answered null; "probe_burst" with
// {burst, count} sends `count` events "probe-burst" {"burst": <burst>} and then answers null;
// invoke("probe_setup_done") is answered whether the set-up step had ended when the call reached
// the core; every other command is answered "Command {} not found". With a second argument the
// set-up step lasts until a page call reaches the core, which the window must not let happen
// before it has ended, or until that many milliseconds have passed, as a slow store would, while
// the page is loading.
#include <brotli/encode.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "host/app_config.h"
#include "host/assets.h"
#include "host/gtk/gtk_window.h"
#include "host/host.h"

namespace {

using namespace quillfern;
namespace fs = std::filesystem;

struct StoredFile {
  std::string path;
  std::string compressed;
};

bool compress(const std::string& data, std::string& out) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  out.assign(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size, reinterpret_cast<uint8_t*>(out.data())))
    return false;
  out.resize(size);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: quillfern-window-probe <page folder> [set-up milliseconds]\n");
    return 2;
  }
  const int setup_ms = argc == 3 ? std::atoi(argv[2]) : 0;
  log::init_from_env();
  Result<host::AppConfig> config = host::build_app_config_on_own_thread();
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().c_str());
    return host::kConfigFailureExitCode;
  }

  // The table lives as long as the window: both end with main.
  std::vector<StoredFile> files;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(argv[1], ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    StoredFile f{(fs::path("/") / fs::relative(entry.path(), argv[1])).generic_string(), {}};
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "cannot read %s\n", entry.path().c_str());
      return 1;
    }
    if (!compress(bytes, f.compressed)) {
      std::fprintf(stderr, "cannot compress %s\n", entry.path().c_str());
      return 1;
    }
    files.push_back(std::move(f));
  }
  if (ec || files.empty()) {
    std::fprintf(stderr, "no pages in %s\n", argv[1]);
    return 1;
  }
  std::sort(files.begin(), files.end(), [](const StoredFile& a, const StoredFile& b) { return a.path < b.path; });
  std::vector<host::Asset> assets;
  for (const StoredFile& f : files)
    assets.push_back({f.path, {reinterpret_cast<const unsigned char*>(f.compressed.data()), f.compressed.size()}});
  const host::AssetTable& embedded = host::embedded_assets();
  host::AssetTable table{assets, embedded.page_hashes, embedded.global_hashes};
  config->assets = &table;

  static std::atomic<bool> setup_done{false};
  static std::mutex call_mutex;
  static std::condition_variable call_arrived;
  static bool called = false;
  host::HostOptions options;
  options.invoke = [](host::Invocation& call) {
    if (call.name == "probe_setup_done") {
      call.resolver.resolve_json(setup_done ? "true" : "false");
      {
        std::lock_guard lock(call_mutex);
        called = true;
      }
      call_arrived.notify_all();
      return true;
    }
    if (call.name == "probe_burst") {
      int count = call.args.value("count", 0);
      for (int n = 0; n < count; ++n)
        call.app->emit("probe-burst", nlohmann::json{{"burst", call.args.value("burst", 0)}}.dump());
      call.resolver.resolve_null();
      return true;
    }
    if (call.name != "probe_report") return false;
    std::printf("probe: %s\n", call.args.dump().c_str());
    std::fflush(stdout);
    call.resolver.resolve_null();
    return true;
  };
  options.setup = [setup_ms](const std::shared_ptr<host::Host>&) {
    std::unique_lock lock(call_mutex);
    call_arrived.wait_for(lock, std::chrono::milliseconds(setup_ms), [] { return called; });
    setup_done = true;
    return Status{};
  };
  return host::gtk::run_window(std::move(options), *config);
}
