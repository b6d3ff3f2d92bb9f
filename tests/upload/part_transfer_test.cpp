// Reading a part from its file and sending it to its presigned URL: retries, waits, ETags,
// broken connections and stalls, against the fake part store on loopback.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/content_hash.h"
#include "base/log.h"
#include "base/task.h"
#include "fakes/fake_part_store.h"
#include "http/http.h"
#include "support/test_support.h"
#include "upload/multipart.h"
#include "upload/part_transfer.h"
#include "upload_fixture.h"

// Short reads on demand: while set, every pread of this program hands back at most this many
// bytes, as a network or FUSE file system may. While g_pread_errno is set, every pread fails
// with it, as a disk that gives up would. Interposed on the C library for this program.
static std::atomic<std::size_t> g_pread_limit{0};
static std::atomic<int> g_pread_errno{0};

extern "C" ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
  if (const int err = g_pread_errno.load()) {
    errno = err;
    return -1;
  }
  const std::size_t limit = g_pread_limit.load();
  if (limit && n > limit) n = limit;
  return static_cast<ssize_t>(::syscall(SYS_pread64, fd, buf, n, offset));
}

namespace quillfern {
namespace {

using test::kMiB;
using test::pattern_bytes;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The whole part, read the way libcurl asks for it: pieces of at most `piece` bytes.
Result<std::string> read_all(const PartFile& part, std::size_t piece = 64 * 1024) {
  std::string out;
  std::vector<char> buf(piece);
  for (;;) {
    auto got = part.read(out.size(), buf.data(), buf.size());
    if (!got) return std::move(got).take_error();
    if (*got == 0) return out;
    out.append(buf.data(), *got);
  }
}

TEST(PartFile, CutsTheFileIntoParts) {
  test::TempDir dir;
  const std::string bytes = pattern_bytes(25 * kMiB);
  test::write_file(dir / "f.mp4", bytes);
  struct Case {
    std::uint64_t part;
    std::uint64_t offset;
    std::uint64_t size;
  };
  const std::vector<Case> cases = {
      {1, 0, 10 * kMiB},
      {2, 10 * kMiB, 10 * kMiB},
      {3, 20 * kMiB, 5242880},  // the short last part
      {4, 0, 0},                // beyond the end: nothing
      {0, 0, 0},                // no such part
  };
  for (const auto& c : cases) {
    auto part = PartFile::open(dir / "f.mp4", c.part, 10 * kMiB);
    ASSERT_TRUE(part.ok()) << c.part;
    EXPECT_EQ(part->size(), c.size) << c.part;
    auto read = read_all(*part, 3 * kMiB);  // pieces that do not divide the part
    ASSERT_TRUE(read.ok()) << c.part;
    EXPECT_TRUE(*read == bytes.substr(c.offset, c.size)) << c.part;
  }
}

TEST(PartFile, ShortReadsDoNotTruncateAPiece) {
  test::TempDir dir;
  const std::string bytes = pattern_bytes(3 * kMiB + 17);
  test::write_file(dir / "f.mp4", bytes);
  auto middle = PartFile::open(dir / "f.mp4", 2, kMiB);
  auto last = PartFile::open(dir / "f.mp4", 4, kMiB);
  ASSERT_TRUE(middle.ok());
  ASSERT_TRUE(last.ok());
  std::string piece(kMiB, '\0');
  g_pread_limit = 4093;
  auto got = middle->read(100, piece.data(), piece.size());
  auto tail = read_all(*last);
  g_pread_limit = 0;
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, kMiB - 100);  // the rest of the part, in one piece
  EXPECT_TRUE(piece.substr(0, *got) == bytes.substr(kMiB + 100, kMiB - 100));
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(tail->size(), 17u);
}

// The part's size is fixed when it is opened; the descriptor keeps the file that was opened.
TEST(PartFile, FileChangedAfterOpening) {
  test::TempDir dir;
  const std::string first = pattern_bytes(2 * kMiB, 3);
  const std::string second = pattern_bytes(2 * kMiB, 5);
  test::write_file(dir / "f.mp4", first);
  auto replaced = PartFile::open(dir / "f.mp4", 2, kMiB);
  ASSERT_TRUE(replaced.ok());
  test::write_file(dir / "new.mp4", second);
  std::filesystem::rename(dir / "new.mp4", dir / "f.mp4");
  auto read = read_all(*replaced);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_TRUE(*read == first.substr(kMiB));

  auto cut = PartFile::open(dir / "f.mp4", 2, kMiB);
  ASSERT_TRUE(cut.ok());
  std::filesystem::resize_file(dir / "f.mp4", kMiB + 10);
  auto short_read = read_all(*cut);
  ASSERT_FALSE(short_read.ok());
  EXPECT_EQ(short_read.error(), "The file became shorter while it was being uploaded");
}

TEST(PartFile, ErrorsAreTheSystemText) {
  test::TempDir dir;
  auto gone = PartFile::open(dir / "gone.mp4", 1, kMiB);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "No such file or directory");

  test::write_file(dir / "f.mp4", pattern_bytes(kMiB));
  auto part = PartFile::open(dir / "f.mp4", 1, kMiB);
  ASSERT_TRUE(part.ok());
  char buf[4096];
  g_pread_errno = EIO;
  auto read = part->read(0, buf, sizeof buf);
  g_pread_errno = 0;
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "Input/output error");
}

// Part 1 of a file holding exactly the bytes, for a PUT.
PartFile part_with(const std::filesystem::path& file, const std::string& bytes) {
  test::write_file(file, bytes);
  auto part = PartFile::open(file, 1, std::max<std::uint64_t>(bytes.size(), 1));
  if (!part) throw std::runtime_error(part.error());
  return std::move(part).value();
}

class PartPut : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<fake::PartStore>(dir_.path() / "store");
    UploadTuning tuning;
    tuning.clock = &clock_;
    // Far longer than any pause of a working loopback transfer, also on a busy machine: only the
    // scripted stall below, which lasts until the client gives up, passes it.
    tuning.part_timeouts = {seconds(5), seconds(4)};
    uploader_ = std::make_unique<MultipartUploader>("http://127.0.0.1:1", "token", tuning);
    client_.emplace(test::client_with_timeout(seconds(300)));
  }

  test::TempDir dir_;
  FakeClock clock_;
  std::unique_ptr<fake::PartStore> store_;
  std::unique_ptr<MultipartUploader> uploader_;
  std::optional<http::Client> client_;
};

TEST_F(PartPut, RetryTable) {
  using fake::PartFault;
  const std::vector<milliseconds> all_waits = {seconds(2), seconds(4), seconds(8), seconds(16), seconds(32)};
  struct Case {
    const char* name;
    std::vector<PartFault> faults;
    int attempts;
    std::vector<milliseconds> waits;
    std::optional<std::string> error;  // none: the ETag comes back
  };
  auto times = [](int n, PartFault f) { return std::vector<PartFault>(n, f); };
  const std::vector<Case> cases = {
      {"first try", {}, 1, {}, std::nullopt},
      {"500, 503, then 200", {PartFault::with_status(500), PartFault::with_status(503)}, 3,
       {seconds(2), seconds(4)}, std::nullopt},
      {"500, 429, then 200", {PartFault::with_status(500), PartFault::with_status(429)}, 3,
       {seconds(2), seconds(4)}, std::nullopt},
      {"429 five times, then 200", times(5, PartFault::with_status(429)), 6, all_waits, std::nullopt},
      {"429 six times", times(6, PartFault::with_status(429)), 6, all_waits, "Upload failed: rate limited"},
      {"503 six times", times(6, PartFault::with_status(503)), 6, all_waits,
       "Upload failed: 503 Service Unavailable"},
      {"403 six times", times(6, PartFault::with_status(403)), 6, all_waits, "Upload failed: 403 Forbidden"},
      {"599 six times", times(6, PartFault::with_status(599)), 6, all_waits,
       "Upload failed: 599 <unknown status code>"},
      {"200 without ETag", {PartFault::no_etag()}, 1, {}, "Missing ETag header"},
      {"ETag with a byte outside ASCII", {PartFault::raw_etag("\"ab\xff\"")}, 1, {}, "Missing ETag header"},
      {"stall beyond the limit, then 200", {PartFault::delayed(seconds(120))}, 2, {seconds(2)},
       std::nullopt},
      {"reset mid-body, then 200", {PartFault::close_mid_body()}, 2, {seconds(2)}, std::nullopt},
      {"empty answer, reset, 503, then 200",
       {PartFault::no_answer(), PartFault::close_mid_body(), PartFault::with_status(503)}, 4,
       {seconds(2), seconds(4), seconds(8)}, std::nullopt},
      {"empty answer five times, then 200", times(5, PartFault::no_answer()), 6, all_waits, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_->reset();
    FakeClock clock;
    UploadTuning tuning = uploader_->tuning();
    tuning.clock = &clock;
    MultipartUploader uploader("http://127.0.0.1:1", "token", tuning);
    // A fresh client per case: libcurl itself sends again once when a kept-alive connection
    // turns out dead, which would use up a scripted fault without an attempt of ours. (Faults
    // that break a connection leave none to keep alive for the next attempt.)
    http::Client client = test::client_with_timeout(seconds(300));
    store_->script_part(1, c.faults);
    const std::string upload = std::string("case-") + std::to_string(&c - cases.data());
    const std::string url = store_->presign_part(upload, 1);
    const std::string bytes = pattern_bytes(300 * 1024);
    const PartFile part = part_with(dir_ / (upload + ".mp4"), bytes);

    log::Capture capture;
    auto etag = uploader.upload_part(client, url, part, MAX_PART_RETRIES);
    EXPECT_EQ(store_->attempts(upload, 1), c.attempts);
    EXPECT_EQ(clock.sleeps(), c.waits);
    if (c.error) {
      ASSERT_FALSE(etag.ok());
      EXPECT_EQ(etag.error(), *c.error);
    } else {
      ASSERT_TRUE(etag.ok()) << etag.error();
      EXPECT_EQ(*etag, store_->etag(upload, 1));
      EXPECT_EQ(etag->front(), '"');  // the quotes stay part of the ETag
      EXPECT_EQ(test::read_file(*store_->part_file(upload, 1)), bytes);
    }
    for (const auto& r : store_->journal()) {
      EXPECT_EQ(r.content_length, std::optional<std::uint64_t>(bytes.size()));
      EXPECT_FALSE(r.had_authorization);
      EXPECT_FALSE(r.had_cookie);
    }
    for (const auto& r : capture.records()) {
      EXPECT_NE(r.target, "quillfern_proxy_client_lib::upload::multipart") << "a part transfer logs nothing: " << r.message;
      EXPECT_EQ(r.message.find("signature"), std::string::npos) << r.message;
    }
  }
}

// A connection that breaks on every attempt uses up the same budget as a refused status.
TEST_F(PartPut, ConnectionBrokenOnEveryAttemptFailsAfterSixAttempts) {
  store_->script_part(1, std::vector<fake::PartFault>(6, fake::PartFault::close_mid_body()));
  const std::string url = store_->presign_part("broken", 1);
  const PartFile part = part_with(dir_ / "f.mp4", pattern_bytes(8 * kMiB));
  auto etag = uploader_->upload_part(*client_, url, part, MAX_PART_RETRIES);
  ASSERT_FALSE(etag.ok());
  EXPECT_EQ(etag.error().rfind("Upload failed: error sending request for url (", 0), 0u) << etag.error();
  EXPECT_EQ(store_->attempts("broken", 1), 6);
  EXPECT_EQ(clock_.sleeps(), (std::vector<milliseconds>{seconds(2), seconds(4), seconds(8), seconds(16), seconds(32)}));
  EXPECT_FALSE(store_->part_file("broken", 1).has_value());
  // The presigned signature stays out of the text.
  EXPECT_EQ(etag.error().find("signature"), std::string::npos) << etag.error();
}

TEST_F(PartPut, RefusedConnectionIsRetriedSixTimesWithoutShowingTheSignature) {
  // A port nobody listens on: bind one, then let it go.
  std::uint16_t port;
  {
    test::TempDir d;
    fake::PartStore gone(d.path());
    port = gone.port();
  }
  const std::string url =
      "http://127.0.0.1:" + std::to_string(port) + "/parts/u/1?partNumber=1&signature=abc%2Fdef%3D+ghi";
  const PartFile part = part_with(dir_ / "f.mp4", std::string(1000, 'x'));
  log::Capture capture;
  auto etag = uploader_->upload_part(*client_, url, part, MAX_PART_RETRIES);
  ASSERT_FALSE(etag.ok());
  EXPECT_EQ(etag.error().rfind("Upload failed: ", 0), 0u) << etag.error();
  EXPECT_GT(etag.error().size(), std::string("Upload failed: ").size());
  EXPECT_EQ(clock_.sleeps(), (std::vector<milliseconds>{seconds(2), seconds(4), seconds(8), seconds(16), seconds(32)}));
  EXPECT_EQ(etag.error().find("abc%2Fdef"), std::string::npos) << etag.error();
  EXPECT_EQ(etag.error().find("signature"), std::string::npos) << etag.error();
  for (const auto& r : capture.records()) EXPECT_EQ(r.message.find("abc%2Fdef"), std::string::npos) << r.message;
}

TEST_F(PartPut, EmptyPartSendsContentLengthZero) {
  const std::string url = store_->presign_part("empty", 4);
  auto etag = uploader_->upload_part(*client_, url, part_with(dir_ / "empty.mp4", ""), MAX_PART_RETRIES);
  ASSERT_TRUE(etag.ok()) << etag.error();
  auto journal = store_->journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].content_length, std::optional<std::uint64_t>(0));
}

TEST_F(PartPut, DeadKeptAliveConnectionIsResentFromTheStart) {
  const std::string bytes = pattern_bytes(2 * kMiB);
  const PartFile part = part_with(dir_ / "f.mp4", bytes);
  // The first PUT opens the connection; the second finds it dropped after its body was read.
  ASSERT_TRUE(uploader_->upload_part(*client_, store_->presign_part("alive", 1), part, 0).ok());
  store_->script_part(2, {fake::PartFault::drop_if_reused()});
  auto etag = uploader_->upload_part(*client_, store_->presign_part("alive", 2), part, 0);
  ASSERT_TRUE(etag.ok()) << etag.error();
  EXPECT_EQ(store_->attempts("alive", 2), 2);
  EXPECT_EQ(test::read_file(*store_->part_file("alive", 2)), bytes);
  EXPECT_TRUE(clock_.sleeps().empty());
  auto journal = store_->journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_TRUE(journal[1].reused_connection);
  EXPECT_FALSE(journal[2].reused_connection);
  EXPECT_EQ(journal[2].received, bytes.size());
}

// The hash kept for a resume is of the bytes that went out, once each, whatever attempts and
// rewinds it took.
TEST_F(PartPut, TheHashIsOfThePartsBytesWhateverAttemptsItTook) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::vector<fake::PartFault> faults;  // of the attempt at part 2, in order
  };
  const std::vector<Case> cases = {
      {"more than libcurl's buffer", 5 * kMiB + 3, {}},
      {"cut mid-body, then sent again", 5 * kMiB + 3, {fake::PartFault::close_mid_body()}},
      {"refused, then sent again", 3 * kMiB, {fake::PartFault::with_status(503)}},
      {"a dead kept-alive connection, resent from the start", 3 * kMiB, {fake::PartFault::drop_if_reused()}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string upload = "hash-" + std::to_string(++n);
    const std::string bytes = pattern_bytes(c.size, static_cast<std::uint32_t>(n));
    const PartFile part = part_with(dir_ / (upload + ".mp4"), bytes);
    // The first PUT opens the connection that the second may find dead.
    ASSERT_TRUE(uploader_->upload_part(*client_, store_->presign_part(upload, 1), part, 0).ok());
    store_->script_part(2, c.faults);
    std::string hash;
    auto etag = uploader_->upload_part(*client_, store_->presign_part(upload, 2), part, MAX_PART_RETRIES, &hash);
    ASSERT_TRUE(etag.ok()) << etag.error();
    EXPECT_EQ(store_->attempts(upload, 2), static_cast<int>(c.faults.size()) + 1);
    EXPECT_TRUE(test::read_file(*store_->part_file(upload, 2)) == bytes);
    EXPECT_EQ(hash, content_hash(bytes));
  }
}

TEST_F(PartPut, SlowUplinkIsNotCutByATotalTimeOut) {
  // Bytes keep moving, slowly: about three seconds for the part, with a stall limit of two
  // seconds (longer than the socket buffers take to drain) and a client whose own total
  // time-out is one second.
  store_->set_read_rate(4 * kMiB);
  http::Client c = test::client_with_timeout(seconds(1));
  UploadTuning tuning;
  tuning.clock = &clock_;
  tuning.part_timeouts = {seconds(5), seconds(2)};
  MultipartUploader uploader("http://127.0.0.1:1", "token", tuning);
  const std::string bytes = pattern_bytes(12 * kMiB);
  const PartFile part = part_with(dir_ / "f.mp4", bytes);
  const auto started = std::chrono::steady_clock::now();
  auto etag = uploader.upload_part(c, store_->presign_part("slow", 1), part, 0);
  ASSERT_TRUE(etag.ok()) << etag.error();
  EXPECT_GE(std::chrono::steady_clock::now() - started, seconds(2));
  EXPECT_EQ(test::read_file(*store_->part_file("slow", 1)), bytes);
}

// A clock whose waits run a step, to change the world between two attempts.
class ClockWithStep : public Clock {
 public:
  explicit ClockWithStep(std::function<void()> step) : step_(std::move(step)) {}
  std::chrono::steady_clock::time_point now() const override { return fake_.now(); }
  void sleep_for(milliseconds d) override {
    fake_.sleep_for(d);
    step_();
  }
  std::vector<milliseconds> sleeps() const { return fake_.sleeps(); }

 private:
  FakeClock fake_;
  std::function<void()> step_;
};

// An attempt after a refused one sends the same bytes: those of the file that was opened for
// the part, even when a new file took its name during the wait.
TEST_F(PartPut, RetrySendsTheBytesOfTheFileItOpened) {
  const std::filesystem::path file = dir_ / "f.mp4";
  const std::string bytes = pattern_bytes(3 * kMiB, 7);
  const PartFile part = part_with(file, bytes);
  ClockWithStep clock([&] {
    test::write_file(dir_ / "new.mp4", pattern_bytes(3 * kMiB, 11));
    std::filesystem::rename(dir_ / "new.mp4", file);
  });
  UploadTuning tuning = uploader_->tuning();
  tuning.clock = &clock;
  MultipartUploader uploader("http://127.0.0.1:1", "token", tuning);
  store_->script_part(1, {fake::PartFault::with_status(503)});
  auto etag = uploader.upload_part(*client_, store_->presign_part("retry", 1), part, MAX_PART_RETRIES);
  ASSERT_TRUE(etag.ok()) << etag.error();
  EXPECT_EQ(store_->attempts("retry", 1), 2);
  EXPECT_EQ(clock.sleeps(), (std::vector<milliseconds>{seconds(2)}));
  EXPECT_TRUE(test::read_file(*store_->part_file("retry", 1)) == bytes);
}

// A file that cannot be read is no fault of the link: the call ends with the read's own text
// at once, without a retry, and nothing is stored.
TEST_F(PartPut, ReadFailureEndsTheCallWithItsTextWithoutARetry) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> harm;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"read error", [](const std::filesystem::path&) { g_pread_errno = EIO; }, "Input/output error"},
      {"file cut short", [](const std::filesystem::path& f) { std::filesystem::resize_file(f, kMiB); },
       "The file became shorter while it was being uploaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    UploadTuning tuning = uploader_->tuning();
    tuning.clock = &clock;
    MultipartUploader uploader("http://127.0.0.1:1", "token", tuning);
    const std::string upload = std::string("unread-") + std::to_string(&c - cases.data());
    const std::filesystem::path file = dir_ / (upload + ".mp4");
    const PartFile part = part_with(file, pattern_bytes(4 * kMiB));
    c.harm(file);
    log::Capture capture;
    auto etag = uploader.upload_part(*client_, store_->presign_part(upload, 1), part, MAX_PART_RETRIES);
    g_pread_errno = 0;
    ASSERT_FALSE(etag.ok());
    EXPECT_EQ(etag.error(), c.error);
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_FALSE(store_->part_file(upload, 1).has_value());
  }
}

TEST(PutVerdictTable, ClassifiesEveryOutcome) {
  using K = PutVerdict::Kind;
  auto answer = [](int status, http::Headers headers = {}) {
    http::Response r;
    r.status = status;
    r.headers = std::move(headers);
    return http::Outcome(std::move(r));
  };
  auto failure = [](http::FailureKind kind) {
    return http::Outcome(http::Failure{kind, "error sending request for url (http://h/p): boom"});
  };
  struct Case {
    const char* name;
    http::Outcome outcome;
    int attempt;
    K kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"connect, early", failure(http::FailureKind::Connect), 0, K::Retry, ""},
      {"connect, last", failure(http::FailureKind::Connect), 5, K::Fail,
       "Upload failed: error sending request for url (http://h/p): boom"},
      {"time-out, early", failure(http::FailureKind::Timeout), 4, K::Retry, ""},
      {"broken transfer, early", failure(http::FailureKind::Transfer), 0, K::Retry, ""},
      {"broken transfer, last", failure(http::FailureKind::Transfer), 5, K::Fail,
       "Upload failed: error sending request for url (http://h/p): boom"},
      {"stopped", failure(http::FailureKind::Stopped), 0, K::Fail,
       "Upload failed: error sending request for url (http://h/p): boom"},
      {"refused request", failure(http::FailureKind::Refused), 0, K::Fail,
       "Upload failed: error sending request for url (http://h/p): boom"},
      {"200 with etag", answer(200, {{"ETag", "\"e1\""}}), 0, K::Done, "\"e1\""},
      {"204 with lower-case etag", answer(204, {{"etag", "e2"}}), 0, K::Done, "e2"},
      {"200 with tab and space", answer(200, {{"Etag", "a\tb c"}}), 0, K::Done, "a\tb c"},
      {"200 without etag", answer(200), 0, K::Fail, "Missing ETag header"},
      {"200 with control byte", answer(200, {{"ETag", "a\x01"}}), 0, K::Fail, "Missing ETag header"},
      {"429, early", answer(429), 2, K::Retry, ""},
      {"429, last", answer(429), 5, K::Fail, "Upload failed: rate limited"},
      {"404, last", answer(404), 5, K::Fail, "Upload failed: 404 Not Found"},
      {"500, early", answer(500), 0, K::Retry, ""},
  };
  for (const auto& c : cases) {
    PutVerdict v = judge_part_put(c.outcome, c.attempt, MAX_PART_RETRIES);
    EXPECT_EQ(v.kind, c.kind) << c.name;
    if (c.kind != K::Retry) {
      EXPECT_EQ(v.text, c.text) << c.name;
    }
  }
}

}  // namespace
}  // namespace quillfern
