/*
 * Sends requests through the complete front-end handler and checks which layer answered. Status
 * and dynamic headers together tell the router, the static handler, the pages and the CSRF check
 * apart. Each row of the main table picks one of two front ends, with or without a CSRF secret;
 * the other tests cover redirects of unclean paths and a front end mounted at the root.
 */
#include "server/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/frontend_testing.h"

namespace sso::server {
namespace {

using testing::TestFrontend;

// Static responses fail both halves of this test: files carry another Cache-Control value and no
// policy header.
bool hasDynamicHeaders(const http::ResponseRecorder& w) {
  return w.ResultHeader().Get("Cache-Control") == "no-store" && w.ResultHeader().Has("Content-Security-Policy");
}

TEST(Routes, Table) {
  struct Case {
    std::string method;
    std::string target;
    // Selects the front end that has a CSRF secret; it does not add a token to the request.
    bool csrf;
    int wantStatus;
    // False where the router or the static handler answers. "/sso" matches no prefix and gets the
    // router's bare 404, while "/sso/static" misses the static route for want of a slash but still
    // falls under "/sso/", so its 404 has the headers.
    bool wantDynamic;
  };
  // Without a session and without CSRF tokens: what each layer answers.
  const std::vector<Case> cases = {
      {"GET", "/sso/static/css/signin.css", false, 200, false},
      {"GET", "/sso/static/css/signin.css", true, 200, false},
      {"POST", "/sso/static/css/signin.css", true, 200, false},
      {"GET", "/sso/static/nothing.css", false, 404, false},
      {"GET", "/sso/static", false, 404, true},
      {"GET", "/sso/staticfile", true, 404, true},
      {"GET", "/sso", false, 404, false},
      {"GET", "/other", true, 404, false},
      {"GET", "/", false, 404, false},
      {"GET", "/sso/", false, 302, true},
      {"GET", "/sso/", true, 302, true},
      {"HEAD", "/sso/", false, 404, true},
      {"HEAD", "/sso/", true, 404, true},
      {"POST", "/sso/", false, 404, true},
      {"POST", "/sso/", true, 403, true},
      {"GET", "/sso/exchange", false, 400, true},
      {"POST", "/sso/exchange", true, 400, true},
      {"PUT", "/sso/exchange", true, 400, true},
      // The login flow itself refuses a first visit without "r".
      {"GET", "/sso/login", false, 400, true},
      {"GET", "/sso/login", true, 400, true},
      {"POST", "/sso/login", false, 200, true},
      {"POST", "/sso/login", true, 403, true},
      {"GET", "/sso/login/", false, 404, true},
      {"GET", "/sso/logout", false, 302, true},
      {"GET", "/sso/logout", true, 302, true},
      {"POST", "/sso/logout", false, 302, true},
      {"POST", "/sso/logout", true, 403, true},
      {"GET", "/sso/%6cogout", false, 302, true},
      {"GET", "/sso/unknown", false, 404, true},
      {"GET", "/sso//login", false, 301, false},
      {"GET", "/sso/static/../login", true, 301, false},
  };
  TestFrontend plain;
  Config csrfConfig = testing::testConfig();
  csrfConfig.CSRFSecrets = {"csrf-secret"};
  TestFrontend protectedFE(csrfConfig);
  // With the fake issuer refusing, the exchange rows give 400 for every method tried. They stay at
  // 400 with CSRF on, since that path does not pass through the check.
  plain.issuer->exchangeResult = platform::Fail(Error::New("empty service"));
  protectedFE.issuer->exchangeResult = platform::Fail(Error::New("empty service"));
  // The handlers point into the front ends, which are declared earlier and so are destroyed later.
  const http::Handler plainHandler = plain.server->Handler();
  const http::Handler csrfHandler = protectedFE.server->Handler();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + (c.csrf ? " csrf" : ""));
    http::Request r = http::NewRequest(c.method, c.target);
    http::ResponseRecorder w;
    (c.csrf ? csrfHandler : plainHandler)(w, r);
    EXPECT_EQ(w.Code(), c.wantStatus);
    EXPECT_EQ(hasDynamicHeaders(w), c.wantDynamic);
    if (c.wantStatus == 404) {
      // The text is the same whichever layer answers, so only the header check above tells them
      // apart.
      EXPECT_EQ(w.Body(), "404 page not found\n");
    }
    // These are the logout rows: the login URL carries the page to return to, "/sso/logout?" once
    // decoded. The home page's redirect target is not checked here.
    if (c.wantStatus == 302 && c.target != "/sso/") {
      EXPECT_EQ(w.ResultHeader().Get("Location"), "/sso/login?r=%2Fsso%2Flogout%3F");
    }
  }
}

TEST(Routes, UncleanPathsRedirectToTheirCleanFormOnThisServer) {
  struct Case {
    std::string target;
    std::string wantLocation;
  };
  // A Location starting with "//" would name another host, so the slashes collapse to one. "%5C"
  // is decoded for cleaning and must come back escaped. ".." above the root is dropped, and "/x"
  // is redirected to although no route serves it, because cleaning precedes routing.
  const std::vector<Case> cases = {
      {"/sso//login", "/sso/login"},
      {"/sso/static/../login?r=%2F", "/sso/login?r=%2F"},
      {"/sso/./logout/", "/sso/logout/"},
      {"//evil.example.com/", "/evil.example.com/"},
      {"/.//%5Cevil.example.com", "/%5Cevil.example.com"},
      {"/sso/../../x", "/x"},
  };
  TestFrontend f;
  const http::Handler h = f.server->Handler();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    http::Request r = http::NewRequest("GET", c.target);
    http::ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(w.Code(), 301);
    EXPECT_EQ(w.ResultHeader().Get("Location"), c.wantLocation);
  }
}

TEST(Routes, RootPrefixServesTheSamePathsAtTheTop) {
  // With an empty prefix the catch-all route is "/" and matches any clean path, so "/nothing" gets
  // its 404 from the dynamic side, not from the router.
  TestFrontend f(testing::testConfig(""));
  const http::Handler h = f.server->Handler();
  struct Case {
    std::string method;
    std::string target;
    int wantStatus;
  };
  for (const Case& c : std::vector<Case>{{"GET", "/static/css/signin.css", 200},
                                         {"GET", "/", 302},
                                         {"GET", "/logout", 302},
                                         {"GET", "/nothing", 404}}) {
    SCOPED_TRACE(c.target);
    http::Request r = http::NewRequest(c.method, c.target);
    http::ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(w.Code(), c.wantStatus);
  }
}

}  // namespace
}  // namespace sso::server
