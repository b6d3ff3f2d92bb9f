// Media the user may hand the agent that is not what it looks like: empty, cut short, not video,
// enormous, or named with characters a shell or an option parser would read. Each goes in
// through add_files_to_queue and then through the whole processing of a job (metadata, encoding,
// upload against the fake cloud), and must end in a clear failure text or in a complete job whose
// object is the proxy that was made, never in a crash, a hang or a command built from the name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/agent_fixture.h"
#include "pipeline/pipeline_fixture.h"
#include "pipeline/processing.h"
#include "upload/upload_fixture.h"

namespace quillfern {
namespace {

namespace fs = std::filesystem;

// Names the shell, the option parsers of ffmpeg and mediainfo, or a careless split would read
// as something else. Every one is a real clip and must encode and upload like any other.
struct AwkwardName {
  const char* label;
  std::string name;
};
std::vector<AwkwardName> awkward_names() {
  return {
      {"spaces", "my holiday  clip .mov"},
      {"quotes", "it's a \"clip\".mov"},
      {"dollar and command", "$(touch pwned) ${HOME}.mov"},
      {"backticks", "`touch pwned`.mov"},
      {"newline", "first\nsecond.mov"},
      {"leading dash", "-i clip.mov"},
      {"only dashes", "--.mov"},
      {"format letters", "clip%d%s%n.mov"},
      {"colon like a protocol", "concat:clip|other.mov"},
      {"semicolon and pipe", "a; rm -rf x | b.mov"},
      {"unicode", "\xc3\xa9t\xc3\xa9 \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xac.mov"},
      {"backslash and star", "a\\b*?[c].mov"},
      // Long, yet short enough that the proxy's name (which adds a suffix) still fits a folder entry.
      {"long", std::string(200, 'n') + ".mov"},
  };
}

// ---- Adding: the file checks of add_files_to_queue. ----

class HostileAdd : public ::testing::Test {
 protected:
  void SetUp() override { agent_.hold_queue(); }

  host::Answer add(const std::vector<std::string>& paths) {
    return agent_.call("add_files_to_queue",
                       {{"paths", paths}, {"projectId", "proj-1"}, {"processingMode", "normal"}, {"processWithAzure", false}});
  }
  fs::path media() {
    fs::path d = agent_.home() / "media";
    fs::create_directories(d);
    return d;
  }

  test::Agent agent_;
};

TEST_F(HostileAdd, EveryRegularFileBecomesOneJobWithItsExactPathAndSize) {
  struct Case {
    std::string label;
    std::string name;
    std::uint64_t size;
    bool sparse;
  };
  std::vector<Case> cases = {
      {"empty", "empty.mov", 0, false},
      {"huge sparse (100 GiB)", "huge.mov", 100ull << 30, true},
  };
  for (const AwkwardName& n : awkward_names()) cases.push_back({n.label, n.name, 5, false});
  // At the edge of a folder entry: 255 bytes.
  cases.push_back({"name of 255 bytes", std::string(251, 'x') + ".mov", 5, false});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path p = media() / c.name;
    if (c.sparse) {
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.size)), 0);
      ::close(fd);
    } else {
      test::write_file(p, std::string(c.size, 'v'));
    }
    host::Answer a = add({p.string()});
    ASSERT_TRUE(a.ok) << a.text;
    auto jobs = nlohmann::json::parse(a.text);
    ASSERT_EQ(jobs.size(), 1u) << a.text;
    EXPECT_EQ(jobs[0]["source_path"], p.string());
    EXPECT_EQ(jobs[0]["file_size"], c.size);
    auto stored = agent_.job(jobs[0]["id"]);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->source_path, p);
    EXPECT_EQ(stored->file_size, c.size);
  }
  EXPECT_FALSE(fs::exists(media() / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(HostileAdd, WhatIsNotARegularFileIsLeftOutAndTheRestStillGoIn) {
  const fs::path good = media() / "good.mov";
  test::write_file(good, "v");
  const fs::path fifo = media() / "pipe.mov";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = media() / "folder.mov";
  fs::create_directories(folder);
  const fs::path dangling = media() / "dangling.mov";
  fs::create_symlink(media() / "nowhere", dangling);

  // A named pipe would block whoever opens it: it must be refused on its type, never opened.
  host::Answer a = add({fifo.string(), folder.string(), dangling.string(), (media() / "missing.mov").string(),
                        "", "relative.mov", good.string()});
  ASSERT_TRUE(a.ok) << a.text;
  auto jobs = nlohmann::json::parse(a.text);
  ASSERT_EQ(jobs.size(), 1u) << a.text;
  EXPECT_EQ(jobs[0]["source_path"], good.string());
}

// ---- Processing: metadata, encoding and upload of such files. ----

class HostileProcessing : public test::PipelineFixture {
 protected:
  QueueJob run(const fs::path& source) {
    QueueJob job = stored_job(source);
    process_job(job, sink_, db_, settings_, std::make_shared<Signal>(false));
    wait_for_token_saves();
    return stored(job.id);
  }
};

TEST_F(HostileProcessing, ClipsWithAwkwardNamesEncodeAndUploadTheirOwnProxy) {
  set_chunk_size(64 * 1024);
  const std::string original = test::read_file(clip("reference.mov"));
  for (const AwkwardName& n : awkward_names()) {
    SCOPED_TRACE(n.label);
    const fs::path source = clip(n.name);
    const QueueJob done = run(source);
    ASSERT_EQ(done.status, JobStatus::Complete) << done.error_message.value_or("");
    ASSERT_TRUE(done.proxy_path && done.upload_id);
    EXPECT_EQ(uploads().object_bytes(*done.upload_id), test::read_file(*done.proxy_path));
    EXPECT_EQ(test::read_file(source), original) << "the source was changed";
  }
  EXPECT_FALSE(fs::exists(media_dir() / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

// A source name of the longest a folder entry takes leaves no room for the proxy's suffix: the
// encoder cannot create its output, and the job must say so rather than upload anything.
TEST_F(HostileProcessing, ClipWhoseProxyNameCannotBeMadeFailsWithAText) {
  const QueueJob done = run(clip(std::string(251, 'x') + ".mov"));
  EXPECT_EQ(done.status, JobStatus::Failed);
  ASSERT_TRUE(done.error_message);
  EXPECT_FALSE(done.error_message->empty());
  EXPECT_FALSE(done.upload_id);
}

TEST_F(HostileProcessing, FilesThatAreNoVideoFailWithATextAndUploadNothing) {
  const std::string whole = test::read_file(clip("whole.mov"));
  struct Case {
    const char* label;
    std::string name;
    std::string bytes;
    std::uint64_t sparse_size;  // when not 0, a file of zeros this long with no blocks written
  };
  const Case cases[] = {
      {"empty", "empty.mov", "", 0},
      {"first bytes only", "cut.mov", whole.substr(0, 64), 0},
      {"first half", "half.mov", whole.substr(0, whole.size() / 2), 0},
      {"text", "notes.mov", "These are my notes, not a clip.\n", 0},
      {"random bytes", "noise.mov", std::string(4096, '\xa5'), 0},
      {"huge sparse (100 GiB of zeros)", "huge.mov", "", 100ull << 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path p = media_dir() / c.name;
    test::write_file(p, c.bytes);
    if (c.sparse_size) fs::resize_file(p, c.sparse_size);
    const QueueJob done = run(p);
    EXPECT_EQ(done.status, JobStatus::Failed);
    ASSERT_TRUE(done.error_message);
    EXPECT_FALSE(done.error_message->empty());
    EXPECT_FALSE(done.upload_id) << "an upload was started for " << c.label;
  }
}

}  // namespace
}  // namespace quillfern
