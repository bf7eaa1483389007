/*
 * Checks how a Request turns its query string, form body, Cookie fields and request target into
 * values. The tests are mostly tables: a loop builds a request for each case, calls the accessor
 * under test and compares the result with the expected one, and SCOPED_TRACE names the case that
 * failed. A Request keeps its parsed form and query after first use, so in those tests the order
 * of setting fields, first reading and later changing is itself part of what is checked.
 */
#include "platform/http/request.h"

#include <gtest/gtest.h>

#include "platform/http/recorder.h"

namespace sso::platform::http {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A multimap iterates by key, with equal keys in insertion order, so expected lists are sorted by
// key while repeats keep their order of arrival: "x=2&y=0&x=1&x=3" compares as x=2, x=1, x=3, y=0.
Pairs ToPairs(const std::multimap<std::string, std::string>& m) { return Pairs(m.begin(), m.end()); }

TEST(ParseQueryTest, Cases) {
  struct Case {
    std::string name, in;
    Pairs want;
  };
  // A malformed piece costs only its own pair: "a=%zz&b=2" still yields b=2. Pairs split at "&"
  // alone, so "a=1;b=2&c=3" has two pieces, and the first is dropped whole for its raw semicolon;
  // written as %3B, the semicolon is data. In the escapes case "%41" decodes to "A", which sorts
  // before "q".
  const Case cases[] = {
      {"empty", "", {}},
      {"simple", "a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"plus and escapes", "q=a+b%20c%2B&%41=%e2%82%ac", {{"A", "\xe2\x82\xac"}, {"q", "a b c+"}}},
      {"repeated keep order", "x=2&y=0&x=1&x=3", {{"x", "2"}, {"x", "1"}, {"x", "3"}, {"y", "0"}}},
      {"no equals is empty value", "flag&k=", {{"flag", ""}, {"k", ""}}},
      {"empty pairs skipped", "&&a=1&", {{"a", "1"}}},
      {"value may hold equals", "a=b=c", {{"a", "b=c"}}},
      {"bad escape in value drops pair", "a=%zz&b=2", {{"b", "2"}}},
      {"bad escape in key drops pair", "%g1=1&b=2", {{"b", "2"}}},
      {"truncated escape drops pair", "b=2&a=%4", {{"b", "2"}}},
      {"semicolon is no separator", "a=1;b=2&c=3", {{"c", "3"}}},
      {"escaped semicolon is data", "a=1%3Bb", {{"a", "1;b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToPairs(ParseQuery(c.in)), c.want);
  }
}

TEST(RequestFormTest, BodyBeforeQueryAndFirstValueWins) {
  // "u" stands in both body and query, "p" twice in the body and "only" just in the query, so each
  // lookup shows one rule of precedence. FormValue returns "" for a missing name, so it can't tell
  // absent from empty.
  Request r = NewRequest("POST", "/login?u=query&only=q&u=query2", "u=body&p=one&p=two");
  // The charset parameter must not stop the body from counting as a form. The type has to be set
  // before the first FormValue, because the outcome of that parse is kept.
  r.header.Set("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
  EXPECT_EQ(r.FormValue("u"), "body");
  EXPECT_EQ(r.FormValue("p"), "one");
  EXPECT_EQ(r.FormValue("only"), "q");
  EXPECT_EQ(r.FormValue("missing"), "");
  EXPECT_EQ(r.QueryValue("u"), "query");
  // PostForm holds the body's pairs alone: neither "only" nor the query's values of "u" appear.
  EXPECT_EQ(ToPairs(r.PostForm()), (Pairs{{"p", "one"}, {"p", "two"}, {"u", "body"}}));
}

TEST(RequestFormTest, BodyIsReadOnlyForFormPostsPutsAndPatches) {
  struct Case {
    std::string name, method, content_type;
    bool body_used;
  };
  const Case cases[] = {
      {"post form", "POST", "application/x-www-form-urlencoded", true},
      {"put form", "PUT", "application/x-www-form-urlencoded", true},
      {"patch form", "PATCH", "application/x-www-form-urlencoded", true},
      {"media type case-insensitive", "POST", " Application/X-WWW-Form-Urlencoded ;x=y", true},
      {"get ignores body", "GET", "application/x-www-form-urlencoded", false},
      {"delete ignores body", "DELETE", "application/x-www-form-urlencoded", false},
      {"json ignored", "POST", "application/json", false},
      {"no content type", "POST", "", false},
      {"multipart ignored", "POST", "multipart/form-data; boundary=x", false},
      {"prefix is not enough", "POST", "application/x-www-form-urlencodedx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Query and body both define "a", so the value returned tells which one was used.
    Request r = NewRequest(c.method, "/x?a=query", "a=body");
    // An empty content type leaves the field out entirely, which tests an absent header and not an
    // empty one.
    if (!c.content_type.empty()) r.header.Set("Content-Type", c.content_type);
    EXPECT_EQ(r.FormValue("a"), c.body_used ? "body" : "query");
    // An empty PostForm shows that the body was left out altogether, not merely outranked by the
    // query.
    EXPECT_EQ(r.PostForm().empty(), !c.body_used);
  }
}

TEST(RequestFormTest, BodyIsParsedOnce) {
  Request r = NewRequest("POST", "/", "a=1");
  r.header.Set("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_EQ(r.FormValue("a"), "1");
  // The first FormValue has already parsed "a=1", so a body replaced afterwards goes unseen. Code
  // that rewrites a body must do so before any form access.
  r.body = "a=2";
  EXPECT_EQ(r.FormValue("a"), "1");
}

TEST(RequestCookieTest, Cases) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string cookie;
    std::optional<std::string> want;
  };
  // nullopt means no valid cookie of that name, while "" means one that is present but empty. An
  // invalid value doesn't end the search: in `_auth=a\b; _auth=ok` the backslash rules out the
  // first and the second is returned. Parts split at ";" only, so "a=1, _auth=v" holds no cookie
  // named _auth.
  const Case cases[] = {
      {"single", {"_auth=abc"}, "_auth", "abc"},
      {"among others with spaces", {"a=1;  _auth=abc ; b=2"}, "_auth", "abc"},
      {"first wins", {"_auth=one; _auth=two"}, "_auth", "one"},
      {"across header lines", {"a=1", "_auth=two"}, "_auth", "two"},
      {"quotes stripped", {"_auth=\"q v\""}, "_auth", "q v"},
      {"lone quote is invalid", {"_auth=\"abc"}, "_auth", std::nullopt},
      {"invalid value skipped, next valid used", {"_auth=a\\b; _auth=ok"}, "_auth", "ok"},
      {"empty value", {"_auth="}, "_auth", ""},
      {"no equals", {"_auth"}, "_auth", ""},
      {"names are case-sensitive", {"_AUTH=x"}, "_auth", std::nullopt},
      {"invalid name skipped", {"a b=1; _auth=ok"}, "_auth", "ok"},
      {"name with separator char", {"x(y=1"}, "x(y", std::nullopt},
      {"missing", {"a=1; b=2"}, "_auth", std::nullopt},
      {"empty parts", {";;  ; _auth=v;"}, "_auth", "v"},
      {"comma is not a separator", {"a=1, _auth=v"}, "_auth", std::nullopt},
      {"value with equals and base64", {"_login=MTU5|Zm9v==|x-_"}, "_login", "MTU5|Zm9v==|x-_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = NewRequest("GET", "/");
    for (const auto& line : c.lines) r.header.Add("Cookie", line);
    EXPECT_EQ(r.Cookie(c.cookie), c.want);
    // CookieView must agree with Cookie in every case. The view is copied into a string for the
    // comparison, and an absent result stays nullopt.
    auto view = r.CookieView(c.cookie);
    EXPECT_EQ(view ? std::optional<std::string>(*view) : std::nullopt, c.want);
  }
}

TEST(SetTargetTest, Forms) {
  struct Case {
    std::string name, method, target;
    std::string path, raw_path, raw_query, host;
  };
  // The starting host "orig" shows which forms replace it: absolute and CONNECT targets do, origin
  // and asterisk ones don't, even "//evil.com/x". The path is decoded while raw_path keeps the
  // escapes, so "/a%20b/%2Fc+d" becomes "/a b//c+d"; a plus stays a plus here, unlike in a query.
  const Case cases[] = {
      {"origin", "GET", "/login?r=%2F", "/login", "/login", "r=%2F", "orig"},
      {"decoded path", "GET", "/a%20b/%2Fc+d", "/a b//c+d", "/a%20b/%2Fc+d", "", "orig"},
      {"double slash is a path", "GET", "//evil.com/x", "//evil.com/x", "//evil.com/x", "", "orig"},
      {"empty query", "GET", "/x?", "/x", "/x", "", "orig"},
      {"second question mark in query", "GET", "/x?a=?", "/x", "/x", "a=?", "orig"},
      {"absolute", "GET", "http://h.example:8080/p?q=1", "/p", "/p", "q=1", "h.example:8080"},
      {"absolute without path", "GET", "https://h.example?q", "/", "/", "q", "h.example"},
      {"absolute userinfo dropped", "GET", "http://u:pw@h/", "/", "/", "", "h"},
      {"asterisk", "OPTIONS", "*", "*", "*", "", "orig"},
      {"connect", "CONNECT", "h.example:443", "", "", "", "h.example:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    // The method is set before the target because it decides how the target is read:
    // "h.example:443" is a host under CONNECT, whereas GET refuses a target without a leading
    // slash or scheme.
    r.method = c.method;
    r.host = "orig";
    ASSERT_TRUE(SetTarget(r, c.target));
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.raw_path, c.raw_path);
    EXPECT_EQ(r.raw_query, c.raw_query);
    EXPECT_EQ(r.host, c.host);
  }
}

TEST(SetTargetTest, MalformedTargetsLeaveTheRequestUnchanged) {
  for (std::string target :
       {"", "x", "login", "/a%zz", "/a%2", "/a b", "/a\tb", "/a#frag", "http:///p", "/a\x7f", "CONNECT-like:443"}) {
    SCOPED_TRACE(target);
    Request r;
    r.method = "GET";
    // A path set beforehand exposes a partial write: "/a%zz" fails at its escape and must not
    // leave "/a" behind.
    r.path = "/before";
    auto set = SetTarget(r, target);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), ErrBadRequestTarget);
    EXPECT_EQ(r.path, "/before");
  }
}

TEST(SetTargetTest, ResetsTheQueryCache) {
  Request r = NewRequest("GET", "/?a=1");
  // This read fills the query cache. Without it the test would pass even if SetTarget kept stale
  // values.
  EXPECT_EQ(r.QueryValue("a"), "1");
  ASSERT_TRUE(SetTarget(r, "/?a=2"));
  EXPECT_EQ(r.QueryValue("a"), "2");
}

}  // namespace
}  // namespace sso::platform::http
