// Reads a 10 MB service answer (20,000 media items) into records with the record reader and
// parses the same text with nlohmann::json::parse, in the same run; prints both throughputs
// and their ratio. Also times the writer on the records that were read.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "../bench_report.h"

namespace bench {

struct Meta {
  std::string codec;
  std::uint64_t bitrate = 0;
};

// Holds only part of each item: make_answer also writes description and tags, and more keys inside
// meta, which have no member here. The reader has to get past them for the read to succeed.
struct Media {
  std::string id;
  std::string name;
  std::string filename;
  std::uint64_t size = 0;
  double duration = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  double fps = 0;
  bool is_proxy = false;
  // The generated text always has null here, so the benchmark covers the absent value and not a
  // thumbnail string.
  std::optional<std::string> thumbnail;
  std::string created_at;
  Meta meta;
};

struct MediaList {
  std::vector<Media> data;
  std::uint64_t total = 0;
  std::uint64_t page = 0;
};

}  // namespace bench

// Ties JSON keys to members through member pointers. The specialisations must come before the
// first from_text or to_text call that uses them.
template <>
struct quillfern::json::Describe<bench::Meta> {
  static constexpr const char* name = "Meta";
  static constexpr auto fields = std::make_tuple(json::required("codec", &bench::Meta::codec),
                                                 json::required("bitrate", &bench::Meta::bitrate));
};

// The key is given apart from the member because the two can differ: isProxy fills is_proxy and
// createdAt fills created_at.
template <>
struct quillfern::json::Describe<bench::Media> {
  using M = bench::Media;
  static constexpr const char* name = "Media";
  static constexpr auto fields = std::make_tuple(
      json::required("id", &M::id), json::required("name", &M::name),
      json::required("filename", &M::filename), json::required("size", &M::size),
      json::required("duration", &M::duration), json::required("width", &M::width),
      json::required("height", &M::height), json::required("fps", &M::fps),
      json::required("isProxy", &M::is_proxy), json::optional("thumbnail", &M::thumbnail),
      json::required("createdAt", &M::created_at), json::required("meta", &M::meta));
};

template <>
struct quillfern::json::Describe<bench::MediaList> {
  using L = bench::MediaList;
  static constexpr const char* name = "MediaList";
  static constexpr auto fields =
      std::make_tuple(json::required("data", &L::data), json::defaulted("total", &L::total),
                      json::defaulted("page", &L::page));
};

namespace {

// Every value derives from the index, so each run of the program parses identical text. The
// escaped quotes and the two-byte UTF-8 letters in the name make both parsers handle more than
// plain ASCII.
std::string make_answer(std::size_t items) {
  std::string s = "{\"data\":[";
  // One item must fit in here with its terminator. snprintf returns the length it needed, even
  // when it cut the text, and append below trusts that length, so enlarge this along with the
  // template.
  char buf[1024];
  for (std::size_t i = 0; i < items; ++i) {
    // For i = 1 this writes a leading comma, an id starting with 9e3779b1, size 1007919, duration
    // 13.231, isProxy true and day 02. The remainder by 28 keeps days within 01 to 28, valid in
    // any month.
    int n = std::snprintf(
        buf, sizeof buf,
        "%s{\"id\":\"%08zx-1c2d-4e5f-8a9b-%012zx\",\"name\":\"Interview take %zu \\\"final\\\" "
        "caf\xc3\xa9 sc\xc3\xa8ne\",\"filename\":\"Interview_%zu_take_%zu_final_version_proxy.mp4\","
        "\"size\":%zu,\"duration\":%.3f,\"width\":1920,\"height\":1080,\"fps\":29.97,"
        "\"isProxy\":%s,\"thumbnail\":null,\"createdAt\":\"2024-05-%02zuT09:30:12.345Z\","
        "\"description\":\"Recorded on location with two cameras; audio synced in post. "
        "Colour graded, awaiting review by the editorial team before the final export.\","
        "\"meta\":{\"codec\":\"h264\",\"bitrate\":%zu,\"profile\":\"high\",\"level\":4.1},"
        "\"tags\":[\"interview\",\"a-cam\",\"day %zu\"]}",
        i ? "," : "", i * 2654435761u % 0xffffffffu, i * 40503u, i, i, i % 7,
        1000000 + i * 7919, 12.5 + static_cast<double>(i % 1000) * 0.731, i % 2 ? "true" : "false",
        1 + i % 28, 5000000 + i * 13, i % 30);
    s.append(buf, static_cast<std::size_t>(n));
  }
  s += "],\"total\":" + std::to_string(items) + ",\"page\":1}";
  return s;
}

// Keeps the fastest run, the one least disturbed by other work on the machine. With runs at 0 it
// would return the starting 1e9.
template <class F>
double best_seconds(int runs, F&& f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  using namespace quillfern;
  const std::string text = make_answer(20000);
  const double mb = static_cast<double>(text.size()) / 1e6;
  const int runs = 7;

  // Paired rounds, alternating which side goes first; each round's ratio is of throughputs.
  std::size_t ours_items = 0, theirs_items = 0;
  double ours = 1e9, theirs = 1e9;
  std::vector<double> ratios;
  for (int round = 0; round < runs; ++round) {
    double a = 0, b = 0;
    // Times a single run, since the rounds do the repeating. The result is destroyed inside the
    // lambda, so freeing the records counts, as freeing the tree does for the other side.
    const auto run_ours = [&] {
      a = best_seconds(1, [&] {
        auto r = json::from_text<bench::MediaList>(text);
        if (!r) {
          std::fprintf(stderr, "read failed: %s\n", r.error().c_str());
          std::exit(1);
        }
        ours_items = r->data.size();
      });
    };
    const auto run_theirs = [&] {
      b = best_seconds(1, [&] {
        auto v = nlohmann::json::parse(text);
        theirs_items = v["data"].size();
      });
    };
    if (round % 2) {
      run_theirs();
      run_ours();
    } else {
      run_ours();
      run_theirs();
    }
    ours = std::min(ours, a);
    theirs = std::min(theirs, b);
    // Throughput is mb divided by time, so mb cancels and the times swap places: a = 0.02 s and b
    // = 0.05 s give 2.5. Above 1 the record reader is faster.
    ratios.push_back(b / a);
    bench::report_round("record reader vs nlohmann::json::parse (throughput)", b / a);
  }

  // Read once more outside any timing, because the records of each round are gone. The rounds have
  // already read this same text or exited.
  auto records = json::from_text<bench::MediaList>(text);
  std::size_t written_bytes = 0;
  const double write = best_seconds(runs, [&] { written_bytes = json::to_text(*records)->size(); });

  std::printf("input: %.2f MB, %zu items (records read %zu)\n", mb, theirs_items, ours_items);
  std::printf("record reader (from_text):   %8.1f MB/s  (best of %d: %.1f ms)\n", mb / ours, runs,
              ours * 1e3);
  std::printf("nlohmann::json::parse:       %8.1f MB/s  (best of %d: %.1f ms)\n", mb / theirs, runs,
              theirs * 1e3);
  // Compares the fastest run of each side, which may come from different rounds; the report below
  // uses the median of the paired ratios.
  std::printf("ratio ours/nlohmann:         %8.2f  (goal >= 1.0)\n", theirs / ours);
  // Sorting loses the round order, which is no longer needed. With 7 rounds index 3 is the exact
  // middle; an even count would pick the upper of the two middle values.
  std::sort(ratios.begin(), ratios.end());
  bench::report_pair("record reader vs nlohmann::json::parse (throughput)", mb / ours, mb / theirs, "MB/s",
                     ratios[ratios.size() / 2], "ratio >= 1.0");
  // Measured against the bytes written and not the input size, as the records don't hold all of
  // the input's keys.
  std::printf("record writer (to_text):     %8.1f MB/s of output (%.2f MB)\n",
              static_cast<double>(written_bytes) / 1e6 / write, static_cast<double>(written_bytes) / 1e6);
  return 0;
}
