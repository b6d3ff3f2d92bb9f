// The agent killed with SIGKILL again and again while it encodes, uploads and downloads, each time
// started again on the same data folder. The kill points come from the run's own timeline: each
// cycle picks a phase that still has work and kills after a drawn number of that phase's progress
// events (plus a drawn fraction of a second, so kills also land in the middle of a transfer). In
// the end every job and download must have completed, byte-exact, none lost or doubled, and no
// part that the service had already taken was sent again.
//
//   QUILLFERN_CAMPAIGN=full        more work and more kills (the short form runs in CI)
//   QUILLFERN_CAMPAIGN_SEED=<n>    replays the kill points of a printed seed
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "crash/campaign.h"

namespace quillfern::test::campaign {
namespace {

enum class Phase { Encode, Upload, Download };
const char* name(Phase p) {
  switch (p) {
    case Phase::Encode: return "encode";
    case Phase::Upload: return "upload";
    case Phase::Download: return "download";
  }
  return "";
}

// Whether an event is a step of the phase on the timeline.
bool step_of(Phase p, const Event& e) {
  switch (p) {
    case Phase::Encode: return e.name == "job-progress" && e.payload["status"] == "encoding";
    case Phase::Upload: return e.name == "job-progress" && e.payload["status"] == "uploading";
    case Phase::Download: return e.name == "download:progress";
  }
  return false;
}

TEST(CrashCampaign, EveryJobAndDownloadEndsExactAfterRepeatedKills) {
  const Options opt = options("crash");
  std::mt19937_64 rng(opt.seed);
  Load load;
  int kills = 20;
  if (opt.full) {
    load.clips = 8;
    load.clip_seconds = 8;
    load.clip_size = "960x540";
    load.direct_sizes = {45 * kMiB, 32 * kMiB, 27 * kMiB};
    load.download_sizes = {40 * kMiB, 24 * kMiB, 16 * kMiB, 30 * kMiB};
    kills = 60;
  } else {
    load.clips = 2;
    load.clip_seconds = 3;
    load.direct_sizes = {20 * kMiB, 10 * kMiB};
    load.download_sizes = {12 * kMiB, 8 * kMiB, 10 * kMiB};
  }

  World w;
  // A slow uplink and downlink, so a transfer spans several kill points. Slow enough that the
  // short form's work outlasts its kills on a quick machine too: a transfer resumes where it
  // stopped, so a kill costs it little. Once the kills are over, the rest goes at full speed.
  w.cloud.uploads().parts().set_read_rate(opt.full ? 12 * kMiB : 2 * kMiB);
  w.cloud.files().set_rate(opt.full ? 2 * kMiB : kMiB / 4);
  ASSERT_TRUE(w.launch());
  w.add(load);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  w.resume_everything();

  std::map<std::string, int> killed_in;  // phase -> kills
  int late = 0;                          // kills whose drawn step did not come in time
  for (int k = 0; k < kills; ++k) {
    // The phases that still have work, by the agent's own lists.
    std::vector<Phase> open;
    bool encode_left = false, upload_left = false, download_left = false;
    for (const json& j : w.jobs()) {
      if (World::job_ended(j)) continue;
      upload_left = true;
      if (j["processing_mode"] == "normal" && !j["upload_id"].is_string()) encode_left = true;
    }
    for (const json& d : w.download_rows()) download_left |= !World::download_ended(d);
    if (encode_left) open.push_back(Phase::Encode);
    if (upload_left) open.push_back(Phase::Upload);
    if (download_left) open.push_back(Phase::Download);
    if (open.empty()) break;
    // Each phase in turn while it has work, so the kills spread over all three. Downloads come
    // first: they resume where they stopped and are the quickest work, so on a later turn they
    // may have ended already.
    const Phase wanted = static_cast<Phase>((k + 2) % 3);
    const Phase phase = std::find(open.begin(), open.end(), wanted) != open.end() ? wanted : open[rng() % open.size()];
    const std::size_t steps = 1 + rng() % (phase == Phase::Download ? 8 : 2);
    const auto extra = std::chrono::milliseconds(rng() % 400);

    const auto began = std::chrono::steady_clock::now();
    const std::size_t from = w.host->events().size();
    bool reached = eventually(
        [&] {
          w.react();
          std::size_t n = 0;
          auto es = w.host->events();
          for (std::size_t i = from; i < es.size(); ++i) n += step_of(phase, es[i]);
          return n >= steps;
        },
        5s);
    if (reached) {
      const auto until = std::chrono::steady_clock::now() + extra;
      while (std::chrono::steady_clock::now() < until) {
        w.react();
        std::this_thread::sleep_for(10ms);
      }
    } else {
      ++late;
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    w.kill();
    ++killed_in[name(phase)];
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(w.launch());
    w.resume_everything();
    const auto back = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
    std::printf("  kill %2d: %-8s after step %zu +%3lld ms%s (%lld ms in), back in %lld ms\n", k + 1, name(phase),
                steps, static_cast<long long>(extra.count()), reached ? "" : " (step not reached)",
                static_cast<long long>(waited.count()), static_cast<long long>(back.count()));
    std::fflush(stdout);
  }

  w.cloud.uploads().parts().set_read_rate(0);
  w.cloud.files().set_rate(0);
  ASSERT_TRUE(w.run_to_the_end(opt.full ? 600s : 240s)) << "work did not end; jobs " << w.jobs().dump()
                                                       << " downloads " << w.download_rows().dump();
  int total_kills = 0;
  for (const auto& [phase, n] : killed_in) total_kills += n;
  std::printf("crash campaign: %d kills (", total_kills);
  for (const auto& [phase, n] : killed_in) std::printf(" %s %d", phase.c_str(), n);
  std::printf(" ), %d without their drawn step in 5 s, %d starts of the agent\n", late, w.launches);
  const World::Ends ends = w.check_ends(true);
  const int again = w.finished_parts_sent_again();
  w.print_ends(ends);
  std::printf("  finished parts sent again: %d\n", again);
  EXPECT_EQ(again, 0);
  EXPECT_GE(total_kills, 20);
  EXPECT_GE(killed_in["encode"], 1);
  EXPECT_GE(killed_in["upload"], 1);
  EXPECT_GE(killed_in["download"], 1);
}

// The narrow windows of an upload, where the service has acted and the agent has not yet stored
// what it answered: the agent is killed inside each. The answer of the window's request trickles
// out slowly, so when the request shows in the fake cloud's journal (its route has run), the agent
// is certainly still waiting for it.
struct Window {
  const char* name;
  const char* route;  // the request whose answer is in flight; null: the follow-up window
  std::size_t nth;    // which request of the route (from 1)
};

const std::vector<Window> kWindows = {
    {"start", "POST /api/project/media/start-upload", 1},
    {"chunk 1", "POST /api/project/media/update-chunk-status", 1},
    {"chunk 2", "POST /api/project/media/update-chunk-status", 2},
    {"chunk 3", "POST /api/project/media/update-chunk-status", 3},
    {"complete", "POST /api/project/media/complete-upload", 1},
    {"media", "POST /api/project/{project}/media", 1},
    {"follow-up", nullptr, 0},  // killed as soon as the follow-up job has been announced
};

// One kill inside the window and one restart; true when the work then ended byte-exact, with one
// media record per file and no part sent twice.
bool kill_inside(const Window& window) {
  const int failures_before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  World w;
  if (!w.launch()) return false;
  if (window.route) {
    // Three parts of the fake cloud's 10 MiB.
    w.add_direct_upload("take.mov", 21 * kMiB, 7);
    for (std::size_t i = 1; i < window.nth; ++i) w.cloud.script(window.route, fake::Fault{});
    fake::Fault slow;
    slow.drip = 1s;
    w.cloud.script(window.route, slow);
  } else {
    w.add_clip_with_source_upload("scene.mov");
  }
  if (::testing::Test::HasFatalFailure()) return false;
  w.resume_everything();
  const bool inside = eventually(
      [&] {
        if (window.route) return w.cloud.journal(window.route).size() >= window.nth;
        return !w.host->events("job-created").empty();
      },
      60s);
  EXPECT_TRUE(inside) << window.name << ": the window never came";
  w.kill();
  w.cloud.clear_scripts();
  if (!w.launch()) return false;
  w.resume_everything();
  EXPECT_TRUE(w.run_to_the_end(120s)) << window.name << ": work did not end; jobs " << w.jobs().dump();
  EXPECT_TRUE(w.expect_follow_ups()) << window.name << ": a second follow-up job";
  w.check_ends(true);
  EXPECT_EQ(w.finished_parts_sent_again(), 0);
  if (!window.route) {
    EXPECT_EQ(w.cloud.uploads().media_records().size(), 2u) << "one record for the proxy, one for the source";
  }
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() == failures_before;
}

TEST(CrashCampaign, KillsInsideEachWindowOfAnUploadLeaveNothingDoubleOrDamaged) {
  const Options opt = options("crash window");
  const int rounds = opt.full ? 5 : 1;
  std::printf("restarts that ended byte-exact with one media record and no part sent twice:\n");
  for (const Window& window : kWindows) {
    int clean = 0;
    for (int r = 0; r < rounds; ++r) {
      SCOPED_TRACE(std::string("window ") + window.name);
      clean += kill_inside(window) ? 1 : 0;
    }
    std::printf("  %-10s %d of %d\n", window.name, clean, rounds);
    std::fflush(stdout);
    EXPECT_EQ(clean, rounds) << window.name;
  }
}

// The user saves a file of their own under a download's name while it runs, so its final move
// takes the next free name; the agent is killed right after that move (inside the sync of the
// folder that follows it), before the row hears of it. The next run completes at once under the
// name the file was moved to: nothing fetched again, no third copy.
TEST(CrashCampaign, AKillRightAfterTheMoveToAFreeNameCompletesUnderThatName) {
  constexpr std::uint64_t kSize = 3 * kMiB;
  World w;
  ASSERT_TRUE(w.launch());
  Download d{"", "clip", "clip.mov", kSize, 71};
  w.cloud.state().add_media(fake::FakeMedia{d.media_id, kProject, d.filename, std::nullopt, {}, {}});
  w.cloud.files().publish_generated(World::file_name(d), d.size, d.seed);
  auto queued = w.host->ipc("queue_downloads", {{"items", json::array({{{"media_id", d.media_id}, {"filename", d.filename}}})},
                                                {"projectId", kProject},
                                                {"destination", w.downloads_dir().string()},
                                                {"downloadType", "original"}});
  ASSERT_TRUE(queued.ok && queued.value.size() == 1) << queued.error;
  d.id = queued.value[0]["id"].get<std::string>();
  w.kill();

  const fs::path folder = fs::weakly_canonical(w.downloads_dir());
  const fs::path log = w.home / "sync.log";
  w.launch_env = {{"LD_PRELOAD", QUILLFERN_SYNC_LOG_LIBRARY},
                  {"QUILLFERN_SYNC_LOG", log.string()},
                  {"QUILLFERN_SYNC_HOLD_AT", folder.string()},
                  {"QUILLFERN_SYNC_HOLD_IF", (folder / "clip (2).mov").string()}};
  const char* asan = std::getenv("ASAN_OPTIONS");
  w.launch_env["ASAN_OPTIONS"] = std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
  ASSERT_TRUE(w.launch());
  w.cloud.files().script(World::file_name(d), {fake::FileFault::stall_after(kMiB)});
  w.host->ipc("start_downloads");
  const fs::path part = w.downloads_dir() / "clip.mov.part";
  ASSERT_TRUE(eventually(
      [&] {
        std::error_code ec;
        return fs::file_size(part, ec) >= kMiB && !ec;
      },
      60s));
  write_file(w.downloads_dir() / "clip.mov", "the user's own");
  w.cloud.files().release_stalls();
  ASSERT_TRUE(eventually([&] { return fs::exists(log.string() + ".held"); }, 60s)) << "the move never came";
  w.kill();
  w.launch_env.clear();
  ASSERT_EQ(w.cloud.files().journal(World::file_name(d)).size(), 1u);

  ASSERT_TRUE(w.launch());
  w.resume_everything();
  ASSERT_TRUE(w.run_to_the_end(60s));
  const json rows = w.download_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "completed") << rows[0]["error_message"].dump();
  EXPECT_EQ(rows[0]["destination_path"], (w.downloads_dir() / "clip (2).mov").string());
  EXPECT_TRUE(read_file(w.downloads_dir() / "clip (2).mov") == fake::FileHost::generated_bytes(0, kSize, d.seed));
  EXPECT_EQ(read_file(w.downloads_dir() / "clip.mov"), "the user's own");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(w.downloads_dir())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"clip.mov", "clip (2).mov"}));
  EXPECT_EQ(w.cloud.files().journal(World::file_name(d)).size(), 1u) << "the file was fetched again";
}

}  // namespace
}  // namespace quillfern::test::campaign
