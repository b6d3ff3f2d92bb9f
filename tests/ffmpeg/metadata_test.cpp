/*
 * Runs extract_metadata on clips made by the real ffmpeg and on fake tools, then feeds
 * parse_ffmpeg_metadata literal reports with no process involved. A test picks the route by
 * writing scripts into its own tools folder and putting that folder on the search path with
 * PathFirst, and log::Capture shows which route was taken. Order matters: make_clip starts ffmpeg
 * by its bare name, so clips are made before the search path is changed. Mediainfo's report is
 * returned as it stands, while the fallback builds a smaller value of the same shape from ffmpeg's
 * text, which is why fallback results can be compared whole.
 */
#include "metadata.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "ffmpeg/media_tools.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace quillfern {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::PathFirst;
using test::TempDir;

// The log target that the exact message checks below expect along with level and text.
constexpr std::string_view kTarget = "quillfern_proxy_client_lib::metadata";

// Gives each test a private folder. A fake written here has no effect until the test builds a
// PathFirst over tools, so tests without one meet the installed programs.
class Metadata : public ::testing::Test {
 protected:
  TempDir dir;
  // Built from dir, so it must stay declared after it: members are initialised in order of
  // declaration.
  std::filesystem::path tools = dir / "tools";
  void SetUp() override { std::filesystem::create_directory(tools); }
  // A second call replaces the script, which CancelStopsTheRunningTool uses to change the
  // behaviour from case to case under one PathFirst.
  void fake_mediainfo(const std::string& body) { test::write_script(tools, "mediainfo", body); }
  // A search path with the real ffmpeg and nothing else.
  void ffmpeg_only() {
    // The lookup needs the normal search path. Once PathFirst::Only is in force it would search
    // tools alone, where this link does not exist yet, so call this first.
    std::filesystem::create_symlink(*platform::find_on_path("ffmpeg"), tools / "ffmpeg");
  }
};

// Needs a real mediainfo on the search path. Its values are strings even for numbers, such as
// "320" and "2.000", and the fallback keeps to that form.
TEST_F(Metadata, FromTheRealMediainfo) {
  auto clip = dir / "clip one.mp4";
  test::make_clip(clip, {.seconds = 2, .audio = true, .size = "320x240"});
  log::Capture capture;
  auto r = extract_metadata(clip);
  ASSERT_TRUE(r.ok()) << r.error();
  const json& tracks = (*r)["media"]["track"];
  // This has to end the test on a mismatch: tracks is a const json, and indexing a const array
  // past its end is undefined.
  ASSERT_EQ(tracks.size(), 3u) << r->dump();
  EXPECT_EQ(tracks[0]["@type"], "General");
  EXPECT_EQ(tracks[0]["Format"], "MPEG-4");
  EXPECT_EQ(tracks[0]["Duration"], "2.000");
  EXPECT_EQ(tracks[1]["@type"], "Video");
  EXPECT_EQ(tracks[1]["Format"], "AVC");
  EXPECT_EQ(tracks[1]["Width"], "320");
  EXPECT_EQ(tracks[1]["Height"], "240");
  EXPECT_EQ(tracks[2]["@type"], "Audio");
  EXPECT_EQ(tracks[2]["Format"], "AAC");
  // The fallback's value has no such key, so its presence shows that mediainfo's own report came
  // back, with the fields beside "media" kept.
  EXPECT_TRUE(r->contains("creatingLibrary"));
  EXPECT_TRUE(capture.has(log::Level::Info, "Extracting metadata from: " + clip.string(), kTarget));
  EXPECT_TRUE(capture.has(log::Level::Info, "Metadata extracted successfully via mediainfo", kTarget));
  EXPECT_TRUE(capture.has(log::Level::Debug, "Using mediainfo at: " + platform::find_on_path("mediainfo")->string(),
                          kTarget));
}

// The clip is read once by its bare name from inside the folder and once by its full path. The
// bare name begins with "-f ", which a tool could take for an option; the full path begins with a
// slash and tests the quotes, spaces and letters without that.
TEST_F(Metadata, NameWithSpacesQuotesLeadingDashAndNonAsciiLetters) {
  const std::string name = "-f Ünïcödé 'single' \"double\".mp4";
  // Made by its full path, so ffmpeg does not see the leading dash here.
  test::make_clip(dir / name);
  for (bool relative : {true, false}) {
    log::Capture capture;
    auto old_cwd = std::filesystem::current_path();
    if (relative) std::filesystem::current_path(dir.path());
    auto r = extract_metadata(relative ? std::filesystem::path(name) : dir / name);
    // The working directory belongs to the whole process, so it is put back before any ASSERT can
    // leave the test and strand later tests in a folder that is about to go.
    std::filesystem::current_path(old_cwd);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(capture.has(log::Level::Info, "Metadata extracted successfully via mediainfo", kTarget)) << relative;
    EXPECT_EQ((*r)["media"]["track"].size(), 3u) << r->dump();
  }
}

// mediainfo fails: ffmpeg's report gives the value, one audio stream giving one Audio track
// (ffmpeg's report also lists the streams of its null output).
TEST_F(Metadata, FallbackWhenMediainfoFails) {
  auto clip = dir / "clip.mp4";
  test::make_clip(clip, {.seconds = 2, .audio = true, .size = "320x240"});
  // Both the exit status and the text on stderr matter: the text, with its line break, reappears
  // at the end of the logged reason below.
  fake_mediainfo("echo 'cannot open' >&2\nexit 1\n");
  // The old search path stays behind the tools folder, so mediainfo resolves to the fake while
  // ffmpeg is still the real one.
  PathFirst path(tools);
  log::Capture capture;
  auto r = extract_metadata(clip);
  ASSERT_TRUE(r.ok()) << r.error();
  // Comparing the whole value also proves what is absent: no second Video or Audio track from the
  // null output, and no keys beside "media".
  json expected = json::parse(R"({"media": {"track": [
      {"@type": "General", "Duration": "2.000"},
      {"@type": "Video", "Format": "h264", "FrameRate": "25", "Height": "240", "Width": "320"},
      {"@type": "Audio", "Format": "aac"}]}})");
  EXPECT_EQ(*r, expected) << r->dump();
  EXPECT_TRUE(capture.has(log::Level::Info, "mediainfo failed, falling back to ffmpeg: mediainfo failed: cannot open\n",
                          kTarget));
  // The fallback logs the bare command name, whereas the mediainfo route logs the full path it
  // found.
  EXPECT_TRUE(capture.has(log::Level::Debug, "Using ffmpeg for metadata at: ffmpeg", kTarget));
  EXPECT_TRUE(capture.has(log::Level::Info, "Metadata extracted via ffmpeg fallback", kTarget));
}

// ffmpeg repeats the file name in its report; a name holding the words that begin the output's
// part must not hide the input's streams.
TEST_F(Metadata, FallbackForANameLikeTheOutputPart) {
  // ffmpeg prints the name on its Input line, ahead of the duration and the streams. Cutting the
  // report at the first such words would therefore leave a bare General track.
  auto clip = dir / "Render Output #01 Stream mapping:.mp4";
  test::make_clip(clip, {.seconds = 1, .audio = true, .size = "320x240"});
  fake_mediainfo("exit 1\n");
  PathFirst path(tools);
  auto r = extract_metadata(clip);
  ASSERT_TRUE(r.ok()) << r.error();
  json expected = json::parse(R"({"media": {"track": [
      {"@type": "General", "Duration": "1.000"},
      {"@type": "Video", "Format": "h264", "FrameRate": "25", "Height": "240", "Width": "320"},
      {"@type": "Audio", "Format": "aac"}]}})");
  EXPECT_EQ(*r, expected) << r->dump();
}

// A source without sound gets no Audio track at all, not an empty one. The size differs from the
// other clips' 320x240, so width and height must really come from the report.
TEST_F(Metadata, FallbackForASourceWithoutAudio) {
  auto clip = dir / "silent.mp4";
  test::make_clip(clip, {.seconds = 1, .audio = false, .size = "640x360"});
  fake_mediainfo("exit 1\n");
  PathFirst path(tools);
  auto r = extract_metadata(clip);
  ASSERT_TRUE(r.ok()) << r.error();
  json expected = json::parse(R"({"media": {"track": [
      {"@type": "General", "Duration": "1.000"},
      {"@type": "Video", "Format": "h264", "FrameRate": "25", "Height": "360", "Width": "640"}]}})");
  EXPECT_EQ(*r, expected) << r->dump();
}

// A file in which ffmpeg recognises nothing is still a success, with a General track that lacks
// even a Duration. Compare BothToolsFail, where ffmpeg cannot be started and the result is an
// error.
TEST_F(Metadata, FallbackForAFileThatIsNoVideo) {
  auto file = dir / "notes.mp4";
  test::write_file(file, "just some text\n");
  fake_mediainfo("exit 1\n");
  PathFirst path(tools);
  auto r = extract_metadata(file);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, json::parse(R"({"media": {"track": [{"@type": "General"}]}})")) << r->dump();
}

TEST_F(Metadata, MediainfoOutputThatIsNotJson) {
  auto clip = dir / "clip.mp4";
  test::make_clip(clip);
  // The script ends with status 0, so it is the unreadable output, not the exit status, that must
  // lead to the fallback.
  fake_mediainfo("echo 'General'\necho 'Format : MPEG-4'\n");
  PathFirst path(tools);
  log::Capture capture;
  auto r = extract_metadata(clip);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["media"]["track"][0]["@type"], "General");
  // Matches the start of the message, since the JSON library's own wording follows it.
  EXPECT_TRUE(capture.contains("mediainfo failed, falling back to ffmpeg: Failed to parse mediainfo JSON: "));
  EXPECT_TRUE(capture.has(log::Level::Info, "Metadata extracted via ffmpeg fallback", kTarget));
}

// mediainfo is handed "--Output=JSON" and the path; its keys come back ordered, a repeated key
// keeps its last value, and more than a pipe's worth of output does not stall it.
TEST_F(Metadata, MediainfoReportIsKeptWholeAndReadWhileItRuns) {
  auto clip = dir / "clip.mp4";
  // One byte is no video, so the value checked below can come from nowhere but the fake's output.
  test::write_file(clip, "x");
  // The script writes 300000 bytes to stdout and then as many to stderr, each more than a Linux
  // pipe holds by default (64 KiB). Reading after the exit would block the script on its first
  // large write, and reading stdout to its end before stderr would block it on the second, because
  // its stdout stays open until it exits.
  fake_mediainfo(
      "echo \"$@\" > \"$(dirname \"$0\")/args\"\n"
      "printf '{\"media\": {\"track\": [{\"@type\": \"General\"}], \"@ref\": \"x\"}, \"big\": \"'\n"
      "head -c 300000 /dev/zero | tr '\\000' a\n"
      "printf '\", \"dup\": 1, \"dup\": 2}\\n'\n"
      "head -c 300000 /dev/zero | tr '\\000' e >&2\n");
  PathFirst path(tools);
  auto began = std::chrono::steady_clock::now();
  log::Capture capture;
  auto r = extract_metadata(clip, 20s);
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(capture.has(log::Level::Info, "Metadata extracted successfully via mediainfo", kTarget));
  // A stall would last until the 20 s limit, so finishing within half of that, together with the
  // success message above, rules it out.
  EXPECT_LT(took, 10s);
  // The shell's echo joins the arguments with single spaces and adds the line break.
  EXPECT_EQ(test::read_file(tools / "args"), "--Output=JSON " + clip.string() + "\n");
  EXPECT_EQ((*r)["big"].get<std::string>().size(), 300000u);
  EXPECT_EQ((*r)["dup"], 2);
  std::vector<std::string> keys;
  for (auto it = (*r)["media"].begin(); it != (*r)["media"].end(); ++it) keys.push_back(it.key());
  // The script prints "track" first; the json type keeps its keys sorted, and "@" sorts before
  // "t".
  EXPECT_EQ(keys, (std::vector<std::string>{"@ref", "track"}));
}

// On a busy machine the limit can pass before the fake has even written its pid, so the check is
// that no child at all is left behind, running or unreaped.
TEST_F(Metadata, HungMediainfoIsKilledAndReapedAtTheLimit) {
  auto clip = dir / "clip.mp4";
  test::make_clip(clip);
  // Without this starting point, a child left by something earlier would be blamed on the timeout
  // at the end.
  ASSERT_TRUE(test::no_child_left());
  // With exec the sleep takes over the shell's process, so killing the direct child ends it. A
  // plain sleep would be a grandchild that could outlive the shell.
  fake_mediainfo("exec sleep 30\n");
  PathFirst path(tools);
  log::Capture capture;
  auto began = std::chrono::steady_clock::now();
  auto r = extract_metadata(clip, 1s);
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(r.ok()) << r.error();
  // Three tracks mean that ffmpeg still ran after mediainfo had used up the whole 1 s limit.
  EXPECT_EQ((*r)["media"]["track"].size(), 3u) << r->dump();
  EXPECT_TRUE(capture.has(log::Level::Info,
                          "mediainfo failed, falling back to ffmpeg: Metadata extraction timed out after 1 seconds",
                          kTarget));
  // Half of the fake's 30 s sleep: staying below it shows that the tool was stopped and not waited
  // for.
  EXPECT_LT(took, 15s);
  EXPECT_TRUE(test::no_child_left());
}

// A cancelled job stops the tool that is reading its file, mediainfo or the ffmpeg fallback,
// and no fallback starts after a cancel.
TEST_F(Metadata, CancelStopsTheRunningTool) {
  auto clip = dir / "clip.mp4";
  test::write_file(clip, "x");
  // The shell writes its own pid and then execs, which keeps that pid, so the file names the
  // sleeping process itself. The line break from echo is what wait_for_pid_file takes as the sign
  // of a complete number.
  const std::string hang = "echo $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 30\n";
  // Leaves a marker named after the tool, such as ffmpeg.ran, to show afterwards which tools were
  // started.
  const std::string record = "touch \"$(dirname \"$0\")/$(basename \"$0\").ran\"\n";
  struct Case {
    const char* name;
    std::string mediainfo;
    std::string ffmpeg;
    bool ffmpeg_runs;
  };
  // In the first case the cancel arrives while mediainfo hangs, so ffmpeg must leave no marker. In
  // the second mediainfo fails at once and the cancel meets the hanging ffmpeg, so both leave one.
  const std::vector<Case> cases = {
      {"mediainfo running", record + hang, record + "exit 0\n", false},
      {"ffmpeg fallback running", record + "exit 1\n", record + hang, true},
  };
  PathFirst path(tools);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A pid file left from the first case would make the canceller fire at once in the second and
    // give a process that is long gone; old markers would likewise spoil the checks on who ran.
    // Removing a file that does not exist is no error.
    for (const char* f : {"pid", "mediainfo.ran", "ffmpeg.ran"}) std::filesystem::remove(tools / f);
    fake_mediainfo(c.mediainfo);
    test::write_script(tools, "ffmpeg", c.ffmpeg);
    platform::CancelToken token;
    pid_t pid = 0;
    // Waits for the tool to be really running, so the cancel cannot come before the start. If no
    // pid appears within the helper's 30 s it still cancels with pid 0, which ASSERT_GT below
    // reports.
    std::thread canceller([&] {
      pid = test::wait_for_pid_file(tools / "pid");
      token.cancel();
    });
    const auto began = std::chrono::steady_clock::now();
    auto r = extract_metadata(clip, 60s, &token);
    // Must come before the first ASSERT, since leaving the function with a joinable thread ends
    // the program. It also makes reading pid safe from a data race.
    canceller.join();
    ASSERT_FALSE(r.ok());
    // A cancel gives the same text as a failure of both tools, so a caller cannot tell them apart
    // by the error alone.
    EXPECT_EQ(r.error(), "All metadata extraction methods failed");
    // Below the fake's 30 s sleep and the 60 s limit, so neither of those can be what ended the
    // call.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(test::gone_and_reaped(pid));
    EXPECT_TRUE(std::filesystem::exists(tools / "mediainfo.ran"));
    EXPECT_EQ(std::filesystem::exists(tools / "ffmpeg.ran"), c.ffmpeg_runs);
  }
}

TEST_F(Metadata, NoMediainfoAnywhere) {
  auto clip = dir / "clip.mp4";
  test::make_clip(clip);
  // The order of these three steps is fixed: the clip needs ffmpeg, the link needs the normal
  // search path to find it, and then the path shrinks to the tools folder.
  ffmpeg_only();
  PathFirst path(tools, PathFirst::Only{});
  log::Capture capture;
  auto r = extract_metadata(clip);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["media"]["track"].size(), 3u);
  EXPECT_TRUE(capture.has(
      log::Level::Info,
      "mediainfo failed, falling back to ffmpeg: mediainfo binary not found. Please ensure it is bundled correctly.",
      kTarget));
}

TEST_F(Metadata, BothToolsFail) {
  auto clip = dir / "clip.mp4";
  test::write_file(clip, "x");
  fake_mediainfo("exit 1\n");
  // The tools folder holds just the failing mediainfo, so starting ffmpeg fails with the system's
  // "No such file or directory". That detail goes to the log, while the caller gets the general
  // text.
  PathFirst path(tools, PathFirst::Only{});
  log::Capture capture;
  auto r = extract_metadata(clip);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "All metadata extraction methods failed");
  EXPECT_TRUE(capture.has(log::Level::Error,
                          "All metadata extraction methods failed. ffmpeg error: Failed to run ffmpeg: No such file "
                          "or directory",
                          kTarget));
}

TEST_F(Metadata, PathThatIsNotText) {
  // The byte 0xff cannot occur in UTF-8. The clip itself is valid and the search path is
  // untouched, so the refusal by both routes comes from the name alone.
  auto clip = dir / "bad\xff.mp4";
  test::make_clip(clip);
  log::Capture capture;
  auto r = extract_metadata(clip);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "All metadata extraction methods failed");
  EXPECT_TRUE(capture.has(log::Level::Info, "mediainfo failed, falling back to ffmpeg: Invalid file path", kTarget));
  EXPECT_TRUE(capture.has(log::Level::Error, "All metadata extraction methods failed. ffmpeg error: Invalid file path",
                          kTarget));
}

// Durations become seconds with three decimals: 00:01:23.45 is 60 + 23.45, given as "83.450". A
// field that cannot be read is left out while the rest stays, as with the width of 99999999999,
// which goes while the height of 1080 remains. The Video track comes before the Audio tracks even
// when the report lists the sound first, and a second Audio track carries no Format. "30 tbr" can
// supply the frame rate, but "90k tbr" gives none.
TEST(ParseFfmpegMetadata, Reports) {
  struct Case {
    const char* name;
    std::string report;
    const char* expected;
  };
  // Shared by several rows, which put it before or between other lines to form a longer report.
  const std::string video = "  Stream #0:0(und): Video: h264 (High), yuv420p, 1920x1080, 25 fps, 25 tbr\n";
  std::vector<Case> cases = {
      {"duration", "  Duration: 00:01:23.45, start: 0.000000, bitrate: 1205 kb/s\n",
       R"({"media":{"track":[{"@type":"General","Duration":"83.450"}]}})"},
      {"long fraction", "Duration: 01:00:00.123456\n",
       R"({"media":{"track":[{"@type":"General","Duration":"3600.123"}]}})"},
      {"video stream", video,
       R"({"media":{"track":[{"@type":"General"},
           {"@type":"Video","Format":"h264","FrameRate":"25","Height":"1080","Width":"1920"}]}})"},
      {"two audio streams",
       video + "  Stream #0:1(eng): Audio: aac (LC), 48000 Hz, stereo\n  Stream #0:2(fra): Audio: ac3, 48000 Hz\n",
       R"({"media":{"track":[{"@type":"General"},
           {"@type":"Video","Format":"h264","FrameRate":"25","Height":"1080","Width":"1920"},
           {"@type":"Audio","Format":"aac"},{"@type":"Audio"}]}})"},
      {"no video stream line", "  Stream #0:0: Audio: mp3, 44100 Hz\nsomething 29.97 fps\n",
       R"({"media":{"track":[{"@type":"General"},{"@type":"Audio","Format":"mp3"}]}})"},
      {"width too large for 32 bits", "  Stream #0:0: Video: prores, yuv422p10le, 99999999999x1080, 23.976 fps\n",
       R"({"media":{"track":[{"@type":"General"},
           {"@type":"Video","Format":"prores","FrameRate":"23.976","Height":"1080"}]}})"},
      {"leading zeros", "  Stream #0:0: Video: h264, yuv420p, 0640x0480, 30 tbr\n",
       R"({"media":{"track":[{"@type":"General"},
           {"@type":"Video","Format":"h264","FrameRate":"30","Height":"480","Width":"640"}]}})"},
      {"timecode", "      timecode        : 01:00:00;00\n",
       R"({"media":{"track":[{"@type":"General","TimeCode_FirstFrame":"01:00:00;00"}]}})"},
      {"start timecode, any case", "    START_TIMECODE: 10:20:30:04\n",
       R"({"media":{"track":[{"@type":"General","TimeCode_FirstFrame":"10:20:30:04"}]}})"},
      {"output streams do not count",
       "Input #0, mov, from 'a.mov':\n  Duration: 00:00:02.00, start: 0.000000\n" + video +
           "  Stream #0:1(und): Audio: aac (LC), 44100 Hz\nStream mapping:\n  Stream #0:0 -> #0:0\n"
           "Output #0, null, to 'pipe:':\n  Stream #0:0(und): Video: wrapped_avframe, yuv420p, 1920x1080, 25 fps\n"
           "  Stream #0:1(und): Audio: pcm_s16le, 44100 Hz\n",
       R"({"media":{"track":[{"@type":"General","Duration":"2.000"},
           {"@type":"Video","Format":"h264","FrameRate":"25","Height":"1080","Width":"1920"},
           {"@type":"Audio","Format":"aac"}]}})"},
      {"output words inside the input's name and tags",
       "Input #0, mov, from '/v/Render Output #01 Stream mapping:.mov':\n  Metadata:\n"
       "    comment         : Output #0, Stream mapping:\n  Duration: 00:00:02.00, start: 0.000000\n" +
           video + "  Stream #0:1(und): Audio: aac (LC), 44100 Hz\nStream mapping:\n  Stream #0:0 -> #0:0\n"
           "Output #0, null, to 'pipe:':\n  Stream #0:0(und): Audio: pcm_s16le, 44100 Hz\n",
       R"({"media":{"track":[{"@type":"General","Duration":"2.000"},
           {"@type":"Video","Format":"h264","FrameRate":"25","Height":"1080","Width":"1920"},
           {"@type":"Audio","Format":"aac"}]}})"},
      {"a cover picture states no rate, and the status line's frame count is none",
       "Input #0, mp3, from 'song.mp3':\n  Duration: 00:00:02.04, start: 0.025057, bitrate: 33 kb/s\n"
       "  Stream #0:0: Audio: mp3, 44100 Hz, mono, fltp, 32 kb/s\n"
       "  Stream #0:1: Video: png, rgb24(pc), 64x64 [SAR 1:1 DAR 1:1], 90k tbr, 90k tbn (attached pic)\n"
       "Stream mapping:\n  Stream #0:1 -> #0:0 (png (native) -> wrapped_avframe (native))\n"
       "Output #0, null, to 'pipe:':\n  Stream #0:0: Video: wrapped_avframe, rgb24(pc, progressive), 64x64, 90k fps\n"
       "frame=    1 fps=0.0 q=-0.0 size=N/A time=00:00:00.00 bitrate=N/A speed=0.0949x    \r"
       "frame=    1 fps=0.0 q=-0.0 Lsize=N/A time=00:00:02.00 bitrate=N/A speed=52.1x    \n",
       R"({"media":{"track":[{"@type":"General","Duration":"2.040"},
           {"@type":"Video","Format":"png","Height":"64","Width":"64"},
           {"@type":"Audio","Format":"mp3"}]}})"},
      {"nothing recognised", "broken.mp4: Invalid data found when processing input\n",
       R"({"media":{"track":[{"@type":"General"}]}})"},
  };
  for (const auto& c : cases) {
    // Both sides are parsed values, so the spacing and key order of the expected text do not
    // matter, but the order of the tracks does.
    EXPECT_EQ(parse_ffmpeg_metadata(c.report), json::parse(c.expected)) << c.name;
  }
}

}  // namespace
}  // namespace quillfern
