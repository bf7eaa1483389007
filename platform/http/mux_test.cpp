/*
 * Checks routing by calling the mux directly on a built request and reading the status, body and
 * headers from a recorder. Handlers answer with a name given at registration, usually their own
 * pattern, so the body of a 200 shows which route won. The matching and redirect tables use a
 * common route set, built afresh for each test. The other tests register just the few routes their
 * case depends on.
 */
#include "platform/http/mux.h"

#include <gtest/gtest.h>

#include "platform/http/recorder.h"

namespace sso::platform::http {
namespace {

// A handler that answers with the pattern it was registered for.
Handler Named(std::string name) {
  // Captured by copy, since the handler runs after this call has returned and its parameter is
  // gone.
  return [name](ResponseWriter& w, Request&) { w.Write(name); };
}

// "/" catches whatever no longer pattern takes, so nothing here ends in 404. "/debug/" is
// registered before "/debug/pprof/", so the longer one wins by the mux's sorting, not by
// registration order.
ServeMux RoutesLikeTheServingFrame() {
  ServeMux mux;
  for (std::string pattern : {"/", "/health", "/metrics", "/debug/", "/debug/pprof/", "/static/", "/exact", "/a/b/"}) {
    // EXPECT, not ASSERT: a fatal assertion needs a function returning void.
    EXPECT_TRUE(mux.Handle(pattern, Named(pattern)));
  }
  return mux;
}

TEST(ServeMuxTest, Matching) {
  ServeMux mux = RoutesLikeTheServingFrame();
  struct Case {
    std::string target, want;
  };
  // Targets must already be clean and not name a subtree without its slash, or the answer is 301.
  // "/debug/pprofx" lacks the slash that ends "/debug/pprof/", so the search goes on to "/debug/".
  const Case cases[] = {
      {"/", "/"},
      {"/health", "/health"},
      {"/health/", "/"},  // below "/health" is an application path
      {"/health/x", "/"},
      {"/healthz", "/"},
      {"/metrics?x=1", "/metrics"},
      {"/debug/", "/debug/"},
      {"/debug/vars", "/debug/"},
      {"/debug/pprof/", "/debug/pprof/"},  // longest match wins
      {"/debug/pprof/heap", "/debug/pprof/"},
      {"/debug/pprofx", "/debug/"},
      {"/static/css/x.css", "/static/"},
      {"/exact", "/exact"},
      {"/exact/more", "/"},
      {"/a/b/c", "/a/b/"},
      {"/a/bc", "/"},
      {"/a%2Fb/c", "/a/b/"},  // matching is on the decoded path
      {"/login?r=%2F%2F", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request r = NewRequest("GET", c.target);
    ResponseRecorder w;
    mux(w, r);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Body(), c.want);
  }
}

TEST(ServeMuxTest, Redirects) {
  ServeMux mux = RoutesLikeTheServingFrame();
  struct Case {
    std::string target, location;
  };
  // Cleaning and adding the slash take one redirect: "/x/../debug" cleans to "/debug", which is
  // then found to need "/debug/". In the last row the decoded "?" must be escaped again, or it
  // would start a query. A target needs no route of its own, as redirects are decided before
  // matching.
  const Case cases[] = {
      {"//health", "/health"},
      {"/./health", "/health"},
      {"/x/../health?a=1&b=%2F", "/health?a=1&b=%2F"},
      {"/static//css/", "/static/css/"},  // trailing slash kept
      {"/static/css/./", "/static/css/"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"//evil.example/", "/evil.example/"},  // never a network-path reference
      {"/debug", "/debug/"},                  // subtree without its slash
      {"/debug?x=1", "/debug/?x=1"},
      {"/debug/pprof", "/debug/pprof/"},
      {"/x/../debug", "/debug/"},
      {"/a/b", "/a/b/"},
      {"/a%20b/./c", "/a%20b/c"},  // the location is escaped again
      {"/q%3F/./", "/q%3F/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request r = NewRequest("GET", c.target);
    ResponseRecorder w;
    mux(w, r);
    EXPECT_EQ(w.Code(), 301);
    EXPECT_EQ(w.ResultHeader().Get("Location"), c.location);
  }
}

// With "/x" registered too, the redirect check finds it and stands back; with "/x/" alone, "/x"
// would get a 301.
TEST(ServeMuxTest, ExactPatternBeatsSubtreeRedirect) {
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("/x/", Named("subtree")));
  ASSERT_TRUE(mux.Handle("/x", Named("exact")));
  for (auto [target, want] : {std::pair{"/x", "exact"}, {"/x/", "subtree"}, {"/x/y", "subtree"}}) {
    SCOPED_TRACE(target);
    Request r = NewRequest("GET", target);
    ResponseRecorder w;
    mux(w, r);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Body(), want);
  }
}

TEST(ServeMuxTest, NoMatchIsNotFound) {
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("/health", Named("/health")));
  ASSERT_TRUE(mux.Handle("/debug/", Named("/debug/")));
  // Without "/" nothing catches these. "/health/" is not trimmed to "/health", and "/debu" is no
  // registered subtree even with a slash added.
  for (std::string target : {"/", "/healt", "/health/", "/debu"}) {
    SCOPED_TRACE(target);
    Request r = NewRequest("GET", target);
    ResponseRecorder w;
    mux(w, r);
    EXPECT_EQ(w.Code(), 404);
    EXPECT_EQ(w.Body(), "404 page not found\n");
    EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

// The refusal comes before any path lookup, so the "/" route does not see the request.
TEST(ServeMuxTest, AsteriskTargetIsRefused) {
  ServeMux mux = RoutesLikeTheServingFrame();
  Request r = NewRequest("OPTIONS", "*");
  ResponseRecorder w;
  mux(w, r);
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(w.Body(), "");
}

TEST(ServeMuxTest, RegistrationErrors) {
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("/a", Named("a")));
  auto dup = mux.Handle("/a", Named("again"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "http: multiple registrations for /a");
  EXPECT_EQ(mux.Handle("", Named("x")).error(), ErrInvalidPattern);
  // The first character must be "/", so a pattern with a host part is rejected.
  EXPECT_EQ(mux.Handle("host.example/", Named("x")).error(), ErrInvalidPattern);
  EXPECT_EQ(mux.Handle("/b", Handler()).error(), ErrNilHandler);
}

TEST(ServeMuxTest, CopiesShareRoutesAndNestAsHandlers) {
  ServeMux outer;
  Handler as_handler = outer;  // taken before any route exists
  ServeMux inner;
  ASSERT_TRUE(inner.Handle("/debug/vars", Named("vars")));
  // The outer mux passes the path on unstripped, so the inner patterns repeat "/debug/". Once
  // chosen, the inner mux's 404 is final: "/debug/other" does not fall back to "/".
  ASSERT_TRUE(outer.Handle("/debug/", inner));
  ASSERT_TRUE(outer.Handle("/", Named("app")));
  for (auto [target, code, body] : {std::tuple{"/debug/vars", 200, "vars"},
                                    {"/debug/other", 404, "404 page not found\n"},
                                    {"/login", 200, "app"}}) {
    SCOPED_TRACE(target);
    Request r = NewRequest("GET", target);
    ResponseRecorder w;
    as_handler(w, r);
    EXPECT_EQ(w.Code(), code);
    EXPECT_EQ(w.Body(), body);
  }
}

}  // namespace
}  // namespace sso::platform::http
