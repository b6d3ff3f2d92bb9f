// The JSON messages of the upload service: request bodies (written with their keys in this
// order) and answer records (read strictly: required keys must be there with the right type,
// unknown keys are ignored, a repeated key is refused). The keys are the service's wire names.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/json.h"

namespace quillfern {

// Every file goes up under this content type, also a full-resolution source.
inline constexpr const char* kUploadFileType = "video/mp4";

// ---- Request bodies ----

struct StartUploadRequest {
  std::string file_name;
  std::string project_id;
  std::uint64_t file_size = 0;
  // Preset, so a caller that fills only the other three members still sends the common content
  // type.
  std::string file_type = kUploadFileType;
};

// The body of get-resume-urls, get-next-batch and complete-upload.
struct UploadSessionRequest {
  // Three calls share this body, so a key added for one of them would also appear in the other
  // two.
  std::string upload_id;
  std::string project_id;
};

// Names one part of one upload session and carries the etag text for it. A part_number that is not
// set goes out as 0, because the encoder writes the member as it stands.
struct ChunkStatusRequest {
  std::string upload_id;
  std::uint64_t part_number = 0;
  std::string etag;
  std::string project_id;
};

// The "file" object inside CreateMediaRequest. The type is preset, so normally only the name has
// to be filled in.
struct UploadedFileInfo {
  std::string type = kUploadFileType;
  std::string name;
};

struct CreateMediaRequest {
  UploadedFileInfo file;
  // Written also when false; only metadata can be left out of this body.
  bool process_with_azure = false;
  // Left out entirely when absent; a present JSON null is written as null.
  std::optional<nlohmann::json> metadata;
};

// ---- Answer records ----

struct PresignedUrl {
  // Each URL travels with its own part number, so pair them by this number and not by position in
  // the list.
  std::uint64_t part_number = 0;
  std::string url;
};

// Nested in StartUploadResponse. The description sets no lower bound on the two sizes, so code
// that divides by one of them has to rule out 0 itself.
struct DynamicConfig {
  std::uint64_t chunk_size = 0;
  std::uint64_t batch_size = 0;
  std::string category;
};

// The answer that supplies the upload_id which UploadSessionRequest and ChunkStatusRequest carry,
// along with a first list of part URLs and the chunk and batch counts.
struct StartUploadResponse {
  std::string upload_id;
  std::string key;
  std::string project_id;
  std::vector<PresignedUrl> presigned_urls;
  std::uint64_t total_chunks = 0;
  std::uint64_t current_batch = 0;
  std::uint64_t total_batches = 0;
  DynamicConfig dynamic_config;
};

// The false default never stands in for a missing flag: the key is required, so an answer without
// it fails to read instead of looking like the last batch.
struct NextBatchResponse {
  std::vector<PresignedUrl> presigned_urls;
  bool has_more_batches = false;
};

// The two lists differ in form: missing parts come with a URL, uploaded parts as bare numbers
// without an etag.
struct ResumeUrlsResponse {
  std::vector<PresignedUrl> missing_parts;
  std::vector<std::uint64_t> uploaded_parts;
  std::uint64_t total_chunks = 0;
};

// The flag is part of the body, so a record that was read without error can still say false; check
// it as well as the read result.
struct ChunkStatusResponse {
  bool success = false;
  std::uint64_t total_parts = 0;
  std::uint64_t total_chunks = 0;
  double progress_percent = 0;
};

// All three texts are required, so an answer lacking one is refused even if the caller has no use
// for that text.
struct CompleteUploadResponse {
  std::string message;
  std::string location;
  std::string key;
};

// Only the id is kept; other keys of the object are ignored by the reader.
struct MediaData {
  std::string id;
};

// The id sits one level down: {"data":{"id":"m1"}} is read so that data.id is "m1".
struct CreateMediaResponse {
  MediaData data;
};

// Both members may be none, so one incomplete item does not fail the whole list. The lookups by
// file name skip an item without a filename, and find_media_record also one without an id.
struct MediaItem {
  std::optional<std::string> id;
  std::optional<std::string> filename;
};

// The answer of the project media search by file name. The media listing of the download side
// has a record of the same name, so this one lives in the upload namespace.
namespace upload {
// Two different structs of one name in the same namespace would break the one-definition rule,
// hence the inner namespace.
struct MediaListResponse {
  std::vector<MediaItem> data;
};
}  // namespace upload

// Request bodies as JSON text. Encoding cannot fail: every member is a text, a number, a flag
// or a parsed JSON value.
std::string to_json_text(const StartUploadRequest& r);
// A new request body needs an overload here, its definition in messages.cpp and a Describe
// specialization below.
std::string to_json_text(const UploadSessionRequest& r);
std::string to_json_text(const ChunkStatusRequest& r);
std::string to_json_text(const CreateMediaRequest& r);

}  // namespace quillfern

// Wire names of the service, keep them exactly.
template <>
struct quillfern::json::Describe<quillfern::StartUploadRequest> {
  using R = quillfern::StartUploadRequest;
  static constexpr const char* name = "StartUploadRequest";
  // The text is the wire key and the member pointer says where its value lives, so a member can be
  // renamed without changing the message. The tuple order is the order in which the keys are
  // written.
  static constexpr auto fields = std::make_tuple(
      json::required("fileName", &R::file_name), json::required("projectId", &R::project_id),
      json::required("fileSize", &R::file_size), json::required("fileType", &R::file_type));
};

template <>
struct quillfern::json::Describe<quillfern::UploadSessionRequest> {
  using R = quillfern::UploadSessionRequest;
  static constexpr const char* name = "UploadSessionRequest";
  // With upload_id "u1" and project_id "p1" the body is {"uploadId":"u1","projectId":"p1"}.
  static constexpr auto fields = std::make_tuple(json::required("uploadId", &R::upload_id),
                                                 json::required("projectId", &R::project_id));
};

template <>
struct quillfern::json::Describe<quillfern::ChunkStatusRequest> {
  using R = quillfern::ChunkStatusRequest;
  static constexpr const char* name = "ChunkStatusRequest";
  static constexpr auto fields = std::make_tuple(
      json::required("uploadId", &R::upload_id), json::required("partNumber", &R::part_number),
      json::required("etag", &R::etag), json::required("projectId", &R::project_id));
};

template <>
struct quillfern::json::Describe<quillfern::UploadedFileInfo> {
  using R = quillfern::UploadedFileInfo;
  static constexpr const char* name = "UploadedFileInfo";
  // Needed for the nested "file" object: the outer record's description names only the member, and
  // its keys come from here.
  static constexpr auto fields =
      std::make_tuple(json::required("type", &R::type), json::required("name", &R::name));
};

template <>
struct quillfern::json::Describe<quillfern::CreateMediaRequest> {
  using R = quillfern::CreateMediaRequest;
  static constexpr const char* name = "CreateMediaRequest";
  // The flag's key is in snake case on the wire, unlike the camel case of the other requests, and
  // must stay so. With file name "a.mp4" and no metadata the body is
  // {"file":{"type":"video/mp4","name":"a.mp4"},"process_with_azure":false}.
  static constexpr auto fields = std::make_tuple(
      json::required("file", &R::file), json::required("process_with_azure", &R::process_with_azure),
      json::optional("metadata", &R::metadata).skip_if_none());
};

template <>
struct quillfern::json::Describe<quillfern::PresignedUrl> {
  using R = quillfern::PresignedUrl;
  static constexpr const char* name = "PresignedUrl";
  // Shared by the start, next-batch and resume answers, so a change of key here affects the
  // reading of all three.
  static constexpr auto fields = std::make_tuple(json::required("partNumber", &R::part_number),
                                                 json::required("url", &R::url));
};

template <>
struct quillfern::json::Describe<quillfern::DynamicConfig> {
  using R = quillfern::DynamicConfig;
  static constexpr const char* name = "DynamicConfig";
  static constexpr auto fields = std::make_tuple(json::required("chunkSize", &R::chunk_size),
                                                 json::required("batchSize", &R::batch_size),
                                                 json::required("category", &R::category));
};

template <>
struct quillfern::json::Describe<quillfern::StartUploadResponse> {
  using R = quillfern::StartUploadResponse;
  static constexpr const char* name = "StartUploadResponse";
  // Strictness reaches into the nested records: one entry of presignedUrls without its url, or a
  // dynamicConfig without its category, fails the whole answer.
  static constexpr auto fields = std::make_tuple(
      json::required("uploadId", &R::upload_id), json::required("key", &R::key),
      json::required("projectId", &R::project_id),
      json::required("presignedUrls", &R::presigned_urls),
      json::required("totalChunks", &R::total_chunks),
      json::required("currentBatch", &R::current_batch),
      json::required("totalBatches", &R::total_batches),
      json::required("dynamicConfig", &R::dynamic_config));
};

template <>
struct quillfern::json::Describe<quillfern::NextBatchResponse> {
  using R = quillfern::NextBatchResponse;
  static constexpr const char* name = "NextBatchResponse";
  static constexpr auto fields = std::make_tuple(
      json::required("presignedUrls", &R::presigned_urls),
      json::required("hasMoreBatches", &R::has_more_batches));
};

template <>
struct quillfern::json::Describe<quillfern::ResumeUrlsResponse> {
  using R = quillfern::ResumeUrlsResponse;
  static constexpr const char* name = "ResumeUrlsResponse";
  // Required means present, not filled: with nothing left to send, missingParts has to arrive as
  // an empty list, since leaving the key out is an error.
  static constexpr auto fields = std::make_tuple(
      json::required("missingParts", &R::missing_parts),
      json::required("uploadedParts", &R::uploaded_parts),
      json::required("totalChunks", &R::total_chunks));
};

template <>
struct quillfern::json::Describe<quillfern::ChunkStatusResponse> {
  using R = quillfern::ChunkStatusResponse;
  static constexpr const char* name = "ChunkStatusResponse";
  static constexpr auto fields = std::make_tuple(
      json::required("success", &R::success), json::required("totalParts", &R::total_parts),
      json::required("totalChunks", &R::total_chunks),
      json::required("progressPercent", &R::progress_percent));
};

template <>
struct quillfern::json::Describe<quillfern::CompleteUploadResponse> {
  using R = quillfern::CompleteUploadResponse;
  static constexpr const char* name = "CompleteUploadResponse";
  static constexpr auto fields = std::make_tuple(json::required("message", &R::message),
                                                 json::required("location", &R::location),
                                                 json::required("key", &R::key));
};

template <>
struct quillfern::json::Describe<quillfern::MediaData> {
  using R = quillfern::MediaData;
  static constexpr const char* name = "MediaData";
  static constexpr auto fields = std::make_tuple(json::required("id", &R::id));
};

template <>
struct quillfern::json::Describe<quillfern::CreateMediaResponse> {
  using R = quillfern::CreateMediaResponse;
  static constexpr const char* name = "CreateMediaResponse";
  static constexpr auto fields = std::make_tuple(json::required("data", &R::data));
};

template <>
struct quillfern::json::Describe<quillfern::MediaItem> {
  using R = quillfern::MediaItem;
  static constexpr const char* name = "MediaItem";
  // Optional rather than required, which is what lets an item without these keys through to the
  // lookups as none.
  static constexpr auto fields =
      std::make_tuple(json::optional("id", &R::id), json::optional("filename", &R::filename));
};

template <>
struct quillfern::json::Describe<quillfern::upload::MediaListResponse> {
  using R = quillfern::upload::MediaListResponse;
  static constexpr const char* name = "MediaListResponse";
  // An absent key is the empty list; null is refused (a defaulted list is not optional).
  static constexpr auto fields = std::make_tuple(json::defaulted("data", &R::data));
};
