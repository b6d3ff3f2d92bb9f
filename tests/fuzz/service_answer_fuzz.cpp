// Fuzz target of the readers of the cloud service's answers: arbitrary bytes go, as an answer
// body, to the record reader of every answer the agent reads (sign-in, renewal, account, user,
// projects, versions, download links, and every answer of the upload service). Nothing may
// crash, hang or overflow the stack; a refused body gives the one decoding error text; and a
// record that reads must write and read back to the same text.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/media_records.h"
#include "api/records.h"
#include "json/json.h"
#include "upload/messages.h"

namespace {

using namespace quillfern;

void check(bool condition) {
  if (!condition) std::abort();
}

template <class T>
void read_answer(std::string_view body) {
  auto r = json::from_http_body<T>(body);
  if (!r) {
    check(r.error() == "error decoding response body");
    return;
  }
  auto written = json::to_text(*r);
  check(written.ok());
  auto again = json::from_http_body<T>(*written);
  check(again.ok());
  auto rewritten = json::to_text(*again);
  check(rewritten.ok());
  check(*rewritten == *written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  read_answer<SignInResponse>(body);
  read_answer<RefreshResponse>(body);
  read_answer<SwitchResponse>(body);
  read_answer<UserResponse>(body);
  read_answer<ApiResponse>(body);
  read_answer<ProjectsResponse>(body);
  read_answer<VersionResponse>(body);
  read_answer<AuthResponse>(body);
  read_answer<DownloadUrlApiResponse>(body);

  read_answer<StartUploadResponse>(body);
  read_answer<NextBatchResponse>(body);
  read_answer<ResumeUrlsResponse>(body);
  read_answer<ChunkStatusResponse>(body);
  read_answer<CompleteUploadResponse>(body);
  read_answer<CreateMediaResponse>(body);
  read_answer<upload::MediaListResponse>(body);
  return 0;
}
