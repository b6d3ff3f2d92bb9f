// The browser host's window backend: events go to every open /events stream, dialogs answer from
// a script that a test posts beforehand, and the opener only records what it was asked to open.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/backend.h"

namespace quillfern::browser_host {

// One open /events stream: frames waiting to be written.
class EventStream {
 public:
  void push(std::string frame);
  // Waits up to `wait` for frames and takes all that are waiting, in order, as one text (one
  // write, so that the page reads a burst of events in one piece); false when none came or the
  // stream was closed.
  bool pop(std::string& frames, std::chrono::milliseconds wait);
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> frames_;
  bool closed_ = false;
};

// Every frame of the event streams has a place in one sequence: each event and each answer marker
// takes the next number, in the order the core sent them, so that the page bridge can deliver
// answers and events in the window's order (the protocol is described in src/host/page/bridge.js).
class TestBackend : public host::Backend {
 public:
  // Sends the event with the next sequence number as its "id:".
  void post_event(std::string name, std::string payload_json) override;
  // Marks, in every stream, the place of the answer to the page's call `call` (letters, digits,
  // "-" and "_", at most 64; anything else gets no marker) and returns the marker's sequence
  // number; for a call without such a name it returns the number of the last frame sent.
  uint64_t mark_answer(const std::string& call);
  void show_file_dialog(host::FileDialogRequest request, std::function<void(host::Answer)> done) override;
  void show_message_dialog(host::MessageDialogRequest request, std::function<void(host::Answer)> done) override;
  Status open_with_system(const std::string& url) override;
  void reveal_in_folder(const std::string& path, std::function<void(Status)> done) override;

  // A new stream; its first frame carries the sequence number of the last frame sent before it.
  std::shared_ptr<EventStream> subscribe();
  void unsubscribe(const std::shared_ptr<EventStream>& stream);
  // Waits up to `wait` until at least one stream is open; returns how many are.
  size_t wait_for_streams(std::chrono::milliseconds wait);
  void close_streams();

  // Queues answers for the next dialogs: {"kind": "open"|"save"|"message"|"confirm"|"ask"
  // (optional: the next dialog must be of this kind), "answer": value}.
  void script_dialog(const nlohmann::json& entry);
  // Every dialog asked for so far, with its request.
  nlohmann::json dialogs_shown() const;
  // Everything the opener was asked to open or reveal, in order.
  nlohmann::json opened() const;

 private:
  host::Answer next_dialog_answer(const std::string& kind, nlohmann::json request);

  mutable std::mutex mutex_;
  std::condition_variable streams_cv_;
  std::list<std::shared_ptr<EventStream>> streams_;
  std::deque<nlohmann::json> scripted_;
  nlohmann::json shown_ = nlohmann::json::array();
  nlohmann::json opened_ = nlohmann::json::array();
  uint64_t sequence_ = 0;  // the last number given to a frame
};

}  // namespace quillfern::browser_host
