// Whether the encoder takes a proxy for whole, over clips of the shapes cameras, recorders and
// editing programs write and over sources cut short, all made here by the real ffmpeg. The real
// ffmpeg encodes them through a stand-in in front of it on the search path that preloads the
// failing-reads library, so that a source's reads can fail from a chosen byte on, as a card's do
// when its last sectors cannot be read. Last, the same judgement with a probe of the source that
// never answers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "ffmpeg/clip_shapes.h"
#include "ffmpeg/encoder.h"
#include "ffmpeg/encoder_test_job.h"
#include "ffmpeg/media_tools.h"
#include "support/test_support.h"

namespace quillfern {
namespace {

namespace fs = std::filesystem;
using test::args;
using test::kAac;
using test::kH264;
using test::make_media;
using test::picture;
using test::sound;

// How a source is cut: at a byte chosen from the clip, either on the disk (the file ends there)
// or in its reads (every read from there on fails with EIO).
struct Cut {
  enum Kind { None, OnDisk, FailingReads };
  // Constructors rather than a plain aggregate: gcc 12 warns falsely that a std::function member
  // left out of a brace list in a static table may be read before it is set.
  Cut() = default;
  Cut(Kind k, std::function<std::uint64_t(const fs::path&)> a) : kind(k), at(std::move(a)) {}
  Kind kind = None;
  std::function<std::uint64_t(const fs::path&)> at;
};

Cut on_disk(std::function<std::uint64_t(const fs::path&)> at) { return {Cut::OnDisk, std::move(at)}; }
Cut failing_reads(std::function<std::uint64_t(const fs::path&)> at) { return {Cut::FailingReads, std::move(at)}; }
auto last_seconds(double s) {
  return [s](const fs::path& f) { return test::start_of_last(f, s); };
}
auto fraction(double share) {
  return [share](const fs::path& f) { return static_cast<std::uint64_t>(fs::file_size(f) * share); };
}

struct Shape {
  const char* name;
  const char* file;
  std::function<void(const fs::path& source, const fs::path& dir)> make;
  Cut cut;
  // Empty: a proxy. Otherwise the failure text; a "*" in it stands for any text.
  std::string error;
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

// One ffmpeg run that writes the source.
auto made_by(test::Args a) {
  return [a](const fs::path& source, const fs::path&) { make_media(source, a); };
}

// A clip with a faststart index (at the front), as cameras that write their index first do.
const test::Args kIndexFirst = {"-movflags", "+faststart"};
const test::Args kMp3 = {"-c:a", "libmp3lame"};

// Two seconds at 25 frames a second, whose last frame lasts 0.52 s.
auto last_frame_held() {
  return [](const fs::path& source, const fs::path& dir) {
    const auto clip = dir / "clip.mp4";
    make_media(clip, args({picture(2), sound(2), kH264, kAac}));
    make_media(source,
               {"-i", clip.string(), "-c", "copy", "-bsf:v", "setts=duration='if(eq(N,49),DURATION*13,DURATION)'"});
  };
}

// A clip with its index first whose media box is stated to run "to the end of the file" (size 0),
// as writers do that cannot seek back: only the sample tables tell what the file must hold.
auto media_to_the_end() {
  return [](const fs::path& source, const fs::path&) {
    make_media(source, args({picture(3), sound(3), kH264, kAac, kIndexFirst}));
    std::string bytes = test::read_file(source);
    for (std::size_t at = 0; at + 8 <= bytes.size();) {
      const auto byte = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]));
      };
      const std::uint32_t size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
      if (bytes.compare(at + 4, 4, "mdat") == 0) {
        ASSERT_EQ(at + size, bytes.size()) << "the media box is not the last";
        bytes.replace(at, 4, std::string(4, '\0'));
        test::write_file(source, bytes);
        return;
      }
      ASSERT_GE(size, 8u);
      at += size;
    }
    FAIL() << "no media box in " << source;
  };
}

const std::string kReadFailed = "the source could not be read to its end: Input/output error";
const std::string kStopped = "the source could not be read to its end: FFmpeg stopped at ";
const std::string kIndexShort = "the source could not be read to its end: the file holds * bytes its index names";

const Shape kShapes[] = {
    // Whole sources that were taken for cut short: the container's duration is not the end of the
    // streams the encode takes, and ffmpeg's last position is not the end of what it wrote.
    {"MovWhoseStreamsStartAt2s", "C0001.MOV",
     made_by(args({picture(3), sound(3), kH264, kAac, {"-output_ts_offset", "2"}})), {}, ""},
    {"TimecodeTrackLongerThanPictureAndSound", "C0002.MOV",
     [](const fs::path& source, const fs::path& dir) {
       const auto longer = dir / "timecode.mov";
       make_media(longer, args({picture(6), kH264, {"-timecode", "01:00:00:00"}}));
       const auto clip = dir / "clip.mov";
       make_media(clip, args({picture(3), sound(3), kH264, kAac}));
       make_media(source, {"-i", clip.string(), "-i", longer.string(), "-map", "0:v", "-map", "0:a", "-map", "1:d",
                           "-c", "copy"});
     },
     {}, ""},
    {"OneFramePerSecondWithoutSound", "C0003.MP4", made_by(args({picture(10, 1), kH264})), {}, ""},
    {"TwoFramesPerSecondWithoutSound", "C0004.MP4", made_by(args({picture(10, 2), kH264})), {}, ""},
    {"StereoTrackAndALongerMonoTrack", "C0005.MOV",
     made_by(args({picture(4), sound(4, "stereo"), sound(8), {"-map", "0", "-map", "1", "-map", "2"}, kH264, kAac})),
     {}, ""},

    // Whole sources of other shapes.
    {"SoundLongerThanPicture", "C0006.MP4", made_by(args({picture(2), sound(3), kH264, kAac})), {}, ""},
    {"PictureLongerThanSound", "C0007.MP4", made_by(args({picture(3), sound(2), kH264, kAac})), {}, ""},
    {"EditList", "C0008.MP4",
     [](const fs::path& source, const fs::path& dir) {
       const auto whole = dir / "whole.mp4";
       make_media(whole, args({picture(4), sound(4), kH264, {"-g", "50"}, kAac}));
       // A copy that starts between key frames keeps the frames before its start, hidden by an
       // edit list.
       make_media(source, {"-ss", "1.3", "-i", whole.string(), "-c", "copy"});
     },
     {}, ""},
    {"MpegTsStartingAt1000s", "C0009.MTS",
     made_by(args({picture(3), sound(3), kH264, kAac, {"-output_ts_offset", "1000", "-f", "mpegts"}})), {}, ""},
    {"VariableFrameRate", "C0010.MP4",
     made_by(args({picture(4), sound(3), {"-vf", "setpts='if(lt(N,50),N/25,2+(N-50)/5)/TB'", "-fps_mode", "vfr"},
                   kH264, kAac})),
     {}, ""},
    {"NoSound", "C0011.MP4", made_by(args({picture(3), kH264})), {}, ""},
    {"SoundOnly", "C0012.M4A", made_by(args({sound(3), kAac})), {}, ""},
    {"OneFrame", "C0013.MP4", made_by(args({picture(1), {"-frames:v", "1"}, kH264})), {}, ""},
    {"MxfOp1a", "C0014.MXF",
     made_by(args({picture(3), sound(3, "", 48000), {"-c:v", "mpeg2video", "-c:a", "pcm_s16le"}})), {}, ""},
    {"MkvWithoutDuration", "C0015.MKV", made_by(args({picture(3), sound(3), kH264, kAac, {"-live", "1"}})), {}, ""},
    // Streams without a duration of their own: a Matroska muxer's record of their end, and a
    // container that holds only its own duration.
    {"Mkv", "C0026.MKV", made_by(args({picture(3), sound(3), kH264, kAac})), {}, ""},
    {"Flv", "C0027.FLV", made_by(args({picture(3), sound(3), kH264, kAac})), {}, ""},
    {"Interlaced1080", "C0016.MOV",
     made_by(args({picture(2, 50, "1920x1080"), sound(2),
                   {"-vf", "tinterlace=interleave_top", "-flags", "+ildct+ilme", "-x264opts", "tff=1"}, kH264, kAac})),
     {}, ""},

    // Whole sources whose header states more than their media holds, which ffmpeg decodes whole.
    // An MP3's stated length counts its encoder's delay and padding (about one length in five
    // pads by more than two sound frames); an FLV's metadata states what its writer wrote there.
    {"Mp3Lasting500ms", "C0030.MP3", made_by(args({sound(0.5), kMp3})), {}, ""},
    {"Mp3Lasting1100ms", "C0031.MP3", made_by(args({sound(1.1), kMp3})), {}, ""},
    {"Mp3Lasting2300ms", "C0032.MP3", made_by(args({sound(2.3), kMp3})), {}, ""},
    {"FlvStating13sFor10s", "C0033.FLV",
     [](const fs::path& source, const fs::path&) {
       make_media(source, args({picture(10), sound(10), kH264, kAac}));
       test::state_flv_duration(source, 13);
     },
     {}, ""},
    // A screen recording that ends on a still screen: its last frame lasts half a second, and the
    // proxy, at a constant rate, ends where that frame begins.
    {"LastFrameHeldHalfASecond", "C0034.MP4", last_frame_held(), {}, ""},
    {"MkvLastFrameHeldHalfASecond", "C0037.MKV", last_frame_held(), {}, ""},

    // Sources cut short.
    {"IndexFirstCutOnDiskAt40Percent", "C0017.MP4", made_by(args({picture(3), sound(3), kH264, kAac, kIndexFirst})),
     on_disk(fraction(0.4)), kStopped + "* of 3.0 s"},
    {"IndexFirstCutOnDiskInTheLastHalfSecond", "C0018.MP4",
     made_by(args({picture(3), sound(3), kH264, kAac, kIndexFirst})), on_disk(last_seconds(0.5)),
     kStopped + "* of 3.0 s"},
    {"MkvCutOnDiskInTheLastHalfSecond", "C0028.MKV", made_by(args({picture(3), sound(3), kH264, kAac})),
     on_disk(last_seconds(0.5)), kStopped + "* of 3.0 s"},
    {"FlvCutOnDiskInTheLastHalfSecond", "C0029.FLV", made_by(args({picture(3), sound(3), kH264, kAac})),
     on_disk(last_seconds(0.5)), kStopped + "* of 3.0 s"},
    {"IndexFirstMediaToTheFileEndCutOnDisk", "C0038.MP4", media_to_the_end(), on_disk(last_seconds(0.5)),
     kStopped + "* of 3.0 s"},
    {"MxfCutOnDiskInTheLastHalfSecond", "C0035.MXF",
     made_by(args({picture(3), sound(3, "", 48000), {"-c:v", "mpeg2video", "-c:a", "pcm_s16le"}})),
     on_disk(last_seconds(0.5)), kStopped + "* of 3.0 s"},
    // Cut inside its last sample: the proxy lacks less than its tolerance, the index tells.
    {"IndexFirstCutOnDiskInsideTheLastSample", "C0036.MP4",
     made_by(args({picture(3), sound(3), kH264, kAac, kIndexFirst})),
     on_disk([](const fs::path& f) { return fs::file_size(f) - 16; }), kIndexShort},
    {"Mp4ReadsFailingInTheLastHalfSecond", "C0019.MP4",
     made_by(args({picture(3), sound(3), kH264, kAac, kIndexFirst})), failing_reads(last_seconds(0.5)), kReadFailed},
    {"MovReadsFailingInTheLastHalfSecond", "C0020.MOV",
     made_by(args({picture(3), sound(3), kH264, kAac, kIndexFirst})), failing_reads(last_seconds(0.5)), kReadFailed},
    {"MkvReadsFailingInTheLastHalfSecond", "C0021.MKV", made_by(args({picture(3), sound(3), kH264, kAac})),
     failing_reads(last_seconds(0.5)), kReadFailed},
    {"MxfReadsFailingInTheLastHalfSecond", "C0022.MXF",
     made_by(args({picture(3), sound(3, "", 48000), {"-c:v", "mpeg2video", "-c:a", "pcm_s16le"}})),
     failing_reads(last_seconds(0.5)), kReadFailed},
    {"MpegTsReadsFailingInTheLastHalfSecond", "C0023.MTS",
     made_by(args({picture(3), sound(3), kH264, kAac, {"-f", "mpegts"}})), failing_reads(last_seconds(0.5)),
     kReadFailed},
    {"OnlyTheSoundsEndCutOnDisk", "C0025.MP4",
     made_by(args({picture(2), sound(3), kH264, kAac, kIndexFirst})),
     on_disk([](const fs::path& f) { return test::end_of_last(f, "video"); }), kStopped + "* of 3.0 s"},
    {"OnlyTheSoundsEndFailing", "C0024.MTS",
     made_by(args({picture(2), sound(3), kH264, kAac, {"-f", "mpegts"}})),
     failing_reads([](const fs::path& f) { return test::end_of_last(f, "video"); }), kReadFailed},
};

bool matches(const std::string& text, const std::string& pattern) {
  const auto star = pattern.find('*');
  if (star == std::string::npos) return text == pattern;
  const std::string head = pattern.substr(0, star), tail = pattern.substr(star + 1);
  return text.size() >= head.size() + tail.size() && text.starts_with(head) && text.ends_with(tail);
}

class WholeProxy : public ::testing::TestWithParam<Shape> {
 protected:
  test::TempDir dir;
};

// Cuts the source as the shape says: on the disk now, or in ffmpeg's reads for as long as it
// lives.
class CutSource {
 public:
  CutSource(const fs::path& source, const Cut& cut) {
    if (cut.kind == Cut::OnDisk) {
      fs::resize_file(source, cut.at(source));
    } else if (cut.kind == Cut::FailingReads) {
      const std::string from = std::to_string(cut.at(source));
      path_.emplace("QUILLFERN_FAILING_PATH", source.c_str());
      from_.emplace("QUILLFERN_FAILING_FROM", from.c_str());
      errno_.emplace("QUILLFERN_FAILING_ERRNO", "EIO");
    }
  }

 private:
  std::optional<test::ScopedEnv> path_, from_, errno_;
};

// The real ffmpeg behind a stand-in that preloads the failing-reads library; after ffmpeg's end
// it writes the time (nanoseconds of the real-time clock) into "ended" beside itself.
void write_ffmpeg(const fs::path& tools) {
  test::write_script(tools, "ffmpeg",
                     std::string("LD_PRELOAD='") + QUILLFERN_FAILING_READS + "' /usr/bin/ffmpeg \"$@\"\n" +
                         "rc=$?\ndate +%s%N > \"$(dirname \"$0\")/ended\"\nexit $rc\n");
}

void expect_judged(const Result<fs::path>& r, const std::string& error, const fs::path& cache) {
  if (error.empty()) {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(fs::exists(*r));
  } else {
    ASSERT_FALSE(r.ok()) << "a proxy was made";
    EXPECT_TRUE(matches(r.error(), error)) << r.error();
    EXPECT_TRUE(fs::is_empty(cache)) << "the partial proxy stayed";
  }
}

TEST_P(WholeProxy, IsMadeOnlyFromASourceReadToTheEndOfItsStreams) {
  const Shape& shape = GetParam();
  const auto work = dir / "work";
  fs::create_directory(work);
  const auto source = dir / shape.file;
  shape.make(source, work);
  ASSERT_TRUE(fs::exists(source));

  CutSource cut(source, shape.cut);
  const auto tools = dir / "tools";
  fs::create_directory(tools);
  write_ffmpeg(tools);
  test::PathFirst path(tools);

  const auto cache = dir / "cache";
  auto r = encode_proxy(encoder_test::job_for(source), cache, HardwareEncoder::None, nullptr);
  expect_judged(r, shape.error, cache);
}

INSTANTIATE_TEST_SUITE_P(Shapes, WholeProxy, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillfern

namespace quillfern {
namespace {

// A probe of the source that never answers (a card whose reads stall for it, a broken build of
// the tool) holds no encode: a moment after ffmpeg's end the proxy is judged without it, by
// ffmpeg's reads and the source's own index, and a warning says so.
TEST(WholeProxyWithoutTheProbe, IsJudgedAMomentAfterFfmpegEnds) {
  struct Case {
    const char* name;
    const char* file;
    test::Args media;
    Cut cut;
    std::string error;
    bool asked_the_probe;  // false: ffmpeg's word on its reads decided before
  };
  const std::vector<Case> cases = {
      {"whole", "C0001.MP4", args({picture(2), sound(2), kH264, kAac}), {}, "", true},
      {"cut on disk", "C0002.MP4", args({picture(2), sound(2), kH264, kAac, kIndexFirst}),
       on_disk(last_seconds(0.5)), kIndexShort, true},
      {"reads failing", "C0003.MKV", args({picture(2), sound(2), kH264, kAac}), failing_reads(last_seconds(0.5)),
       kReadFailed, false},
  };
  constexpr auto kGrace = std::chrono::milliseconds(100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto source = dir / c.file;
    make_media(source, c.media);
    CutSource cut(source, c.cut);
    const auto tools = dir / "tools";
    fs::create_directory(tools);
    write_ffmpeg(tools);
    test::write_script(tools, "ffprobe", "exec sleep 600\n");
    test::PathFirst path(tools);

    log::Capture capture;
    const auto cache = dir / "cache";
    EncodeWatch watch;
    watch.probe_grace = kGrace;
    auto r = encode_proxy(encoder_test::job_for(source), cache, HardwareEncoder::None, nullptr, nullptr, watch);
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const std::chrono::nanoseconds ended(std::stoll(test::read_file(tools / "ended")));
    EXPECT_LT(now - ended, std::chrono::seconds(3)) << "the encode waited for the probe";
    expect_judged(r, c.error, cache);
    const std::string warning = std::string("The probe of the source of ") + c.file +
                                " gave no answer within 100 ms of the encode's end and was stopped; its proxy is "
                                "judged by ffmpeg's reads and the source's own index";
    EXPECT_EQ(capture.has(log::Level::Warn, warning, encoder_test::kTarget), c.asked_the_probe);
  }
}

}  // namespace
}  // namespace quillfern
