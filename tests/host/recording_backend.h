// A window backend for tests: records events, dialog requests and what it was asked to open, and
// answers dialogs from a list given by the test.
#pragma once

#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/app_config.h"
#include "host/backend.h"
#include "host/host.h"

namespace quillfern::host::test {

class RecordingBackend : public Backend {
 public:
  void post_event(std::string name, std::string payload_json) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::move(name), std::move(payload_json));
  }
  void show_file_dialog(FileDialogRequest request, std::function<void(Answer)> done) override {
    std::optional<std::vector<std::string>> picked;
    {
      std::lock_guard lock(mutex);
      file_requests.push_back(request);
      if (!picks.empty()) {
        picked = picks.front();
        picks.pop_front();
      }
    }
    done(file_dialog_answer(request, picked));
  }
  void show_message_dialog(MessageDialogRequest request, std::function<void(Answer)> done) override {
    {
      std::lock_guard lock(mutex);
      message_requests.push_back(request);
    }
    done(message_dialog_answer(request, accept_messages));
  }
  Status open_with_system(const std::string& url) override {
    std::lock_guard lock(mutex);
    opened.push_back(url);
    if (!open_error.empty()) return fail(open_error);
    return {};
  }
  void reveal_in_folder(const std::string& path, std::function<void(Status)> done) override {
    {
      std::lock_guard lock(mutex);
      revealed.push_back(path);
    }
    done(Status{});
  }

  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<FileDialogRequest> file_requests;
  std::vector<MessageDialogRequest> message_requests;
  std::deque<std::optional<std::vector<std::string>>> picks;  // nullopt: the user cancels
  bool accept_messages = true;
  std::vector<std::string> opened;
  std::vector<std::string> revealed;
  std::string open_error;
};

// A host over a recording backend, and a way to make one call and wait for its answer.
struct TestHost {
  explicit TestHost(HostOptions options = {})
      : config(build_app_config()), backend(std::make_shared<RecordingBackend>()),
        host(Host::create(std::move(options), config, backend)) {}
  // As a transport does when its window loop ends: the state set up in the host is let go.
  ~TestHost() { host->shutdown(); }
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object(), CallOrigin origin = {}) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto count = std::make_shared<int>(0);
    std::future<Answer> future = promise->get_future();
    host->dispatch(name, std::move(args), std::move(origin), Resolver(name, [promise, count](Answer a) {
                     if ((*count)++ == 0) promise->set_value(std::move(a));
                   }));
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return Answer{false, "<no answer>"};
    return future.get();
  }

  AppConfig config;
  std::shared_ptr<RecordingBackend> backend;
  std::shared_ptr<Host> host;
};

}  // namespace quillfern::host::test
