/*
 * Runs the CSRF layer in memory, with built requests and recorders, and checks which requests
 * reach the wrapped handler and what the others get back. The fixture plays a browser: Visit
 * fetches a page and keeps its cookie and masked token, Post builds a form submission from such a
 * pair, and Serve sends it through the layer. Tests mix pairs from different visits, layers or
 * times of a fake clock. The handler counts its calls, visits included.
 */
#include "platform/csrf/csrf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/base64.h"
#include "platform/http/recorder.h"
#include "platform/http/url.h"

namespace sso::platform::csrf {
namespace {

using http::NewRequest;
using http::ResponseRecorder;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The token a masked field value stands for.
std::string Unmasked(const std::string& masked) {
  auto raw = Base64Decode(masked, Base64::kRawURL);
  // The 64 bytes are a 32-byte mask followed by the 32 masked token bytes. EXPECT does not stop
  // the function, so the next line must return before the loop indexes a short or missing result.
  EXPECT_TRUE(raw && raw->size() == 64) << masked;
  if (!raw || raw->size() != 64) return "";
  std::string t(32, '\0');
  // XOR with the mask a second time gives the token back: mask 0x5A and token 0x0F travel as 0x5A
  // and 0x55, and 0x5A ^ 0x55 is 0x0F.
  for (size_t i = 0; i < 32; ++i) t[i] = static_cast<char>((*raw)[i] ^ (*raw)[32 + i]);
  return t;
}

// What one browser has: its cookie, and the page it was shown last.
struct Page {
  std::string cookie;  // "_csrf=..."
  std::string field;   // the hidden field markup
  std::string token;   // the masked token in it
};

class CSRFTest : public ::testing::Test {
 protected:
  CSRFTest() {
    Options options;
    options.clock = &clock_;
    handler_ = Protect({"csrf secret bytes"}, options)([this](http::ResponseWriter& w, http::Request& r) {
      ++calls_;
      w.Write(TemplateField(r));
      w.Write("\n");
      w.Write(Token(r));
    });
  }

  ResponseRecorder Serve(http::Request& r) {
    ResponseRecorder w;
    handler_(w, r);
    return w;
  }

  // A GET of the login page, as a browser with `cookie` (maybe none) does.
  Page Visit(const std::string& cookie = "", std::string_view target = "/login") {
    http::Request r = NewRequest("GET", target);
    if (!cookie.empty()) r.header.Add("Cookie", cookie);
    ResponseRecorder w = Serve(r);
    EXPECT_EQ(w.Code(), 200);
    Page p;
    std::string set = w.ResultHeader().Get("Set-Cookie");
    // The name and value end at the first semicolon; a browser does not send the attributes back.
    // If the reply sets no cookie, the browser keeps the one it had.
    p.cookie = set.empty() ? cookie : set.substr(0, set.find(';'));
    p.field = w.Body().substr(0, w.Body().find('\n'));
    const std::string prefix = "value=\"";
    size_t at = p.field.find(prefix);
    // 64 bytes in unpadded base64url take 86 characters (512 bits at 6 each, rounded up). Without
    // a value in the markup the token stays empty.
    if (at != std::string::npos) p.token = p.field.substr(at + prefix.size(), 86);
    return p;
  }

  http::Request Post(const std::string& cookie, const std::string& form_token, std::string_view target = "/login") {
    std::string body = "username=alice";
    // An empty token leaves the field out altogether, which is how tests reach kTokenMissing
    // instead of kTokenInvalid.
    if (!form_token.empty()) body += "&csrf_token=" + http::QueryEscape(form_token);
    http::Request r = NewRequest("POST", target, body);
    r.header.Set("Content-Type", "application/x-www-form-urlencoded");
    if (!cookie.empty()) r.header.Add("Cookie", cookie);
    return r;
  }

  void ExpectRefused(const ResponseRecorder& w, std::string_view why) {
    EXPECT_EQ(w.Code(), 403);
    EXPECT_EQ(w.Body(), std::string(why) + "\n");
    EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  }

  // Declared before handler_ and so destroyed after it, because the layer is given a pointer to
  // this clock.
  FakeClock clock_;
  http::Handler handler_;
  int calls_ = 0;
};

TEST_F(CSRFTest, SafeMethodsPassAndGetACookie) {
  for (const char* method : {"GET", "HEAD", "OPTIONS", "TRACE"}) {
    SCOPED_TRACE(method);
    http::Request r = NewRequest(method, "/login");
    ResponseRecorder w = Serve(r);
    EXPECT_EQ(w.Code(), 200);
    // Expires is the clock's time plus 43200 seconds, so the expected text relies on the fake
    // clock starting at 22:13:20 GMT on 14 November 2023.
    EXPECT_THAT(w.ResultHeader().Get("Set-Cookie"),
                MatchesRegex("_csrf=[A-Za-z0-9_-]+; Path=/; Expires=Wed, 15 Nov 2023 10:13:20 GMT; "
                             "Max-Age=43200; HttpOnly"));
  }
  EXPECT_EQ(calls_, 4);

  // Over TLS the cookie is Secure.
  http::Request tls = NewRequest("GET", "https://example.com/login");
  // The absolute https target makes this a TLS request. The bare paths above do not, so their
  // pattern ends at HttpOnly.
  EXPECT_THAT(Serve(tls).ResultHeader().Get("Set-Cookie"), HasSubstr("; HttpOnly; Secure"));
}

TEST_F(CSRFTest, TheFieldIsHiddenMarkupWithAFreshMaskEachTime) {
  const Page first = Visit();
  EXPECT_THAT(first.field, MatchesRegex("<input type=\"hidden\" name=\"csrf_token\" value=\"[A-Za-z0-9_-]{86}\">"));
  const Page second = Visit(first.cookie);
  const Page third = Visit(first.cookie);
  EXPECT_NE(first.token, second.token);
  EXPECT_NE(second.token, third.token);
  EXPECT_EQ(Unmasked(first.token), Unmasked(second.token));
  EXPECT_EQ(Unmasked(second.token), Unmasked(third.token));
  // Every copy is accepted.
  for (const Page* p : {&first, &second, &third}) {
    http::Request r = Post(first.cookie, p->token);
    EXPECT_EQ(Serve(r).Code(), 200);
  }
  EXPECT_EQ(calls_, 6);
}

TEST_F(CSRFTest, UnsafeMethodsNeedTheBrowsersToken) {
  const Page mine = Visit();
  const Page theirs = Visit();
  ASSERT_NE(mine.cookie, theirs.cookie);
  // A cookie of the right name under another secret, with its own token.
  http::Handler other =
      Protect({"another secret"})([](http::ResponseWriter& w, http::Request& r) { w.Write(Token(r)); });
  http::Request other_get = NewRequest("GET", "/login");
  ResponseRecorder other_page;
  other(other_page, other_get);
  const std::string other_cookie =
      other_page.ResultHeader().Get("Set-Cookie").substr(0, other_page.ResultHeader().Get("Set-Cookie").find(';'));

  std::string flipped = mine.token;
  // Picks a character that differs from the present one. Character 10 holds bits 60 to 65, which
  // lie in the mask half, and a changed mask bit flips the same bit of the unmasked token.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  // A request that brings no token gets kTokenMissing; one whose token cannot be matched, for want
  // of a cookie, by its length or by its bytes, gets kTokenInvalid. The 43 characters are what 32
  // unmasked bytes take in base64url (256 bits at 6 each, rounded up).
  struct Case {
    const char* name;
    std::string cookie;
    std::string token;
    std::string_view why;
  } cases[] = {
      {"no cookie, no token", "", "", kTokenMissing},
      {"no token", mine.cookie, "", kTokenMissing},
      {"token without its cookie", "", mine.token, kTokenInvalid},
      {"token of another browser", mine.cookie, theirs.token, kTokenInvalid},
      {"one character changed", mine.cookie, flipped, kTokenInvalid},
      {"not base64", mine.cookie, "!!!!", kTokenInvalid},
      {"the unmasked length", mine.cookie, mine.token.substr(0, 43), kTokenInvalid},
      {"very long", mine.cookie, std::string(100000, 'A'), kTokenInvalid},
      {"cookie of another secret", other_cookie, other_page.Body(), kTokenInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = Post(c.cookie, c.token);
    ExpectRefused(Serve(r), c.why);
  }
  EXPECT_EQ(calls_, 2) << "only the two visits reached the handler";

  // HTTP method names are case-sensitive, so "post" is a method of its own; as it is not one of
  // the four exempt names, it needs a token too.
  for (const char* method : {"PUT", "DELETE", "PATCH", "post"}) {
    SCOPED_TRACE(method);
    http::Request r = NewRequest(method, "/login");
    r.header.Add("Cookie", mine.cookie);
    ExpectRefused(Serve(r), kTokenMissing);
  }
  // A token in the URL does not count: it would leak into logs and Referers.
  http::Request in_query = Post(mine.cookie, "", "/login?csrf_token=" + http::QueryEscape(mine.token));
  ExpectRefused(Serve(in_query), kTokenMissing);
}

TEST_F(CSRFTest, TheHeaderFormIsAccepted) {
  const Page p = Visit();
  // The body is empty, so the token can come only from the header.
  http::Request r = NewRequest("POST", "/login", "");
  r.header.Add("Cookie", p.cookie);
  r.header.Add("X-CSRF-Token", p.token);
  EXPECT_EQ(Serve(r).Code(), 200);

  http::Request wrong = NewRequest("DELETE", "/login", "");
  wrong.header.Add("Cookie", p.cookie);
  wrong.header.Add("X-CSRF-Token", Visit().token);
  ExpectRefused(Serve(wrong), kTokenInvalid);
}

TEST_F(CSRFTest, OverTLSTheRequestMustComeFromOurOrigin) {
  const Page p = Visit("", "https://example.com/login");
  struct Case {
    const char* name;
    std::string origin;
    std::string referer;
    std::string_view why;  // empty: accepted
  } cases[] = {
      {"same-origin Referer", "", "https://example.com/login?r=%2F", ""},
      {"default port, other case", "", "HTTPS://Example.COM:443/login", ""},
      {"same Origin", "https://example.com", "", ""},
      {"Origin null falls back to the Referer", "null", "https://example.com/login", ""},
      {"neither", "", "", kNoReferer},
      {"cross-origin Referer", "", "https://evil.example/login", kBadOrigin},
      {"look-alike host", "", "https://example.com.evil.example/login", kBadOrigin},
      {"user info", "", "https://example.com@evil.example/", kBadOrigin},
      {"plain-HTTP page of our host", "", "http://example.com/login", kBadOrigin},
      {"other port", "", "https://example.com:8443/login", kBadOrigin},
      {"relative Referer", "", "/login", kBadOrigin},
      {"cross-origin Origin beats a good Referer", "https://evil.example", "https://example.com/login", kBadOrigin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cookie and token are valid in every row, so the result rests on the two headers alone.
    http::Request r = Post(p.cookie, p.token, "https://example.com/login");
    if (!c.origin.empty()) r.header.Add("Origin", c.origin);
    if (!c.referer.empty()) r.header.Add("Referer", c.referer);
    ResponseRecorder w = Serve(r);
    if (c.why.empty()) {
      EXPECT_EQ(w.Code(), 200) << w.Body();
    } else {
      ExpectRefused(w, c.why);
    }
  }
  // Plain HTTP does not look at the Referer.
  const Page plain = Visit();
  http::Request r = Post(plain.cookie, plain.token);
  r.header.Add("Referer", "https://evil.example/");
  EXPECT_EQ(Serve(r).Code(), 200);
}

TEST_F(CSRFTest, EveryPageExtendsTheCookie) {
  const Page first = Visit();
  clock_.Advance(std::chrono::hours(11));
  const Page second = Visit(first.cookie);
  ASSERT_NE(second.cookie, first.cookie) << "re-signed";
  EXPECT_EQ(Unmasked(second.token), Unmasked(first.token)) << "same token";
  clock_.Advance(std::chrono::hours(2));
  // Pairs the first page's form with the second page's cookie. Re-signing kept the token, so the
  // older field still unmasks to it.
  http::Request late = Post(second.cookie, first.token);
  EXPECT_EQ(Serve(late).Code(), 200) << "13 hours after the first page, 2 after the last";
  // This cookie is now 13 hours old, past the 12-hour limit, and is refused although its token has
  // not changed.
  http::Request stale = Post(first.cookie, first.token);
  ExpectRefused(Serve(stale), kTokenInvalid);
  // A post does not extend it.
  http::Request post = Post(second.cookie, second.token);
  EXPECT_FALSE(Serve(post).ResultHeader().Has("Set-Cookie"));
}

TEST_F(CSRFTest, OldCookiesAreReplaced) {
  const Page p = Visit();
  clock_.Advance(std::chrono::hours(12) + std::chrono::seconds(1));
  http::Request r = Post(p.cookie, p.token);
  ResponseRecorder w = Serve(r);
  ExpectRefused(w, kTokenInvalid);
  EXPECT_TRUE(w.ResultHeader().Has("Set-Cookie")) << "a fresh token comes with the refusal";
  // Visits with the expired cookie, as if the browser had dropped the one sent with the refusal;
  // the page must replace it as well.
  const Page fresh = Visit(p.cookie);
  EXPECT_NE(fresh.cookie, p.cookie);
  http::Request retry = Post(fresh.cookie, fresh.token);
  EXPECT_EQ(Serve(retry).Code(), 200);
}

TEST_F(CSRFTest, NoFieldOutsideTheMiddleware) {
  http::Request r = NewRequest("GET", "/login");
  r.header.Add("X-CSRF-Token", "client-chosen");
  EXPECT_EQ(TemplateField(r), "");
  EXPECT_EQ(Token(r), "");

  // The field travels with the request the middleware let through (in its
  // context), to wherever the handler's work continues.
  std::string inner_field, copy_field;
  http::Handler h = Protect({"s"})([&](http::ResponseWriter&, http::Request& inner) {
    inner_field = TemplateField(inner);
    // A copy of the request must carry the context along, or work continued on the copy would
    // render a form without its field.
    http::Request copy = inner;
    copy_field = TemplateField(copy);
  });
  ResponseRecorder w;
  http::Request served = NewRequest("GET", "/login");
  h(w, served);
  EXPECT_THAT(inner_field, HasSubstr("name=\"csrf_token\""));
  EXPECT_THAT(copy_field, HasSubstr("name=\"csrf_token\""));
  EXPECT_EQ(TemplateField(r), "") << "a request the middleware never saw has none";
}

TEST_F(CSRFTest, AnEmptySecretFailsClosed) {
  // The first element names its type because the braced lists after it give the loop nothing to
  // deduce from. One empty secret spoils the whole list, first or last, and is not merely skipped.
  for (std::vector<std::string> secrets : {std::vector<std::string>{}, {""}, {"new", ""}, {"", "old"}}) {
    SCOPED_TRACE(secrets.size());
    bool called = false;
    http::Handler h = Protect(secrets)([&](http::ResponseWriter&, http::Request&) { called = true; });
    http::Request r = NewRequest("GET", "/login");
    ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(w.Code(), 500);
    EXPECT_FALSE(called);
  }
}

// A rotation across replicas: the new secret is added second everywhere,
// then moved first, then the old one dropped. A form shown by a replica at
// one step is accepted by a replica one step behind or ahead; a replica
// that signs with a secret another does not hold yet is the order to avoid.
TEST_F(CSRFTest, RotationKeepsFormsValidAcrossReplicas) {
  auto layer = [](std::vector<std::string> secrets) {
    return Protect(std::move(secrets))([](http::ResponseWriter& w, http::Request& r) { w.Write(Token(r)); });
  };
  struct Replica {
    const char* name;
    http::Handler h;
  } old_only{"old", layer({"old"})}, added{"old, new", layer({"old", "new"})}, moved{"new, old", layer({"new", "old"})},
      new_only{"new", layer({"new"})};
  // The replica in shows renders the page and the one in takes receives the form. A pair works
  // when the first secret of shows is anywhere in the list of takes: moved signs with "new", which
  // added holds (200) and old_only does not (403).
  struct Case {
    const Replica* shows;
    const Replica* takes;
    int want;
  } cases[] = {
      {&old_only, &added, 200}, {&added, &old_only, 200}, {&added, &moved, 200},
      {&moved, &added, 200},    {&moved, &new_only, 200}, {&new_only, &moved, 200},
      {&moved, &old_only, 403}, {&new_only, &added, 200}, {&old_only, &new_only, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.shows->name) + " -> " + c.takes->name);
    http::Request get = NewRequest("GET", "/login");
    ResponseRecorder page;
    c.shows->h(page, get);
    const std::string set = page.ResultHeader().Get("Set-Cookie");
    ASSERT_FALSE(set.empty());
    http::Request post = Post(set.substr(0, set.find(';')), page.Body());
    ResponseRecorder w;
    c.takes->h(w, post);
    EXPECT_EQ(w.Code(), c.want) << w.Body();
  }
}

}  // namespace
}  // namespace sso::platform::csrf
