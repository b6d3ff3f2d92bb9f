/*
 * Drives the HTTP client against servers on the loopback address and checks both ends of the
 * exchange: the Outcome that send() returns and what reached the server. Where a well-formed
 * answer will do, the ordinary server records requests in Seen, which the tests read by arrival
 * index. Where the answer must be cut, stalled or reset, a RawServer handler writes it by hand.
 * Two results recur: a failed Outcome when the request ended before a usable head, and a good
 * Outcome with body_error set when the trouble came after it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <set>
#include <thread>

#include "base/text.h"
#include "http/cookie_jar.h"
#include "http/http.h"
#include "http/local_servers.h"

namespace quillfern::http {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::HttpServer;
using test::RawServer;

// Redirects default to 0 so that a 3xx answer comes back as it is. A test that wants them followed
// raises the limit here or sets max_redirects on the request. Without a jar, the client keeps no
// cookies between requests.
Client make_client(std::chrono::milliseconds timeout = 5s, std::shared_ptr<CookieJar> jar = nullptr, int redirects = 0) {
  ClientOptions o;
  o.timeout = timeout;
  o.cookie_jar = std::move(jar);
  o.max_redirects = redirects;
  auto c = Client::create(o);
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

// What the ordinary server saw of the last request.
struct Seen {
  // The handlers call add() on the server's threads while the test thread reads, so the accessors
  // take the lock.
  std::mutex mutex;
  std::vector<httplib::Headers> headers;
  std::vector<std::string> bodies;
  std::vector<int> remote_ports;
  // Pushes to the three vectors under one lock, so index i means the same request in headers,
  // bodies and remote_ports.
  void add(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    headers.push_back(req.headers);
    bodies.push_back(req.body);
    remote_ports.push_back(req.remote_port);
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return headers.size();
  }
  // The header map is a multimap that ignores case in names, and equal_range yields repeated
  // headers in the order they were added. An absent header gives an empty vector, which the tests
  // use as proof that it was not sent; an index past the last recorded request throws.
  std::vector<std::string> values(std::size_t i, const std::string& name) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    auto [b, e] = headers.at(i).equal_range(name);
    for (auto it = b; it != e; ++it) out.push_back(it->second);
    return out;
  }
};

// gtest builds a new fixture for each test, so the indexes in seen start again at 0. Only /echo
// and /cookies record; requests to the redirect, /latin1 and /slow-head routes do not shift the
// indexes.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      // Recording comes before the answer, so once send() has returned a complete answer, the
      // entry is there to be read.
      seen.add(req);
      res.set_content("ok", "text/plain");
    };
    server.server.Get("/echo", record);
    server.server.Post("/echo", record);
    server.server.Put("/echo", record);
    server.server.Get("/cookies", [this](const httplib::Request& req, httplib::Response& res) {
      seen.add(req);
      // Two separate entries in a multimap, so two Set-Cookie lines go out. Joining them into one
      // line would spoil them, as a comma may also stand inside a cookie's date.
      res.headers.emplace("Set-Cookie", "a=1; Path=/");
      res.headers.emplace("Set-Cookie", "b=2; Path=/");
      res.set_content("set", "text/plain");
    });
    server.server.Get("/redirect-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "ftp://127.0.0.1/file");
    });
    server.server.Get("/redirect-echo", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      // The URL is built when the request arrives, not when the route is registered: the port is
      // known only once start() has run.
      res.set_header("Location", server.url("/echo"));
    });
    server.server.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
      // The single byte E9 is an e with an acute accent in ISO-8859-1, but not valid UTF-8 on its
      // own, so a client that ignored the charset would be noticed.
      res.set_content(std::string("caf\xE9"), "text/plain; charset=ISO-8859-1");
    });
    server.server.Get("/slow-head", [](const httplib::Request&, httplib::Response& res) {
      // Long enough to outlast the 300 ms limit of the time-out test, and to leave time for
      // should_stop to be called before a head arrives.
      std::this_thread::sleep_for(800ms);
      res.set_content("late", "text/plain");
    });
    // Comes last so that the routes above are in place before the server's thread begins to serve.
    server.start();
  }

  HttpServer server;
  Seen seen;
};

TEST(HttpClientHeaders, ValuesOutsideVisibleAsciiAreRefusedBeforeSending) {
  struct Case {
    std::string value;
    bool refused;
    std::string sent_line;  // the header line as it went out
  };
  // The first three rows mark what is allowed, with tab as the one control character. An empty
  // value must still go out as a bare "X-Test:" line, although libcurl drops a custom header that
  // has nothing after its colon. The s suffix on the NUL row keeps the whole string; a plain
  // literal would be cut at the NUL and become the acceptable "nul".
  const std::vector<Case> cases = {
      {"plain value", false, "X-Test: plain value\r\n"},
      {"tab\tinside", false, "X-Test: tab\tinside\r\n"},
      {"", false, "X-Test:\r\n"},
      {"line\nbreak", true, ""},
      {"carriage\rreturn", true, ""},
      {"nul\0byte"s, true, ""},
      {"del\x7f", true, ""},
      {"caf\xc3\xa9", true, ""},
      {"bell\x07", true, ""},
  };
  std::mutex mutex;
  std::string head_seen;
  RawServer raw([&](int fd, const std::string& head) {
    {
      // The handler runs on a worker thread of the raw server. It stores the head before it
      // answers, so the head is there when send() returns.
      std::lock_guard lock(mutex);
      head_seen = head;
    }
    RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  const auto client = make_client();
  for (const auto& c : cases) {
    // Taken anew for each row, since the accepted rows do open connections. A refused row must
    // leave the count unchanged, which shows that the value was checked before connecting and not
    // merely left out of the request.
    const int before = raw.connections();
    Request req(Method::Get, raw.url("/echo"));
    req.header("X-Test", c.value);
    auto out = client.send(req);
    if (c.refused) {
      ASSERT_FALSE(out.ok()) << text::debug_quote(c.value);
      EXPECT_EQ(out.failure().kind, FailureKind::Refused);
      EXPECT_EQ(out.error(), "invalid value for header X-Test: only tab and visible ASCII characters (0x20-0x7E) are allowed");
      EXPECT_EQ(raw.connections(), before) << "nothing may reach the server";
    } else {
      ASSERT_TRUE(out.ok()) << out.error();
      std::lock_guard lock(mutex);
      EXPECT_NE(head_seen.find(c.sent_line), std::string::npos) << head_seen;
    }
  }
  // Names are checked as well as values: a space may not stand in a header name, and the error
  // quotes the name as it was given.
  Request bad_name(Method::Get, raw.url("/echo"));
  bad_name.header("X Bad", "v");
  auto refused = client.send(bad_name);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "invalid header name \"X Bad\"");
}

TEST_F(HttpClientTest, RepeatedRequestHeadersAndSetCookieHeadersAreKept) {
  const auto client = make_client();
  Request req(Method::Get, server.url("/cookies"));
  // header() appends instead of replacing, so a second call with the same name adds a second
  // value. The answer is looked up in lower case to show that the case of the name does not
  // matter.
  req.header("X-Multi", "one").header("X-Multi", "two");
  auto out = client.send(req);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(header_values(out->headers, "set-cookie"), (std::vector<std::string>{"a=1; Path=/", "b=2; Path=/"}));
  // The server folds repeated headers into one multimap entry each.
  EXPECT_EQ(seen.values(0, "X-Multi"), (std::vector<std::string>{"one", "two"}));
}

TEST_F(HttpClientTest, NoContentTypeOrExpectHeaderIsAddedToABody) {
  // libcurl on its own would add a form Content-Type to a POST and an Expect: 100-continue to a
  // large body. Both must be absent here, while the length, 2 * 1024 * 1024 = 2097152, must be
  // there.
  const auto client = make_client();
  Request post(Method::Post, server.url("/echo"));
  post.body = std::string(2 * 1024 * 1024, 'x');  // large enough for libcurl's Expect default
  ASSERT_TRUE(client.send(post).ok());
  EXPECT_TRUE(seen.values(0, "Content-Type").empty());
  EXPECT_TRUE(seen.values(0, "Expect").empty());
  EXPECT_EQ(seen.values(0, "Content-Length"), std::vector<std::string>{"2097152"});
  EXPECT_EQ(seen.bodies[0].size(), 2u * 1024 * 1024);

  // A POST without a body must still say Content-Length: 0. It is the second recorded request,
  // hence index 1.
  Request empty(Method::Post, server.url("/echo"));
  ASSERT_TRUE(client.send(empty).ok());
  EXPECT_EQ(seen.values(1, "Content-Length"), std::vector<std::string>{"0"});
}

TEST_F(HttpClientTest, BodyFromCallbacksIsSentWithItsLength) {
  const std::string data = "0123456789abcdef";
  std::size_t pos = 0;
  int seeks = 0;
  BodyReader reader;
  reader.size = data.size();
  // Copies at most n bytes from the current position and returns how many. With 16 bytes of data
  // and a buffer larger than that, the first call returns 16 and the next returns 0, as min(n, 16
  // - 16) is 0. The position is captured by reference, so read and seek work on the same one even
  // after the reader is copied into the request.
  reader.read = [&](char* buf, std::size_t n) -> std::int64_t {
    const std::size_t k = std::min(n, data.size() - pos);
    std::copy_n(data.data() + pos, k, buf);
    pos += k;
    return static_cast<std::int64_t>(k);
  };
  reader.seek = [&](std::uint64_t off) {
    ++seeks;
    pos = off;
    return true;
  };
  const auto client = make_client();
  Request put(Method::Put, server.url("/echo"));
  // The caller's length agrees with the reader's size, so the request is accepted. The server must
  // then see exactly one Content-Length, not the caller's and a second one from the client.
  put.header("Content-Length", std::to_string(data.size()));
  put.body_reader = reader;
  auto out = client.send(put);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(seen.bodies.at(0), data);
  EXPECT_EQ(seen.values(0, "Content-Length"), std::vector<std::string>{"16"});

  Request wrong(Method::Put, server.url("/echo"));
  // The header says 3 but the body has 4 bytes. Such a request is refused, because a server that
  // believed the header would take the last byte for the start of something else.
  wrong.header("Content-Length", "3");
  wrong.body = "four";
  auto refused = client.send(wrong);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure().kind, FailureKind::Refused);
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpokenAlsoOnRedirects) {
  // Redirects are allowed here so that the ftp redirect below is refused for its scheme. With a
  // limit of 0, the client would simply hand back the 302.
  const auto client = make_client(5s, nullptr, 5);
  for (const std::string url : {"ftp://127.0.0.1/file", "file:///etc/passwd", "gopher://127.0.0.1/x?secret=1"}) {
    auto out = client.send(Request(Method::Get, url));
    ASSERT_FALSE(out.ok()) << url;
    EXPECT_EQ(out.failure().kind, FailureKind::Refused);
    // The gopher URL has a query so that the comparison also covers how the error text treats one.
    EXPECT_EQ(out.error(), "URL scheme is not allowed (only http and https): " + redact_url(url));
  }
  auto redirected = client.send(Request(Method::Get, server.url("/redirect-ftp")));
  ASSERT_FALSE(redirected.ok());
  EXPECT_EQ(redirected.failure().kind, FailureKind::Refused);
  // The text names the URL that was asked for, not the redirect's target.
  EXPECT_EQ(redirected.error(), "error sending request for url (" + server.url("/redirect-ftp") +
                                    "): redirect to a URL that is not http or https refused");
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  auto out = make_client().send(Request(Method::Get, server.url("/redirect-echo")));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->status, 302);
  // /echo records its requests, so a count of 0 proves that the redirect's target was not
  // contacted.
  EXPECT_EQ(seen.count(), 0u);

  Request follow(Method::Get, server.url("/redirect-echo"));
  // The limit on the request takes the place of the client's own, which is 0 here. The url in the
  // response is then that of the last hop, not the one requested.
  follow.max_redirects = 3;
  auto followed = make_client().send(follow);
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "ok");
  EXPECT_EQ(followed->url, server.url("/echo"));
}

TEST_F(HttpClientTest, UrlsInErrorTextsLoseTheirQuery) {
  // A port that nobody listens on: take one and close it again.
  HttpServer closed;
  closed.start();
  const std::string base = closed.url("/x");
  closed.stop();
  const auto client = make_client(2s);
  // Both a query and a fragment are given. The check with rfind(..., 0) == 0 asks whether the text
  // begins with the given prefix, and the prefix has the closing bracket directly after the bare
  // URL, so a leftover piece of either would fail it.
  auto out = client.send(Request(Method::Get, base + "?X-Amz-Signature=SECRET123&token=abc#frag"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.failure().kind, FailureKind::Connect);
  EXPECT_EQ(out.error().find("SECRET123"), std::string::npos) << out.error();
  EXPECT_EQ(out.error().find("token=abc"), std::string::npos) << out.error();
  EXPECT_EQ(out.error().rfind("error sending request for url (" + base + "): ", 0), 0u) << out.error();

  // The limit of 300 ms ends before the server's 800 ms sleep, so no head has arrived and the
  // time-out is a failed Outcome, not a body_error.
  auto timed_out = make_client(300ms).send(Request(Method::Get, server.url("/slow-head?share=SHARETOKEN")));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.failure().kind, FailureKind::Timeout);
  EXPECT_EQ(timed_out.error().find("SHARETOKEN"), std::string::npos) << timed_out.error();
  EXPECT_EQ(timed_out.error().rfind("error sending request for url (" + server.url("/slow-head") + "): ", 0), 0u);
}

TEST_F(HttpClientTest, ExplicitCookieHeaderIsTheOnlyOne) {
  auto jar = std::make_shared<CookieJar>();
  const auto client = make_client(5s, jar);
  // The first request fills the jar from the two Set-Cookie lines and is itself recorded at index
  // 0. The /echo requests that follow are therefore 1 and 2.
  ASSERT_TRUE(client.send(Request(Method::Get, server.url("/cookies"))).ok());
  EXPECT_EQ(jar->size(), 2u);

  ASSERT_TRUE(client.send(Request(Method::Get, server.url("/echo"))).ok());
  EXPECT_EQ(seen.values(1, "Cookie"), std::vector<std::string>{"a=1; b=2"});

  Request explicit_cookie(Method::Get, server.url("/echo"));
  // The jar still holds a and b, but a Cookie header set by the caller takes their place: the
  // server sees neither a merged value nor a second header.
  explicit_cookie.header("Cookie", "refresh_token=abc");
  ASSERT_TRUE(client.send(explicit_cookie).ok());
  EXPECT_EQ(seen.values(2, "Cookie"), std::vector<std::string>{"refresh_token=abc"});

  // Without a jar nothing is kept at all.
  const auto plain = make_client();
  ASSERT_TRUE(plain.send(Request(Method::Get, server.url("/cookies"))).ok());
  ASSERT_TRUE(plain.send(Request(Method::Get, server.url("/echo"))).ok());
  // Index 4 is the fifth recorded request: three came from the client with the jar, then /cookies
  // and /echo from this one.
  EXPECT_TRUE(seen.values(4, "Cookie").empty());
}

TEST_F(HttpClientTest, ConnectionsAreKeptAliveAndTheClientServesSeveralThreads) {
  const auto client = make_client();
  ASSERT_TRUE(client.send(Request(Method::Get, server.url("/echo"))).ok());
  ASSERT_TRUE(client.send(Request(Method::Get, server.url("/echo"))).ok());
  // The remote port is the client's end of the connection, so two equal ports mean one TCP
  // connection. A new connection would normally get a new port.
  EXPECT_EQ(seen.remote_ports[0], seen.remote_ports[1]) << "the second request should reuse the connection";

  // Eight threads share one const client and send five requests apiece, so 8 * 5 = 40 must
  // succeed. The counter is atomic because the threads raise it at the same time.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k)
        if (auto out = client.send(Request(Method::Get, server.url("/echo"))); out && out->status == 200) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 40);
}

TEST_F(HttpClientTest, BodyTextFollowsTheCharset) {
  auto out = make_client().send(Request(Method::Get, server.url("/latin1")));
  ASSERT_TRUE(out.ok());
  // The Latin-1 byte E9 is U+00E9, which UTF-8 writes as the two bytes C3 A9. text() converts;
  // body is left out of this check.
  EXPECT_EQ(out->text().value(), "caf\xC3\xA9");
}

// ---- answers cut short, stalls and resets, on the raw server -----------------------------

TEST(HttpClientFaults, NoAnswerIsToldApartFromABrokenBody) {
  struct Case {
    const char* name;
    std::string reply;  // sent after the request head, then the connection closes
    bool answer;        // a head arrived
    // Empty only for the complete reply. Rows with answer set to false must name a kind, because
    // the loop dereferences it without asking.
    std::optional<FailureKind> kind;
  };
  const std::vector<Case> cases = {
      {"closed before any answer", "", false, FailureKind::Transfer},
      {"half a status line", "HTTP/1.1 2", false, FailureKind::Transfer},
      {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true, FailureKind::Transfer},
      {"complete", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone", true, std::nullopt},
  };
  for (const auto& c : cases) {
    // The raw server closes the socket as soon as this handler returns, so the end of the reply is
    // also the end of the connection. In the third row, the client gets 10 of the 100 promised
    // bytes.
    RawServer raw([&](int fd, const std::string&) { RawServer::send_all(fd, c.reply); });
    auto out = make_client(3s).send(Request(Method::Get, raw.url("/thing?sig=SECRET")));
    // The dividing line is the response head: before it the request as a whole has failed, after
    // it the Outcome is good and the trouble is reported in body_error.
    ASSERT_EQ(out.ok(), c.answer) << c.name;
    if (!c.answer) {
      EXPECT_EQ(out.failure().kind, *c.kind) << c.name;
      EXPECT_EQ(out.error().rfind("error sending request for url (" + raw.url("/thing") + "): ", 0), 0u) << out.error();
      continue;
    }
    EXPECT_EQ(out->status, 200) << c.name;
    if (c.kind) {
      ASSERT_TRUE(out->body_error.has_value()) << c.name;
      EXPECT_EQ(out->body_error->kind, *c.kind);
      EXPECT_EQ(out->body_error->message.rfind("error reading response body for url (" + raw.url("/thing") + "): ", 0), 0u)
          << out->body_error->message;
      // Ten bytes did arrive, yet text() reports the body's error and text_or_empty() gives an
      // empty string, so a caller cannot mistake a part for the whole.
      EXPECT_EQ(out->text().error(), out->body_error->message);
      EXPECT_EQ(out->text_or_empty(), "");
    } else {
      EXPECT_FALSE(out->body_error.has_value());
      EXPECT_EQ(out->body, "done");
    }
  }
}

TEST(HttpClientFaults, TotalTimeOutCoversTheBody) {
  RawServer raw([](int fd, const std::string&) {
    // Five of ten bytes, then silence with the connection open. The upper bound of 800 ms below
    // lies between the client's limit of 300 ms and the server's close at about 900 ms, so only
    // the time-out can satisfy it.
    RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234");
    std::this_thread::sleep_for(900ms);
  });
  const auto start = std::chrono::steady_clock::now();
  auto out = make_client(300ms).send(Request(Method::Get, raw.url("/slow-body")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 800ms);
  ASSERT_TRUE(out.ok()) << "the head arrived";
  ASSERT_TRUE(out->body_error.has_value());
  EXPECT_EQ(out->body_error->kind, FailureKind::Timeout);
}

TEST(HttpClientFaults, StallLimitReplacesTheTotalTimeOut) {
  // Trickles a byte every 100 ms for 1.2 s, then stalls.
  RawServer raw([](int fd, const std::string&) {
    RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    for (int i = 0; i < 12; ++i) {
      RawServer::send_all(fd, "x");
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(800ms);
  });
  Request req(Method::Get, raw.url("/trickle"));
  // The pauses of 100 ms stay below the 400 ms stall limit, and the trickle lasts about 1.2 s,
  // well past the client's 500 ms total. After the last byte, the server is silent for about 100 +
  // 800 = 900 ms, so the stall limit strikes before the connection closes.
  req.stall_timeouts = StallTimeouts{1s, 400ms};
  std::string got;
  req.on_body = [&](std::string_view piece) {
    got.append(piece);
    return true;
  };
  auto out = make_client(500ms).send(req);  // the client's total limit does not apply
  ASSERT_TRUE(out.ok());
  // The twelve bytes received before the stall have reached on_body; the failure does not take
  // them back.
  EXPECT_EQ(got, std::string(12, 'x'));
  ASSERT_TRUE(out->body_error.has_value());
  EXPECT_EQ(out->body_error->kind, FailureKind::Timeout);
  EXPECT_NE(out->body_error->message.find("no data moved for 400 ms"), std::string::npos) << out->body_error->message;
}

TEST(HttpClientFaults, StreamedBodyWithRangeAndStop) {
  std::mutex seen_mutex;
  std::string head_seen;
  RawServer raw([&](int fd, const std::string& head) {
    {
      std::lock_guard lock(seen_mutex);
      head_seen = head;
    }
    RawServer::send_all(fd, "HTTP/1.1 206 Partial Content\r\nContent-Length: 8\r\nContent-Range: bytes 2-9/10\r\n\r\n23456789");
  });
  Request req(Method::Get, raw.url("/file"));
  req.header("Range", "bytes=2-");
  int head_status = 0;
  // Receives the response while the transfer is still going on; returning true lets it continue.
  // The status is copied out to compare it with the one in the final response.
  req.on_head = [&](const Response& r) {
    head_status = r.status;
    return true;
  };
  std::string got;
  req.on_body = [&](std::string_view piece) {
    got.append(piece);
    return true;
  };
  auto out = make_client().send(req);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(head_status, 206);
  EXPECT_EQ(out->status, 206);
  EXPECT_EQ(got, "23456789");
  // Pieces handed to on_body are not also collected in the response.
  EXPECT_TRUE(out->body.empty());
  {
    std::lock_guard lock(seen_mutex);
    EXPECT_NE(head_seen.find("Range: bytes=2-\r\n"), std::string::npos);
  }

  // A stop request while the answer is awaited ends the request soon, long before the client's
  // own time-out. The server never answers: it holds the connection until the test is over, so
  // nothing but the stop can end the request.
  std::mutex m;
  std::condition_variable cv;
  bool asked = false;
  bool over = false;
  RawServer silent([&](int, const std::string&) {
    std::unique_lock lock(m);
    // Tells the helper thread that the request head has arrived. Waiting on cv gives up the mutex,
    // so that thread can then see the flag.
    asked = true;
    cv.notify_all();
    cv.wait_for(lock, 120s, [&] { return over; });
  });
  // Sets over when the scope is left, also when an ASSERT returns early. It must be declared after
  // the silent server: locals are destroyed in reverse order, so the handler is let go before the
  // server's destructor joins its thread. The other way round, that join would wait out the
  // handler's 120 s.
  struct Release {
    std::mutex& m;
    std::condition_variable& cv;
    bool& over;
    ~Release() {
      std::lock_guard lock(m);
      over = true;
      cv.notify_all();
    }
  } release{m, cv, over};
  Request stop(Method::Get, silent.url("/never"));
  std::atomic<bool> flag{false};
  stop.should_stop = [&] { return flag.load(); };
  std::chrono::steady_clock::time_point stop_asked;
  // Asks for the stop only after the server has the request, so the client is surely waiting for
  // an answer and not still connecting. The time is noted before the flag is raised, so the
  // difference measured below covers the whole reaction of the client.
  std::thread t([&] {
    std::unique_lock lock(m);
    cv.wait_for(lock, 60s, [&] { return asked; });
    stop_asked = std::chrono::steady_clock::now();
    flag = true;
  });
  auto stopped = make_client(120s).send(stop);
  const auto ended = std::chrono::steady_clock::now();
  // Joining comes before stop_asked is read, as the helper thread writes it without a lock.
  t.join();
  EXPECT_LT(ended - stop_asked, 10s);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.failure().kind, FailureKind::Stopped);
}

TEST(HttpClientFaults, ResetConnectionIsNoAnswer) {
  RawServer raw([](int fd, const std::string&) {
    // Lingering switched on with a time of zero makes close() drop the connection with a reset
    // instead of an orderly end. The handler sends nothing, and the failure is a Transfer, not a
    // Connect, because the connection had been made.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));  // close sends a reset
  });
  auto out = make_client().send(Request(Method::Get, raw.url("/reset")));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.failure().kind, FailureKind::Transfer);
}

// A callback that throws must not unwind through libcurl: the request ends with a failure that
// names the throw, and the client's handle serves the next request. (Under the sanitizer build
// a throw that passed through libcurl leaves its transfer objects behind, which the leak check
// reports.)
TEST_F(HttpClientTest, ThrowingCallbacksEndTheRequestWithAFailure) {
  server.server.Put("/moved", [](const httplib::Request&, httplib::Response& res) {
    // A 307 keeps the method and the body, so the PUT must be sent again to /echo. For that the
    // reader has to be rewound, which is what brings the seek callback into play.
    res.status = 307;
    res.set_header("Location", "/echo");
  });
  const std::string data = "0123456789abcdef";
  auto reader = [&](bool throw_on_read, bool throw_on_seek) {
    // The position lives in a shared_ptr because the reader is returned from this lambda and
    // copied into a request. A local captured by reference would be gone by the time the callbacks
    // run; this way, read and seek share one position.
    auto pos = std::make_shared<std::size_t>(0);
    BodyReader r;
    r.size = data.size();
    r.read = [&data, pos, throw_on_read](char* buf, std::size_t n) -> std::int64_t {
      if (throw_on_read) throw std::runtime_error("boom");
      const std::size_t k = std::min(n, data.size() - *pos);
      std::copy_n(data.data() + *pos, k, buf);
      *pos += k;
      return static_cast<std::int64_t>(k);
    };
    r.seek = [pos, throw_on_seek](std::uint64_t off) -> bool {
      if (throw_on_seek) throw std::runtime_error("boom");
      *pos = off;
      return true;
    };
    return r;
  };
  struct Case {
    const char* name;
    // Builds the request inside the loop, so the reader and its position are made afresh for the
    // row.
    std::function<Request()> make;
    bool head_arrives;  // the failure is the body's, after the head
  };
  const std::vector<Case> cases = {
      {"on_head", [&] {
         Request r(Method::Get, server.url("/echo?sig=SECRET"));
         r.on_head = [](const Response&) -> bool { throw std::runtime_error("boom"); };
         return r;
       }, true},
      {"on_body", [&] {
         Request r(Method::Get, server.url("/echo?sig=SECRET"));
         r.on_body = [](std::string_view) -> bool { throw std::runtime_error("boom"); };
         return r;
       }, true},
      {"body read", [&] {
         Request r(Method::Put, server.url("/echo?sig=SECRET"));
         r.body_reader = reader(true, false);
         return r;
       }, false},
      {"body seek on a redirect", [&] {
         Request r(Method::Put, server.url("/moved?sig=SECRET"));
         r.body_reader = reader(false, true);
         r.max_redirects = 1;
         return r;
       }, false},
      {"should_stop", [&] {
         Request r(Method::Get, server.url("/slow-head?sig=SECRET"));
         r.should_stop = []() -> bool { throw std::runtime_error("boom"); };
         return r;
       }, false},
  };
  const auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Request req = c.make();
    // Filled within the macro below. If send() did throw, this would stay empty and the next
    // ASSERT would end the test before it is used.
    std::optional<Outcome> out;
    EXPECT_NO_THROW(out.emplace(client.send(req)));
    ASSERT_TRUE(out.has_value());
    // A throw after the head is the body's failure; before it, the request's.
    std::optional<Failure> failure = out->ok() ? out->value().body_error : std::optional<Failure>(out->failure());
    EXPECT_EQ(out->ok(), c.head_arrives);
    ASSERT_TRUE(failure.has_value());
    // A throw counts as Stopped, the same kind as a stop asked for by the caller; only the message
    // tells that a callback failed and carries the exception's text.
    EXPECT_EQ(failure->kind, FailureKind::Stopped);
    EXPECT_NE(failure->message.find("a callback failed: boom"), std::string::npos) << failure->message;
    EXPECT_EQ(failure->message.find("SECRET"), std::string::npos) << failure->message;

    // Uses the same client again after every failure, to show that no state of the broken request
    // is left in its way.
    auto after = client.send(Request(Method::Get, server.url("/echo")));
    ASSERT_TRUE(after.ok()) << after.error();
    EXPECT_EQ(after->body, "ok");
  }
}

// A kept body longer than the client's limit ends the request with a clear error; a body
// handed to on_body is not limited.
TEST(HttpClientFaults, KeptBodiesAreBounded) {
  const std::string big(4096, 'x');
  RawServer raw([&](int fd, const std::string&) {
    RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n" + big);
  });
  struct Case {
    std::uint64_t limit;
    bool streamed;
    bool fits;
  };
  // The limit is inclusive: 4096 bytes fit a limit of 4096, while 4095 is one too few. The last
  // two rows differ only in streaming, so they show that a limit of 100 binds the kept body alone.
  const std::vector<Case> cases = {{4096, false, true}, {4095, false, false}, {100, false, false}, {100, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << (c.streamed ? " streamed" : " kept"));
    ClientOptions o;
    o.timeout = 5s;
    o.max_body_bytes = c.limit;
    auto client = Client::create(o);
    ASSERT_TRUE(client.ok());
    Request req(Method::Get, raw.url("/big"));
    std::string streamed;
    if (c.streamed) req.on_body = [&](std::string_view piece) {
      streamed.append(piece);
      return true;
    };
    auto out = client->send(req);
    // Being over the limit is a failure of the body, so the Outcome is good even then, and the
    // error is found in body_error.
    ASSERT_TRUE(out.ok()) << out.error();
    if (c.fits) {
      EXPECT_FALSE(out->body_error.has_value());
      EXPECT_EQ(c.streamed ? streamed : out->body, big);
      continue;
    }
    ASSERT_TRUE(out->body_error.has_value());
    EXPECT_EQ(out->body_error->message, "error reading response body for url (" + raw.url("/big") +
                                            "): the body is larger than the limit of " + std::to_string(c.limit) +
                                            " bytes");
    // What was kept up to the failure may remain in the response, but must not exceed the limit.
    EXPECT_LE(out->body.size(), c.limit);
  }
}

}  // namespace
}  // namespace quillfern::http
