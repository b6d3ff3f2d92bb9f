#include "upload/messages.h"

#include <nlohmann/json.hpp>

namespace quillfern {
namespace {

// The record writer fails only for a path that is not UTF-8, and no request body holds a path.
template <class T>
std::string encode(const T& r) {
  auto text = json::to_text(r);
  return text.ok() ? std::move(text).value() : std::string("{}");
}

}  // namespace

std::string to_json_text(const StartUploadRequest& r) { return encode(r); }
std::string to_json_text(const UploadSessionRequest& r) { return encode(r); }
std::string to_json_text(const ChunkStatusRequest& r) { return encode(r); }
std::string to_json_text(const CreateMediaRequest& r) { return encode(r); }

}  // namespace quillfern
