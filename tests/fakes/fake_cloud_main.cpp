// quillfern-fake-cloud [--port N] [--demo] [--keep-state DIR]: the fake cloud service on
// 127.0.0.1 until it is killed.
//   --demo             paced as a remote service (the part store reads and the file host sends
//                      about 4 MB/s, so that a large upload or download can be paused by hand),
//                      with a large generated medium to download
//   --keep-state DIR   the media that uploads created are kept in DIR (their bytes and records)
//                      and served again by the next start with the same DIR
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "fakes/fake_cloud.h"
#include "fakes/fake_cloud_upload.h"
#include "fakes/fake_file_host.h"

namespace fs = std::filesystem;
using quillfern::fake::FakeCloud;
using quillfern::fake::FakeMedia;

namespace {

constexpr std::uint64_t kDemoBytesPerSecond = 4 * 1000 * 1000;
constexpr std::uint64_t kDemoLargeMediumSize = 200 * 1000 * 1000;

// The number at the end of an id ("media-up-12" -> 12), 0 without one.
std::uint64_t id_number(const std::string& id) {
  const auto dash = id.rfind('-');
  if (dash == std::string::npos) return 0;
  return std::strtoull(id.c_str() + dash + 1, nullptr, 10);
}

// The kept media: DIR/media.jsonl holds one record a line, DIR/media/<id>/<n> the parts of its
// original in order. A record is written after its parts, so a record always finds them.
class KeptMedia {
 public:
  explicit KeptMedia(fs::path dir) : dir_(std::move(dir)) {}

  // Adds the kept media to the cloud; returns the highest id number among them.
  std::uint64_t restore(FakeCloud& cloud) const {
    std::uint64_t highest = 0;
    std::ifstream in(dir_ / "media.jsonl");
    for (std::string line; std::getline(in, line);) {
      const auto record = nlohmann::json::parse(line, nullptr, false);
      if (!record.is_object()) continue;  // a line cut short when the stand-in was stopped
      FakeMedia m;
      m.id = record.value("id", "");
      m.project_id = record.value("project_id", "");
      m.filename = record.value("filename", "");
      m.original_parts_size = record.value("size", std::uint64_t{0});
      const std::uint64_t parts = record.value("parts", std::uint64_t{0});
      for (std::uint64_t i = 0; i < parts; ++i) m.original_parts.push_back(dir_ / "media" / m.id / std::to_string(i));
      bool whole = !m.id.empty() && parts > 0;
      for (const auto& p : m.original_parts) whole = whole && fs::exists(p);
      if (!whole) continue;
      highest = std::max(highest, id_number(m.id));
      cloud.state().add_media(m);
      cloud.uploads().add_media_item(m.project_id, m.id, m.filename);
    }
    return highest;
  }

  // Keeps a medium that an upload created (others are the stand-in's own and come back anyway).
  void keep(const FakeMedia& m) const {
    if (m.original_parts.empty()) return;
    const fs::path folder = dir_ / "media" / m.id;
    std::error_code ec;
    fs::create_directories(folder, ec);
    for (std::size_t i = 0; i < m.original_parts.size(); ++i) {
      const fs::path target = folder / std::to_string(i);
      fs::remove(target, ec);
      fs::create_hard_link(m.original_parts[i], target, ec);
      if (ec && !fs::copy_file(m.original_parts[i], target, ec)) {
        std::fprintf(stderr, "cannot keep %s: %s\n", m.id.c_str(), ec.message().c_str());
        return;
      }
    }
    const nlohmann::json record = {{"id", m.id},
                                   {"project_id", m.project_id},
                                   {"filename", m.filename},
                                   {"size", m.original_parts_size},
                                   {"parts", m.original_parts.size()}};
    std::ofstream out(dir_ / "media.jsonl", std::ios::app);
    out << record.dump() << '\n';
  }

 private:
  fs::path dir_;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  bool demo = false;
  std::string keep_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (arg == "--demo") {
      demo = true;
    } else if (arg == "--keep-state" && i + 1 < argc) {
      keep_dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: quillfern-fake-cloud [--port N] [--demo] [--keep-state DIR]\n");
      return 2;
    }
  }
  if (!keep_dir.empty()) {
    // The part store's temporary folder goes inside the kept one, so that keeping an uploaded
    // medium is a hard link of its parts, not a copy.
    // Only this process uses it: what a stand-in that was killed left there goes.
    std::error_code ec;
    fs::remove_all(fs::path(keep_dir) / "tmp", ec);
    fs::create_directories(fs::path(keep_dir) / "tmp", ec);
    ::setenv("TMPDIR", (fs::absolute(keep_dir) / "tmp").c_str(), 1);
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // the server threads inherit the mask

  FakeCloud cloud;
  if (demo) {
    cloud.uploads().parts().set_read_rate(kDemoBytesPerSecond);
    cloud.files().set_rate(kDemoBytesPerSecond);
    // Published first, so that its ETag is the same at every start: a download cut short by a
    // restart goes on from its partial file.
    FakeMedia large;
    large.id = "media-demo-large";
    large.project_id = "proj-1";
    large.filename = "large download.bin";
    large.original_parts_size = kDemoLargeMediumSize;
    cloud.files().publish_generated("media/" + large.id + "/original", kDemoLargeMediumSize);
    cloud.state().add_media(large);
  }
  if (!keep_dir.empty()) {
    const KeptMedia kept{fs::path(keep_dir)};
    cloud.uploads().count_ids_from(kept.restore(cloud));
    cloud.state().on_media_added([kept](const FakeMedia& m) { kept.keep(m); });
  }
  if (auto started = cloud.start(port); !started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  std::printf("listening on http://127.0.0.1:%d/\n", cloud.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  cloud.stop();
  return 0;
}
