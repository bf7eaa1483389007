/*
 * Checks the reply helpers by calling them directly with a recorder as the response, then reading
 * back status, headers and body. Redirects get most of the attention: a table fixes how locations
 * are resolved, another test how the body depends on the method, and a sweep over all byte values
 * compares the escaping with simple per-byte models. Short tests pin HTML escaping and reason
 * phrases.
 */
#include "platform/http/handler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/http/recorder.h"

namespace sso::platform::http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(ErrorTest, PlainTextReplyExactly) {
  ResponseRecorder w;
  // Length and type stand for a reply the handler had begun to prepare; Error has to replace both
  // yet leave the cookie alone. The final length of 10 is the nine letters of "Forbidden" plus the
  // line feed.
  w.Header().Set("Content-Length", "999");
  w.Header().Set("Content-Type", "text/html");
  w.Header().Set("Set-Cookie", "kept=1");
  Error(w, "Forbidden", 403);
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(w.Body(), "Forbidden\n");
  EXPECT_EQ(w.ResultHeader().Fields(), (Fields{{"Content-Type", "text/plain; charset=utf-8"},
                                               {"Set-Cookie", "kept=1"},
                                               {"X-Content-Type-Options", "nosniff"},
                                               {"Content-Length", "10"}}));
}

TEST(ErrorTest, NotFound) {
  ResponseRecorder w;
  Request r = NewRequest("GET", "/nope");
  NotFound(w, r);
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
  EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.ResultHeader().Get("X-Content-Type-Options"), "nosniff");
}

TEST(RedirectTest, Location) {
  struct Case {
    std::string name, request_path, location, want;
  };
  // In "dot dot", the directory of "/a/b/c" is "/a/b/", so the joined "/a/b/../d/" cleans to
  // "/a/d/". Locations with a scheme or host skip cleaning altogether, which is why their "/../"
  // and "/./" remain.
  const Case cases[] = {
      {"absolute path", "/a/b", "/login?r=%2F", "/login?r=%2F"},
      {"relative to directory", "/a/b", "c?x=1", "/a/c?x=1"},
      {"relative from directory", "/a/b/", "c", "/a/b/c"},
      {"dot dot", "/a/b/c", "../d/", "/a/d/"},
      {"cleaned keeps trailing slash", "/", "/x//y/./", "/x/y/"},
      {"cannot climb above root", "/a", "../../../etc", "/etc"},
      {"empty location is the directory", "/a/b", "", "/a/"},
      {"empty request path", "", "x", "/x"},
      {"query untouched", "/", "/p?a=../b//c", "/p?a=../b//c"},
      {"full URL untouched", "/a/b", "https://svc.example/sso_login?t=a/../b",
       "https://svc.example/sso_login?t=a/../b"},
      {"network path untouched", "/a/b", "//svc.example/./x", "//svc.example/./x"},
      {"triple slash is a path", "/a/b", "///evil.example", "/evil.example"},
      {"non-ASCII escaped", "/", "/caf\xc3\xa9", "/caf%C3%A9"},
      {"digit first is no scheme", "/a/", "1x:y", "/a/1x:y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // POST keeps the body and Content-Type out of the reply, so the table is about Location alone.
    Request r = NewRequest("POST", "/");
    // Overwritten directly so that a case can have an empty path.
    r.path = c.request_path;
    ResponseRecorder w;
    Redirect(w, r, c.location, 302);
    EXPECT_EQ(w.Status(), 302);
    EXPECT_EQ(w.ResultHeader().Get("Location"), c.want);
    EXPECT_EQ(w.Body(), "");
    EXPECT_FALSE(w.ResultHeader().Has("Content-Type"));
  }
}

TEST(RedirectTest, BodyByMethod) {
  {
    Request r = NewRequest("GET", "/");
    ResponseRecorder w;
    Redirect(w, r, "/x?a=1&b=\"<>", 301);
    EXPECT_EQ(w.Status(), 301);
    EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "text/html; charset=utf-8");
    // The link text is the reason phrase for 301. The "&" between the parameters is escaped here,
    // though the Location header carries it plain.
    EXPECT_EQ(w.Body(), "<a href=\"/x?a=1&amp;b=&#34;&lt;&gt;\">Moved Permanently</a>.\n\n");
  }
  {
    Request r = NewRequest("HEAD", "/");
    ResponseRecorder w;
    Redirect(w, r, "/x", 303);
    // HEAD is given the type GET would have, but no link.
    EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.Body(), "");
  }
  {
    // A handler that chose its own content type gets no body added.
    Request r = NewRequest("GET", "/");
    ResponseRecorder w;
    w.Header().Set("Content-Type", "application/json");
    Redirect(w, r, "/x", 302);
    EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.Body(), "");
  }
}

std::string Percent(unsigned char c) {
  // Room for the percent sign, two digits and the closing NUL. The argument is unsigned, so 0xC3
  // prints as C3 and not as a sign-extended value.
  char buf[4];
  std::snprintf(buf, sizeof buf, "%%%02X", c);
  return buf;
}

// Every byte value alone and amid plain text at either end, a run of
// several escapes, and the empty string.
std::vector<std::string> EscapingInputs() {
  std::vector<std::string> in{"", "plain-text_only.~", "a%%b  c\x80\xff\r\n\0z"};
  // The NUL is added on its own because a string built from a literal ends at the literal's first
  // NUL.
  in.back().push_back('\0');
  // An int counter is needed: an unsigned char could not reach 256, and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    std::string c(1, static_cast<char>(b));
    // The doubled byte matters to code that copies plain runs, as the run between the two escapes
    // is empty; in the placements at the start or end, the run before or after is empty or runs to
    // the edge.
    for (const std::string& s : {c, "ab" + c, c + "yz", "ab" + c + c + "yz"}) in.push_back(s);
  }
  return in;
}

// A full URL is sent as given, with bytes past ASCII hex-escaped in the
// Location header (line breaks and NULs then blanked by the header) and
// HTML-escaped in the body; checked byte by byte against those rules.
TEST(RedirectTest, EscapingMatchesByteByByteRules) {
  // Works byte by byte, unlike the code under test, so a slip at the border of a run shows up as a
  // difference.
  auto location = [](std::string_view url) {
    std::string out;
    for (unsigned char c : url) {
      if (c >= 0x80)
        out += Percent(c);
      else
        out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : static_cast<char>(c));
    }
    return out;
  };
  // Bytes from 0x80 up pass through unchanged here: 0xC3 stands as itself in the body but as "%C3"
  // in the header.
  auto html = [](std::string_view url) {
    std::string out;
    for (char c : url) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&#34;";
          break;
        case '\'':
          out += "&#39;";
          break;
        default:
          out.push_back(c);
      }
    }
    return out;
  };
  for (const std::string& s : EscapingInputs()) {
    // Makes control bytes and NULs readable in a failure message.
    SCOPED_TRACE(testing::PrintToString(s));
    // The scheme makes Redirect skip resolving and cleaning, so any difference comes from escaping
    // alone.
    const std::string url = "https://svc.example/p?" + s;
    Request r = NewRequest("GET", "/");
    ResponseRecorder w;
    Redirect(w, r, url, 302);
    EXPECT_EQ(w.ResultHeader().Get("Location"), location(url));
    EXPECT_EQ(w.Body(), "<a href=\"" + html(url) + "\">Found</a>.\n\n");
  }
}

TEST(HTMLEscapeTest, ReplacesTheFiveSpecialCharactersOnly) {
  EXPECT_EQ(HTMLEscape(""), "");
  EXPECT_EQ(HTMLEscape("plain text/ü"), "plain text/ü");
  EXPECT_EQ(HTMLEscape(R"(<a href="x?a=1&b='2'">)"), "&lt;a href=&#34;x?a=1&amp;b=&#39;2&#39;&#34;&gt;");
  // Text that is already escaped is escaped again, so callers must pass raw text and do so once.
  EXPECT_EQ(HTMLEscape("&amp;"), "&amp;amp;");
}

TEST(StatusTextTest, KnownAndUnknown) {
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(429), "Too Many Requests");
  // 299 is not in the table and falls to the default.
  EXPECT_EQ(StatusText(299), "");
}

}  // namespace
}  // namespace sso::platform::http
