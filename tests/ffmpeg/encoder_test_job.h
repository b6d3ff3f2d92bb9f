// The job both encoder suites (real ffmpeg and its scripted stand-ins) encode, and the log target
// whose lines they read.
#pragma once

#include <filesystem>
#include <string_view>

#include "queue/job.h"

namespace quillfern::encoder_test {

inline constexpr const char* kJobId = "3f2a9c1e-7b4d-4c2a-9e1f-0a1b2c3d4e5f";
inline constexpr std::string_view kTarget = "quillfern_proxy_client_lib::ffmpeg::encoder";

inline QueueJob job_for(const std::filesystem::path& source) {
  QueueJob job;
  job.id = kJobId;
  job.source_path = source;
  return job;
}

}  // namespace quillfern::encoder_test
