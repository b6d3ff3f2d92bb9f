/*
 * Parses Set-Cookie values into a list of cookies and picks from it those that belong in a
 * request. store reads the attributes, applies the domain check and then adds, replaces or removes
 * one entry per value; header_for filters the list by expiry, scheme, host and path and joins the
 * rest. Both take the jar's mutex, so clients on several threads can share a jar. Expired cookies
 * are passed over when a header is built, but stay in the list until an answer replaces or removes
 * them.
 */
#include "http/cookie_jar.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "http/url_parts.h"

namespace quillfern::http {
namespace {

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_ip_literal(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.';
  });
}

bool domain_matches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  if (is_ip_literal(host)) return false;
  // The character before the suffix must be a dot: "api.example.com" has one at index 3 and
  // matches "example.com", while "badexample.com" has a 'd' at index 2 and does not.
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool path_matches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  // "/docs" covers "/docs/a" but not "/docsearch". The index is in range because the request path
  // starts with the cookie path and is longer.
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

// The directory of the request path, the default path of a cookie without a Path attribute.
std::string default_path(std::string_view request_path) {
  // "/a/b" gives "/a", while "/a" and an empty path give "/".
  if (request_path.empty() || request_path.front() != '/') return "/";
  const auto slash = request_path.rfind('/');
  if (slash == 0) return "/";
  return std::string(request_path.substr(0, slash));
}

}  // namespace

void CookieJar::store(std::string_view url, const std::vector<std::string>& set_cookie_values) {
  const auto parts = detail::parse_url(url);
  if (!parts) return;
  const auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mutex_);
  for (const auto& raw : set_cookie_values) {
    if (!text::is_visible_ascii(raw)) continue;
    std::string_view rest(raw);
    const auto semi = rest.find(';');
    // Without a semicolon, substr takes the whole text and no attributes remain.
    const std::string_view pair = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    // Split at the first '=', so "a=b=c" is the cookie "a" with the value "b=c". A pair without
    // '=' is skipped.
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    Cookie c;
    c.name = std::string(trim_ws(pair.substr(0, eq)));
    c.value = std::string(trim_ws(pair.substr(eq + 1)));
    if (c.name.empty()) continue;
    c.domain = parts->host;
    c.path = default_path(parts->path);
    // Max-Age wins over Expires wherever the two stand in the list.
    std::optional<long long> max_age;
    std::optional<std::chrono::system_clock::time_point> expires;
    // Takes one attribute per round. Unknown names are ignored, and when Domain, Path or a valid
    // Max-Age is repeated, the later one wins.
    while (!rest.empty()) {
      const auto next = rest.find(';');
      const std::string_view attr = trim_ws(rest.substr(0, next));
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
      const auto aeq = attr.find('=');
      const std::string name = lower(trim_ws(attr.substr(0, aeq)));
      const std::string_view value = aeq == std::string_view::npos ? std::string_view{} : trim_ws(attr.substr(aeq + 1));
      if (name == "domain" && !value.empty()) {
        std::string d = lower(value);
        if (d.front() == '.') d.erase(0, 1);
        if (d.empty() || !domain_matches(parts->host, d)) {
          c.name.clear();  // a domain the answering host may not set: the cookie is ignored
          break;
        }
        c.domain = d;
        c.host_only = false;  // a Domain attribute, even the host's own, covers its subdomains
      } else if (name == "path") {
        c.path = (!value.empty() && value.front() == '/') ? std::string(value) : default_path(parts->path);
      } else if (name == "secure") {
        c.secure = true;
      } else if (name == "max-age") {
        long long seconds = 0;
        const auto* end = value.data() + value.size();
        // The whole value must be a number in range: "10x" or an overflow leaves max_age unset, so
        // that Expires can still decide.
        if (auto [p, ec] = std::from_chars(value.data(), end, seconds); ec == std::errc() && p == end) max_age = seconds;
      } else if (name == "expires") {
        // curl_getdate needs a terminated string, which the view into the header is not; it gives
        // -1 for a date it cannot read, and the attribute is then ignored.
        const std::string date(value);
        const time_t t = curl_getdate(date.c_str(), nullptr);
        if (t != -1) expires = std::chrono::system_clock::from_time_t(t);
      }
    }
    // Catches the name cleared by the Domain check above, whose break leaves just the attribute
    // loop.
    if (c.name.empty()) continue;
    bool remove = false;
    // Zero or a negative age removes the cookie. Larger ages are capped at 400 days, 34560000
    // seconds, which also keeps the addition to now from overflowing. With neither limit the
    // cookie has no expiry and lasts as long as the jar.
    if (max_age) {
      if (*max_age <= 0) remove = true;
      else c.expires = now + std::chrono::seconds(std::min<long long>(*max_age, 400LL * 24 * 3600));
    } else if (expires) {
      if (*expires <= now) remove = true;
      else c.expires = expires;
    }
    // Name, domain and path identify a cookie, so a removal has to arrive with the same three; the
    // same name under another path is a separate cookie.
    auto same = [&](const Cookie& o) { return o.name == c.name && o.domain == c.domain && o.path == c.path; };
    auto it = std::find_if(cookies_.begin(), cookies_.end(), same);
    if (remove) {
      if (it != cookies_.end()) cookies_.erase(it);
      continue;
    }
    if (it != cookies_.end()) {
      c.order = it->order;  // a replaced cookie keeps its place
      *it = std::move(c);
    } else {
      c.order = next_order_++;
      cookies_.push_back(std::move(c));
    }
  }
}

std::string CookieJar::header_for(std::string_view url) const {
  const auto parts = detail::parse_url(url);
  if (!parts) return {};
  const auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mutex_);
  // Pointers into cookies_, valid just while the lock is held; the text is therefore built before
  // returning.
  std::vector<const Cookie*> matching;
  for (const auto& c : cookies_) {
    if (c.expires && *c.expires <= now) continue;
    if (c.secure && parts->scheme != "https") continue;
    // Without a Domain attribute the host must be equal; with one, its subdomains match too.
    if (c.host_only ? parts->host != c.domain : !domain_matches(parts->host, c.domain)) continue;
    if (!path_matches(parts->path, c.path)) continue;
    matching.push_back(&c);
  }
  // Longer paths come first and, at equal length, the older cookie: "/a/b" goes before "/a" even
  // if it was set later.
  std::stable_sort(matching.begin(), matching.end(), [](const Cookie* a, const Cookie* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->order < b->order;
  });
  std::string out;
  for (const auto* c : matching) {
    if (!out.empty()) out += "; ";
    out += c->name;
    out += '=';
    out += c->value;
  }
  return out;
}

// Expired cookies that are still in the list count too.
std::size_t CookieJar::size() const {
  std::lock_guard lock(mutex_);
  return cookies_.size();
}

}  // namespace quillfern::http
