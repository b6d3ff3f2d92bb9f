// A stand-in for the cloud storage behind presigned part URLs: a small HTTP/1.1 server of its
// own on 127.0.0.1 that takes PUTs of parts (and of whole objects) to URLs carrying a
// signature-like query, writes the bytes to files in a folder, and answers an ETag. It checks
// what a strict storage checks (the exact signed query, no Authorization and no Cookie, a
// Content-Length that matches the bytes), and plays scripted faults per part and attempt.
// Its own socket loop (instead of a server library) lets it break a connection in the middle
// of a body, hold an answer back, or drop a reused keep-alive connection, as real networks do.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::fake {

struct PartFault {
  enum class Kind {
    None,          // served normally
    Status,        // the whole body is read, then this status without an ETag
    NoEtag,        // 200 without an ETag header
    RawEtag,       // 200 with this exact ETag header value (bytes as given)
    CloseMidBody,  // half the body is read, then the connection is reset without an answer
    Delay,         // the body is read, the answer (200 with ETag) comes only after the delay,
                   // and never when the client closes the connection first
    DropIfReused,  // on a kept-alive connection: the body is read and the connection closed
                   // without an answer (a fresh connection is served normally)
    NoAnswer,      // the whole body is read, then the connection is closed without an answer
    Hold,          // the body is read, the answer (200 with ETag) waits for release_holds(),
                   // and never comes when the client closes the connection first
  };
  Kind kind = Kind::None;
  int status = 0;
  std::chrono::milliseconds delay{0};
  std::string etag;

  static PartFault with_status(int code) { return {Kind::Status, code, {}, {}}; }
  static PartFault no_etag() { return {Kind::NoEtag, 0, {}, {}}; }
  static PartFault raw_etag(std::string value) { return {Kind::RawEtag, 0, {}, std::move(value)}; }
  static PartFault close_mid_body() { return {Kind::CloseMidBody, 0, {}, {}}; }
  static PartFault delayed(std::chrono::milliseconds d) { return {Kind::Delay, 0, d, {}}; }
  static PartFault drop_if_reused() { return {Kind::DropIfReused, 0, {}, {}}; }
  static PartFault no_answer() { return {Kind::NoAnswer, 0, {}, {}}; }
  static PartFault held() { return {Kind::Hold, 0, {}, {}}; }
};

// One request the store received.
struct PutRecord {
  std::string method;
  std::string path;   // without the query
  std::string query;  // as sent
  std::string upload_id;     // empty for object PUTs
  std::uint64_t part = 0;    // 0 for object PUTs
  std::optional<std::uint64_t> content_length;
  std::uint64_t received = 0;  // body bytes read
  bool had_authorization = false;
  bool had_cookie = false;
  bool reused_connection = false;
  int status = 0;  // the status answered; 0 when the connection was closed without one
  // When the request's head arrived (steady clock of this process), to order a PUT against the
  // upload service's chunk reports.
  std::chrono::steady_clock::time_point arrived{};
};

class PartStore {
 public:
  // Listens on 127.0.0.1 (port 0: any free one) and keeps the bytes under folder.
  explicit PartStore(std::filesystem::path folder, std::uint16_t port = 0);
  ~PartStore();
  PartStore(const PartStore&) = delete;
  PartStore& operator=(const PartStore&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  // The base of the URLs handed out from now on (empty: base_url()), e.g. a relay in front of
  // the store that shapes the link like a real network's.
  void set_advertised_base(std::string base);

  // A presigned URL for one part of an upload; a new one replaces the signature of the last.
  std::string presign_part(const std::string& upload_id, std::uint64_t part);
  // A presigned URL for a whole object (the single-request peer of a multipart upload).
  std::string presign_object(const std::string& name);

  // The ETag answered for the last stored PUT of the part, or none.
  std::optional<std::string> etag(const std::string& upload_id, std::uint64_t part) const;
  // The file holding the part's bytes, or none when it was never stored.
  std::optional<std::filesystem::path> part_file(const std::string& upload_id,
                                                 std::uint64_t part) const;
  std::optional<std::filesystem::path> object_file(const std::string& name) const;
  // Requests that reached the part (every attempt counts).
  int attempts(const std::string& upload_id, std::uint64_t part) const;

  // Attempt i (from 0) of part `part` of any upload meets faults[i]; later attempts succeed.
  void script_part(std::uint64_t part, std::vector<PartFault> faults);
  // Reads bodies no faster than this (0: no limit), with a small receive buffer, like a slow
  // uplink.
  void set_read_rate(std::uint64_t bytes_per_second);
  // PUTs whose whole body arrived and whose answer a Hold fault keeps back right now.
  int held() const;
  // Every PUT held so far gets its answer.
  void release_holds();
  // Later PUTs to the upload's parts are refused (its signatures are withdrawn).
  void revoke_upload(const std::string& upload_id);
  // Scripts, attempt counts, read rate, advertised base and journal back to the start (stored
  // bytes stay).
  void reset();
  // Closes every connection the store holds open (the next request opens a new one).
  void drop_idle_connections();

  std::vector<PutRecord> journal() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillfern::fake
