/*
 * Compares the JSON text of event payloads and command results with exact strings. Each test fills
 * a record, passes it to json::to_text() and checks key order, spacing and number form along with
 * the values. The main distinction is between optional members written as null and those left out
 * when they have no value. The whole job is parsed back instead, and its keys are counted.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "events.h"
#include "json/json.h"

namespace quillfern {
namespace {

// Of the three optional members only proxy_file_size disappears when it has no value; error and
// media_id stay as null.
TEST(EventPayloads, JobStatusLeavesOutAnUnknownProxySize) {
  JobStatusPayload failed{"j1", JobStatus::Failed, std::string("Upload failed: boom"), std::nullopt,
                          std::nullopt};
  EXPECT_EQ(*json::to_text(failed),
            "{\"id\":\"j1\",\"status\":\"failed\",\"error\":\"Upload failed: boom\",\"media_id\":null}");
  JobStatusPayload done{"j1", JobStatus::Complete, std::nullopt, std::string("m1"), 4096};
  EXPECT_EQ(*json::to_text(done),
            "{\"id\":\"j1\",\"status\":\"complete\",\"error\":null,\"media_id\":\"m1\","
            "\"proxy_file_size\":4096}");
}

TEST(EventPayloads, ProgressAndLog) {
  // Progress is a floating point number, so 100 is written as 100.0. The two check sizes are left
  // out without a value and written when set. 48318382080 does not fit in 32 bits, so they have to
  // be carried as 64-bit numbers.
  EXPECT_EQ(*json::to_text(JobProgressPayload{"j1", 42.5, JobStatus::Encoding, std::nullopt, std::nullopt}),
            "{\"id\":\"j1\",\"progress\":42.5,\"status\":\"encoding\"}");
  EXPECT_EQ(*json::to_text(JobProgressPayload{"j1", 100, JobStatus::Uploading, std::nullopt, std::nullopt}),
            "{\"id\":\"j1\",\"progress\":100.0,\"status\":\"uploading\"}");
  EXPECT_EQ(*json::to_text(JobProgressPayload{"j1", 0, JobStatus::Uploading, 2254857830ull, 48318382080ull}),
            "{\"id\":\"j1\",\"progress\":0.0,\"status\":\"uploading\",\"checked_bytes\":2254857830,"
            "\"check_total_bytes\":48318382080}");
  EXPECT_EQ(*json::to_text(BackendLogPayload{"warn", "Metadata \"x\"", "metadata"}),
            "{\"level\":\"warn\",\"message\":\"Metadata \\\"x\\\"\",\"source\":\"metadata\"}");
}

TEST(EventPayloads, JobCreatedCarriesTheWholeJob) {
  auto job = QueueJob::create("/m/a.mov", 1, "p", ProcessingMode::DirectUpload, false,
                              JobType::HiRes, std::string("m0"), std::nullopt);
  auto text = json::to_text(job);
  ASSERT_TRUE(text);
  auto parsed = json::parse_value(*text);
  ASSERT_TRUE(parsed);
  // The count comes before the lookups because operator[] on a non-const nlohmann value adds a
  // missing key as null. It is also what shows that source_metadata was written, since the null
  // check would pass for an absent key too.
  EXPECT_EQ(parsed->size(), 22u);
  EXPECT_TRUE((*parsed)["source_metadata"].is_null());
  EXPECT_EQ((*parsed)["matched_proxy_id"], "m0");
}

// Here members without a value are written as null, unlike the sizes in the event payloads. A
// default ProjectsResult gives an empty array and not null, and the projects keep the order they
// were given in.
TEST(CommandResults, WrittenForms) {
  EXPECT_EQ(*json::to_text(SignInResult{false, std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt, std::nullopt, std::nullopt,
                                        std::string("Invalid credentials"), false}),
            "{\"success\":false,\"token\":null,\"user_name\":null,\"user_email\":null,"
            "\"user_avatar\":null,\"account_id\":null,\"account_name\":null,"
            "\"error\":\"Invalid credentials\",\"requires_2fa\":false}");
  EXPECT_EQ(*json::to_text(ProjectsResult{}), "{\"projects\":[],\"from_cache\":false}");
  EXPECT_EQ(*json::to_text(ProjectsResult{{}, true}), "{\"projects\":[],\"from_cache\":true}");
  EXPECT_EQ(*json::to_text(ProjectsResult{{CachedProject{"p1", "One", std::nullopt, true},
                                           CachedProject{"p2", "Two", std::string("editor"), false}},
                                          false}),
            "{\"projects\":[{\"id\":\"p1\",\"name\":\"One\",\"role\":null,\"can_edit\":true},"
            "{\"id\":\"p2\",\"name\":\"Two\",\"role\":\"editor\",\"can_edit\":false}],"
            "\"from_cache\":false}");
  // The encoder is written by its capitalised name, so "None" is a text and not a null.
  EXPECT_EQ(*json::to_text(EncoderInfo{HardwareEncoder::None, "Software encoding (CPU)", 2}),
            "{\"encoder\":\"None\",\"description\":\"Software encoding (CPU)\",\"max_concurrent\":2}");
  EXPECT_EQ(*json::to_text(UserInfo{}), "{\"name\":null,\"email\":null,\"avatar\":null}");
  EXPECT_EQ(*json::to_text(ConnectionTestResult{"HTTP 503", std::nullopt, false}),
            "{\"status\":\"HTTP 503\",\"min_agent_version\":null,\"update_required\":false}");
  EXPECT_EQ(*json::to_text(ProxyMatchResult{true, std::string("m9"), std::nullopt, false}),
            "{\"has_match\":true,\"proxy_media_id\":\"m9\",\"proxy_filename\":null,"
            "\"offer_create_proxy\":false}");
}

}  // namespace
}  // namespace quillfern
