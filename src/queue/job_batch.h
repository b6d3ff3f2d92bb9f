// Storing many new jobs at once (a dropped folder of clips): one transaction instead of one
// commit per job, with the same rows as insert_job one by one.
#pragma once

#include <cstddef>
#include <vector>

#include "base/result.h"
#include "queue/job.h"
#include "queue/persistence.h"

namespace quillfern {

// Inserts the jobs in order. When one fails, the jobs before it stay stored and its error is
// returned; `stored` counts the jobs stored.
Status insert_jobs(Database& db, const std::vector<QueueJob>& jobs, std::size_t& stored);

}  // namespace quillfern
