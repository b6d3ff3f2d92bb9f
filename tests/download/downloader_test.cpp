// The transfer of one file against the fake cloud's file host: fresh starts, checked resumes,
// servers that ignore or misplace a range, broken and stalled bodies, refused statuses, pause,
// and partial files that must not be followed or shared. One file, as these are the cases of
// download/downloader: the transfer and the names and owner of the files it writes.
#include <gtest/gtest.h>
#include <fmt/core.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "api/api_client.h"
#include "base/content_hash.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/text.h"
#include "download/downloader.h"
#include "download_fixture.h"
#include "http/local_servers.h"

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

  // One run with no partial file of its own (a fresh download).
  Result<DownloadOutcome> fetch(Downloader d, const std::string& url, const std::filesystem::path& dest,
                                std::uint64_t offset, const PauseSignal& pause, const ProgressReporter& report = nullptr) {
    RunInput none{"job-1", std::nullopt, nullptr};
    RunOutput none_out;
    return d.download_file(url, dest, offset, 0, pause, report, none, none_out);
  }
  // The strong ETag the file host answers for the file behind this URL.
  static std::string etag_of(const std::string& url) {
    const std::string key = "X-Fake-Signature=";
    return fmt::format("\"{}\"", url.substr(url.find(key) + key.size()));
  }
  // The state of a download that left the partial file as it is now (as its pause would record
  // it), begun by an answer with this ETag.
  static RunInput left_by_this_download(const std::filesystem::path& dest, const std::string& etag) {
    struct stat st {};
    EXPECT_EQ(::lstat(part_path(dest).c_str(), &st), 0);
    PartRecord r{static_cast<std::uint64_t>(st.st_dev),  static_cast<std::uint64_t>(st.st_ino),
                 static_cast<std::uint64_t>(st.st_size), st.st_ctim.tv_sec,
                 st.st_ctim.tv_nsec,                     etag,
                 0,                                      etag,
                 std::nullopt,                           content_hash(read_file(part_path(dest))),
                 std::nullopt,                           std::nullopt,
                 std::nullopt,                           std::nullopt,
                 std::nullopt};
    return RunInput{"job-1", r, nullptr};
  }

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
      {"...", "___"},
      {".hidden", "_hidden"},
      {".bashrc", "_bashrc"},
      {"..config.mov", "__config.mov"},
      {"sub/.ssh", "_ssh"},
      {"clip.mov.", "clip.mov."},
      {"a.b.c", "a.b.c"},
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

TEST_F(DownloaderTest, AFreshDownloadNeverMakesItsFolderNorReplacesAFile) {
  const auto url = publish("a");
  const auto dest = folder_ / "new" / "deeper" / "clip.mov";
  // A folder that is gone (a drive that is not there) is never made again.
  auto missing = fetch(make(), url, dest, 0, go_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Destination folder is not available: " + dest.parent_path().string() +
                                 " (the drive may not be connected)");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "new"));
  std::filesystem::create_directories(dest.parent_path());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  auto outcome = fetch(make(), url, dest, 0, go_, [&](std::uint64_t b, std::uint64_t t) { calls.emplace_back(b, t); });
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*outcome, DownloadOutcome::completed());
  EXPECT_EQ(read_file(dest), whole());
  EXPECT_FALSE(std::filesystem::exists(part_path(dest)));
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), std::make_pair(kSize, kSize));  // the stated length becomes the total
  EXPECT_FALSE(cloud_.files().journal("a").front().range.has_value());

  // A file already at the destination is the user's: it stays, the download takes the next name.
  write_file(dest, "the user's own");
  RunInput state{"job-2", std::nullopt, nullptr};
  RunOutput state_out;
  ASSERT_TRUE(make().download_file(url, dest, 0, 0, go_, nullptr, state, state_out).ok());
  EXPECT_EQ(read_file(dest), "the user's own");
  EXPECT_EQ(state_out.destination, dest.parent_path() / "clip (2).mov");
  EXPECT_EQ(read_file(state_out.destination), whole());
}

// Long names are numbered into names that fit: a destination the file system refuses as too
// long is passed over when the partial file is claimed, and a long one taken while the body
// arrives gives, at the move, a numbered name cut (at a character boundary) to 255 bytes.
TEST_F(DownloaderTest, LongNamesAreNumberedIntoNamesThatFit) {
  std::string e_stem;
  for (int i = 0; i < 124; ++i) e_stem += "\xc3\xa9";  // 248 bytes of "é"
  struct Case {
    const char* label;
    std::string name;
    bool taken_while_running;
    std::string expected;
  } cases[] = {
      {"256 bytes", std::string(252, 'a') + ".mov", false, std::string(247, 'a') + " (2).mov"},
      {"252 bytes, taken while running", e_stem + ".mov", true, e_stem.substr(0, 246) + " (2).mov"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "long" + std::to_string(i++);
    const auto url = publish(name);
    const auto dest = folder_ / c.name;
    bool taken = false;
    RunInput state{"job-1", std::nullopt, [&](const PartRecord&) {
                      if (!c.taken_while_running || taken) return;
                      write_file(dest, "the user's own");
                      taken = true;
                    }};
    RunOutput state_out;
    auto outcome = make().download_file(url, dest, 0, 0, go_, nullptr, state, state_out);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(state_out.destination, folder_ / c.expected);
    EXPECT_EQ(read_file(folder_ / c.expected), whole());
    if (c.taken_while_running) {
      EXPECT_EQ(read_file(dest), "the user's own");
    }
  }
}

TEST_F(DownloaderTest, ResumeAsksForTheRestAndWritesFromTheOffset) {
  const auto url = publish("r");
  const auto dest = folder_ / "clip.mov";
  const std::uint64_t offset = 123457;
  write_file(part_path(dest), whole().substr(0, offset));
  std::vector<std::uint64_t> counts;
  auto mine = left_by_this_download(dest, etag_of(url));
  RunOutput mine_out;
  auto outcome = make().download_file(url, dest, offset, 0, go_, [&](std::uint64_t b, std::uint64_t t) {
    counts.push_back(b);
    EXPECT_EQ(t, kSize);  // the rest's length plus the offset
  }, mine, mine_out);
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
// the server does: only the file this download left, its kept bytes proven by their content, is
// continued; a file at the name that is not proven the download's is never written into.
TEST_F(DownloaderTest, CheckedResumes) {
  struct Case {
    std::string label;
    std::optional<std::string> part;   // what the download left; none: no partial file
    bool recorded;                     // false: another download (or anything else) wrote it
    std::optional<std::string> later;  // what stands there when the resume comes, if it changed
    fake::FileFault fault;
    std::optional<std::string> range_sent;
    bool others = false;  // the file at the name is not proven the download's: left, next name
  };
  const std::uint64_t offset = 100000;
  const std::string good = whole().substr(0, offset);
  const std::string garbage(offset, 'x');
  const std::vector<Case> cases = {
      {"own file, server keeps it", good, true, std::nullopt, fake::FileFault::none(), "bytes=100000-"},
      {"server ignores the range", garbage, true, std::nullopt, fake::FileFault::ignore_range(), "bytes=100000-"},
      {"partial file missing", std::nullopt, false, std::nullopt, fake::FileFault::none(), std::nullopt},
      {"partial file shorter", garbage.substr(0, offset / 2), true, std::nullopt, fake::FileFault::none(), std::nullopt},
      // Bytes written after the record (a drive that kept more than was synced): the proven
      // prefix is kept, the rest cut.
      {"partial file grew since", good, true, good + std::string(5000, 'y'), fake::FileFault::none(), "bytes=100000-"},
      {"rewritten since, same length", good, true, garbage, fake::FileFault::none(), std::nullopt, true},
      {"written by another download", garbage, false, std::nullopt, fake::FileFault::none(), std::nullopt, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = fmt::format("c{}", i++);
    const auto url = publish(name);
    cloud_.files().script(name, {c.fault});
    const auto dest = folder_ / (name + ".mov");
    RunInput state{"job-1", std::nullopt, nullptr};
    RunOutput state_out;
    if (c.part) {
      write_file(part_path(dest), *c.part);
      if (c.recorded) state = left_by_this_download(dest, etag_of(url));
      if (c.later) write_file(part_path(dest), *c.later);
    }
    auto outcome = make().download_file(url, dest, offset, 0, go_, nullptr, state, state_out);
    ASSERT_TRUE(outcome.ok()) << c.label << ": " << outcome.error();
    EXPECT_EQ(*outcome, DownloadOutcome::completed()) << c.label;
    if (c.others) {
      EXPECT_EQ(state_out.destination, folder_ / (name + " (2).mov")) << c.label;
      EXPECT_EQ(read_file(part_path(dest)), c.later.value_or(*c.part)) << c.label;
    } else {
      EXPECT_EQ(state_out.destination, dest) << c.label;
      EXPECT_FALSE(std::filesystem::exists(part_path(dest))) << c.label;
    }
    const std::string got = read_file(state_out.destination);
    EXPECT_EQ(got.size(), kSize) << c.label;
    EXPECT_TRUE(got == whole()) << c.label << ": the file differs from the original";
    // A moved file leaves the record of the whole file, which proves it by its content.
    ASSERT_TRUE(state_out.record.has_value()) << c.label;
    EXPECT_EQ(state_out.record->size, kSize) << c.label;
    EXPECT_EQ(state_out.record->hash, content_hash(whole())) << c.label;
    const auto requests = cloud_.files().journal(name);
    ASSERT_EQ(requests.size(), 1u) << c.label;
    EXPECT_EQ(requests[0].range, c.range_sent) << c.label;
  }
}

// The bytes kept at a pause are continued only while the server still has the same file: the
// first answer's validator goes along as If-Range, and a total other than the first answer's
// starts the file again.
TEST_F(DownloaderTest, AResumeNeverSplicesTwoVersionsOfTheFile) {
  const std::uint64_t size = 200000;
  const auto old_bytes = fake::FileHost::generated_bytes(0, size, 5);
  const auto new_bytes = fake::FileHost::generated_bytes(0, size, 9);
  struct Case {
    std::string label;
    bool republish;              // the server's file changes (same size) during the pause
    bool forget_validator;       // as if the first answer had carried none
    std::uint64_t recorded_total;  // 0: as the first answer gave it
    std::string expected;
    bool ranged;  // the resume's answer was the rest (206), not the whole file
  };
  const std::vector<Case> cases = {
      {"unchanged", false, false, 0, old_bytes, true},
      {"changed, If-Range sent", true, false, 0, new_bytes, false},
      {"other total, no validator", false, true, size + 1, old_bytes, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = fmt::format("v{}", i++);
    auto url = cloud_.files().publish_generated(name, size, 5);
    cloud_.files().script(name, {fake::FileFault::stall_after(60000)});
    const auto dest = folder_ / (name + ".mov");
    auto pause = std::make_shared<Signal>(false);
    RunInput state{"job-1", std::nullopt, nullptr};
    RunOutput state_out;
    Result<DownloadOutcome> first = fail("not run");
    std::thread t([&] { first = make().download_file(url, dest, 0, 0, pause, nullptr, state, state_out); });
    ASSERT_TRUE(wait_for_size(part_path(dest), 60000));
    pause->set(true);
    t.join();
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_EQ(*first, DownloadOutcome::paused(60000));
    ASSERT_TRUE(state_out.record.has_value());
    const std::string etag = state_out.record->validator;
    EXPECT_TRUE(etag.starts_with('"')) << etag;
    EXPECT_EQ(state_out.record->total, size);
    EXPECT_EQ(state_out.record->size, 60000u);
    if (c.republish) url = cloud_.files().publish_generated(name, size, 9);
    if (c.forget_validator) state_out.record->validator.clear();
    if (c.recorded_total) state_out.record->total = c.recorded_total;

    state.left = state_out.record;
    auto resumed = make().download_file(url, dest, 60000, 0, go_, nullptr, state, state_out);
    ASSERT_TRUE(resumed.ok()) << resumed.error();
    EXPECT_TRUE(read_file(dest) == c.expected) << "the file is not one version of the original";
    const auto requests = cloud_.files().journal(name);
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1].range, "bytes=60000-");
    EXPECT_EQ(requests[1].if_range, c.forget_validator ? std::nullopt : std::optional<std::string>(etag));
    // Other total: the rest was refused once its head showed the total, and the whole file fetched.
    EXPECT_EQ(requests.size(), c.recorded_total ? 3u : 2u);
    EXPECT_EQ(requests.back().status, c.ranged ? 206 : 200);
  }
}

// Without a strong ETag no If-Range can guard a resume: the kept bytes are joined to the rest
// only when every validator the rest comes with (a weak ETag, a date) is the one the first
// answer gave; with none at all, nothing proves one version, and the file starts again.
TEST_F(DownloaderTest, AResumeJoinsOnlyBytesItCanProveAreOfOneVersion) {
  const std::uint64_t size = 200000;
  const auto old_bytes = fake::FileHost::generated_bytes(0, size, 5);
  const auto new_bytes = fake::FileHost::generated_bytes(0, size, 9);
  using V = fake::Validators;
  struct Case {
    std::string label;
    V validators;
    bool republish;  // the server's file changes (same size) during the pause
    std::vector<std::pair<std::optional<std::string>, int>> resume_requests;  // range sent, status
  };
  const std::string rest = "bytes=60000-";
  const std::vector<Case> cases = {
      {"weak ETag, unchanged", V::WeakETag, false, {{rest, 206}}},
      {"weak ETag, changed", V::WeakETag, true, {{rest, 206}, {std::nullopt, 200}}},
      {"date only, unchanged", V::LastModified, false, {{rest, 206}}},
      {"date only, changed", V::LastModified, true, {{rest, 200}}},
      {"no validator, unchanged", V::None, false, {{std::nullopt, 200}}},
      {"no validator, changed", V::None, true, {{std::nullopt, 200}}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    cloud_.files().set_validators(c.validators);
    const std::string name = fmt::format("p{}", i++);
    auto url = cloud_.files().publish_generated(name, size, 5);
    cloud_.files().script(name, {fake::FileFault::stall_after(60000)});
    const auto dest = folder_ / (name + ".mov");
    auto pause = std::make_shared<Signal>(false);
    RunInput state{"job-1", std::nullopt, nullptr};
    RunOutput state_out;
    Result<DownloadOutcome> first = fail("not run");
    std::thread t([&] { first = make().download_file(url, dest, 0, 0, pause, nullptr, state, state_out); });
    ASSERT_TRUE(wait_for_size(part_path(dest), 60000));
    pause->set(true);
    t.join();
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_EQ(*first, DownloadOutcome::paused(60000));
    if (c.republish) url = cloud_.files().publish_generated(name, size, 9);

    state.left = state_out.record;
    auto resumed = make().download_file(url, dest, 60000, 0, go_, nullptr, state, state_out);
    ASSERT_TRUE(resumed.ok()) << resumed.error();
    EXPECT_TRUE(read_file(dest) == (c.republish ? new_bytes : old_bytes)) << "the file is not one version of the original";
    auto requests = cloud_.files().journal(name);
    ASSERT_GE(requests.size(), 1u);
    requests.erase(requests.begin());
    std::vector<std::pair<std::optional<std::string>, int>> seen;
    for (const auto& r : requests) seen.emplace_back(r.range, r.status);
    EXPECT_EQ(seen, c.resume_requests);
  }
}

TEST_F(DownloaderTest, RangeStartingElsewhereIsRefused) {
  const auto url = publish("w");
  cloud_.files().script("w", {fake::FileFault::wrong_range()});
  const auto dest = folder_ / "w.mov";
  write_file(part_path(dest), whole().substr(0, 1000));
  auto mine = left_by_this_download(dest, etag_of(url));
  RunOutput mine_out;
  auto outcome = make().download_file(url, dest, 1000, 0, go_, nullptr, mine, mine_out);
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
    auto outcome = fetch(make(), url, dest, 0, go_);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "Server returned error: 404 Not Found");
    // An empty file ties nothing to the download once it is let go: a fresh start that ends before
    // its first byte leaves none, nor a record.
    EXPECT_FALSE(std::filesystem::exists(part_path(dest)));
  }
  {
    SCOPED_TRACE("cut connection");
    const auto url = publish("cut");
    cloud_.files().script("cut", {fake::FileFault::cut_after(50000)});
    const auto dest = folder_ / "cut.mov";
    auto outcome = fetch(make(), url, dest, 0, go_);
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
    auto outcome = fetch(make(quick), url, dest, 0, go_);
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().starts_with("Download stream error: ")) << outcome.error();
    EXPECT_NE(outcome.error().find("no data moved for 400 ms"), std::string::npos) << outcome.error();
    EXPECT_EQ(file_size_or(part_path(dest), 0), 20000u);
  }
  {
    SCOPED_TRACE("no server");
    auto outcome = fetch(make(), "http://127.0.0.1:1/x?X-Fake-Signature=s", folder_ / "x.mov", 0, go_);
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().starts_with("Failed to start download: error sending request for url (http://127.0.0.1:1/x)"))
        << outcome.error();
  }
  {
    SCOPED_TRACE("not http");
    auto outcome = fetch(make(), "file:///etc/hostname", folder_ / "h", 0, go_);
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().starts_with("Failed to start download: URL scheme is not allowed")) << outcome.error();
    EXPECT_FALSE(std::filesystem::exists(folder_ / "h"));
  }
}

TEST_F(DownloaderTest, RedirectsAreFollowedOnlyToHttp) {
  const auto url = publish("moved");
  cloud_.script("GET /api/media/shared", fake::Fault::answer(302, "", {{"Location", url}}));
  auto followed = fetch(make(), cloud_.base_url() + "/api/media/shared", folder_ / "moved.mov", 0, go_);
  ASSERT_TRUE(followed.ok()) << followed.error();
  EXPECT_EQ(read_file(folder_ / "moved.mov"), whole());

  write_file(home_ / "secret.txt", "secret");
  cloud_.script("GET /api/media/shared", fake::Fault::answer(302, "", {{"Location", "file://" + (home_ / "secret.txt").string()}}));
  auto refused = fetch(make(), cloud_.base_url() + "/api/media/shared", folder_ / "f.mov", 0, go_);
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
  auto outcome = fetch(make(tight), url, folder_ / "slow.mov", 0, go_);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(read_file(folder_ / "slow.mov"), whole(200000));
}

TEST_F(DownloaderTest, PauseStopsAtTheBytesWritten) {
  const auto url = publish("p");
  cloud_.files().script("p", {fake::FileFault::stall_after(65536)});
  const auto dest = folder_ / "p.mov";
  auto pause = std::make_shared<Signal>(false);
  Result<DownloadOutcome> outcome = fail("not run");
  std::thread t([&] { outcome = fetch(make(), url, dest, 0, pause); });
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
  auto mine = left_by_this_download(dest, etag_of(url));
  RunOutput mine_out;
  auto outcome = make().download_file(url, dest, 4, 0, stop, nullptr, mine, mine_out);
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
    // The link holds the name: the download takes the next free one and never writes through it.
    RunInput state{"job-1", std::nullopt, nullptr};
    RunOutput state_out;
    auto outcome = make().download_file(url, dest, offset, 0, go_, nullptr, state, state_out);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_NE(state_out.destination, dest);
    EXPECT_EQ(read_file(state_out.destination), whole());
    EXPECT_EQ(read_file(victim), "precious");
  }
  // A link at the name of a download's own record is refused, not followed.
  auto owned = left_by_this_download(dest, "\"x\"");
  RunOutput owned_out;
  auto refused = make().download_file(url, dest, 3, 0, go_, nullptr, owned, owned_out);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("Failed to open file: ")) << refused.error();
  EXPECT_EQ(read_file(victim), "precious");
}

TEST_F(DownloaderTest, TwoDownloadsNeverWriteOnePartialFile) {
  const auto url = publish("s");
  cloud_.files().script("s", {fake::FileFault::stall_after(1000)});
  const auto dest = folder_ / "same.mov";
  auto pause = std::make_shared<Signal>(false);
  Result<DownloadOutcome> first = fail("not run");
  RunInput first_state{"first", std::nullopt, nullptr};
  RunOutput first_state_out;
  std::thread t([&] { first = make().download_file(url, dest, 0, 0, pause, nullptr, first_state, first_state_out); });
  ASSERT_TRUE(wait_for_size(part_path(dest), 1000));
  auto second = fetch(make(), url, dest, 0, go_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Failed to open file: " + part_path(dest).string() + " is being written by another download");
  EXPECT_EQ(read_file(part_path(dest)), whole().substr(0, 1000));
  pause->set(true);
  t.join();
  // Once the first is gone, the file is free again.
  first_state.left = first_state_out.record;
  ASSERT_TRUE(make().download_file(url, dest, 1000, 0, go_, nullptr, first_state, first_state_out).ok());
  EXPECT_EQ(cloud_.files().journal("s").back().range, "bytes=1000-");
  EXPECT_EQ(read_file(dest), whole());
}

// Only the download that wrote a partial file removes it, and only a file its content proves its
// own: the first bytes its record counts, whatever inode the file has now and however many bytes
// follow them (a drive put back renumbers its files, and keeps bytes written after the last
// sync), unless its run stopped cleanly at the record. A record that counts no bytes proves only
// the very file it noted; a file that lost recorded bytes is the download's by its identity alone.
TEST(RemovePartFile, OnlyAFileProvenTheOwnersGoes) {
  TempDir dir;
  const auto record_of = [](const std::filesystem::path& dest) {
    struct stat st {};
    EXPECT_EQ(::lstat(part_path(dest).c_str(), &st), 0);
    return PartRecord{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size), st.st_ctim.tv_sec, st.st_ctim.tv_nsec, "", 0,
                      std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                      std::nullopt};
  };
  // A record of the four bytes "mine", as a step sync stores it.
  const PartRecord hashed{1, 2, 4, 0, 0, "\"v\"", 0, std::nullopt, std::nullopt, content_hash("mine"), std::nullopt,
                          std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // The record with the identity of the file now at the partial name.
  const auto noted = [](const std::filesystem::path& dest, PartRecord record) {
    Fd f(::open(part_path(dest).c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(f.open());
    note_identity(record, f.get());
    return record;
  };
  // A copy put in its place: another inode, as after a drive was put back.
  const auto recopied = [](const std::filesystem::path& part, const std::string& bytes) {
    std::filesystem::remove(part);
    write_file(part, bytes);
  };
  struct Case {
    std::string label;
    std::function<std::optional<PartRecord>(const std::filesystem::path& dest)> setup;  // the record
    bool removed;
  };
  const std::vector<Case> cases = {
      {"no record", [&](const auto& d) { write_file(part_path(d), "a twin's"); return std::optional<PartRecord>(); }, false},
      {"the file as recorded, before hashes were kept",
       [&](const auto& d) { write_file(part_path(d), "mine"); return std::optional<PartRecord>(record_of(d)); }, true},
      {"rewritten since, before hashes were kept",
       [&](const auto& d) {
         write_file(part_path(d), "mine");
         auto r = record_of(d);
         write_file(part_path(d), "another download's, since");
         return std::optional<PartRecord>(r);
       },
       false},
      {"the recorded bytes", [&](const auto& d) { write_file(part_path(d), "mine"); return std::optional<PartRecord>(hashed); }, true},
      {"another inode and bytes after the record",
       [&](const auto& d) { recopied(part_path(d), "mine, and more"); return std::optional<PartRecord>(hashed); }, true},
      {"its first bytes changed", [&](const auto& d) { write_file(part_path(d), "MINE, and more"); return std::optional<PartRecord>(hashed); }, false},
      {"shorter than the record", [&](const auto& d) { write_file(part_path(d), "mi"); return std::optional<PartRecord>(hashed); }, false},
      {"a claim of no file",
       [&](const auto& d) { recopied(part_path(d), "unsynced bytes"); return std::optional<PartRecord>(claim_record()); }, false},
      {"a claim of this file, bytes written since",
       [&](const auto& d) {
         write_file(part_path(d), "");
         auto claim = noted(d, claim_record());
         write_file(part_path(d), "unsynced bytes");
         return std::optional<PartRecord>(claim);
       },
       true},
      {"a claim of a file since removed, another made at the name",
       [&](const auto& d) {
         write_file(part_path(d), "");
         auto claim = noted(d, claim_record());
         recopied(part_path(d), "");
         return std::optional<PartRecord>(claim);
       },
       false},
      {"its own file, shorter than the record",
       [&](const auto& d) {
         write_file(part_path(d), "mine");
         auto r = noted(d, hashed);
         ::truncate(part_path(d).c_str(), 2);
         return std::optional<PartRecord>(r);
       },
       true},
      {"bytes after a clean stop",
       [&](const auto& d) {
         write_file(part_path(d), "mine, and more");
         auto r = noted(d, hashed);
         r.ended = true;
         return std::optional<PartRecord>(r);
       },
       false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto dest = dir / fmt::format("c{}.mov", i++);
    const auto record = c.setup(dest);
    const std::string before = read_file(part_path(dest));
    auto removed = remove_part_file(dest, "job-1", record);
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_EQ(*removed, c.removed);
    EXPECT_EQ(std::filesystem::exists(part_path(dest)), !c.removed);
    if (!c.removed) {
      EXPECT_EQ(read_file(part_path(dest)), before);
    }
  }

  // A missing file is no error.
  auto none = remove_part_file(dir / "none.mov", "job-1", hashed);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  // A file another download of this process is writing stays.
  write_file(part_path(dir / "held.mov"), "mine");
  {
    PartClaim other(part_path(dir / "held.mov"), "job-2");
    EXPECT_FALSE(*remove_part_file(dir / "held.mov", "job-1", hashed));
  }
  EXPECT_EQ(read_file(part_path(dir / "held.mov")), "mine");
  // A link is never followed, nor taken for a partial file.
  write_file(dir / "target", "mine");
  ASSERT_EQ(::symlink((dir / "target").c_str(), part_path(dir / "x.mov").c_str()), 0);
  EXPECT_FALSE(*remove_part_file(dir / "x.mov", "job-1", claim_record()));
  EXPECT_TRUE(std::filesystem::is_symlink(part_path(dir / "x.mov")));
  EXPECT_EQ(read_file(dir / "target"), "mine");
}

// Something other than a regular file at the partial file's name (a FIFO would block an open
// for writing until a reader comes) is refused at once, by a fresh start and by a resume.
TEST_F(DownloaderTest, ANonRegularPartialFileIsRefusedWithoutBlocking) {
  const auto url = publish("f");
  struct Case {
    std::string label;
    std::function<void(const std::filesystem::path&)> make;
    std::uint64_t offset;
  };
  const std::vector<Case> cases = {
      {"FIFO, fresh", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 0},
      {"FIFO, resume", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 10},
      {"folder, fresh", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, 0},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto dest = folder_ / fmt::format("f{}.mov", i++);
    const auto part = part_path(dest);
    c.make(part);
    RunInput state{"job-1", PartRecord{1, 2, c.offset, 0, 0, "", 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                               std::nullopt, std::nullopt, std::nullopt}, nullptr};
    RunOutput state_out;
    std::promise<Result<DownloadOutcome>> done;
    auto answer = done.get_future();
    std::thread t([&] { done.set_value(make().download_file(url, dest, c.offset, 0, go_, nullptr, state, state_out)); });
    if (answer.wait_for(10s) != std::future_status::ready) {
      // A blocked open: a reader lets it go, so that the test ends and reports.
      const int fd = ::open(part.c_str(), O_RDONLY | O_NONBLOCK);
      t.join();
      if (fd >= 0) ::close(fd);
      FAIL() << "the download blocked on the partial file";
    }
    t.join();
    auto outcome = answer.get();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "Failed to open file: " + part.string() + " is not a regular file");
    EXPECT_FALSE(std::filesystem::exists(dest));
  }
}

// The body drips while the partial file's name is swapped for a link or another file: the name
// no longer holds what the descriptor wrote, so nothing is moved onto the destination.
TEST_F(DownloaderTest, APartialFileSwappedWhileWrittenIsNeverMoved) {
  const auto victim = home_ / "victim.txt";
  write_file(victim, "precious");
  struct Case {
    std::string label;
    std::function<void(const std::filesystem::path&)> swap;
  };
  const std::vector<Case> cases = {
      {"link", [&](const std::filesystem::path& p) { ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0); }},
      {"other file", [&](const std::filesystem::path& p) { write_file(p, "planted"); }},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "sw" + std::to_string(i++);
    const auto url = publish(name);
    cloud_.files().script(name, {fake::FileFault::stall_after(20000)});
    const auto dest = folder_ / (name + ".mov");
    Result<DownloadOutcome> outcome = fail("not run");
    std::thread t([&] { outcome = fetch(make(), url, dest, 0, go_); });
    ASSERT_TRUE(wait_for_size(part_path(dest), 20000));
    // Held in the middle of the body: the written file is moved aside and the name refilled.
    std::filesystem::rename(part_path(dest), home_ / (name + ".aside"));
    c.swap(part_path(dest));
    cloud_.files().release_stalls();
    t.join();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(),
              "Failed to finalize download: " + part_path(dest).string() + " is no longer the file that was written");
    EXPECT_FALSE(std::filesystem::exists(dest));
    EXPECT_FALSE(std::filesystem::is_symlink(dest));
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_EQ(read_file(home_ / (name + ".aside")), whole());  // the bytes went where they were written
  }
}

// Names of 251 to 255 bytes leave no room for ".part": the partial file gets a shorter name of
// its own, the finished file the name asked for.
TEST_F(DownloaderTest, LongNamesDownloadUnderTheirOwnName) {
  const auto url = publish("long", 5000);
  const std::string e_acute = "\xc3\xa9";
  std::vector<std::string> names;
  for (std::size_t len : {250u, 251u, 253u, 255u}) names.push_back(std::string(len - 4, 'n') + ".mov");
  names.push_back(std::string(244, 'a') + e_acute + e_acute + e_acute + e_acute + e_acute + "x");  // 255, two-byte characters at the cut
  for (const auto& name : names) {
    SCOPED_TRACE(std::to_string(name.size()) + " bytes");
    const auto dest = folder_ / name;
    const std::string part_name = part_path(dest).filename().string();
    EXPECT_LE(part_name.size(), 255u);
    EXPECT_TRUE(part_name.ends_with(".part"));
    EXPECT_TRUE(text::is_valid_utf8(part_name)) << part_name;
    EXPECT_EQ(part_path(dest).parent_path(), folder_);
    auto outcome = fetch(make(), url, dest, 0, go_);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(read_file(dest), whole(5000));
  }
  // Two long names that share their beginning keep two partial files.
  const std::string stem(260, 'b');
  EXPECT_NE(part_path(folder_ / (stem.substr(0, 251) + "1")), part_path(folder_ / (stem.substr(0, 251) + "2")));
  // Short names keep the plain suffix.
  EXPECT_EQ(part_path(folder_ / (std::string(250, 'c'))).filename().string(), std::string(250, 'c') + ".part");
}

// A part of the file in answer to a request for all of it is not the file, unless the part is
// the whole.
TEST_F(DownloaderTest, APartialAnswerToAWholeFileRequestIsAnErrorUnlessWhole) {
  struct Case {
    std::string label;
    std::optional<std::string> content_range;
    std::size_t body;
    std::optional<std::string> error;  // none: completed
  };
  const std::string prefix = "Server answered a request for the whole file with a part of it: ";
  const std::vector<Case> cases = {
      {"first half", "bytes 0-499/1000", 500, prefix + "bytes 0-499/1000"},
      {"middle", "bytes 250-749/1000", 500, prefix + "bytes 250-749/1000"},
      {"size unknown", "bytes 0-999/*", 1000, prefix + "bytes 0-999/*"},
      {"no range given", std::nullopt, 500, prefix + "none"},
      {"the whole file", "bytes 0-999/1000", 1000, std::nullopt},
  };
  const std::string bytes = whole(1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HttpServer server;
    server.server.Get("/f", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 206;
      if (c.content_range) res.set_header("Content-Range", *c.content_range);
      res.set_content(bytes.substr(0, c.body), "application/octet-stream");
    });
    server.start();
    const auto dest = folder_ / (c.label + ".mov");
    auto outcome = fetch(make(), server.url("/f"), dest, 0, go_);
    if (c.error) {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error(), *c.error);
      EXPECT_FALSE(std::filesystem::exists(dest));
    } else {
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      EXPECT_EQ(read_file(dest), bytes);
    }
  }
}

// A pause that came with the last chunk keeps every byte of the file: the resume asks the server
// for nothing (a range from the file's end could only be refused) and places what it holds, under
// the next free name where its own was taken meanwhile, also when the answer that began it gave
// no validator (the bytes are one answer's). A file whose bytes no longer prove the record is not
// the download's: it stays, and the whole file is fetched under the next free name.
TEST_F(DownloaderTest, AResumeWhoseKeptBytesAreTheWholeFileAsksForNothing) {
  struct Case {
    std::string label;
    bool validator;  // the answer that began it carried a strong ETag
    bool changed;    // a byte of the kept file changed since
    bool taken;      // a file of the user's stands at the destination
    std::string saved_as;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"whole and unchanged", true, false, false, "", 0},
      {"whole, its name taken meanwhile", true, false, true, " (2)", 0},
      {"whole, begun by an answer without a validator", false, false, false, "", 0},
      {"the whole length, but a byte changed", true, true, false, " (2)", 1},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = fmt::format("w{}", i++);
    const auto url = publish(name);
    const auto dest = folder_ / (name + ".mov");
    write_file(part_path(dest), whole());
    RunInput state = left_by_this_download(dest, c.validator ? etag_of(url) : "");
    state.left->total = kSize;
    if (!c.validator) state.left->etag.reset();
    if (c.changed) {
      auto bytes = whole();
      bytes[1000] ^= 0x55;
      write_file(part_path(dest), bytes);
    }
    if (c.taken) write_file(dest, "the user's own");
    RunOutput out;
    auto outcome = make().download_file(url, dest, kSize, kSize, go_, nullptr, state, out);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(*outcome, DownloadOutcome::completed());
    EXPECT_EQ(out.destination, folder_ / (name + c.saved_as + ".mov"));
    EXPECT_TRUE(read_file(out.destination) == whole());
    EXPECT_EQ(std::filesystem::exists(part_path(dest)), c.changed);
    if (c.taken) {
      EXPECT_EQ(read_file(dest), "the user's own");
    }
    const auto requests = cloud_.files().journal(name);
    ASSERT_EQ(requests.size(), c.requests);
    if (!requests.empty()) {
      EXPECT_FALSE(requests[0].range.has_value());
    }
  }
}

// Once the file is moved onto its name it is placed, whatever the folder's sync answers then (a
// drive that cannot sync folders, or a sync that fails): the run completes under the name that
// holds the bytes, and the record it leaves proves them, so that a later run of the download
// fetches nothing and makes no second copy.
TEST_F(DownloaderTest, AFileMovedOntoItsNameIsPlacedWhateverTheFolderSyncAnswers) {
  struct Case {
    std::string label;
    int folder_error;  // what every sync of the folder answers once the file is under its name
    bool taken;        // a file of the user's stands at the destination
  };
  const std::vector<Case> cases = {
      {"the folder's sync fails", EIO, false},
      {"the folder's sync fails, the name was taken", EIO, true},
      {"the drive cannot sync folders", EINVAL, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = fmt::format("s{}", i++);
    const auto url = publish(name);
    const auto dest = folder_ / (name + ".mov");
    if (c.taken) write_file(dest, "the user's own");
    const auto saved = folder_ / (name + (c.taken ? " (2)" : "") + ".mov");
    DownloaderOptions options;
    options.sync = [saved, error = c.folder_error](int fd) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && std::filesystem::exists(saved)) {
        errno = error;
        return -1;
      }
      return ::fsync(fd);
    };
    RunInput in{"job-1", std::nullopt, nullptr};
    RunOutput out;
    auto outcome = make(options).download_file(url, dest, 0, 0, go_, nullptr, in, out);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(*outcome, DownloadOutcome::completed());
    EXPECT_EQ(out.destination, saved);
    EXPECT_TRUE(read_file(saved) == whole());
    EXPECT_FALSE(std::filesystem::exists(part_path(dest)));

    // The row names the placed file with that record; its next run (a pause from an old list,
    // then Resume) finds it whole there.
    RunInput again{"job-1", out.record, nullptr};
    RunOutput again_out;
    auto second = make().download_file(url, saved, 0, 0, go_, nullptr, again, again_out);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(*second, DownloadOutcome::completed());
    EXPECT_EQ(again_out.destination, saved);
    EXPECT_EQ(cloud_.files().journal(name).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(folder_ / (name + (c.taken ? " (3)" : " (2)") + ".mov")));
  }
}

}  // namespace
}  // namespace quillfern::test
