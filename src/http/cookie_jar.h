// A cookie store for the clients that keep the service's cookies for their lifetime: cookies
// that answers set are sent back with later requests by the usual domain, path, secure and
// expiry rules, except on a request that carries its own Cookie header.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::http {

class CookieJar {
 public:
  // Keeps the cookies that an answer from url sets (the values of its set-cookie headers).
  // Values holding bytes other than tab and 0x20-0x7E are skipped.
  void store(std::string_view url, const std::vector<std::string>& set_cookie_values);

  // The value of the Cookie header for a request to url ("a=1; b=2"), empty when none matches.
  std::string header_for(std::string_view url) const;

  // How many cookies the jar holds (tests).
  std::size_t size() const;

 private:
  struct Cookie {
    std::string name;
    std::string value;
    std::string domain;  // lower case, no leading dot
    std::string path;
    bool host_only = true;
    bool secure = false;
    std::optional<std::chrono::system_clock::time_point> expires;
    std::uint64_t order = 0;
  };

  mutable std::mutex mutex_;
  std::vector<Cookie> cookies_;
  std::uint64_t next_order_ = 0;
};

}  // namespace quillfern::http
