/*
 * Numbers event and answer frames under one backend lock and queues each in every subscribed
 * stream, from which the HTTP content provider for that stream pops them. Taking the number and
 * queueing the frame under the same lock keeps every stream in number order. Dialogs are answered
 * at once from a first-in, first-out script, and both their requests and the opener's calls are
 * recorded for tests to read back. The backend lock is taken before a stream's own lock, never the
 * other way round.
 */
#include "test_backend.h"

#include <algorithm>

namespace quillfern::browser_host {

using nlohmann::json;

void EventStream::push(std::string frame) {
  {
    std::lock_guard lock(mutex_);
    // A closed stream may still be listed until it is unsubscribed; dropping frames here keeps its
    // queue from growing.
    if (closed_) return;
    frames_.push_back(std::move(frame));
  }
  cv_.notify_one();
}

bool EventStream::pop(std::string& frames, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, wait, [&] { return closed_ || !frames_.empty(); });
  // Closing wins over waiting frames, which are then not sent. The caller tells a close from a
  // timeout with closed(), and answers a timeout with a keep-alive.
  if (closed_ || frames_.empty()) return false;
  frames.clear();
  for (const std::string& f : frames_) frames += f;
  frames_.clear();
  return true;
}

void EventStream::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool EventStream::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void TestBackend::post_event(std::string name, std::string payload_json) {
  // One frame per event; a payload line break (never in compact JSON) would end the data field,
  // so each line gets its own "data:" field, which the browser joins again.
  std::string frame = "event: " + name + "\n";
  size_t start = 0;
  while (true) {
    // "a\nb" becomes "data: a" and "data: b"; an empty payload still gets one empty data field.
    size_t nl = payload_json.find('\n', start);
    frame += "data: " + payload_json.substr(start, nl == std::string::npos ? std::string::npos : nl - start) + "\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::lock_guard lock(mutex_);
  frame += "id: " + std::to_string(++sequence_) + "\n\n";
  for (const auto& s : streams_) s->push(frame);
}

uint64_t TestBackend::mark_answer(const std::string& call) {
  // The name goes into the frame unescaped, so it must not hold a line break, which would end the
  // field.
  bool named = !call.empty() && call.size() <= 64 && std::all_of(call.begin(), call.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  std::lock_guard lock(mutex_);
  // With sequence_ at 7, an unnamed call returns 7 and uses up no number; a named one takes 8.
  if (!named) return sequence_;
  // A field that the standard EventSource ignores; only the page bridge reads it.
  std::string frame = "answered: " + call + "\nid: " + std::to_string(++sequence_) + "\n\n";
  for (const auto& s : streams_) s->push(frame);
  return sequence_;
}

host::Answer TestBackend::next_dialog_answer(const std::string& kind, json request) {
  std::lock_guard lock(mutex_);
  request["kind"] = kind;
  // Recorded before the script is consulted, so a dialog that fails for want of an answer is
  // listed too.
  shown_.push_back(request);
  if (scripted_.empty()) return host::Answer{false, "No scripted answer for the " + kind + " dialog"};
  json entry = std::move(scripted_.front());
  scripted_.pop_front();
  // The entry is already consumed, so after a mismatch the next dialog gets the following entry.
  if (entry.contains("kind") && entry["kind"] != kind)
    return host::Answer{false, "A " + entry["kind"].get<std::string>() + " dialog was scripted, but a " + kind +
                                   " dialog was shown"};
  return host::Answer{true, entry.contains("answer") ? entry["answer"].dump() : "null"};
}

void TestBackend::show_file_dialog(host::FileDialogRequest r, std::function<void(host::Answer)> done) {
  json filters = json::array();
  for (const auto& f : r.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
  json request = {{"title", r.title},     {"directory", r.directory}, {"multiple", r.multiple},
                  {"filters", filters},   {"defaultPath", r.default_path ? json(*r.default_path) : json(nullptr)}};
  // The callback runs before this method returns, but after the lock is released, so it may call
  // back into the backend.
  done(next_dialog_answer(r.save ? "save" : "open", std::move(request)));
}

void TestBackend::show_message_dialog(host::MessageDialogRequest r, std::function<void(host::Answer)> done) {
  using B = host::MessageDialogRequest::Buttons;
  std::string kind = r.buttons == B::Ok ? "message" : r.buttons == B::OkCancel ? "confirm" : "ask";
  json request = {{"message", r.message}, {"title", r.title}, {"level", r.kind}};
  done(next_dialog_answer(kind, std::move(request)));
}

Status TestBackend::open_with_system(const std::string& url) {
  std::lock_guard lock(mutex_);
  opened_.push_back({{"open", url}});
  return {};
}

void TestBackend::reveal_in_folder(const std::string& path, std::function<void(Status)> done) {
  {
    std::lock_guard lock(mutex_);
    opened_.push_back({{"reveal", path}});
  }
  done(Status{});
}

std::shared_ptr<EventStream> TestBackend::subscribe() {
  auto s = std::make_shared<EventStream>();
  {
    // Lets the browser see the stream open at once, and tells the bridge where the stream begins.
    std::lock_guard lock(mutex_);
    // Queueing this frame and joining the list under one lock leaves no gap: a stream that starts
    // at id 7 next receives 8.
    s->push(": connected\nid: " + std::to_string(sequence_) + "\n\n");
    streams_.push_back(s);
  }
  streams_cv_.notify_all();
  return s;
}

void TestBackend::unsubscribe(const std::shared_ptr<EventStream>& stream) {
  std::lock_guard lock(mutex_);
  streams_.remove(stream);
}

size_t TestBackend::wait_for_streams(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  streams_cv_.wait_for(lock, wait, [&] { return !streams_.empty(); });
  return streams_.size();
}

void TestBackend::close_streams() {
  std::lock_guard lock(mutex_);
  // Wakes each waiting pop() so its response can end; the streams stay listed until unsubscribe().
  for (const auto& s : streams_) s->close();
}

void TestBackend::script_dialog(const json& entry) {
  std::lock_guard lock(mutex_);
  scripted_.push_back(entry);
}

json TestBackend::dialogs_shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

json TestBackend::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

}  // namespace quillfern::browser_host
