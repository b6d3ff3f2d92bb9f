// The wire form of the upload service's messages: request bodies byte for byte, and which
// answers decode.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/records.h"
#include "upload/messages.h"

namespace quillfern {
namespace {

// The bodies are compared as text and not as parsed JSON, so a change of key order or number form
// fails here. The file type is not set by the test: "video/mp4" is the request's own default.
TEST(UploadRequestBodies, KeysTypesAndOrder) {
  StartUploadRequest start;
  start.file_name = "clip_proxy.mp4";
  start.project_id = "proj-1";
  // Above 4294967295, so a size cut to 32 bits would show up as 1073741824.
  start.file_size = 5368709120ULL;  // 5 GiB stays an integer
  EXPECT_EQ(to_json_text(start),
            R"({"fileName":"clip_proxy.mp4","projectId":"proj-1","fileSize":5368709120,"fileType":"video/mp4"})");

  EXPECT_EQ(to_json_text(UploadSessionRequest{"upl-9", "proj-1"}),
            R"({"uploadId":"upl-9","projectId":"proj-1"})");

  // The quotes are part of the ETag's value and must reach the service, so they appear escaped in
  // the body.
  EXPECT_EQ(to_json_text(ChunkStatusRequest{"upl-9", 3, "\"abc\"", "proj-1"}),
            R"({"uploadId":"upl-9","partNumber":3,"etag":"\"abc\"","projectId":"proj-1"})");
}

TEST(UploadRequestBodies, MediaRecordMetadataForms) {
  struct Case {
    const char* name;
    // Keeps two kinds of nothing apart: no value leaves the key out of the body, while a JSON null
    // is written as "metadata":null.
    std::optional<nlohmann::json> metadata;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, R"({"file":{"type":"video/mp4","name":"a.mp4"},"process_with_azure":true})"},
      {"null", nlohmann::json(nullptr),
       R"({"file":{"type":"video/mp4","name":"a.mp4"},"process_with_azure":true,"metadata":null})"},
      // Object keys are written in ascending byte order, whatever order they came in.
      {"object", nlohmann::json::parse(R"({"z":1,"B":{"y":2,"a":[1.5,"x"]}})"),
       R"({"file":{"type":"video/mp4","name":"a.mp4"},"process_with_azure":true,"metadata":{"B":{"a":[1.5,"x"],"y":2},"z":1}})"},
      {"text", nlohmann::json("plain"),
       R"({"file":{"type":"video/mp4","name":"a.mp4"},"process_with_azure":true,"metadata":"plain"})"},
  };
  for (const auto& c : cases) {
    CreateMediaRequest body;
    body.file.name = "a.mp4";
    body.process_with_azure = true;
    body.metadata = c.metadata;
    EXPECT_EQ(to_json_text(body), c.expected) << c.name;
  }
}

struct DecodeCase {
  const char* name;
  // Borrowed, not copied: text passed with c_str() must come from a string that outlives the run.
  const char* body;
  bool decodes;
};

// Decodes each body as T, which the caller has to name since no argument tells it. A refused body
// gives the same short error whatever was wrong with it, so the row's name is what identifies a
// failure.
template <class T>
void run_decode_cases(const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) {
    auto r = json::from_http_body<T>(c.body);
    EXPECT_EQ(r.ok(), c.decodes) << c.name << ": " << (r.ok() ? "decoded" : r.error());
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "error decoding response body") << c.name;
    }
  }
}

// A complete answer that the test below alters by replacing pieces of its text, so its exact
// spelling and spacing matter there.
constexpr const char* kStartOk =
    R"({"uploadId":"u","key":"k","projectId":"p","presignedUrls":[{"partNumber":1,"url":"http://s/1?sig=a%2Fb"}],)"
    R"("totalChunks":12,"currentBatch":1,"totalBatches":2,"dynamicConfig":{"chunkSize":10485760,"batchSize":10,"category":"c"}})";

TEST(UploadAnswers, StartUploadResponse) {
  const std::string ok = kStartOk;
  // Returns a copy of the good answer with the first occurrence of `from` replaced. The piece has
  // to be in kStartOk letter for letter: otherwise find gives npos and replace throws
  // std::out_of_range.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = ok;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // 12.0 and, further down, 1e1 are whole numbers written in a floating-point form. Both are
  // refused, so the way the number is written counts and not only its value.
  const std::string total_float = with("\"totalChunks\":12", "\"totalChunks\":12.0");
  const std::string total_negative = with("\"totalChunks\":12", "\"totalChunks\":-1");
  const std::string total_text = with("\"totalChunks\":12", "\"totalChunks\":\"12\"");
  const std::string total_exponent = with("\"totalChunks\":12", "\"totalChunks\":1e1");
  // One more than an unsigned 64-bit integer holds; the next line has the largest value that fits,
  // and it must decode.
  const std::string total_too_big = with("\"totalChunks\":12", "\"totalChunks\":18446744073709551616");
  const std::string total_max = with("\"totalChunks\":12", "\"totalChunks\":18446744073709551615");
  // The comma goes with the key, so the rest stays valid JSON and the refusal is for the missing
  // key alone.
  const std::string no_category = with(",\"category\":\"c\"", "");
  // Unknown keys are ignored even when repeated with different types; a repeated key that the
  // message knows, as in the next string, is refused.
  const std::string extra_key = with("{\"uploadId\"", "{\"extra\":[1,{}],\"extra\":null,\"uploadId\"");
  const std::string repeated = with("{\"uploadId\":\"u\"", "{\"uploadId\":\"u\",\"uploadId\":\"v\"");
  const std::string null_key = with("\"key\":\"k\"", "\"key\":null");
  const std::string trailing = ok + " x";
  run_decode_cases<StartUploadResponse>({
      {"complete", ok.c_str(), true},
      {"totalChunks 12.0", total_float.c_str(), false},
      {"totalChunks -1", total_negative.c_str(), false},
      {"totalChunks \"12\"", total_text.c_str(), false},
      {"totalChunks 1e1", total_exponent.c_str(), false},
      {"totalChunks 2^64", total_too_big.c_str(), false},
      {"totalChunks 2^64-1", total_max.c_str(), true},
      {"dynamicConfig without category", no_category.c_str(), false},
      {"unknown key, twice", extra_key.c_str(), true},
      {"uploadId twice", repeated.c_str(), false},
      {"key null", null_key.c_str(), false},
      {"text after the object", trailing.c_str(), false},
      {"not JSON", "<html>", false},
  });
  // The table shows only that the answer decodes; these checks look at the values. The URL must
  // keep its %2F, as turning it into a slash would change the query the service handed out.
  auto r = json::from_http_body<StartUploadResponse>(ok);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dynamic_config.chunk_size, 10485760u);
  ASSERT_EQ(r->presigned_urls.size(), 1u);
  EXPECT_EQ(r->presigned_urls[0].url, "http://s/1?sig=a%2Fb");
}

// Each message is tried with a good body and then with bodies that have one thing wrong. Values
// are not converted to fit: the text "true" is no flag, 0 is not false, and the number 42 is no
// id.
TEST(UploadAnswers, SessionAnswers) {
  // The percentage may come as an integer or a fraction, unlike the integer-only totalChunks of
  // the start answer.
  run_decode_cases<ChunkStatusResponse>({
      {"integer percent", R"({"success":true,"totalParts":1,"totalChunks":2,"progressPercent":50})", true},
      {"float percent", R"({"success":true,"totalParts":1,"totalChunks":2,"progressPercent":50.5})", true},
      {"without success", R"({"totalParts":1,"totalChunks":2,"progressPercent":50})", false},
      {"success as text", R"({"success":"true","totalParts":1,"totalChunks":2,"progressPercent":50})", false},
  });
  // An empty list is a proper answer, but null does not stand in for one.
  run_decode_cases<ResumeUrlsResponse>({
      {"nothing missing", R"({"missingParts":[],"uploadedParts":[1,2,3],"totalChunks":3})", true},
      {"part number as text", R"({"missingParts":[{"partNumber":"1","url":"u"}],"uploadedParts":[],"totalChunks":3})", false},
      {"uploadedParts null", R"({"missingParts":[],"uploadedParts":null,"totalChunks":3})", false},
  });
  run_decode_cases<NextBatchResponse>({
      {"last batch", R"({"presignedUrls":[{"partNumber":4,"url":"u"}],"hasMoreBatches":false})", true},
      {"flag as number", R"({"presignedUrls":[],"hasMoreBatches":0})", false},
      {"without flag", R"({"presignedUrls":[]})", false},
  });
  run_decode_cases<CompleteUploadResponse>({
      {"complete", R"({"message":"m","location":"l","key":"k"})", true},
      {"without key", R"({"message":"m","location":"l"})", false},
  });
  run_decode_cases<CreateMediaResponse>({
      {"text id", R"({"data":{"id":"m1"}})", true},
      {"number id", R"({"data":{"id":42}})", false},
      {"without data", R"({})", false},
  });
  // The token key must be there, yet its text may be empty, so a decoded answer does not by itself
  // mean there is a token to use.
  run_decode_cases<RefreshResponse>({
      {"empty token", R"({"token":""})", true},
      {"number token", R"({"token":1})", false},
      {"other keys only", R"({"access":"x"})", false},
  });
  EXPECT_EQ(json::from_http_body<RefreshResponse>(R"({"token":""})")->token, "");
}

// Looser than the session answers: `data` may be absent, and so may both keys of an item, with a
// null filename counting as absent. A null `data` or a value of the wrong type still fails the
// whole answer.
TEST(UploadAnswers, MediaSearch) {
  run_decode_cases<upload::MediaListResponse>({
      {"empty object", "{}", true},
      {"data null", R"({"data":null})", false},
      {"id a number", R"({"data":[{"id":42,"filename":"a.mov"}]})", false},
      {"filename null", R"({"data":[{"id":"1","filename":null}]})", true},
      {"item without keys", R"({"data":[{}]})", true},
  });
  auto empty = json::from_http_body<upload::MediaListResponse>("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->data.empty());
  // The null filename of the first item and the absent id of the second must both end as nullopt,
  // not as empty text, and neither item may be dropped.
  auto items = json::from_http_body<upload::MediaListResponse>(
      R"({"data":[{"id":"1","filename":null},{"filename":"b.mov"}]})");
  ASSERT_TRUE(items.ok());
  // Has to hold before the items are indexed below.
  ASSERT_EQ(items->data.size(), 2u);
  EXPECT_EQ(items->data[0].id, std::optional<std::string>("1"));
  EXPECT_EQ(items->data[0].filename, std::nullopt);
  EXPECT_EQ(items->data[1].id, std::nullopt);
  EXPECT_EQ(items->data[1].filename, std::optional<std::string>("b.mov"));
}

}  // namespace
}  // namespace quillfern
