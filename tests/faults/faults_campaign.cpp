// The agent's jobs and downloads against a fake cloud that misbehaves on every route, every part
// and every file: error statuses (5xx, 429, 401), dropped connections, answers cut short, stalls
// and slow drips, drawn from a printed seed. Every job and download must end (no hang), each
// either complete and byte-exact or failed with a clear text; nothing reports success for a
// damaged object.
//
//   QUILLFERN_CAMPAIGN=full        more work, more rounds and denser faults (the short form runs in CI)
//   QUILLFERN_CAMPAIGN_SEED=<n>    replays the faults of a printed seed (round r uses seed n + r)
#include <gtest/gtest.h>

#include <cstdio>

#include "crash/campaign.h"

namespace quillfern::test::campaign {
namespace {

// The plan of one round, printed so that a failure can be read against it.
struct Plan {
  std::vector<std::string> lines;
  void note(std::string line) { lines.push_back(std::move(line)); }
  void print() const {
    for (const auto& l : lines) std::printf("    %s\n", l.c_str());
    std::fflush(stdout);
  }
};

// Draws the faults of every service route.
void plan_routes(World& w, std::mt19937_64& rng, int density, Plan& plan) {
  for (const std::string& route : w.cloud.route_names()) {
    const int n = static_cast<int>(rng() % (density + 1));
    std::string line = route + ":";
    for (int i = 0; i < n; ++i) {
      fake::Fault f;
      switch (rng() % 10) {
        case 0: f = fake::Fault::answer(500, R"({"message":"Internal error"})"); line += " 500"; break;
        case 1: f = fake::Fault::answer(502, "Bad gateway"); line += " 502"; break;
        case 2: f = fake::Fault::answer(503, R"({"error":"Service unavailable"})"); line += " 503"; break;
        case 3:
          f = fake::Fault::answer(429, R"({"message":"Too many requests"})", {{"Retry-After", "1"}});
          line += " 429";
          break;
        case 4: f = fake::Fault::answer(401, R"({"message":"Unauthorized"})"); line += " 401"; break;
        case 5: f = fake::Fault::dropped(); line += " drop"; break;
        case 6:
          f = fake::Fault::body_cut_short(200, R"({"success":true,"data":{"id":"x"},"presignedUrls":[]})");
          line += " cut-answer";
          break;
        case 7:
          // The service acts on the request, and its answer breaks off on the way back.
          f.cut_body = true;
          line += " answer-lost";
          break;
        case 8: {
          const auto ms = 5 + rng() % 40;
          f.drip = std::chrono::milliseconds(ms);
          line += " drip-16B-per-" + std::to_string(ms) + "ms";
          break;
        }
        default: {
          const auto ms = 500 + rng() % 2500;
          f = fake::Fault::delayed(std::chrono::milliseconds(ms));
          line += " stall-" + std::to_string(ms) + "ms";
        }
      }
      w.cloud.script(route, f);
    }
    if (n) plan.note(line);
  }
}

// Draws the faults of the first parts of every upload.
void plan_parts(World& w, std::mt19937_64& rng, int density, int parts, Plan& plan) {
  for (int part = 1; part <= parts; ++part) {
    const int n = static_cast<int>(rng() % (density + 1));
    if (!n) continue;
    std::vector<fake::PartFault> faults;
    std::string line = "part " + std::to_string(part) + ":";
    for (int i = 0; i < n; ++i) {
      switch (rng() % 7) {
        case 0: faults.push_back(fake::PartFault::with_status(500)); line += " 500"; break;
        case 1: faults.push_back(fake::PartFault::with_status(503)); line += " 503"; break;
        case 2: faults.push_back(fake::PartFault::with_status(429)); line += " 429"; break;
        case 3: faults.push_back(fake::PartFault::close_mid_body()); line += " cut-mid-body"; break;
        case 4: faults.push_back(fake::PartFault::no_answer()); line += " no-answer"; break;
        case 5: faults.push_back(fake::PartFault::drop_if_reused()); line += " drop-if-reused"; break;
        default: {
          const auto ms = 500 + rng() % 2500;
          faults.push_back(fake::PartFault::delayed(std::chrono::milliseconds(ms)));
          line += " stall-" + std::to_string(ms) + "ms";
        }
      }
    }
    w.cloud.uploads().parts().script_part(static_cast<std::uint64_t>(part), faults);
    plan.note(line);
  }
}

// Draws the faults of every downloaded file.
void plan_files(World& w, std::mt19937_64& rng, int density, Plan& plan) {
  for (const Download& d : w.downloads) {
    const int n = static_cast<int>(rng() % (density + 1));
    if (!n) continue;
    std::vector<fake::FileFault> faults;
    std::string line = World::file_name(d) + ":";
    for (int i = 0; i < n; ++i) {
      const std::uint64_t at = rng() % d.size;
      switch (rng() % 7) {
        case 0: faults.push_back(fake::FileFault::cut_after(at)); line += " cut-after-" + std::to_string(at); break;
        case 1: faults.push_back(fake::FileFault::stall_after(at)); line += " stall-after-" + std::to_string(at); break;
        case 2: faults.push_back(fake::FileFault::with_status(500)); line += " 500"; break;
        case 3: faults.push_back(fake::FileFault::with_status(503)); line += " 503"; break;
        case 4: faults.push_back(fake::FileFault::with_status(429)); line += " 429"; break;
        case 5: faults.push_back(fake::FileFault::ignore_range()); line += " ignore-range"; break;
        default: faults.push_back(fake::FileFault::wrong_range()); line += " wrong-range"; break;
      }
    }
    w.cloud.files().script(World::file_name(d), faults);
    plan.note(line);
  }
}

TEST(FaultCampaign, EveryJobEndsCompleteOrWithAClearFailure) {
  const Options opt = options("fault");
  const int rounds = opt.full ? 8 : 2;
  const int density = opt.full ? 3 : 2;
  Load load;
  if (opt.full) {
    load.clips = 3;
    load.clip_seconds = 3;
    load.direct_sizes = {32 * kMiB, 12 * kMiB, 1 * kMiB};
    load.download_sizes = {16 * kMiB, 6 * kMiB, 1 * kMiB};
  } else {
    load.clips = 2;
    load.clip_seconds = 2;
    load.direct_sizes = {12 * kMiB, 3 * kMiB};
    load.download_sizes = {6 * kMiB, 2 * kMiB};
  }

  int complete = 0, failed = 0, completed = 0, download_failed = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(opt.seed + round));
    std::mt19937_64 rng(opt.seed + static_cast<std::uint64_t>(round));
    World w;
    ASSERT_TRUE(w.launch());
    w.add(load);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    Plan plan;
    plan_routes(w, rng, density, plan);
    plan_parts(w, rng, density, 4, plan);
    plan_files(w, rng, density, plan);
    // Slow drips on the storage links in some rounds.
    if (rng() % 2) {
      const std::uint64_t up = (2 + rng() % 10) * kMiB;
      w.cloud.uploads().parts().set_read_rate(up);
      plan.note("uplink drips at " + std::to_string(up / kMiB) + " MiB/s");
    }
    if (rng() % 2) {
      const std::uint64_t down = (1 + rng() % 8) * kMiB;
      w.cloud.files().set_rate(down);
      plan.note("downlink drips at " + std::to_string(down / kMiB) + " MiB/s");
    }
    std::printf("  round %d (seed %llu):\n", round, static_cast<unsigned long long>(opt.seed + round));
    plan.print();

    w.resume_everything();
    // Stalled file bodies go on again a while after they stalled, as a stuck network recovers.
    auto next_release = std::chrono::steady_clock::now() + 2s;
    const bool ended = w.run_to_the_end(opt.full ? 600s : 200s, [&] {
      if (std::chrono::steady_clock::now() < next_release) return;
      w.cloud.files().release_stalls();
      next_release = std::chrono::steady_clock::now() + 2s;
    });
    ASSERT_TRUE(ended) << "work did not end (a hang); jobs " << w.jobs().dump() << " downloads "
                       << w.download_rows().dump();
    const World::Ends ends = w.check_ends(false);
    w.print_ends(ends);
    complete += ends.jobs_complete;
    failed += ends.jobs_failed;
    completed += ends.downloads_completed;
    download_failed += ends.downloads_failed;
  }
  std::printf("fault campaign: %d rounds; jobs %d complete, %d failed with a text; downloads %d completed, "
              "%d failed with a text\n",
              rounds, complete, failed, completed, download_failed);
}

}  // namespace
}  // namespace quillfern::test::campaign
