// The store write of a part's state runs beside the send of the next part, and never out of
// order with the service: it names only parts the service took, the next report waits for it,
// and no road out of the upload leaves it running behind the caller's own write.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "upload/multipart.h"
#include "upload_fixture.h"

namespace quillfern {
namespace {

using test::kMiB;
using test::pattern_bytes;
using Steady = std::chrono::steady_clock;

class StateWrites : public test::UploadFixture {
 protected:
  // What one write saw of the service when it began and when it ended.
  struct Seen {
    std::vector<std::uint64_t> parts;  // the state's completed parts
    std::set<std::uint64_t> reported_at_start;
    std::size_t reported_at_end = 0;
    bool next_part_went_out = false;  // the part after this state's was taken while it was written
  };

  std::set<std::uint64_t> reported(const std::string& upload_id) {
    std::set<std::uint64_t> out;
    if (auto u = uploads().upload(upload_id))
      for (const auto& [part, etag] : u->reported) out.insert(part);
    return out;
  }

  // The store took the next part's PUT whole and answered it, within a few seconds.
  bool next_part_taken(const std::string& upload_id, std::uint64_t part) {
    const auto deadline = Steady::now() + std::chrono::seconds(5);
    while (Steady::now() < deadline) {
      for (const auto& put : parts().journal())
        if (put.upload_id == upload_id && put.part == part && put.status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  FakeClock clock_;
};

TEST_F(StateWrites, APartsStateIsWrittenWhileTheNextPartIsSentAndBeforeItsReport) {
  set_parts(1 * kMiB);
  const std::string bytes = pattern_bytes(4 * kMiB + 7, 71);
  QueueJob job = job_with_file(bytes);
  std::mutex mutex;
  std::vector<Seen> seen;
  UploadTuning tuning;
  tuning.clock = &clock_;
  auto outcome = upload_multipart(
      job, cloud_.base_url(), access_token_, {}, {}, {}, std::nullopt, false, tuning, [&](const QueueJob& state) {
        if (!state.upload_progress) return;  // the session's start, written before any part goes out
        Seen s;
        s.parts = state.upload_progress->completed_parts;
        s.reported_at_start = reported(*state.upload_id);
        const std::uint64_t next = s.parts.back() + 1;
        // Held until the next part is in (a store that syncs slowly): a write made in line
        // with the upload would hold that part back for good.
        if (!state.upload_progress->current_part || next > 5) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } else {
          s.next_part_went_out = next_part_taken(*state.upload_id, next);
        }
        s.reported_at_end = reported(*state.upload_id).size();
        std::lock_guard lock(mutex);
        seen.push_back(std::move(s));
      });
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_TRUE(uploads().object_bytes(*job.upload_id) == bytes);

  // Parts 1 to 5, then the completed session.
  ASSERT_EQ(seen.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE("the state after part " + std::to_string(i + 1));
    const Seen& s = seen[i];
    ASSERT_EQ(s.parts.size(), i + 1);
    for (std::uint64_t part : s.parts) EXPECT_TRUE(s.reported_at_start.count(part)) << "names part " << part;
    if (i < 4) {
      EXPECT_TRUE(s.next_part_went_out) << "the next part waited for the write";
    }
    EXPECT_EQ(s.reported_at_end, i + 1) << "a report went out before the state before it was written";
  }
}

TEST_F(StateWrites, EveryRoadOutOfTheUploadWaitsForTheWriteInFlight) {
  struct Case {
    const char* road;
    std::vector<fake::PartFault> part_3_faults;  // of the part after the held write
    bool pause_during_write;
    bool completes;
  };
  const std::vector<Case> cases = {
      {"a pause asked for during the write", {}, true, false},
      {"the next part refused", std::vector<fake::PartFault>(6, fake::PartFault::with_status(403)), false, false},
      {"the completion", {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    set_parts(1 * kMiB);
    parts().script_part(3, c.part_3_faults);
    QueueJob job = job_with_file(pattern_bytes(3 * kMiB, 73), std::string("road") + (c.completes ? "c" : "x"));
    std::atomic<bool> pause{false};
    std::atomic<int> writing{0};
    std::mutex mutex;
    std::optional<UploadProgress> last;
    UploadTuning tuning;
    tuning.clock = &clock_;
    auto outcome = upload_multipart(
        job, cloud_.base_url(), access_token_, {}, [&] { return pause.load(); }, {}, std::nullopt, false, tuning,
        [&](const QueueJob& state) {
          ++writing;
          if (c.pause_during_write && state.upload_progress) pause = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          {
            std::lock_guard lock(mutex);
            last = state.upload_progress;
          }
          --writing;
        });
    EXPECT_EQ(writing.load(), 0) << "the upload returned while a write ran";
    ASSERT_TRUE(last);
    ASSERT_TRUE(job.upload_progress);
    EXPECT_EQ(last->completed_parts, job.upload_progress->completed_parts);
    if (c.completes) {
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      EXPECT_TRUE(outcome->completed());
      EXPECT_EQ(last->current_part, std::nullopt);
    } else if (c.pause_during_write) {
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      EXPECT_TRUE(outcome->paused());
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error(), "Upload failed: 403 Forbidden");
    }
    parts().reset();
  }
}

}  // namespace
}  // namespace quillfern
