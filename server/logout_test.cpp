#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/frontend_testing.h"
#include "server/pages/static_route.h"

namespace sso::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::setCookie;
using testing::TestFrontend;

constexpr std::string_view kLogoutPolicy =
    "default-src 'none'; img-src * data:; script-src 'self'; style-src 'self'; connect-src *;";

// Undoes the page's attribute escaping of the services JSON.
std::string unescapeQuotes(std::string s) {
  // Two spellings of the same character are accepted, so the assertions do not depend on which
  // entity the escaper picks. For example, [{&quot;url&quot; becomes [{"url".
  for (const std::string_view q : {"&quot;", "&#34;"}) {
    for (size_t at; (at = s.find(q)) != std::string::npos;) s.replace(at, q.size(), "\"");
  }
  return s;
}

struct Logout : ::testing::Test {
  http::ResponseRecorder Serve(const std::string& method, const std::string& cookie) {
    http::Request r = http::NewRequest(method, "/sso/logout");
    if (!cookie.empty()) r.header.Add("Cookie", cookie);
    http::ResponseRecorder w;
    handler(w, r);
    return w;
  }
  TestFrontend f;
  http::Handler handler = f.server->Handler();
};

TEST_F(Logout, ConfirmationListsServicesAndKeepsTheSession) {
  const std::string cookie = f.cookieFor(f.session({"a.example.com/", "b.example.com/app/"}));
  for (const std::string method : {"GET", "HEAD", "PUT"}) {
    SCOPED_TRACE(method);
    auto w = Serve(method, cookie);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(setCookie(w, "_auth"), "");
    EXPECT_EQ(w.ResultHeader().Get("Content-Security-Policy"), pages::kDefaultContentSecurityPolicy);
    EXPECT_THAT(w.Body(), HasSubstr("<li>a.example.com/</li>\n<li>b.example.com/app/</li>"));
    EXPECT_THAT(w.Body(), HasSubstr("action=\"/sso/logout\" method=\"POST\""));
    EXPECT_THAT(w.Body(), Not(HasSubstr("status_0")));
  }
}

TEST_F(Logout, PostDeletesTheCookieAndCallsEveryServiceInOrder) {
  auto w = Serve("POST", f.cookieFor(f.session({"a.example.com/", "b.example.com/app/"})));
  EXPECT_EQ(w.Code(), 200);
  // The handler sets max_age to -1, which goes out as Max-Age=0 and makes the browser drop the
  // cookie at once.
  EXPECT_THAT(setCookie(w, "_auth"), HasSubstr("Max-Age=0"));
  EXPECT_EQ(w.ResultHeader().Values("Content-Security-Policy"), std::vector<std::string>{std::string(kLogoutPolicy)});
  const std::string body = unescapeQuotes(w.Body());
  EXPECT_THAT(body, HasSubstr("[{\"url\":\"https://a.example.com/sso_logout\",\"name\":\"a.example.com/\"},"
                              "{\"url\":\"https://b.example.com/app/sso_logout\",\"name\":\"b.example.com/app/\"}]"));
  const size_t first = body.find("id=\"status_0\"");
  const size_t second = body.find("id=\"status_1\"");
  // Asserted before the comparison because find returns npos, the largest size_t, for a missing
  // id, which could make the order check misleading.
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(body.find("https://a.example.com/sso_logout"), body.find("https://b.example.com/app/sso_logout"));
  EXPECT_THAT(body, HasSubstr("logout.js"));
}

TEST_F(Logout, NoServicesGiveAnEmptyListAndNull) {
  const std::string cookie = f.cookieFor(f.session());
  auto get = Serve("GET", cookie);
  EXPECT_THAT(get.Body(), HasSubstr("<ul>\n</ul>"));
  auto post = Serve("POST", cookie);
  // An empty service list is serialised as the word null rather than as [], and the page must
  // carry it unchanged.
  EXPECT_THAT(post.Body(), HasSubstr("data-services=\"null\""));
  EXPECT_THAT(post.Body(), Not(HasSubstr("status_0")));
}

TEST_F(Logout, WithoutASessionTheGuardSendsTheBrowserToLogin) {
  auto w = Serve("POST", "");
  EXPECT_EQ(w.Code(), 302);
  // The guard passes the requested path on in r: %2Fsso%2Flogout%3F decodes to /sso/logout?, with
  // the question mark present although the query is empty.
  EXPECT_EQ(w.ResultHeader().Get("Location"), "/sso/login?r=%2Fsso%2Flogout%3F");
}

}  // namespace
}  // namespace sso::server
