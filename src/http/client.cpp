/*
 * Runs blocking HTTP and HTTPS requests over libcurl and turns the result into an Outcome.
 * Client::send checks the URL, headers and body length, takes a handle from the idle pool, lets
 * Impl::perform drive the transfer, and gives the handle back. While perform loops, libcurl calls
 * back on the same thread into header_line, body_piece, read_body and seek_body, which share the
 * Transfer on perform's stack. A failure before the final head gives a Failure; a later one
 * usually gives the response with body_error set. Copies of a Client share one Impl, so concurrent
 * sends meet only at the pool's mutex and at the cookie jar.
 */
#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "http/cookie_jar.h"
#include "http/http.h"
#include "http/url_parts.h"

namespace quillfern::http {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::http";
// Limits how many handles are kept for reuse, not how many requests run at once: acquire creates
// more when the pool is empty, and release destroys the surplus together with its open
// connections.
constexpr std::size_t kMaxIdleHandles = 16;
// The upload buffer of a body that a BodyReader streams. Each chunk is read into it, hashed
// and copied into the socket: small enough to stay in a core's cache between the three, so the
// bytes come from memory once. With libcurl's largest (2 MiB) each chunk had left the cache
// before it was hashed and again before it was sent, which made a part's PUT slower than the
// read callbacks it saved.
constexpr long kStreamedBodyBuffer = 64 * 1024;

// Client::create calls this before it makes a handle. The once flag keeps two threads that create
// their first clients together from racing in libcurl's process-wide setup.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The characters HTTP allows in a header name. Space, colon and line breaks are not among them, so
// a name that passes cannot end early or begin another header line.
bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Removes the query of the URL from a text that libcurl wrote, should it ever quote it.
std::string scrub(std::string text, std::string_view url) {
  const auto q = url.find_first_of("?#");
  if (q == std::string_view::npos) return text;
  const std::string secret(url.substr(q));
  // A bare "?" or "#" carries no data, and erasing it would strip ordinary punctuation from the
  // message.
  if (secret.size() <= 1) return text;
  // After an erase the search resumes at the same position, because the following text has moved
  // there.
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) text.erase(pos, secret.size());
  return text;
}

// One easy handle with its own multi handle, so that a request can be polled (stop requests,
// stall limits) while it runs. The connections it opened stay alive for the next request.
struct Handle {
  // Both pointers are owned. perform takes the easy handle out of the multi handle before it
  // returns, so the destructor finds them apart.
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // Creation can fail for either one and leave it null, so usable() has to be checked before the
  // first request.
  Handle() : easy(curl_easy_init()), multi(curl_multi_init()) {}
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  // A copy would free the same two libcurl handles twice.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool usable() const { return easy && multi; }
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What one transfer gathers from the callbacks.
struct Transfer {
  // Borrowed from the caller of send; it has to stay alive until perform returns.
  const Request* request = nullptr;
  // Set before the transfer starts, from the same limit that is given to libcurl, so that
  // header_line and libcurl agree on which 3xx answers are final.
  bool follows_redirects = false;
  Response response;
  bool in_head = false;   // between a status line and the end of its headers
  bool head_done = false; // the head of the final answer is complete
  bool stopped = false;   // a callback asked to stop, or threw
  bool too_big = false;   // the kept body passed the client's limit
  std::string callback_error;
  std::size_t memory_pos = 0;  // read position in a body sent from memory
  std::uint64_t max_body_bytes = 0;
};

// Runs the body of a libcurl callback. Nothing may unwind through libcurl (it would leave the
// transfer half done inside the handle), so a throw from the caller's callback, or from our own
// bookkeeping, is recorded and the callback answers `abort_value`, which ends the transfer.
template <class R, class Fn>
R guarded(Transfer& t, R abort_value, Fn&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    t.callback_error = std::string("a callback failed: ") + e.what();
  } catch (...) {
    t.callback_error = "a callback failed";
  }
  // A throw is reported with the kind Stopped, like a callback that asked to stop, but
  // callback_error replaces the plain text "stopped".
  t.stopped = true;
  return abort_value;
}

// Tells an answer libcurl will move on from apart from one the caller gets. 304 answers a
// conditional request, and a 3xx without Location leads nowhere, so both count as final.
bool is_followed_redirect(const Transfer& t) {
  const int s = t.response.status;
  return t.follows_redirects && s >= 300 && s <= 399 && s != 304 &&
         header_value(t.response.headers, "location").has_value();
}

// Receives one line of a head per call, the status line and the closing empty line included.
// Returning n means the line was consumed, even when it was ignored; another value makes libcurl
// abort the transfer.
std::size_t header_line(Transfer& t, char* data, std::size_t n) {
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (an interim 1xx, a redirect or the final one): start its head afresh.
    t.response.headers.clear();
    t.response.status = 0;
    t.in_head = true;
    t.head_done = false;
    // For "HTTP/1.1 404 Not Found" the space is at 8 and the digits at 9 to 11 give 404. At most
    // three digits are read; a line without a space leaves the status at 0.
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        code = code * 10 + (line[i] - '0');
      }
      t.response.status = code;
    }
    return n;
  }
  // Lines after the end of a head, such as the trailers of a chunked body, must not change headers
  // the caller has already seen in on_head.
  if (!t.in_head) return n;
  if (line.empty()) {
    t.in_head = false;
    // Interim 1xx answers and redirects about to be followed end here without reaching on_head, so
    // the caller sees just the final head.
    if (t.response.status >= 200 && !is_followed_redirect(t)) {
      // Set before on_head runs: if the caller stops there, perform still returns the response,
      // with a body_error of kind Stopped.
      t.head_done = true;
      if (t.request->on_head && !t.request->on_head(t.response)) {
        t.stopped = true;
        return 0;
      }
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.response.headers.empty()) {
    auto& last = t.response.headers.back().value;  // an obsolete folded line continues the value
    last += ' ';
    last += text::trim(line);
    return n;
  }
  const auto colon = line.find(':');
  // A malformed line is skipped rather than failing the whole answer.
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // "Set-Cookie:  a=1 " is stored as "Set-Cookie" and "a=1". Repeated names stay separate entries,
  // which perform needs when it hands the set-cookie values to the jar.
  t.response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return n;
}

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  return guarded(t, std::size_t{0}, [&] { return header_line(t, data, size * count); });
}

// Passes the bytes to on_body when the request has one, and response.body then stays empty and the
// size limit is not applied; otherwise it collects them in response.body.
std::size_t body_piece(Transfer& t, char* data, std::size_t n) {
  t.head_done = true;
  if (t.request->on_body) {
    if (!t.request->on_body(std::string_view(data, n))) {
      t.stopped = true;
      return 0;
    }
    return n;
  }
  // A kept body is bounded: a service that answers without end must not fill the memory.
  if (n > t.max_body_bytes - std::min<std::uint64_t>(t.response.body.size(), t.max_body_bytes)) {
    // With a limit of 100 and 90 bytes kept, 10 remain, so a piece of 11 ends the transfer and the
    // 90 bytes stay. The inner min keeps the unsigned subtraction from wrapping.
    t.too_big = true;
    return 0;
  }
  t.response.body.append(data, n);
  return n;
}

std::size_t on_body_piece(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  return guarded(t, std::size_t{0}, [&] { return body_piece(t, data, size * count); });
}

// Fills libcurl's buffer from the reader or from the string in memory. A result of 0 tells libcurl
// that the body has ended.
std::size_t read_body(Transfer& t, char* buf, std::size_t size, std::size_t count) {
  if (!t.request->body_reader) {
    const std::string& body = t.request->body;
    // With a body of 10 bytes and the position at 8, a larger buffer gets 2 bytes and the next
    // call gets 0.
    const std::size_t n = std::min(size * count, body.size() - std::min(t.memory_pos, body.size()));
    std::copy_n(body.data() + t.memory_pos, n, buf);
    t.memory_pos += n;
    return n;
  }
  const auto got = t.request->body_reader->read(buf, size * count);
  if (got < 0) {
    // stopped stays false here, so perform reports this text with the kind Transfer instead of
    // Stopped.
    t.callback_error = "the request body could not be read";
    return CURL_READFUNC_ABORT;
  }
  return static_cast<std::size_t>(got);
}

std::size_t on_read(char* buf, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  return guarded(t, static_cast<std::size_t>(CURL_READFUNC_ABORT), [&] { return read_body(t, buf, size, count); });
}

// libcurl calls this to rewind the body when it has to send it again, for instance after a
// redirect or when a reused connection turns out to be dead. Without it such a request would fail.
int seek_body(Transfer& t, curl_off_t offset, int origin) {
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  if (!t.request->body_reader) {
    // An offset equal to the size is accepted: the next read then reports the end of the body.
    if (static_cast<std::uint64_t>(offset) > t.request->body.size()) return CURL_SEEKFUNC_FAIL;
    t.memory_pos = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
  return t.request->body_reader->seek(static_cast<std::uint64_t>(offset)) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  return guarded(t, int{CURL_SEEKFUNC_FAIL}, [&] { return seek_body(t, offset, origin); });
}

// Sorts libcurl's codes by how far the request got: name lookup, connecting and TLS setup are
// Connect, and codes not listed count as Transfer. perform asks for this only when neither a
// callback nor the size limit ended the transfer.
FailureKind classify(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return FailureKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::Timeout;
    // send has already checked the scheme of the request's own URL, so this code points to a
    // redirect target.
    case CURLE_UNSUPPORTED_PROTOCOL:
      return FailureKind::Refused;
    default:
      return FailureKind::Transfer;
  }
}

// Sets the options of one request, remembering the first call that fails.
class Options {
 public:
  // The handle is borrowed. curl_easy_setopt is variadic and converts nothing, so set() must be
  // given the exact type the option expects: a long such as 1L, a curl_off_t or a pointer.
  explicit Options(CURL* easy) : easy_(easy) {}
  template <class V>
  void set(CURLoption option, V value) {
    // After a failure the remaining calls do nothing, so perform can set all options in a row and
    // check code() once.
    if (code_ != CURLE_OK) return;
    code_ = curl_easy_setopt(easy_, option, value);
  }
  CURLcode code() const { return code_; }

 private:
  CURL* easy_;
  CURLcode code_ = CURLE_OK;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

struct Client::Impl {
  ClientOptions options;
  // Guards idle alone; options are not changed after create. Both members are mutable because send
  // and the pool functions are const.
  mutable std::mutex mutex;
  mutable std::vector<std::unique_ptr<Handle>> idle;

  // Takes the handle released last, whose connections are the most likely to be still open. The
  // lock ends before a new handle is created, so other threads need not wait for that. Returns
  // null when libcurl cannot create one.
  std::unique_ptr<Handle> acquire() const {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    if (!h->usable()) return nullptr;
    return h;
  }

  void release(std::unique_ptr<Handle> h) const {
    std::lock_guard lock(mutex);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(h));
  }

  Outcome send(const Request& request) const;
  // Needs a handle no other thread uses and a request that passed send's checks. safe_url is the
  // form of the URL for error texts.
  Outcome perform(Handle& handle, const Request& request, const std::string& safe_url) const;
};

Result<Client> Client::create(ClientOptions options) {
  global_init();
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  // Making one handle now reports a failing libcurl at creation instead of at the first request.
  // It goes into the pool without the lock because no other thread can see impl yet.
  auto first = std::make_unique<Handle>();
  if (!first->usable()) return fail("libcurl could not create a handle");
  impl->idle.push_back(std::move(first));
  return Client(std::move(impl));
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A copy shares the Impl, and with it the idle handles, the options and the cookie jar.
Client::Client(const Client&) = default;
Client& Client::operator=(const Client&) = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

const ClientOptions& Client::options() const { return impl_->options; }

Outcome Client::send(const Request& request) const { return impl_->send(request); }

Outcome Client::Impl::send(const Request& request) const {
  // Logs and error texts use this redacted form, since a query can carry credentials.
  const std::string safe_url = redact_url(request.url);
  const auto refuse = [&](std::string message) {
    log::debug(kTarget, "{} {} refused: {}", method_name(request.method), safe_url, message);
    return Outcome(Failure{FailureKind::Refused, std::move(message)});
  };
  const auto colon = request.url.find(':');
  const std::string scheme = ascii_lower(request.url.substr(0, colon == std::string::npos ? 0 : colon));
  if (colon != std::string::npos && !scheme.empty() && scheme != "http" && scheme != "https")
    return refuse("URL scheme is not allowed (only http and https): " + safe_url);
  const auto parts = detail::parse_url(request.url);
  if (!parts) return refuse("invalid URL: " + safe_url);
  if (parts->scheme != "http" && parts->scheme != "https")
    return refuse("URL scheme is not allowed (only http and https): " + safe_url);
  // The headers go to libcurl as ready-made lines, so a line break in a name or value would add a
  // header of its own. The message about a bad value names the header but does not quote the
  // value, which may be a credential.
  for (const auto& h : request.headers) {
    if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), [](char c) {
          return is_token_char(static_cast<unsigned char>(c));
        }))
      return refuse("invalid header name " + text::debug_quote(text::lossy_utf8(h.name)));
    if (!text::is_visible_ascii(h.value))
      return refuse("invalid value for header " + h.name +
                    ": only tab and visible ASCII characters (0x20-0x7E) are allowed");
  }
  const std::uint64_t body_size = request.body_reader ? request.body_reader->size : request.body.size();
  // The comparison is of text, so "010" does not match a body of 10 bytes. perform drops this
  // header in favour of libcurl's own, so without the check a wrong length would go unnoticed.
  if (auto cl = header_value(request.headers, "content-length"); cl && *cl != std::to_string(body_size))
    return refuse("Content-Length header " + *cl + " does not match the body of " + std::to_string(body_size) + " bytes");

  auto handle = acquire();
  if (!handle) return Outcome(Failure{FailureKind::Refused, "libcurl could not create a handle"});
  Outcome out = perform(*handle, request, safe_url);
  // Handles go back after failures too: perform leaves them reset and out of the multi handle on
  // its return paths.
  release(std::move(handle));
  // An answer whose body broke off counts as an answer here and is logged by its status; the
  // caller finds the failure in body_error.
  if (out) {
    log::debug(kTarget, "{} {} -> {}", method_name(request.method), safe_url, out->status);
  } else {
    log::debug(kTarget, "{} {} failed: {}", method_name(request.method), safe_url, out.error());
  }
  return out;
}

// Sets up the handle, runs the transfer to its end or aborts it, detaches and resets the handle,
// and only then builds the Outcome. That order matters because libcurl holds pointers to t, errbuf
// and list, which end with this call.
Outcome Client::Impl::perform(Handle& handle, const Request& request, const std::string& safe_url) const {
  CURL* easy = handle.easy;
  curl_easy_reset(easy);

  Transfer t;
  t.request = &request;
  t.max_body_bytes = options.max_body_bytes;
  // The request's own value wins even when it is 0, which turns redirects off for that request
  // although the client allows them.
  const int max_redirects = request.max_redirects.value_or(options.max_redirects);
  t.follows_redirects = max_redirects > 0;
  const Method m = request.method;
  // An empty POST, PUT or PATCH still counts as having a body, so it is sent with length 0. DELETE
  // gets one only when there is something to send, and a body given with GET or HEAD is not sent.
  const bool has_body = m == Method::Post || m == Method::Put || m == Method::Patch ||
                        (m == Method::Delete && (request.body_reader || !request.body.empty()));

  // Request headers. libcurl's own additions that would change the request are switched off:
  // the form content type of a POST body and "Expect: 100-continue"; a Content-Length of the
  // caller's (already checked) gives way to the one libcurl writes.
  std::unique_ptr<curl_slist, SlistDeleter> list;
  bool list_failed = false;
  // curl_slist_append copies the line and returns the same head for a list that is not empty. Only
  // the first result is stored, because resetting list to the pointer it already owns would free
  // it. On failure the lines so far remain owned by list.
  const auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) list_failed = true;
    else if (!list) list.reset(next);
  };
  bool has_content_type = false, has_expect = false, has_cookie = false;
  for (const auto& h : request.headers) {
    if (header_name_equals(h.name, "content-length")) continue;
    has_content_type |= header_name_equals(h.name, "content-type");
    has_expect |= header_name_equals(h.name, "expect");
    has_cookie |= header_name_equals(h.name, "cookie");
    // libcurl drops a header written "Name:"; "Name;" sends it with an empty value.
    add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (options.cookie_jar && !has_cookie) {
    const std::string cookies = options.cookie_jar->header_for(request.url);
    if (!cookies.empty()) add("Cookie: " + cookies);
  }
  if (has_body && !has_content_type) add("Content-Type:");
  if (!has_expect) add("Expect:");
  if (list_failed) return Outcome(Failure{FailureKind::Refused, "out of memory building the request headers"});

  // Starts empty so that the error path can tell whether libcurl wrote a message; if not, the
  // general text for the code is used.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Options o(easy);
  o.set(CURLOPT_URL, request.url.c_str());
  o.set(CURLOPT_PROTOCOLS_STR, "http,https");
  o.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which would affect the whole multi-threaded
  // process.
  o.set(CURLOPT_NOSIGNAL, 1L);
  // The answer of a proxy's CONNECT is not the server's head.
  o.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  o.set(CURLOPT_ERRORBUFFER, errbuf);
  o.set(CURLOPT_FOLLOWLOCATION, t.follows_redirects ? 1L : 0L);
  if (t.follows_redirects) o.set(CURLOPT_MAXREDIRS, static_cast<long>(max_redirects));
  // With stall limits the total time is unlimited (0), so a large upload may run as long as bytes
  // keep moving; the loop below measures the stall. Otherwise one timeout covers the whole
  // request.
  if (request.stall_timeouts) {
    o.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.stall_timeouts->connect.count()));
    o.set(CURLOPT_TIMEOUT_MS, 0L);
  } else {
    o.set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  }
  if (list) o.set(CURLOPT_HTTPHEADER, list.get());
  o.set(CURLOPT_HEADERFUNCTION, &on_header_line);
  o.set(CURLOPT_HEADERDATA, &t);
  o.set(CURLOPT_WRITEFUNCTION, &on_body_piece);
  o.set(CURLOPT_WRITEDATA, &t);
  const auto body_size = static_cast<curl_off_t>(request.body_reader ? request.body_reader->size : request.body.size());
  switch (m) {
    case Method::Get:
      o.set(CURLOPT_HTTPGET, 1L);
      break;
    case Method::Head:
      o.set(CURLOPT_NOBODY, 1L);
      break;
    case Method::Put:
      // Makes the request a PUT whose bytes come from on_read; the size below becomes its
      // Content-Length.
      o.set(CURLOPT_UPLOAD, 1L);
      o.set(CURLOPT_INFILESIZE_LARGE, body_size);
      if (request.body_reader) o.set(CURLOPT_UPLOAD_BUFFERSIZE, kStreamedBodyBuffer);
      break;
    case Method::Post:
      o.set(CURLOPT_POST, 1L);
      // No POSTFIELDS is set, so libcurl fetches the bytes through on_read. Giving the size lets
      // it send a Content-Length.
      o.set(CURLOPT_POSTFIELDSIZE_LARGE, body_size);
      break;
    case Method::Patch:
    case Method::Delete:
      // Replaces just the method word. POST is switched on beneath it when there is a body, to get
      // the same reading and length handling.
      o.set(CURLOPT_CUSTOMREQUEST, m == Method::Patch ? "PATCH" : "DELETE");
      if (has_body) {
        o.set(CURLOPT_POST, 1L);
        o.set(CURLOPT_POSTFIELDSIZE_LARGE, body_size);
      }
      break;
  }
  if (has_body) {
    o.set(CURLOPT_READFUNCTION, &on_read);
    o.set(CURLOPT_READDATA, &t);
    o.set(CURLOPT_SEEKFUNCTION, &on_seek);
    o.set(CURLOPT_SEEKDATA, &t);
  }
  if (o.code() != CURLE_OK) {
    curl_easy_reset(easy);
    return Outcome(Failure{FailureKind::Refused, std::string("HTTP client setup failed: ") + curl_easy_strerror(o.code())});
  }
  if (curl_multi_add_handle(handle.multi, easy) != CURLM_OK) {
    curl_easy_reset(easy);
    return Outcome(Failure{FailureKind::Refused, "HTTP client setup failed: the transfer could not start"});
  }

  const bool polled = request.should_stop || request.stall_timeouts;
  // The stall clock starts before the connection is made, so a stall limit shorter than the
  // connect limit ends a slow connect first.
  auto last_move = std::chrono::steady_clock::now();
  curl_off_t last_bytes = 0;
  CURLcode code = CURLE_OK;
  std::optional<FailureKind> own_abort;
  std::string own_detail;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(handle.multi, &running) != CURLM_OK) {
      own_abort = FailureKind::Transfer;
      own_detail = "the transfer failed inside libcurl";
      break;
    }
    if (running == 0) {
      // curl_multi_perform reports on the loop alone; the result of the transfer itself comes with
      // the DONE message.
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(handle.multi, &left))
        if (msg->msg == CURLMSG_DONE) code = msg->data.result;
      break;
    }
    // A should_stop that throws also ends the transfer, and its text then takes the place of
    // "stopped".
    if (request.should_stop && guarded(t, true, [&] { return request.should_stop(); })) {
      own_abort = FailureKind::Stopped;
      own_detail = t.callback_error.empty() ? std::string("stopped") : t.callback_error;
      break;
    }
    if (request.stall_timeouts) {
      curl_off_t up = 0, down = 0;
      curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
      curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
      const auto now = std::chrono::steady_clock::now();
      // With a stall limit of 30000 ms and the total stuck at 4096 bytes since second 10, the
      // first pass at or after second 40 gives the timeout.
      if (up + down != last_bytes) {
        last_bytes = up + down;
        last_move = now;
      } else if (now - last_move >= request.stall_timeouts->stall) {
        own_abort = FailureKind::Timeout;
        own_detail = "operation timed out: no data moved for " +
                     std::to_string(request.stall_timeouts->stall.count()) + " ms";
        break;
      }
    }
    // Returns early when a socket is ready, so the time is an upper bound: 50 ms keeps stop
    // requests and stall checks prompt, and 1000 ms does when there is nothing to check.
    curl_multi_poll(handle.multi, nullptr, 0, polled ? 50 : 1000, nullptr);
  }
  // Also ends a transfer that the loop left unfinished. The easy handle has to be out of the multi
  // handle before it is reset and pooled.
  curl_multi_remove_handle(handle.multi, easy);

  char* effective = nullptr;
  // The URL that gave the answer, after redirects. libcurl owns the string behind effective, so it
  // is copied before the reset.
  std::string answered_url = request.url;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) answered_url = effective;
  // Nothing of this call (error buffer, header list, callback data) may outlive it in the handle.
  curl_easy_reset(easy);
  t.response.url = redact_url(answered_url);

  const bool failed = own_abort.has_value() || code != CURLE_OK;
  if (!failed) {
    if (t.response.status <= 0)
      return Outcome(Failure{FailureKind::Transfer, "error sending request for url (" + safe_url + "): no HTTP answer"});
  } else {
    FailureKind kind = FailureKind::Transfer;
    std::string detail;
    // After an abort from the loop, code is still CURLE_OK and says nothing, so the loop's own
    // reason is used.
    if (own_abort) {
      kind = *own_abort;
      detail = own_detail;
    } else {
      // A callback that ends the transfer shows up in libcurl as a write or abort error, which
      // classify would call Transfer; the flags therefore come first.
      kind = t.stopped ? FailureKind::Stopped : t.too_big ? FailureKind::Transfer : classify(code);
      if (!t.callback_error.empty()) detail = t.callback_error;
      else if (t.stopped) detail = "stopped";
      else if (t.too_big) detail = "the body is larger than the limit of " + std::to_string(t.max_body_bytes) + " bytes";
      else if (code == CURLE_UNSUPPORTED_PROTOCOL) detail = "redirect to a URL that is not http or https refused";
      else detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
      detail = scrub(std::move(detail), request.url);
    }
    // If the connection drops 1 MB into a 5 MB body, the caller still gets the status, the headers
    // and the received bytes, with body_error set. Refused and Connect are returned as a Failure
    // even if a head was seen.
    if (!t.head_done || kind == FailureKind::Refused || kind == FailureKind::Connect)
      return Outcome(Failure{kind, "error sending request for url (" + safe_url + "): " + detail});
    t.response.body_error = Failure{kind, "error reading response body for url (" + safe_url + "): " + detail};
  }
  // Stored under the URL that answered, so that the Domain check and default path refer to that
  // host and not to the one first asked. An answer with a broken body still sets its cookies.
  if (options.cookie_jar) options.cookie_jar->store(answered_url, header_values(t.response.headers, "set-cookie"));
  return Outcome(std::move(t.response));
}

}  // namespace quillfern::http
