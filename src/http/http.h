// The one HTTP client of the agent, over libcurl.
//
//   http::ClientOptions options;
//   options.timeout = std::chrono::seconds(30);
//   auto client = http::Client::create(options);
//   if (!client) return fail("Failed to create HTTP client: " + client.error());
//   http::Request req(http::Method::Post, base + "/api/auth");
//   req.header("Content-Type", "application/json");
//   req.body = body_text;
//   http::Outcome out = client->send(req);
//   if (!out) ...                       // no answer: out.failure().kind says why
//   const http::Response& r = *out;     // an answer: status, every header, body
//   if (r.body_error) ...               // the head came but the body broke off
//
// Rules every request follows: only http and https (also on redirects); redirects are followed
// only when the client or the request asks for it; header values holding bytes other than tab
// and 0x20-0x7E are refused before anything is sent; no cookie is kept unless the client has a
// CookieJar, and a request with its own Cookie header gets none from the jar; URLs in error texts
// and log lines lose their query (presigned signatures and share tokens stay secret).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quillfern::http {

enum class Method { Get, Head, Post, Put, Patch, Delete };
std::string_view method_name(Method m);  // "GET", "POST", ...

struct Header {
  std::string name;
  std::string value;
};
// In the order sent or received; a name may occur more than once (set-cookie).
using Headers = std::vector<Header>;

// Header names compare without regard to ASCII case.
bool header_name_equals(std::string_view a, std::string_view b);
// The first value of the header, or none.
std::optional<std::string> header_value(const Headers& headers, std::string_view name);
// Every value of the header, in order.
std::vector<std::string> header_values(const Headers& headers, std::string_view name);

// Why a request or its body failed.
enum class FailureKind {
  Refused,  // not sent: an unusable URL, a scheme other than http/https, a bad header
  Connect,  // name resolution, connection or TLS set-up failed
  Timeout,  // the total time-out, the connect time-out or the stall limit ran out
  Transfer, // the connection broke or the peer answered nonsense (reset, empty reply, ...)
  Stopped,  // the caller asked to stop (should_stop, on_head or on_body)
};

struct Failure {
  FailureKind kind;
  std::string message;  // the text callers pass on; holds the URL without its query
};

// A body sent from memory through callbacks, so that a retry can start it again.
struct BodyReader {
  std::uint64_t size = 0;
  // Copies up to n bytes into buf and returns the count (0 only at the end); a negative value
  // aborts the request.
  std::function<std::int64_t(char* buf, std::size_t n)> read;
  // Moves the read position to the offset (from the start); false when it cannot.
  std::function<bool(std::uint64_t offset)> seek;
};

// In place of the client's total time-out: a limit for connecting and a limit for the time in
// which no byte moves in either direction (for long uploads and downloads).
struct StallTimeouts {
  std::chrono::milliseconds connect{30000};
  std::chrono::milliseconds stall{60000};
};

struct Response;

struct Request {
  Request() = default;
  Request(Method m, std::string u) : method(m), url(std::move(u)) {}

  Method method = Method::Get;
  std::string url;
  Headers headers;
  // The body, sent from memory; ignored when body_reader is set.
  std::string body;
  std::optional<BodyReader> body_reader;
  std::optional<StallTimeouts> stall_timeouts;
  // Overrides the client's redirect limit for this request (0: not followed).
  std::optional<int> max_redirects;
  // Callbacks run on the sending thread. One that throws stops the request: send() then gives
  // the failure (kind Stopped, "a callback failed: ...") instead of letting the throw through.
  //
  // Called once the head of the final answer is in (status and headers, body empty);
  // returning false stops the request.
  std::function<bool(const Response& head)> on_head;
  // When set, the body is handed over piece by piece instead of being kept; returning false
  // stops the request.
  std::function<bool(std::string_view piece)> on_body;
  // Polled while the request waits (at least every 50 ms); true stops it.
  std::function<bool()> should_stop;

  Request& header(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
    return *this;
  }
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;  // empty when the body was streamed to on_body
  // Set when the head arrived but the body could not be read to its end.
  std::optional<Failure> body_error;
  std::string url;  // the URL that answered (after redirects), without its query

  bool success() const { return status >= 200 && status <= 299; }
  // "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
  std::string status_text() const;
  std::optional<std::string> header(std::string_view name) const { return header_value(headers, name); }
  // The body as UTF-8 text, decoded by the charset of its content type (UTF-8 when none is
  // named; invalid sequences become U+FFFD). Fails with the body's error when it broke off.
  Result<std::string> text() const;
  // The text, or the empty text when the body could not be read.
  std::string text_or_empty() const;
};

// Either an answer (possibly with a broken body) or no answer at all.
class [[nodiscard]] Outcome {
 public:
  Outcome(Response r) : response_(std::move(r)) {}
  Outcome(Failure f) : failure_(std::move(f)) {}

  // True when an answer came (whatever its status, even when its body broke off).
  bool ok() const { return response_.has_value(); }
  explicit operator bool() const { return ok(); }

  Response& value() & { return *response_; }
  const Response& value() const& { return *response_; }
  Response&& value() && { return std::move(*response_); }
  Response* operator->() { return &*response_; }
  const Response* operator->() const { return &*response_; }
  Response& operator*() & { return *response_; }
  const Response& operator*() const& { return *response_; }

  const Failure& failure() const { return *failure_; }
  const std::string& error() const { return failure_->message; }
  // The answer as a Result: no answer becomes its failure text.
  Result<Response> into_result() &&;

 private:
  std::optional<Response> response_;
  std::optional<Failure> failure_;
};

class CookieJar;

struct ClientOptions {
  // Total time-out of each request, from the start of connecting until the body is read.
  std::chrono::milliseconds timeout{30000};
  // The cookie store of the client; none keeps no cookie at all.
  std::shared_ptr<CookieJar> cookie_jar;
  // How many redirects are followed (0: a 3xx answer is returned as it is).
  int max_redirects = 0;
  // The most body bytes kept in Response::body (bodies handed to on_body are not kept and not
  // limited). A longer body ends the request with a body_error that names the limit.
  std::uint64_t max_body_bytes = 16 * 1024 * 1024;
};

// A client keeps its connections alive between requests and may be used from several threads
// at once (each request in flight has a connection of its own). Copies share one pool of
// connections and the cookie jar.
class Client {
 public:
  // Fails only when libcurl cannot give a handle.
  static Result<Client> create(ClientOptions options = {});

  Client(const Client&);
  Client& operator=(const Client&);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  Outcome send(const Request& request) const;
  const ClientOptions& options() const;

 private:
  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The URL up to its query or fragment: "https://h/p?X-Sig=..." -> "https://h/p".
std::string redact_url(std::string_view url);

}  // namespace quillfern::http
