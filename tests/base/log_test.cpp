/*
 * Tests the logger from filter to output. A filter text, set directly or through the environment,
 * decides which level and target pairs are written to standard error, while a live Capture records
 * everything regardless of that filter. The filter and style are shared by the whole process, so
 * the fixture resets them after each test. Tests of the written text point standard error at a
 * temporary file and read it back, which also puts the real stream back in place.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "support/test_support.h"

namespace quillfern::log {
namespace {

// The targets are chosen for prefix matching: the first two share the queue prefix, the API one
// lies outside it, and the last is a prefix of all the others.
constexpr const char* kManager = "quillfern_proxy_client_lib::queue::manager";
constexpr const char* kPersistence = "quillfern_proxy_client_lib::queue::persistence";
constexpr const char* kApi = "quillfern_proxy_client_lib::api::client";
constexpr const char* kLib = "quillfern_proxy_client_lib";

class LogTest : public testing::Test {
 protected:
  // Without this reset, a filter or style set by one test would carry over into the next, since
  // both outlive the fixture object.
  void TearDown() override {
    set_filter("");
    set_style(Style::Auto);
  }
};

struct FilterCase {
  const char* filter;
  Level level;
  const char* target;
  bool enabled;
};

TEST_F(LogTest, FilterTable) {
  const std::vector<FilterCase> cases = {
      // Empty: error only, everywhere.
      {"", Level::Error, kManager, true},
      {"", Level::Warn, kManager, false},
      {"", Level::Info, "anything", false},
      // A bare level is the default.
      {"info", Level::Info, kManager, true},
      {"info", Level::Warn, kApi, true},
      {"info", Level::Debug, kManager, false},
      {"DeBuG", Level::Debug, kApi, true},
      {"DeBuG", Level::Trace, kApi, false},
      {"trace", Level::Trace, kLib, true},
      {"warn", Level::Info, kLib, false},
      // target=level overrides the default for targets starting with it.
      {"warn,quillfern_proxy_client_lib::queue=debug", Level::Debug, kManager, true},
      {"warn,quillfern_proxy_client_lib::queue=debug", Level::Debug, kPersistence, true},
      {"warn,quillfern_proxy_client_lib::queue=debug", Level::Trace, kManager, false},
      {"warn,quillfern_proxy_client_lib::queue=debug", Level::Info, kApi, false},
      {"warn,quillfern_proxy_client_lib::queue=debug", Level::Warn, kApi, true},
      {"warn,quillfern_proxy_client_lib::queue=debug", Level::Info, kLib, false},
      // Per-target directives only: the rest keeps error only.
      {"quillfern_proxy_client_lib::queue=info", Level::Info, kManager, true},
      {"quillfern_proxy_client_lib::queue=info", Level::Error, kApi, true},
      {"quillfern_proxy_client_lib::queue=info", Level::Warn, kApi, false},
      // The longest matching prefix wins, whatever the order of the directives.
      {"quillfern_proxy_client_lib=debug,quillfern_proxy_client_lib::queue=error", Level::Warn, kManager, false},
      {"quillfern_proxy_client_lib::queue=error,quillfern_proxy_client_lib=debug", Level::Warn, kManager, false},
      {"quillfern_proxy_client_lib::queue=error,quillfern_proxy_client_lib=debug", Level::Debug, kApi, true},
      {"quillfern_proxy_client_lib::queue::manager=trace,quillfern_proxy_client_lib::queue=off", Level::Trace,
       kManager, true},
      {"quillfern_proxy_client_lib::queue::manager=trace,quillfern_proxy_client_lib::queue=off", Level::Error,
       kPersistence, false},
      // off silences, also errors.
      {"off", Level::Error, kManager, false},
      {"info,quillfern_proxy_client_lib::api=off", Level::Error, kApi, false},
      {"info,quillfern_proxy_client_lib::api=off", Level::Info, kManager, true},
      {"off,quillfern_proxy_client_lib::api=info", Level::Info, kApi, true},
      {"off,quillfern_proxy_client_lib::api=info", Level::Error, kManager, false},
      // Spaces around directives; a later default replaces an earlier one.
      {" debug , quillfern_proxy_client_lib::api = warn ", Level::Debug, kManager, true},
      {" debug , quillfern_proxy_client_lib::api = warn ", Level::Info, kApi, false},
      {"debug,error", Level::Warn, kManager, false},
      // Directives that cannot be read are ignored.
      {"bogus,info,quillfern_proxy_client_lib::api=loud", Level::Info, kApi, true},
      {"bogus,info,quillfern_proxy_client_lib::api=loud", Level::Debug, kApi, false},
      {"verbose", Level::Warn, kManager, false},
      {"verbose", Level::Error, kManager, true},
      {"=debug", Level::Debug, kManager, false},
      {"quillfern_proxy_client_lib=", Level::Error, kManager, true},
      {",,,info,,", Level::Info, kManager, true},
  };
  // Each set_filter call replaces the previous filter completely, so the rows don't depend on
  // their order.
  for (const auto& c : cases) {
    set_filter(c.filter);
    EXPECT_EQ(enabled(c.level, c.target), c.enabled)
        << "filter \"" << c.filter << "\", " << level_name(c.level) << " " << c.target;
  }
}

// The variable has to be set before init_from_env runs. The later blocks also show that a new call
// drops the old filter: the queue targets had debug after the first block and are back to errors
// only after the second.
TEST_F(LogTest, InitFromEnvReadsTheFilter) {
  {
    test::ScopedEnv env("QUILLFERN_LOG", "quillfern_proxy_client_lib::queue=debug");
    init_from_env();
    EXPECT_TRUE(enabled(Level::Debug, kManager));
    EXPECT_FALSE(enabled(Level::Debug, kApi));
  }
  {
    test::ScopedEnv env("QUILLFERN_LOG", nullptr);
    init_from_env();
    EXPECT_TRUE(enabled(Level::Error, kManager));
    EXPECT_FALSE(enabled(Level::Warn, kManager));
  }
  {
    test::ScopedEnv env("QUILLFERN_LOG", "");
    init_from_env();
    EXPECT_TRUE(enabled(Level::Error, kApi));
    EXPECT_FALSE(enabled(Level::Warn, kApi));
  }
}

// These are the lowercase names; the lines written to standard error use uppercase words instead.
TEST_F(LogTest, LevelNames) {
  EXPECT_EQ(level_name(Level::Error), "error");
  EXPECT_EQ(level_name(Level::Warn), "warn");
  EXPECT_EQ(level_name(Level::Info), "info");
  EXPECT_EQ(level_name(Level::Debug), "debug");
  EXPECT_EQ(level_name(Level::Trace), "trace");
}

TEST_F(LogTest, CaptureRecordsEveryLevelWhateverTheFilter) {
  // With everything silenced, whatever the capture holds below can't have come through the filter.
  set_filter("off");
  EXPECT_FALSE(enabled(Level::Error, kManager));
  {
    Capture capture;
    // While a capture lives, enabled() says yes even to trace, so code that asks before building a
    // message still builds it.
    EXPECT_TRUE(enabled(Level::Trace, kManager));
    error(kManager, "Failed to {} job {}", "process", 7);
    warn(kApi, "careful");
    info(kManager, "Queue started");
    debug(kPersistence, "row {}", 1);
    trace(kLib, "deep");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].level, Level::Error);
    EXPECT_EQ(records[0].target, kManager);
    EXPECT_EQ(records[0].message, "Failed to process job 7");
    EXPECT_EQ(records[4].level, Level::Trace);
    EXPECT_TRUE(capture.has(Level::Info, "Queue started"));
    EXPECT_TRUE(capture.has(Level::Info, "Queue started", kManager));
    EXPECT_FALSE(capture.has(Level::Info, "Queue started", kApi));
    // has() needs the right level and the whole message, plus the target if one is given, which is
    // why "Queue" alone fails below. contains() accepts part of a message.
    EXPECT_FALSE(capture.has(Level::Debug, "Queue started"));
    EXPECT_FALSE(capture.has(Level::Info, "Queue"));
    EXPECT_TRUE(capture.contains("process job"));
    EXPECT_FALSE(capture.contains("nothing like it"));
  }
  // Once the capture is gone, the filter alone decides again.
  EXPECT_FALSE(enabled(Level::Error, kManager));
}

// An inner capture doesn't take lines away from the outer one: "two" reaches both, while "one"
// came too early for the inner.
TEST_F(LogTest, NestedCapturesEachSeeTheirOwnLifetime) {
  Capture outer;
  info(kLib, "one");
  {
    Capture inner;
    info(kLib, "two");
    EXPECT_FALSE(inner.contains("one"));
    EXPECT_TRUE(inner.contains("two"));
  }
  info(kLib, "three");
  const auto records = outer.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "one");
  EXPECT_EQ(records[1].message, "two");
  EXPECT_EQ(records[2].message, "three");
}

TEST_F(LogTest, CaptureTakesLinesFromManyThreads) {
  Capture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is copied into the lambda, because the loop variable changes while the
    // threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) debug(kLib, "thread {} line {}", t, i);
    });
  }
  // All threads must be done before the count is taken; 8 threads with 200 lines each make 1600
  // records, with none lost.
  for (auto& th : threads) th.join();
  EXPECT_EQ(capture.records().size(), 1600u);
  EXPECT_TRUE(capture.has(Level::Debug, "thread 7 line 199"));
}

// Standard error redirected into a file for the lifetime of the object.
class StderrToFile {
 public:
  // The flush comes first so that text already buffered goes to the old destination. The old
  // descriptor is then duplicated for later, and standard error is pointed at the file. Closing
  // the FILE afterwards releases only its own descriptor; the duplicate keeps the file open.
  explicit StderrToFile(const std::filesystem::path& path) : path_(path) {
    std::fflush(stderr);
    saved_ = dup(fileno(stderr));
    std::FILE* f = std::fopen(path.c_str(), "w");
    dup2(fileno(f), fileno(stderr));
    std::fclose(f);
  }
  ~StderrToFile() { restore(); }
  // Restoring first flushes what is still buffered into the file, so the text is complete. It also
  // ends the redirection: lines logged after this call go to the real standard error.
  std::string text() {
    restore();
    return test::read_file(path_);
  }

 private:
  // Runs from both text() and the destructor, so the second call must do nothing; a negative
  // saved_ marks that. The flush has to precede dup2, or buffered lines would land in the restored
  // stream instead of the file.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, fileno(stderr));
    close(saved_);
    saved_ = -1;
  }
  std::filesystem::path path_;
  int saved_ = -1;
};

TEST_F(LogTest, WritesOneLinePerRecordToStandardError) {
  test::TempDir dir;
  set_filter("info");
  set_style(Style::Never);
  StderrToFile redirect(dir / "stderr.txt");
  // Stamps carry only milliseconds. Without rounding down, a record stamped .345 could seem older
  // than a start taken at .345678.
  const UtcTime before = std::chrono::floor<std::chrono::milliseconds>(utc_now());
  info(kManager, "Queue started");
  warn(kApi, "two\nlines");
  debug(kManager, "filtered out");
  error(kLib, "last");
  const UtcTime after = utc_now();
  const std::string out = redirect.text();

  std::vector<std::string> lines;
  // Splits at line breaks. A final break adds no empty entry, and a last line without one is still
  // kept.
  for (size_t start = 0; start < out.size();) {
    const size_t end = out.find('\n', start);
    lines.push_back(out.substr(start, end - start));
    start = end == std::string::npos ? out.size() : end + 1;
  }
  // "[<time> <LEVEL> <target>] <message>", the time in UTC with milliseconds and Z; the message
  // is written as it is, so a line break in it starts a new line.
  const std::vector<std::string> expected_tails = {
      " INFO  quillfern_proxy_client_lib::queue::manager] Queue started",
      " WARN  quillfern_proxy_client_lib::api::client] two",
      "",
      " ERROR quillfern_proxy_client_lib] last",
  };
  // Three records pass the filter and give four lines, because the warning contains a line break.
  ASSERT_EQ(lines.size(), 4u) << out;
  EXPECT_EQ(lines[2], "lines");
  // Index 2 is the second half of the warning and has no prefix. Its empty entry in expected_tails
  // only keeps the indexes in step.
  for (size_t i : {0u, 1u, 3u}) {
    const std::string& line = lines[i];
    // The opening bracket and a 24-character stamp such as 2024-01-02T03:04:05.678Z take up 25
    // characters, so the padded level word starts at offset 25.
    ASSERT_GT(line.size(), 25u) << line;
    EXPECT_EQ(line[0], '[') << line;
    EXPECT_EQ(line.substr(25), expected_tails[i]) << line;
    const std::string stamp = line.substr(1, 24);
    EXPECT_EQ(stamp[10], 'T') << line;
    EXPECT_EQ(stamp[19], '.') << line;
    EXPECT_EQ(stamp[23], 'Z') << line;
    const auto when = parse_rfc3339(stamp);
    ASSERT_TRUE(when.has_value()) << line;
    EXPECT_GE(*when, before);
    EXPECT_LE(*when, after);
  }
}

// A capture widens what is recorded, not what is printed: the debug line must reach the capture
// and still stay out of the file.
TEST_F(LogTest, FilterStillDecidesWhatReachesStandardErrorWhileCapturing) {
  test::TempDir dir;
  set_filter("warn");
  set_style(Style::Never);
  Capture capture;
  StderrToFile redirect(dir / "stderr.txt");
  debug(kManager, "only captured");
  warn(kManager, "printed");
  const std::string out = redirect.text();
  EXPECT_EQ(out.find("only captured"), std::string::npos) << out;
  EXPECT_NE(out.find("WARN  quillfern_proxy_client_lib::queue::manager] printed"), std::string::npos) << out;
  EXPECT_TRUE(capture.has(Level::Debug, "only captured"));
}

TEST_F(LogTest, StyleAlwaysColoursTheLevelWord) {
  test::TempDir dir;
  set_filter("info");
  {
    set_style(Style::Always);
    StderrToFile redirect(dir / "always.txt");
    info(kLib, "coloured");
    const std::string out = redirect.text();
    EXPECT_NE(out.find("\x1b["), std::string::npos) << out;
    // The colour ends directly after the level word, before the two spaces. One of them pads INFO
    // to the width of ERROR, the other separates it from the target.
    EXPECT_NE(out.find("INFO\x1b[m  quillfern_proxy_client_lib] coloured"), std::string::npos) << out;
  }
  {
    set_style(Style::Never);
    StderrToFile redirect(dir / "never.txt");
    info(kLib, "plain");
    const std::string out = redirect.text();
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  }
  {
    // Not a terminal: auto writes no colour.
    test::ScopedEnv style("QUILLFERN_LOG_STYLE", "auto");
    // init_from_env sets the filter along with the style, so the level has to be given here too;
    // otherwise the info line might never be written.
    test::ScopedEnv filter("QUILLFERN_LOG", "info");
    init_from_env();
    StderrToFile redirect(dir / "auto.txt");
    info(kLib, "auto");
    const std::string out = redirect.text();
    EXPECT_NE(out.find("INFO  quillfern_proxy_client_lib] auto"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace quillfern::log
