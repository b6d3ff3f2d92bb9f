// A pulled plug in the middle of one proxy-plus-source upload. A power cut keeps of each file what
// its last sync put on the disk: the agent runs with a preloaded library that logs every sync, and
// is cut (SIGKILL, then its files cut back) while one request of the upload is with the service
// (the service has acted; its answer trickles). The store's write-ahead log is cut back to each
// commit boundary a power cut can leave: from the end of its last synced commit to the end of the
// last commit written (a 32-byte header, then frames of 24 + page size bytes; a frame whose
// "size after commit" is set ends a commit). A proxy in the cache is cut to its last synced size
// (nothing when it was never synced). Then the agent starts on what is left, against the same fake
// cloud, and every job must end complete, each file with one media record, each object byte-exact.
//
//   QUILLFERN_CAMPAIGN=full   every commit boundary of every window (the short form takes the
//                             synced end and the last commit of each window)
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "crash/campaign.h"

namespace quillfern::test::campaign {
namespace {

struct Window {
  const char* name;
  const char* route;  // the request whose answer is in flight at the cut
  std::size_t nth;    // which request of the route (from 1)
};

// The proxy's upload, then the source's (the follow-up job).
const std::vector<Window> kWindows = {
    {"proxy start", "POST /api/project/media/start-upload", 1},
    {"proxy chunk", "POST /api/project/media/update-chunk-status", 1},
    {"proxy complete", "POST /api/project/media/complete-upload", 1},
    {"proxy media", "POST /api/project/{project}/media", 1},
    {"source start", "POST /api/project/media/start-upload", 2},
    {"source chunk", "POST /api/project/media/update-chunk-status", 2},
    {"source complete", "POST /api/project/media/complete-upload", 2},
    {"source media", "POST /api/project/{project}/media", 2},
};

std::uint32_t big_endian(const std::string& b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

// The lengths of the log that end a commit, in order: the frames that carry the header's salts.
std::vector<std::uint64_t> commit_ends(const std::string& wal) {
  std::vector<std::uint64_t> ends;
  if (wal.size() < 32) return ends;
  const std::uint64_t page = big_endian(wal, 8);
  const std::uint64_t frame = 24 + page;
  for (std::uint64_t at = 32; at + frame <= wal.size(); at += frame) {
    if (wal.compare(at + 8, 8, wal, 16, 8) != 0) break;  // a frame of an earlier generation
    if (big_endian(wal, at + 4) != 0) ends.push_back(at + frame);
  }
  return ends;
}

// The last synced size of each file, by canonical path, from the library's log.
std::map<std::string, std::uint64_t> synced_sizes(const fs::path& log) {
  std::map<std::string, std::uint64_t> sizes;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    sizes[line.substr(space + 1)] = std::strtoull(line.c_str(), nullptr, 10);
  }
  return sizes;
}

std::string canonical_text(const fs::path& p) {
  std::error_code ec;
  auto c = fs::weakly_canonical(p, ec);
  return ec ? p.string() : c.string();
}

// The commit boundaries a power cut can leave in a store's log `wal` (as it was at the kill):
// from the last synced length to the last commit written.
std::vector<std::uint64_t> cut_boundaries(const fs::path& store, const std::string& wal,
                                          const std::map<std::string, std::uint64_t>& synced_sizes) {
  std::uint64_t synced = 0;
  if (auto it = synced_sizes.find(canonical_text(store.string() + "-wal")); it != synced_sizes.end()) synced = it->second;
  std::vector<std::uint64_t> out{synced < 32 ? 0 : synced};
  for (std::uint64_t end : commit_ends(wal))
    if (end > out.front()) out.push_back(end);
  return out;
}

void cut_to(const fs::path& file, std::uint64_t size) {
  std::error_code ec;
  if (fs::exists(file) && fs::file_size(file) > size) fs::resize_file(file, size, ec);
}

struct Outcome {
  bool one_record = true;  // each file has one media record, the job its own
  bool exact = true;       // each object is the file, whole
  bool ended = true;       // every job ended complete
  std::string trouble;
};

class PowerCut {
 public:
  explicit PowerCut(const Window& window) : window_(window) {}

  // Runs the upload to the window and pulls the plug; false when the window never came.
  bool run_to_the_window() {
    if (!w_.launch()) return false;
    w_.add_clip_with_source_upload("scene.mov");
    if (::testing::Test::HasFatalFailure()) return false;
    // The job is on the disk before the power-cut run: stopped, and its store closed once.
    w_.kill();
    { auto closed = Database::open_at(store()); }
    w_.launch_env = {{"LD_PRELOAD", QUILLFERN_SYNC_LOG_LIBRARY}, {"QUILLFERN_SYNC_LOG", sync_log().string()}};
    // An agent built with the address checker accepts a library loaded before its runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    w_.launch_env["ASAN_OPTIONS"] = std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    if (!w_.launch()) return false;
    for (std::size_t i = 1; i < window_.nth; ++i) w_.cloud.script(window_.route, fake::Fault{});
    fake::Fault slow;
    slow.drip = std::chrono::seconds(1);
    w_.cloud.script(window_.route, slow);
    w_.resume_everything();
    const bool inside = eventually([&] { return w_.cloud.journal(window_.route).size() >= window_.nth; }, 60s);
    w_.kill();
    w_.cloud.clear_scripts();
    w_.launch_env.clear();
    wal_ = read_file(fs::path(store().string() + "-wal"));
    synced_ = synced_sizes(sync_log());
    return inside;
  }

  // The commit boundaries the cut can leave: from the last synced one to the last written.
  std::vector<std::uint64_t> boundaries() const {
    return cut_boundaries(store(), wal_, synced_);
  }

  bool main_file_synced() const { return synced_.count(canonical_text(store())) > 0; }

  // Cuts the files to the boundary and what was synced, starts the agent and lets it finish.
  Outcome restart_after_cut(std::uint64_t wal_length) {
    Outcome o;
    const fs::path wal = store().string() + "-wal";
    write_file(wal, wal_.substr(0, std::min<std::uint64_t>(wal_length, wal_.size())));
    fs::remove(store().string() + "-shm");
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(w_.home / "cache", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      auto found = synced_.find(canonical_text(it->path()));
      cut_to(it->path(), found == synced_.end() ? 0 : found->second);
    }
    if (!w_.launch()) {
      o.ended = false;
      o.trouble = "the agent did not start";
      return o;
    }
    w_.resume_everything();
    const auto all_complete = [&] {
      const json jobs = w_.jobs();
      if (jobs.empty()) return false;
      for (const json& j : jobs)
        if (!World::job_ended(j)) return false;
      // The proxy job that asks for its source waits for the follow-up too.
      bool follow_up = false;
      for (const json& j : jobs) follow_up |= j["job_type"] == "hires";
      bool proxy_done = false;
      for (const json& j : jobs) proxy_done |= j["job_type"] != "hires" && j["status"] == "complete";
      return follow_up || !proxy_done;
    };
    eventually(all_complete, 90s);
    judge(o);
    return o;
  }

 private:
  fs::path store() const { return w_.home / "data" / "com.quillfern.proxy" / "quillfern.db"; }
  fs::path sync_log() const { return w_.home / "sync.log"; }

  void judge(Outcome& o) {
    const json jobs = w_.jobs();
    std::map<std::string, fake::FakeUpload> sessions;
    for (const auto& u : w_.cloud.uploads().uploads()) sessions[u.upload_id] = u;
    std::map<std::string, int> records;
    for (const auto& m : w_.cloud.uploads().media_records()) ++records[m.body["file"]["name"].get<std::string>()];
    int hires = 0;
    std::set<std::string> media_ids;
    for (const json& j : jobs) {
      hires += j["job_type"] == "hires";
      if (j["status"] != "complete") {
        o.ended = false;
        o.trouble += " job " + j["job_type"].get<std::string>() + " ended " + j["status"].get<std::string>() + " " +
                     j["error_message"].dump() + ";";
        continue;
      }
      if (!j["media_id"].is_string() || !media_ids.insert(j["media_id"].get<std::string>()).second) {
        o.one_record = false;
        o.trouble += " a job without a media record of its own;";
      }
      const std::string upload_id = j["upload_id"].is_string() ? j["upload_id"].get<std::string>() : "";
      auto object = w_.cloud.uploads().object_bytes(upload_id);
      const bool proxy = j["processing_mode"] == "normal";
      const fs::path sent = proxy ? fs::path(j["proxy_path"].get<std::string>()) : fs::path(j["source_path"].get<std::string>());
      const std::string bytes = read_file(sent);
      // A proxy is whole when it is the size it was made with; an empty one never is.
      const bool whole = !proxy || (!bytes.empty() && j["proxy_file_size"].is_number() &&
                                    j["proxy_file_size"].get<std::uint64_t>() == bytes.size());
      if (!object || *object != bytes || !whole) {
        o.exact = false;
        o.trouble += " the " + std::string(proxy ? "proxy" : "source") + "'s object is " +
                     std::to_string(object ? object->size() : 0) + " bytes, the file " + std::to_string(bytes.size()) + ";";
      }
    }
    if (hires != 1) {
      o.one_record = false;
      o.trouble += " " + std::to_string(hires) + " follow-up jobs;";
    }
    if (records.size() != 2) {
      o.one_record = false;
      o.trouble += " media records for " + std::to_string(records.size()) + " names;";
    }
    for (const auto& [name, n] : records) {
      if (n != 1) {
        o.one_record = false;
        o.trouble += " " + std::to_string(n) + " media records of " + name + ";";
      }
    }
  }

  const Window& window_;
  World w_;
  std::string wal_;
  std::map<std::string, std::uint64_t> synced_;
};

TEST(PowerCutCampaign, EveryStateAPowerCutLeavesEndsWithOneRecordPerFileByteExact) {
  const Options opt = options("power cut");
  std::printf("state (window, log cut): one record per file / byte-exact / none stuck\n");
  int states = 0, clean = 0;
  for (const Window& window : kWindows) {
    SCOPED_TRACE(window.name);
    // The boundaries of the window, from a first run; each later state runs to the window anew,
    // so that the fake cloud is as it was at the cut.
    std::vector<std::uint64_t> cuts;
    {
      PowerCut probe(window);
      ASSERT_TRUE(probe.run_to_the_window()) << window.name << ": the window never came";
      cuts = probe.boundaries();
      if (probe.main_file_synced()) std::printf("  (%s: the store's main file was synced: a checkpoint ran)\n", window.name);
      std::vector<std::size_t> picked;
      for (std::size_t i = 0; i < cuts.size(); ++i)
        if (opt.full || i == 0 || i + 1 == cuts.size()) picked.push_back(i);
      for (std::size_t n = 0; n < picked.size(); ++n) {
        const std::size_t i = picked[n];
        std::optional<PowerCut> again;
        PowerCut* run = &probe;
        if (n > 0) {
          again.emplace(window);
          ASSERT_TRUE(again->run_to_the_window()) << window.name << ": the window never came";
          const auto these = again->boundaries();
          if (i >= these.size()) continue;
          cuts[i] = these[i];
          run = &*again;
        }
        const Outcome o = run->restart_after_cut(cuts[i]);
        ++states;
        const bool ok = o.one_record && o.exact && o.ended;
        clean += ok;
        std::printf("  %-16s cut at %6llu of %zu boundaries (%s): %s / %s / %s%s%s\n", window.name,
                    static_cast<unsigned long long>(cuts[i]), cuts.size(), i == 0 ? "last synced" : "later commit",
                    o.one_record ? "yes" : "NO", o.exact ? "yes" : "NO", o.ended ? "yes" : "NO", ok ? "" : " --",
                    o.trouble.c_str());
        std::fflush(stdout);
      }
    }
  }
  std::printf("power cut campaign: %d of %d states ended with one record per file, byte-exact, none stuck\n", clean,
              states);
  EXPECT_EQ(clean, states);
}

// A pulled plug in the middle of one download. The download is queued and its row put on the
// disk first; then the agent runs with the sync log until the window, and is cut: the store's
// log at each commit boundary a power cut can leave, every file of the download folder cut to its
// last synced size (nothing when it was never synced; its name stays, which is the harder case).
// The agent starts on what is left; the download must end under its own name, byte-exact, with
// nothing left beside it.
struct DownloadWindow {
  const char* name;
  std::uint64_t held_at;  // the body is held after this many bytes
  std::uint64_t cut_at;   // the cut comes once the partial file holds this many
};

const std::vector<DownloadWindow> kDownloadWindows = {
    {"before a byte", 0, 0},
    {"after a step sync", 20 * kMiB, 20 * kMiB},
};

class DownloadPowerCut {
 public:
  static constexpr std::uint64_t kSize = 24 * kMiB;
  static constexpr const char* kName = "long.mov";

  explicit DownloadPowerCut(const DownloadWindow& window) : window_(window) {}

  bool run_to_the_window() {
    if (!w_.launch()) return false;
    Download d;
    d.media_id = "long";
    d.filename = kName;
    d.size = kSize;
    d.seed = 300;
    w_.cloud.state().add_media(fake::FakeMedia{d.media_id, kProject, d.filename, std::nullopt, {}, {}});
    w_.cloud.files().publish_generated(World::file_name(d), d.size, d.seed);
    auto queued = w_.host->ipc("queue_downloads", {{"items", json::array({{{"media_id", d.media_id}, {"filename", kName}}})},
                                                   {"projectId", kProject},
                                                   {"destination", w_.downloads_dir().string()},
                                                   {"downloadType", "original"}});
    if (!queued.ok || queued.value.size() != 1) {
      ADD_FAILURE() << "queue_downloads: " << queued.error;
      return false;
    }
    d.id = queued.value[0]["id"].get<std::string>();
    w_.downloads.push_back(d);
    // The queued row is on the disk before the power-cut run.
    w_.kill();
    { auto closed = Database::open_at(store()); }
    w_.launch_env = {{"LD_PRELOAD", QUILLFERN_SYNC_LOG_LIBRARY}, {"QUILLFERN_SYNC_LOG", sync_log().string()}};
    const char* asan = std::getenv("ASAN_OPTIONS");
    w_.launch_env["ASAN_OPTIONS"] = std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    if (!w_.launch()) return false;
    w_.cloud.files().script(World::file_name(d), {fake::FileFault::stall_after(window_.held_at)});
    w_.host->ipc("start_downloads");
    const fs::path part = w_.downloads_dir() / (std::string(kName) + ".part");
    const bool inside = eventually(
        [&] {
          std::error_code ec;
          if (w_.cloud.files().journal(World::file_name(d)).empty() || !fs::exists(part, ec)) return false;
          if (window_.cut_at == 0) return true;
          // Past a step sync: its length is in the sync log.
          const auto synced = synced_sizes(sync_log());
          auto it = synced.find(canonical_text(part));
          return fs::file_size(part, ec) >= window_.cut_at && it != synced.end() && it->second > 0;
        },
        60s);
    w_.kill();
    w_.launch_env.clear();
    wal_ = read_file(fs::path(store().string() + "-wal"));
    synced_ = synced_sizes(sync_log());
    return inside;
  }

  std::vector<std::uint64_t> boundaries() const {
    return cut_boundaries(store(), wal_, synced_);
  }

  // Cuts what the power cut takes, starts the agent and lets the download end; the trouble found,
  // empty when none. `lost_to`: the partial file keeps only this many bytes, fewer than its last
  // sync made durable (a card that loses flushed data, a repair tool that cuts the file).
  std::string restart_after_cut(std::uint64_t wal_length, std::optional<std::uint64_t> lost_to = std::nullopt) {
    write_file(fs::path(store().string() + "-wal"), wal_.substr(0, std::min<std::uint64_t>(wal_length, wal_.size())));
    fs::remove(store().string() + "-shm");
    for (const auto& e : fs::directory_iterator(w_.downloads_dir())) {
      if (!e.is_regular_file()) continue;
      auto found = synced_.find(canonical_text(e.path()));
      cut_to(e.path(), found == synced_.end() ? 0 : found->second);
      if (lost_to && e.path().filename() == std::string(kName) + ".part") cut_to(e.path(), *lost_to);
    }
    w_.cloud.files().release_stalls();
    if (!w_.launch()) return "the agent did not start";
    w_.resume_everything();
    w_.run_to_the_end(90s);
    const json rows = w_.download_rows();
    if (rows.size() != 1) return std::to_string(rows.size()) + " download rows";
    const json& row = rows[0];
    std::string trouble;
    if (row["status"] != "completed") trouble += " ended " + row["status"].get<std::string>() + " " + row["error_message"].dump() + ";";
    const fs::path dest = w_.downloads_dir() / kName;
    if (row["destination_path"] != dest.string()) trouble += " saved as " + row["destination_path"].dump() + ";";
    if (!(read_file(dest) == fake::FileHost::generated_bytes(0, kSize, 300))) trouble += " " + dest.string() + " differs;";
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(w_.downloads_dir())) names.insert(e.path().filename().string());
    if (names != std::set<std::string>{kName}) {
      trouble += " the folder holds";
      for (const auto& n : names) trouble += " \"" + n + "\"";
      trouble += ";";
    }
    return trouble;
  }

 private:
  fs::path store() const { return w_.home / "data" / "com.quillfern.proxy" / "quillfern.db"; }
  fs::path sync_log() const { return w_.home / "sync.log"; }

  const DownloadWindow& window_;
  World w_;
  std::string wal_;
  std::map<std::string, std::uint64_t> synced_;
};

TEST(PowerCutCampaign, ADownloadCutByAPowerCutEndsUnderItsOwnNameWithNothingBeside) {
  const Options opt = options("download power cut");
  int states = 0, clean = 0;
  for (const DownloadWindow& window : kDownloadWindows) {
    SCOPED_TRACE(window.name);
    std::vector<std::uint64_t> cuts;
    {
      DownloadPowerCut probe(window);
      ASSERT_TRUE(probe.run_to_the_window()) << window.name << ": the window never came";
      cuts = probe.boundaries();
    }
    for (std::size_t i = 0; i < cuts.size(); ++i) {
      if (!opt.full && i != 0 && i + 1 != cuts.size()) continue;
      DownloadPowerCut run(window);
      ASSERT_TRUE(run.run_to_the_window()) << window.name << ": the window never came";
      const auto these = run.boundaries();
      if (i >= these.size()) continue;
      const std::string trouble = run.restart_after_cut(these[i]);
      ++states;
      clean += trouble.empty();
      std::printf("  %-18s cut at %6llu of %zu boundaries (%s): %s%s\n", window.name,
                  static_cast<unsigned long long>(these[i]), these.size(), i == 0 ? "last synced" : "later commit",
                  trouble.empty() ? "ended under its name, nothing beside" : "--", trouble.c_str());
      std::fflush(stdout);
    }
  }
  std::printf("download power cut: %d of %d states ended under the download's own name\n", clean, states);
  EXPECT_EQ(clean, states);
}

// The same cut on a drive that loses bytes it had made durable: the download's partial file holds
// fewer bytes than its record. It is still the download's own (the file it made), so it is begun
// again in its place: the download ends under its own name with nothing beside it.
TEST(PowerCutCampaign, APartialFileThatLostSyncedBytesIsBegunAgainInItsPlace) {
  const DownloadWindow& window = kDownloadWindows.back();
  for (std::uint64_t kept : {std::uint64_t{0}, 5 * kMiB}) {
    SCOPED_TRACE(std::to_string(kept) + " bytes kept");
    DownloadPowerCut run(window);
    ASSERT_TRUE(run.run_to_the_window()) << window.name << ": the window never came";
    const auto these = run.boundaries();
    const std::string trouble = run.restart_after_cut(these.back(), kept);
    EXPECT_EQ(trouble, "");
  }
}

}  // namespace
}  // namespace quillfern::test::campaign
