/*
 * Checks the text that Cookie::String builds and what SetCookie then does with it on a
 * ResponseRecorder. A table drives both from the same cookies, covering attribute order, dropped
 * bytes, quoting and refused names; a second test adds two cookies to one response.
 */
#include "platform/http/cookie.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/http/recorder.h"

namespace sso::platform::http {
namespace {

using Clock = std::chrono::system_clock;

// Besides the well-formed lines, the table holds input that tries to end an attribute or the
// header early. Its want strings show that the offending bytes are dropped and the rest is kept,
// so "/a; Domain=evil.example" stays a single Path value.
TEST(CookieTest, Lines) {
  struct Case {
    const char* name;
    Cookie cookie;
    std::string want;
  } cases[] = {
      {"name and value only", {.name = "_auth", .value = "abc"}, "_auth=abc"},
      {"every attribute, in order",
       {.name = "_dev",
        .value = "v",
        .path = "/",
        .domain = "example.com",
        .expires = Clock::from_time_t(784111777),
        .max_age = 315360000,
        .http_only = true,
        .secure = true,
        .same_site = SameSite::kLax},
       "_dev=v; Path=/; Domain=example.com; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Max-Age=315360000; HttpOnly; "
       "Secure; SameSite=Lax"},
      {"deleting",
       {.name = "n", .path = "/sso/", .expires = kExpiredCookieTime, .max_age = -1},
       "n=; Path=/sso/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0"},
      {"SameSite=None",
       {.name = "s", .value = "1", .secure = true, .same_site = SameSite::kNone},
       "s=1; Secure; SameSite=None"},
      {"Strict", {.name = "s", .value = "1", .same_site = SameSite::kStrict}, "s=1; SameSite=Strict"},
      // A configured path or domain cannot end its attribute and add one.
      {"path with a semicolon",
       {.name = "n", .value = "v", .path = "/a; Domain=evil.example"},
       "n=v; Path=/a Domain=evil.example"},
      {"control bytes in attributes",
       {.name = "n",
        .value = "v",
        .path = "/a\r\nX: y",
        .domain = "ex\x7f"
                  "ample.com\xC3\xA9"},
       "n=v; Path=/aX: y; Domain=example.com"},
      // A value cannot either; a blank or comma is kept inside quotes.
      {"value with separators", {.name = "n", .value = "a;b\"c\\d\r\ne"}, "n=abcde"},
      {"value with a blank", {.name = "n", .value = "a b,c"}, "n=\"a b,c\""},
      // A name that is not a token gives no line at all.
      {"empty name", {.name = "", .value = "v"}, ""},
      {"name with a blank", {.name = "a b", .value = "v"}, ""},
      {"name with '='", {.name = "a=b", .value = "v"}, ""},
      {"name with a newline", {.name = "a\nSet-Cookie: x", .value = "v"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.cookie.String(), c.want);
    // A new recorder for each case, so that a header from an earlier case cannot satisfy a later
    // one.
    ResponseRecorder w;
    SetCookie(w, c.cookie);
    // An empty want means the name was refused, and SetCookie must then add no header at all, not
    // an empty one.
    if (c.want.empty()) {
      EXPECT_FALSE(w.Header().Has("Set-Cookie"));
    } else {
      // Comparing the whole list also proves that the field was added exactly once.
      EXPECT_EQ(w.Header().Values("Set-Cookie"), std::vector<std::string>{c.want});
    }
  }
}

// The second cookie must be added beside the first, not replace it, and the two must not be joined
// into one line. It also shows that an empty value still writes the "=" after the name.
TEST(CookieTest, SeveralCookiesAreSeveralFields) {
  ResponseRecorder w;
  SetCookie(w, {.name = "a", .value = "1"});
  SetCookie(w, {.name = "b", .max_age = -1});
  EXPECT_EQ(w.Header().Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=; Max-Age=0"}));
}

}  // namespace
}  // namespace sso::platform::http
