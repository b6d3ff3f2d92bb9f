// The spacing of "download:progress" on the reporter's own clock: one event per 100 ms while the
// fraction is below 1, every call once it is 1, and a fraction of 0 while the size is unknown.
#include <gtest/gtest.h>

#include "download/run.h"
#include "download_fixture.h"

namespace quillfern::test {
namespace {

TEST(ProgressEmitter, AtMostOneEventPer100msBelowTheEnd) {
  struct Step {
    int advance_ms;  // time passed since the previous call (the first: since the reporter was made)
    std::uint64_t bytes;
    std::uint64_t total;
    bool sent;
  };
  const std::vector<Step> steps = {
      {10, 100, 1000, false},   // 10 ms after the start
      {89, 200, 1000, false},   // 99 ms
      {1, 300, 1000, true},     // 100 ms: first event
      {99, 400, 1000, false},   // 99 ms after it
      {1, 500, 1000, true},     // 100 ms after it
      {500, 600, 1000, true},   // a long gap: one event
      {0, 600, 1000, false},    // the same instant again
      {0, 1000, 1000, true},    // the end always goes out
      {0, 1000, 1000, true},    // and again at the end
      {0, 1200, 1000, true},    // more than the total: capped at 1
      {100, 50, 0, true},       // unknown size: by time only, fraction 0
      {10, 60, 0, false},
  };
  auto sink = std::make_shared<RecordingSink>();
  FakeClock clock;
  ProgressEmitter emit(sink, "job-1", clock);
  std::size_t expected_events = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    clock.advance(std::chrono::milliseconds(s.advance_ms));
    emit(s.bytes, s.total);
    if (s.sent) ++expected_events;
    const auto events = sink->events("download:progress");
    ASSERT_EQ(events.size(), expected_events) << "step " << i;
    if (!s.sent) continue;
    const double fraction = s.total == 0 ? 0.0 : std::min(1.0, static_cast<double>(s.bytes) / s.total);
    EXPECT_EQ(events.back().payload, nlohmann::json({{"id", "job-1"},
                                                     {"progress", fraction},
                                                     {"bytes_downloaded", s.bytes},
                                                     {"total_bytes", s.total},
                                                     {"status", "downloading"}}))
        << "step " << i;
  }
}

TEST(ProgressEmitter, WholeFractionsKeepTheirPoint) {
  FakeClock clock;
  // The payload text itself: 1.0 and 0.0, never 1 or 0.
  struct TextSink : host::EventSink {
    std::vector<std::string> texts;
    void emit(std::string_view, std::string payload) override { texts.push_back(std::move(payload)); }
  };
  auto text = std::make_shared<TextSink>();
  ProgressEmitter emit(text, "j", clock);
  emit(10, 10);
  clock.advance(std::chrono::milliseconds(100));
  emit(7, 0);
  EXPECT_EQ(text->texts, (std::vector<std::string>{
                             R"({"id":"j","progress":1.0,"bytes_downloaded":10,"total_bytes":10,"status":"downloading"})",
                             R"({"id":"j","progress":0.0,"bytes_downloaded":7,"total_bytes":0,"status":"downloading"})"}));
}

}  // namespace
}  // namespace quillfern::test
