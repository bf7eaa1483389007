/*
 * Checks how the exchange handler turns the login service's answer into a status, body, headers
 * and log line, and how it reads its parameters. The handler is called directly, without routing,
 * over a fake issuer. A test picks the answer through exchangeResult, serves a request, then reads
 * the recorder, the captured log or the arguments the fake kept.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/frontend_testing.h"
#include "server/login_service.h"
#include "sso/ticket.h"

namespace sso::server {
namespace {

using ::testing::ElementsAre;
using testing::LogLines;
using testing::TestFrontend;

struct Exchange : ::testing::Test {
  // By value, since the handler takes a non-const reference and the tests pass temporaries.
  http::ResponseRecorder Serve(http::Request r) {
    http::ResponseRecorder w;
    f.server->handleExchange(w, r);
    return w;
  }
  TestFrontend f;
};

TEST_F(Exchange, ErrorsMapTo403OnlyForTheLoginServiceRefusal) {
  // Same text, different object: the ticket library's "unauthorized" is
  // not the login service's refusal of the pair.
  const Error lookalike = sso::ErrUnauthorized;
  struct Case {
    std::string name;
    Error err;
    int wantStatus;
    std::string wantBody;
    std::string wantLog;
  };
  const std::vector<Case> cases = {
      {"no rule for the pair", ErrUnauthorized, 403, "Forbidden\n", "unauthorized exchange request (a/ -> b/)"},
      {"same text, other error", lookalike, 400, "unauthorized\n", "exchange error (a/ -> b/): unauthorized"},
      {"bad service", ErrBadService, 400, "bad service\n", "exchange error (a/ -> b/): bad service"},
      {"unauthorized service", ErrUnauthorizedService, 400, "unauthorized service\n",
       "exchange error (a/ -> b/): unauthorized service"},
      {"ticket expired", ErrExpired, 400, "ticket expired\n", "exchange error (a/ -> b/): ticket expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake answers the same whatever it is asked, so this error alone decides the case.
    f.issuer->exchangeResult = platform::Fail(c.err);
    // A new capture per case, so that exactly one line is expected.
    LogLines log;
    auto w = Serve(http::NewRequest("GET", "/sso/exchange?cur_svc=a/&new_svc=b/"));
    EXPECT_EQ(w.Code(), c.wantStatus);
    EXPECT_EQ(w.Body(), c.wantBody);
    EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.ResultHeader().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_THAT(log.lines(), ElementsAre(c.wantLog));
  }
}

TEST_F(Exchange, QueryAndFormBodyBothGiveTheFiveValuesInOrder) {
  // One service is escaped and one is not: a%2F and b/ must arrive as a/ and b/.
  const std::string params = "cur_tkt=T&cur_svc=a%2F&cur_nonce=N1&new_svc=b/&new_nonce=N2";
  http::Request post = http::NewRequest("POST", "/sso/exchange", params);
  post.header.Set("Content-Type", "application/x-www-form-urlencoded");
  for (http::Request r : {http::NewRequest("GET", "/sso/exchange?" + params), post}) {
    SCOPED_TRACE(r.method);
    // Both rounds share one fake; uncleared, the second would count two calls and read the first
    // one's arguments.
    f.issuer->calls.clear();
    auto w = Serve(r);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Body(), "NEWTICKET");
    EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "text/plain");
    ASSERT_EQ(f.issuer->calls.size(), 1u);
    EXPECT_THAT(f.issuer->calls[0].args, ElementsAre("T", "a/", "N1", "b/", "N2"));
  }
}

TEST_F(Exchange, NoParametersReachTheLoginServiceEmpty) {
  const Error emptyService = Error::New("empty service");
  // The handler does not refuse empty values itself: the 400 comes from this error.
  f.issuer->exchangeResult = platform::Fail(emptyService);
  LogLines log;
  auto w = Serve(http::NewRequest("POST", "/sso/exchange"));
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(w.Body(), std::string(emptyService.message()) + "\n");
  EXPECT_THAT(f.issuer->calls.at(0).args, ElementsAre("", "", "", "", ""));
  EXPECT_THAT(log.lines(), ElementsAre("exchange error ( -> ): " + std::string(emptyService.message())));
}

}  // namespace
}  // namespace sso::server
