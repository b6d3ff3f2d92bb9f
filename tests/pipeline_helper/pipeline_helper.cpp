// Helper program of the pipeline's crash tests: the agent's queue processing without a window.
// It opens the store file named by its argument, sets back jobs that an earlier run left
// encoding or uploading (as the agent's start does), starts the queue loop with the stored
// settings and exits 0 once the loop has stopped. The tests kill it in the middle of a job.
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "base/log.h"
#include "host/event_sink.h"
#include "pipeline/job_events.h"
#include "pipeline/manager.h"
#include "queue/persistence.h"
#include "settings.h"

namespace {

class NoEvents : public quillfern::host::EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

}  // namespace

int main(int argc, char** argv) {
  using namespace quillfern;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s STORE-FILE\n", argv[0]);
    return 2;
  }
  log::init_from_env();
  auto opened = Database::open_at(argv[1]);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().c_str());
    return 3;
  }
  auto db = std::make_shared<Locked<Database>>(std::move(opened).value());
  recover_crashed_jobs(db);
  auto loaded = db->lock()->load_settings();
  if (!loaded) {
    std::fprintf(stderr, "settings: %s\n", loaded.error().c_str());
    return 4;
  }
  auto settings = std::make_shared<Locked<AppSettings>>(std::move(loaded).value());
  QueueManager manager(std::make_shared<NoEvents>(), db, settings);
  manager.start_loop();
  // The loop lowers the flag only when it stops for good.
  while (manager.is_running->load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  wait_for_token_saves();
  return 0;
}
