/*
 * Checks which cookies a CookieJar returns for one URL after it has stored Set-Cookie values that
 * came from another. store() takes the URL of the response with the raw header values;
 * header_for() gives the finished Cookie value, which is empty when nothing matches. The first
 * test tries one rule per row on a new jar, and the second takes one jar through several stores to
 * see replacement, deletion and order.
 */
#include <gtest/gtest.h>

#include "http/cookie_jar.h"

namespace quillfern::http {
namespace {

TEST(CookieJar, DomainPathSecureAndExpiryRules) {
  struct Case {
    const char* name;
    const char* set_from;
    std::string set_cookie;
    const char* request;
    const char* expected;  // the Cookie header value for the request
  };
  // Without a Path, the cookie gets the folder of the URL that set it: from /api/auth/refresh this
  // is /api/auth, so /api/auth/x receives it and /api/project does not. Max-Age beats Expires in
  // whichever order the two are written, hence the two rows at the end.
  const std::vector<Case> cases = {
      {"host only", "http://api.q.test/api/auth/refresh", "a=1", "http://api.q.test/api/auth/x", "a=1"},
      {"host only, other host", "http://api.q.test/", "a=1; Path=/", "http://www.q.test/", ""},
      {"host only, subdomain", "http://q.test/", "a=1; Path=/", "http://api.q.test/", ""},
      {"domain attribute covers subdomains", "http://api.q.test/", "a=1; Domain=q.test; Path=/", "http://www.q.test/", "a=1"},
      {"leading dot of a domain", "http://api.q.test/", "a=1; Domain=.q.test; Path=/", "http://q.test/x", "a=1"},
      {"foreign domain is ignored", "http://api.q.test/", "a=1; Domain=other.test; Path=/", "http://other.test/", ""},
      {"default path is the folder", "http://q.test/api/auth/refresh", "a=1", "http://q.test/api/project", ""},
      {"path attribute", "http://q.test/api/auth/refresh", "a=1; Path=/api", "http://q.test/api/project", "a=1"},
      {"path prefix must end at a slash", "http://q.test/", "a=1; Path=/api", "http://q.test/apix", ""},
      {"secure only over https", "https://q.test/", "a=1; Secure; Path=/", "http://q.test/", ""},
      {"secure over https", "https://q.test/", "a=1; Secure; Path=/", "https://q.test/", "a=1"},
      {"max-age 0 deletes", "http://q.test/", "a=1; Path=/; Max-Age=0", "http://q.test/", ""},
      {"expired date deletes", "http://q.test/", "a=1; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT", "http://q.test/", ""},
      {"future date keeps", "http://q.test/", "a=1; Path=/; Expires=Fri, 01 Jan 2100 00:00:00 GMT", "http://q.test/", "a=1"},
      {"bytes out of range are skipped", "http://q.test/", "a=caf\xc3\xa9; Path=/", "http://q.test/", ""},
      {"no name is skipped", "http://q.test/", "=1; Path=/", "http://q.test/", ""},
      {"domain of the host itself covers subdomains", "http://q.test/", "a=1; Domain=q.test; Path=/", "http://api.q.test/", "a=1"},
      {"max-age wins over an earlier past date", "http://q.test/",
       "a=1; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=3600", "http://q.test/", "a=1"},
      {"max-age 0 wins over a later future date", "http://q.test/",
       "a=1; Path=/; Max-Age=0; Expires=Fri, 01 Jan 2100 00:00:00 GMT", "http://q.test/", ""},
  };
  for (const auto& c : cases) {
    // A new jar for the row, so no cookie from an earlier one can match.
    CookieJar jar;
    jar.store(c.set_from, {c.set_cookie});
    EXPECT_EQ(jar.header_for(c.request), c.expected) << c.name;
  }
}

TEST(CookieJar, ReplacesDeletesAndOrdersByPath) {
  CookieJar jar;
  jar.store("http://q.test/", {"a=1; Path=/", "b=2; Path=/api"});
  jar.store("http://q.test/", {"a=3; Path=/"});
  // The second a has the same name, host and path as the first and replaces it. b comes first
  // because its path /api is longer than /, not because of when it was stored.
  EXPECT_EQ(jar.header_for("http://q.test/api/x"), "b=2; a=3");
  // A deletion must repeat the cookie's path to find it. The entry is then really removed, as the
  // size of 1 shows, and not just hidden from the header.
  jar.store("http://q.test/", {"b=gone; Path=/api; Max-Age=0"});
  EXPECT_EQ(jar.header_for("http://q.test/api/x"), "a=3");
  EXPECT_EQ(jar.size(), 1u);
}

}  // namespace
}  // namespace quillfern::http
