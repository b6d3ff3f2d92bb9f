// The transfer of one file against the fake cloud's file host: fresh starts, checked resumes,
// servers that ignore or misplace a range, broken and stalled bodies, refused statuses, pause,
// and partial files that must not be followed or shared.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "api/api_client.h"
#include "base/log.h"
#include "base/text.h"
#include "download/downloader.h"
#include "download_fixture.h"

namespace quillfern::test {
namespace {

constexpr std::uint64_t kSize = 300 * 1000 + 17;  // not a multiple of any buffer size

class DownloaderTest : public DownloadFixture {
 protected:
  Downloader make(DownloaderOptions options = {}) {
    auto api = ApiClient::create(cloud_.base_url(), "");
    EXPECT_TRUE(api.ok());
    auto d = Downloader::create(*api, options);
    EXPECT_TRUE(d.ok());
    return std::move(d).value();
  }
  std::string publish(const std::string& name, std::uint64_t size = kSize) {
    return cloud_.files().publish_generated(name, size, 5);
  }
  static std::string whole(std::uint64_t size = kSize) { return fake::FileHost::generated_bytes(0, size, 5); }

  PauseSignal go_ = std::make_shared<Signal>(false);
};

TEST(ConfinedDestination, NamesNeverLeaveTheChosenFolder) {
  const std::filesystem::path folder = "/home/u/Downloads";
  struct Case {
    std::string name;
    std::optional<std::string> expected;  // the file name inside the folder; none = refused
  };
  const std::vector<Case> cases = {
      {"clip.mov", "clip.mov"},
      {"my clip (1).mov", "my clip (1).mov"},
      {"../evil.mov", "evil.mov"},
      {"../../../../etc/cron.d/job", "job"},
      {"/etc/passwd", "passwd"},
      {"sub/dir/clip.mov", "clip.mov"},
      {"..\\..\\windows\\system.ini", "system.ini"},
      {"C:\\Users\\x\\clip.mov", "clip.mov"},
      {"mixed/..\\clip.mov", "clip.mov"},
      {"...", "..."},
      {".hidden", ".hidden"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"dir/", std::nullopt},
      {"dir/..", std::nullopt},
      {"dir\\.", std::nullopt},
      {std::string("a\0b.mov", 7), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = confined_destination(folder, c.name);
    if (!c.expected) {
      EXPECT_FALSE(got.has_value()) << text::debug_quote(c.name) << " -> " << got->string();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << text::debug_quote(c.name);
    EXPECT_EQ(*got, folder / *c.expected) << text::debug_quote(c.name);
    EXPECT_EQ(got->parent_path(), folder);
  }
  // A folder given with a trailing separator is the same folder.
  EXPECT_EQ(confined_destination("/home/u/Downloads/", "../x.mov")->filename(), "x.mov");
}

TEST(PartPath, SitsBesideTheDestination) {
  EXPECT_EQ(part_path("/d/clip.mov"), std::filesystem::path("/d/clip.mov.part"));
  EXPECT_EQ(part_path("/d/"), std::filesystem::path("/d/download.part"));
  EXPECT_EQ(part_path(std::string("/d/bad\xff.mov")), std::filesystem::path("/d/download.part"));
}

TEST_F(DownloaderTest, FreshDownloadCreatesTheFolderAndReplacesAnOldFile) {
  const auto url = publish("a");
  const auto dest = folder_ / "new" / "deeper" / "clip.mov";
  std::filesystem::create_directories(dest.parent_path());
  write_file(dest, "an older file");
  std::filesystem::remove_all(folder_ / "new");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  auto outcome = make().download_file(url, dest, 0, 0, go_, [&](std::uint64_t b, std::uint64_t t) { calls.emplace_back(b, t); });
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*outcome, DownloadOutcome::completed());
  EXPECT_EQ(read_file(dest), whole());
  EXPECT_FALSE(std::filesystem::exists(part_path(dest)));
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), std::make_pair(kSize, kSize));  // the stated length becomes the total
  EXPECT_FALSE(cloud_.files().journal("a").front().range.has_value());

  // A file already at the destination is replaced.
  write_file(dest, "stale");
  ASSERT_TRUE(make().download_file(url, dest, 0, 0, go_, nullptr).ok());
  EXPECT_EQ(read_file(dest), whole());
}

TEST_F(DownloaderTest, ResumeAsksForTheRestAndWritesFromTheOffset) {
  const auto url = publish("r");
  const auto dest = folder_ / "clip.mov";
  const std::uint64_t offset = 123457;
  write_file(part_path(dest), whole().substr(0, offset));
  std::vector<std::uint64_t> counts;
  auto outcome = make().download_file(url, dest, offset, 0, go_, [&](std::uint64_t b, std::uint64_t t) {
    counts.push_back(b);
    EXPECT_EQ(t, kSize);  // the rest's length plus the offset
  });
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(read_file(dest), whole());
  const auto requests = cloud_.files().journal("r");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].range, "bytes=123457-");
  EXPECT_EQ(requests[0].status, 206);
  ASSERT_FALSE(counts.empty());
  EXPECT_GT(counts.front(), offset);
}

// A resume must never leave a hole or a doubled range behind it, whatever the partial file or
// the server does.
TEST_F(DownloaderTest, CheckedResumes) {
  struct Case {
    std::string label;
    std::optional<std::string> part;  // none: no partial file
    fake::FileFault fault;
    std::optional<std::string> range_sent;
  };
  const std::uint64_t offset = 100000;
  const std::string good = whole().substr(0, offset);
  const std::string garbage(offset, 'x');
  const std::vector<Case> cases = {
      {"server ignores the range", garbage, fake::FileFault::ignore_range(), "bytes=100000-"},
      {"partial file missing", std::nullopt, fake::FileFault::none(), std::nullopt},
      {"partial file shorter", garbage.substr(0, offset / 2), fake::FileFault::none(), std::nullopt},
      {"partial file longer", good + std::string(5000, 'y'), fake::FileFault::none(), "bytes=100000-"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = "c" + std::to_string(i++);
    const auto url = publish(name);
    cloud_.files().script(name, {c.fault});
    const auto dest = folder_ / (name + ".mov");
    if (c.part) write_file(part_path(dest), *c.part);
    auto outcome = make().download_file(url, dest, offset, 0, go_, nullptr);
    ASSERT_TRUE(outcome.ok()) << c.label << ": " << outcome.error();
    EXPECT_EQ(*outcome, DownloadOutcome::completed()) << c.label;
    const std::string got = read_file(dest);
    EXPECT_EQ(got.size(), kSize) << c.label;
    EXPECT_TRUE(got == whole()) << c.label << ": the file differs from the original";
    const auto requests = cloud_.files().journal(name);
    ASSERT_EQ(requests.size(), 1u) << c.label;
    EXPECT_EQ(requests[0].range, c.range_sent) << c.label;
  }
}

TEST_F(DownloaderTest, RangeStartingElsewhereIsRefused) {
  const auto url = publish("w");
  cloud_.files().script("w", {fake::FileFault::wrong_range()});
  const auto dest = folder_ / "w.mov";
  write_file(part_path(dest), whole().substr(0, 1000));
  auto outcome = make().download_file(url, dest, 1000, 0, go_, nullptr);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(),
            "Server returned a range that does not start at byte 1000: bytes 1001-" + std::to_string(kSize - 1) + "/" +
                std::to_string(kSize));
  EXPECT_FALSE(std::filesystem::exists(dest));
  EXPECT_EQ(read_file(part_path(dest)), whole().substr(0, 1000));
}

TEST_F(DownloaderTest, FailuresKeepThePartialFileAndTheirTexts) {
  const std::string secret = "X-Fake-Signature";
  {
    SCOPED_TRACE("404");
    const auto url = publish("n");
    cloud_.files().script("n", {fake::FileFault::with_status(404)});
    const auto dest = folder_ / "n.mov";
    auto outcome = make().download_file(url, dest, 0, 0, go_, nullptr);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "Server returned error: 404 Not Found");
    EXPECT_EQ(file_size_or(part_path(dest), 99), 0u);  // a fresh start left it empty
  }
  {
    SCOPED_TRACE("cut connection");
    const auto url = publish("cut");
    cloud_.files().script("cut", {fake::FileFault::cut_after(50000)});
    const auto dest = folder_ / "cut.mov";
    auto outcome = make().download_file(url, dest, 0, 0, go_, nullptr);
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().starts_with("Download stream error: ")) << outcome.error();
    EXPECT_EQ(outcome.error().find(secret), std::string::npos) << outcome.error();
    EXPECT_FALSE(std::filesystem::exists(dest));
    EXPECT_LE(file_size_or(part_path(dest), 0), 50000u);
  }
  {
    SCOPED_TRACE("stall");
    const auto url = publish("stall");
    cloud_.files().script("stall", {fake::FileFault::stall_after(20000)});
    const auto dest = folder_ / "stall.mov";
    DownloaderOptions quick;
    quick.stall_limit = 400ms;
    auto outcome = make(quick).download_file(url, dest, 0, 0, go_, nullptr);
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().starts_with("Download stream error: ")) << outcome.error();
    EXPECT_NE(outcome.error().find("no data moved for 400 ms"), std::string::npos) << outcome.error();
    EXPECT_EQ(file_size_or(part_path(dest), 0), 20000u);
  }
  {
    SCOPED_TRACE("no server");
    auto outcome = make().download_file("http://127.0.0.1:1/x?X-Fake-Signature=s", folder_ / "x.mov", 0, 0, go_, nullptr);
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().starts_with("Failed to start download: error sending request for url (http://127.0.0.1:1/x)"))
        << outcome.error();
  }
  {
    SCOPED_TRACE("not http");
    auto outcome = make().download_file("file:///etc/hostname", folder_ / "h", 0, 0, go_, nullptr);
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().starts_with("Failed to start download: URL scheme is not allowed")) << outcome.error();
    EXPECT_FALSE(std::filesystem::exists(folder_ / "h"));
  }
}

TEST_F(DownloaderTest, RedirectsAreFollowedOnlyToHttp) {
  const auto url = publish("moved");
  cloud_.script("GET /api/media/shared", fake::Fault::answer(302, "", {{"Location", url}}));
  auto followed = make().download_file(cloud_.base_url() + "/api/media/shared", folder_ / "moved.mov", 0, 0, go_, nullptr);
  ASSERT_TRUE(followed.ok()) << followed.error();
  EXPECT_EQ(read_file(folder_ / "moved.mov"), whole());

  write_file(home_ / "secret.txt", "secret");
  cloud_.script("GET /api/media/shared", fake::Fault::answer(302, "", {{"Location", "file://" + (home_ / "secret.txt").string()}}));
  auto refused = make().download_file(cloud_.base_url() + "/api/media/shared", folder_ / "f.mov", 0, 0, go_, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Failed to start download: error sending request for url (" + cloud_.base_url() +
                                 "/api/media/shared): redirect to a URL that is not http or https refused");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "f.mov"));
}

TEST_F(DownloaderTest, NoTotalTimeOutBoundsALongBody) {
  // The body takes longer than the connect limit and the stall limit together; only a total
  // time-out would stop it. The limits stay well above a loaded machine's pauses between two
  // pieces of a steadily sent body, so only a total time-out can fail this.
  const auto url = publish("slow", 200000);
  cloud_.files().set_rate(40000);  // five seconds
  DownloaderOptions tight;
  tight.connect_timeout = 2s;
  tight.stall_limit = 2s;
  auto outcome = make(tight).download_file(url, folder_ / "slow.mov", 0, 0, go_, nullptr);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(read_file(folder_ / "slow.mov"), whole(200000));
}

TEST_F(DownloaderTest, PauseStopsAtTheBytesWritten) {
  const auto url = publish("p");
  cloud_.files().script("p", {fake::FileFault::stall_after(65536)});
  const auto dest = folder_ / "p.mov";
  auto pause = std::make_shared<Signal>(false);
  Result<DownloadOutcome> outcome = fail("not run");
  std::thread t([&] { outcome = make().download_file(url, dest, 0, 0, pause, nullptr); });
  ASSERT_TRUE(wait_for_size(part_path(dest), 65536));
  pause->set(true);
  t.join();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*outcome, DownloadOutcome::paused(65536));
  EXPECT_EQ(read_file(part_path(dest)), whole().substr(0, 65536));
  EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST_F(DownloaderTest, PauseAlreadySetTouchesNothing) {
  const auto url = publish("q");
  const auto dest = folder_ / "q.mov";
  write_file(part_path(dest), "kept");
  auto stop = std::make_shared<Signal>(true);
  auto outcome = make().download_file(url, dest, 4, 0, stop, nullptr);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, DownloadOutcome::paused(4));
  EXPECT_EQ(read_file(part_path(dest)), "kept");
  EXPECT_TRUE(cloud_.files().journal("q").empty());
}

TEST_F(DownloaderTest, PartialFileIsNotFollowedThroughALink) {
  const auto url = publish("l");
  const auto dest = folder_ / "l.mov";
  const auto victim = home_ / "victim.txt";
  write_file(victim, "precious");
  ASSERT_EQ(::symlink(victim.c_str(), part_path(dest).c_str()), 0);
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{3}}) {
    auto outcome = make().download_file(url, dest, offset, 0, go_, nullptr);
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().starts_with("Failed to open file: ")) << outcome.error();
    EXPECT_EQ(read_file(victim), "precious");
  }
}

TEST_F(DownloaderTest, TwoDownloadsNeverWriteOnePartialFile) {
  const auto url = publish("s");
  cloud_.files().script("s", {fake::FileFault::stall_after(1000)});
  const auto dest = folder_ / "same.mov";
  auto pause = std::make_shared<Signal>(false);
  Result<DownloadOutcome> first = fail("not run");
  std::thread t([&] { first = make().download_file(url, dest, 0, 0, pause, nullptr); });
  ASSERT_TRUE(wait_for_size(part_path(dest), 1000));
  auto second = make().download_file(url, dest, 0, 0, go_, nullptr);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Failed to open file: " + part_path(dest).string() + " is being written by another download");
  EXPECT_EQ(read_file(part_path(dest)), whole().substr(0, 1000));
  pause->set(true);
  t.join();
  // Once the first is gone, the file is free again.
  ASSERT_TRUE(make().download_file(url, dest, 1000, 0, go_, nullptr).ok());
  EXPECT_EQ(read_file(dest), whole());
}

TEST(RemovePartFile, MissingIsSuccessAndALinkGoesWithoutItsTarget) {
  TempDir dir;
  EXPECT_TRUE(remove_part_file(dir / "none.mov").ok());
  write_file(dir / "target", "keep");
  ASSERT_EQ(::symlink((dir / "target").c_str(), part_path(dir / "x.mov").c_str()), 0);
  EXPECT_TRUE(remove_part_file(dir / "x.mov").ok());
  EXPECT_FALSE(std::filesystem::is_symlink(part_path(dir / "x.mov")));
  EXPECT_EQ(read_file(dir / "target"), "keep");
}

}  // namespace
}  // namespace quillfern::test
