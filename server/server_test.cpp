// The "_auth" session, the access guard, the home page and the login
// callback.
#include "server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/session/session.h"
#include "server/frontend_testing.h"
#include "server/login_service.h"
#include "server/server_internal.h"
#include "sso/ticket.h"

namespace sso::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogLines;
using ::testing::Not;
using testing::setCookie;
using testing::testConfig;
using testing::TestFrontend;

// The session a response's "_auth" cookie holds, read back through `f`'s store.
std::optional<AuthSession> sessionIn(TestFrontend& f, const http::ResponseRecorder& w) {
  std::string set = setCookie(w, "_auth");
  // An empty string from setCookie means the response set no such cookie, which tests use to tell
  // "session not rewritten" from "rewritten".
  if (set.empty()) return std::nullopt;
  http::Request r = http::NewRequest("GET", "/");
  // A Set-Cookie value is "name=value; Path=...; ...", while a Cookie header takes just the pair,
  // so everything from the first ';' on is cut off.
  r.header.Add("Cookie", set.substr(0, set.find(';')));
  auto [s, err] = f.server->authStore().Get(r, "_auth");
  // EXPECT rather than ASSERT, because ASSERT macros return without a value and do not compile in
  // a function that returns one.
  EXPECT_FALSE(err) << err.message();
  const AuthSession* a = s.values.Get<AuthSession>("auth");
  if (a == nullptr) return std::nullopt;
  // Returned as a copy, since the pointer goes into s, which ends with this function.
  return *a;
}

TEST(AuthSession, AddServiceKeepsFirstOccurrenceOrderAndIsCaseSensitive) {
  AuthSession s;
  // The third name repeats the first and must be dropped without moving it; the fourth differs
  // from it only in case and must be kept as a service of its own.
  for (const char* name : {"a.example.com/", "b.example.com/x/", "a.example.com/", "A.example.com/"}) {
    s.AddService(name);
  }
  EXPECT_THAT(s.Services, ElementsAre("a.example.com/", "b.example.com/x/", "A.example.com/"));
}

TEST(AuthSession, ValidUntilExpiryAndNeverWithoutOne) {
  platform::FakeClock clock;
  AuthSession s = newAuthSession(std::chrono::seconds(10), "alice", std::nullopt, clock);
  EXPECT_TRUE(s.Valid(clock));
  // Lands exactly on the expiry, ten seconds after the start, so the next check pins the bound: a
  // session is already invalid at its expiry instant.
  clock.Advance(std::chrono::seconds(10));
  EXPECT_FALSE(s.Valid(clock));
  EXPECT_FALSE(AuthSession{}.Valid(clock));
}

TEST(AuthSession, CookieRoundTripKeepsEveryField) {
  TestFrontend f;
  AuthSession s = f.session({"a.example.com/", "b.example.com/"}, auth::UserInfo{"a@example.com", "3", {"dev"}});
  http::Request r = http::NewRequest("GET", "/sso/");
  r.header.Add("Cookie", f.cookieFor(s));
  auto [got, err] = f.server->authStore().Get(r, "_auth");
  ASSERT_FALSE(err) << err.message();
  const AuthSession* a = got.values.Get<AuthSession>("auth");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Username, "alice");
  // Exact equality: the cookie may not round the expiry to a coarser unit than the clock gives.
  EXPECT_EQ(a->ExpiringSession->Expiry, s.ExpiringSession->Expiry);
  EXPECT_EQ(a->UserInfo, s.UserInfo);
  EXPECT_EQ(a->Services, s.Services);
}

// The record's hand-written text is the DOM's, byte for byte, so cookies
// written before and after read the same.
TEST(AuthSession, TextFormIsTheTreeForm) {
  TestFrontend f;  // registers the record types
  std::vector<AuthSession> cases;
  cases.push_back(f.session({}, std::nullopt));
  cases.push_back(
      f.session({"a.example.com/", "b\"\\.example.com/"}, auth::UserInfo{"a@example.com", "3", {"dev", "ops"}}));
  // User information that is present but empty must stay distinct from the absent one in the first
  // case.
  cases.push_back(f.session({"x/"}, auth::UserInfo{"", "", {}}));
  AuthSession odd;  // no expiry, control bytes and UTF-8 in the name
  // The length is given because the name ends in a NUL byte, at which the constructor without a
  // length would stop.
  odd.Username = std::string("\xc3\xa9l\x01\n\x7f\0", 7);
  cases.push_back(odd);
  // A lone 0xff byte is not valid UTF-8, so this record is one that both writers must refuse. Here
  // the bad text sits deep in the group list; the next case moves it to the user name.
  AuthSession bad = f.session({"ok/"}, auth::UserInfo{"a@example.com", "", {"\xff"}});
  cases.push_back(bad);
  // Drops the bad group, so that the user name is the sole reason for refusing the next case.
  bad.UserInfo.reset();
  bad.Username = "\xc0\x80";
  cases.push_back(bad);

  for (const AuthSession& s : cases) {
    SCOPED_TRACE(s.Username);
    std::string text;
    const bool ok = WriteJSONText(text, s);
    std::optional<std::string> tree;
    // dump() throws on invalid UTF-8 by default. The exception is swallowed and leaves tree empty,
    // which is the refusal that WriteJSONText must report by returning false.
    try {
      tree = nlohmann::json(s).dump();
    } catch (const std::exception&) {
    }
    ASSERT_EQ(ok, tree.has_value());
    if (!ok) continue;
    EXPECT_EQ(text, *tree);
  }

  // Any text reads the same through the text form as through the tree:
  // the same error or the same record.
  const std::string head = R"({"auth":{"t":"server.authSession","v":)";
  // The table does not say which texts are acceptable, just that the two readers must agree on
  // each. A new odd case can therefore be added without working out its result first.
  const std::vector<std::string> values = {
      R"({"e":{"expiry":5},"i":{"e":"m","g":["a"],"s":"1"},"s":["x/"],"u":"al"})",
      R"({"s":[],"u":"al"})",
      R"({"u":"al","s":["x/"],"e":{"expiry":5}})",               // another order
      R"({"e":{"expiry":5},"s":[],"u":"al","z":1})",             // an unknown member
      R"({"e":{"expiry":5},"e":{"expiry":6},"s":[],"u":"al"})",  // a member twice
      R"({"i":{"e":"m","g":["a"],"s":"1","x":2},"s":[],"u":"al"})",
      R"({"i":{"e":"m","s":"1"},"s":[],"u":"al"})",  // no groups
      R"({"e":{"expiry":5.5},"s":[],"u":"al"})",
      R"({"e":{"expiry":5,"more":1},"s":[],"u":"al"})",
      R"({"e":null,"s":[],"u":"al"})",
      R"({"s":[],"u":1})",
      R"({"s":["a",1],"u":"al"})",
      R"({"u":"al"})",
      R"({"s":[]})",
      R"({"s":[],"u":"al")",
  };
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    // The two braces close the "auth" entry and the outer object that head opens. The last value
    // lacks its own closing brace, so its whole text ends one brace short.
    const std::string t = head + v + "}}";
    auto fast = session::Values::Deserialize(t);
    auto tree = session::Values::DeserializeTree(t);
    ASSERT_EQ(fast.has_value(), tree.has_value());
    if (!fast) {
      EXPECT_EQ(fast.error(), tree.error());
      continue;
    }
    // Both results go through the same writer, so a difference here can come only from the
    // reading.
    auto a = fast->SerializeTree();
    auto b = tree->SerializeTree();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
  }
}

// The same over many small corruptions of real records (a fixed seed, so
// every run checks the same texts).
TEST(AuthSession, MutatedRecordsReadTheSameThroughTextAndTree) {
  TestFrontend f;
  // The first seed has a full record beside a negative int; the second has an empty record between
  // two other entries, so that damage also falls on the text around the record.
  const std::vector<std::string> seeds = {
      R"({"auth":{"t":"server.authSession","v":{"e":{"expiry":1766300000000000000},"i":{"e":"a@example.com","g":["dev","ops"],"s":"3"},"s":["app.example.com/","w\u00e9b/"],"u":"al\"ice"}},"n":{"t":"int","v":-4}})",
      R"({"a":{"t":"bool","v":false},"auth":{"t":"server.authSession","v":{"s":[],"u":""}},"z":{"t":"string","v":"\u0001\\x"}})",
  };
  // Characters that matter to a JSON reader: punctuation, digits, letters of its literals and
  // escapes, control bytes, and bytes from 0x80 up that form valid UTF-8 only in certain
  // sequences. Random bytes would mostly give texts that fail early and for the same reason.
  const std::string alphabet = "{}[]\":,\\/ -+.0123456789eEutfnrlsavix\x01\x7f\x80\xbf\xc3\xa9\xed\xa0\xf4\x90";
  std::mt19937 rng(20261221);
  // Gives an index from 0 to n - 1. n must not be 0: n - 1 would wrap round to the largest size_t
  // and the index would be far out of range.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int readable = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string t = seeds[pick(seeds.size())];
    // One to three edits per text: few enough that some texts still read, as the count at the end
    // requires.
    for (size_t ops = 1 + pick(3); ops > 0; --ops) {
      // Always below t.size(), so the erase and the overwrite below hit an existing byte.
      const size_t at = pick(t.size());
      switch (pick(4)) {
        case 0:
          t.erase(at, 1);
          break;
        case 1:
          t.insert(at, 1, alphabet[pick(alphabet.size())]);
          break;
        case 2:
          t[at] = alphabet[pick(alphabet.size())];
          break;
        default:
          // Copies a piece of 1 to 12 bytes from elsewhere in the text, which can repeat brackets,
          // quotes or parts of members. substr stops at the end of the text if the piece would run
          // past it.
          t.insert(at, t.substr(pick(t.size()), 1 + pick(12)));
          break;
      }
      // Keeps the text non-empty, as pick(t.size()) in the next edit needs.
      if (t.empty()) t = "{";
    }
    SCOPED_TRACE(t);
    auto fast = session::Values::Deserialize(t);
    auto tree = session::Values::DeserializeTree(t);
    // ASSERT ends the test at the first text the readers disagree on, with that text in the trace,
    // instead of reporting on thousands of rounds.
    ASSERT_EQ(fast.has_value(), tree.has_value());
    if (!fast) {
      ASSERT_EQ(fast.error(), tree.error());
      continue;
    }
    ++readable;
    // Unlike the table test above, each side uses its own writer here, so a round compares
    // Serialize with SerializeTree as well as the two readers.
    auto a = fast->Serialize();
    auto b = tree->SerializeTree();
    ASSERT_EQ(a.has_value(), b.has_value());
    // Both writers may refuse a value that was read; then there is no text to compare, and
    // agreeing to refuse is enough.
    if (a) {
      ASSERT_EQ(*a, *b);
    }
  }
  EXPECT_GT(readable, 0);  // not every corruption breaks the text
}

TEST(ServerNew, CookieAttributesLifetimeAndCSRFSecret) {
  struct Case {
    std::string name;
    std::string prefix;
    int64_t lifetime;
    std::vector<std::string> csrf;
    std::string wantPath;
    std::chrono::seconds wantLifetime;
  };
  // A lifetime of zero or below falls back to 20 hours, as the cases with 0 and -5 show. Trailing
  // slashes of the prefix are dropped and a single one is added for the cookie path, so "/sso//"
  // gives "/sso/" and an empty prefix gives "/".
  const std::vector<Case> cases = {
      {"root", "", 0, {}, "/", std::chrono::hours(20)},
      {"trailing slashes", "/sso//", 3600, {"k"}, "/sso/", std::chrono::seconds(3600)},
      {"plain prefix", "/a/b", -5, {"new", "old"}, "/a/b/", std::chrono::hours(20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = testConfig(c.prefix);
    config.AuthSessionLifetimeSeconds = c.lifetime;
    config.CSRFSecrets = c.csrf;
    TestFrontend f(config);
    const session::CookieOptions& o = f.server->authStore().Options();
    EXPECT_EQ(o.path, c.wantPath);
    EXPECT_TRUE(o.http_only);
    EXPECT_TRUE(o.secure);
    EXPECT_EQ(o.max_age, 0);
    EXPECT_EQ(o.domain, "");
    EXPECT_EQ(f.server->sessionLifetime(), c.wantLifetime);
    EXPECT_EQ(f.server->csrfKeys(), c.csrf);
    // The expected URL is the cookie path without its final slash, followed by "/x": "/sso/" gives
    // "/sso/x" and "/" gives "/x", with no doubled slash.
    EXPECT_EQ(f.server->urlFor("/x"), c.wantPath.substr(0, c.wantPath.size() - 1) + "/x");
  }
}

// The guard: what reaches the handler and what the browser is told otherwise.
class Guard : public ::testing::Test {
 protected:
  // Sends one fixed request through the guard, with no Cookie header when cookie is empty. The
  // handler leaves two traces, the user name in seen and "inner" in the body, so a test can tell
  // whether it ran.
  http::ResponseRecorder Serve(const std::string& cookie) {
    http::Handler h =
        f.server->withAuth([this](http::ResponseWriter& w, http::Request&, AuthSession& s, session::Registry&) {
          seen.push_back(s.Username);
          w.Write("inner");
        });
    // The redirect tests spell out this target in its escaped form; changing it means changing
    // their expected Location too.
    http::Request r = http::NewRequest("GET", "/sso/?s=a.example.com%2F&d=x");
    if (!cookie.empty()) r.header.Add("Cookie", cookie);
    http::ResponseRecorder w;
    h(w, r);
    return w;
  }

  TestFrontend f;
  // User names the guarded handler was called with; empty as long as the guard has turned every
  // request away.
  std::vector<std::string> seen;
};

TEST_F(Guard, ValidSessionReachesTheHandler) {
  auto w = Serve(f.cookieFor(f.session()));
  EXPECT_EQ(w.Body(), "inner");
  EXPECT_THAT(seen, ElementsAre("alice"));
}

TEST_F(Guard, MissingExpiredOrForeignTypedSessionIsDeletedAndSentToLogin) {
  AuthSession expired = f.session();
  // Expiry equal to now is the earliest expired instant, so this checks the bound and not just a
  // long past session.
  expired.ExpiringSession->Expiry = f.clock.Now();
  AuthSession noExpiry = f.session();
  noExpiry.ExpiringSession.reset();
  // Saved through the server's own store, so the cookie itself reads without error. What must fail
  // is the lookup of an AuthSession under "auth", where a string is stored.
  session::Session other = f.server->authStore().New("_auth");
  other.values.Set("auth", std::string("alice"));
  http::ResponseRecorder ow;
  http::Request req = http::NewRequest("GET", "/");
  ASSERT_TRUE(f.server->authStore().Save(req, ow, other).has_value());
  std::string otherType = ow.Header().Get("Set-Cookie");
  otherType = otherType.substr(0, otherType.find(';'));

  struct Case {
    std::string name;
    std::string cookie;
  };
  for (const Case& c : std::vector<Case>{{"no cookie", ""},
                                         {"expired", f.cookieFor(expired)},
                                         {"no expiry", f.cookieFor(noExpiry)},
                                         {"string under auth", otherType}}) {
    SCOPED_TRACE(c.name);
    auto w = Serve(c.cookie);
    EXPECT_EQ(w.Code(), 302);
    // The target is escaped as a whole, so its own "%2F" becomes "%252F". Unescaping r once gives
    // back the request's exact target.
    EXPECT_EQ(w.ResultHeader().Get("Location"), "/sso/login?r=%2Fsso%2F%3Fs%3Da.example.com%252F%26d%3Dx");
    std::string del = setCookie(w, "_auth");
    // Max-Age=0 makes the browser drop the cookie. A browser matches cookies by path as well as
    // name, so the deletion must carry the path the cookie was set with.
    EXPECT_THAT(del, HasSubstr("Max-Age=0"));
    EXPECT_THAT(del, HasSubstr("Path=/sso/"));
  }
  EXPECT_THAT(seen, IsEmpty());
}

// The login URL carries the request's target escaped; one that would not
// fit a redirect is refused with 414 rather than sent (a header field of
// 64 KiB cannot be written at all).
TEST_F(Guard, ALoginURLTooLongForARedirectIs414) {
  // "/sso/login?r=" and the escaped "/sso/?" take 25 bytes; '&' escapes to 3.
  const size_t fits = internal::kMaxRedirectLength - 25;
  struct Case {
    std::string name, query;
    int want;
  };
  // An 'a' stays one byte when escaped, so the first two cases sit on either side of the limit. In
  // the third, 32743 / 3 + 1 = 10915 ampersands grow to 32745 bytes; with the 25 fixed ones that
  // is 32770, two over the limit, though the request is only about a third as long. The check must
  // therefore measure the escaped URL.
  for (const Case& c : std::vector<Case>{{"longest that fits", std::string(fits, 'a'), 302},
                                         {"one byte more", std::string(fits + 1, 'a'), 414},
                                         {"short but growing when escaped", std::string(fits / 3 + 1, '&'), 414}}) {
    SCOPED_TRACE(c.name);
    http::Handler h = f.server->withAuth([this](http::ResponseWriter&, http::Request&, AuthSession& s,
                                                session::Registry&) { seen.push_back(s.Username); });
    http::Request r = http::NewRequest("GET", "/sso/?" + c.query);
    http::ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(w.Code(), c.want);
    if (c.want == 302) {
      // The limit is inclusive: a redirect of exactly this length is still sent.
      EXPECT_EQ(w.ResultHeader().Get("Location").size(), internal::kMaxRedirectLength);
    } else {
      EXPECT_EQ(w.Body(), "Request URI Too Long\n");
      EXPECT_EQ(w.ResultHeader().Get("Location"), "");
    }
  }
  EXPECT_THAT(seen, IsEmpty());
}

// A cookie that no longer reads (other secrets, damage) is treated as no
// session: deleted, and the browser sent to log in.
TEST_F(Guard, UnreadableCookieIsDeletedAndTheUserAskedToLogIn) {
  std::string good = f.cookieFor(f.session());
  std::string tampered = good;
  // Flips one bit near the end and keeps the length, so the damage has to be found from the
  // content.
  tampered[tampered.size() - 5] ^= 1;
  Config otherSecrets = testConfig();
  otherSecrets.SessionSecrets = {std::string(32, 'x'), std::string(32, 'y')};
  TestFrontend other(otherSecrets);
  struct Case {
    std::string name;
    std::string cookie;
  };
  for (const Case& c : std::vector<Case>{{"other secrets", other.cookieFor(other.session())},
                                         {"tampered", tampered},
                                         {"truncated", good.substr(0, good.size() / 2)},
                                         {"garbage", "_auth=%00%ff;;"}}) {
    SCOPED_TRACE(c.name);
    http::Request r = http::NewRequest("GET", "/");
    r.header.Add("Cookie", c.cookie);
    // Asks the store directly first, to prove that the case really is unreadable and to get the
    // message that the guard's log line must repeat.
    auto [s, err] = f.server->authStore().Get(r, "_auth");
    ASSERT_TRUE(err);
    LogLines log;
    auto w = Serve(c.cookie);
    EXPECT_EQ(w.Code(), 302);
    EXPECT_EQ(w.ResultHeader().Get("Location"), "/sso/login?r=%2Fsso%2F%3Fs%3Da.example.com%252F%26d%3Dx");
    EXPECT_THAT(setCookie(w, "_auth"), HasSubstr("Max-Age=0"));
    EXPECT_THAT(log.lines(), ElementsAre("ignoring unreadable session cookie: " + std::string(err.message())));
  }
  EXPECT_THAT(seen, IsEmpty());
}

// The home page, called as the guard calls it.
class Homepage : public ::testing::Test {
 protected:
  // Goes through the real guard, so the handler gets the session object held in the registry and
  // its changes reach the cookie. The guard also answers 302 when it refuses a session, so a test
  // that expects success should check the Location or the issuer's calls besides the status.
  http::ResponseRecorder Get(const std::string& query, AuthSession s) {
    cookie = f.cookieFor(s);
    http::Request r = http::NewRequest("GET", "/sso/?" + query);
    r.header.Add("Cookie", cookie);
    http::ResponseRecorder w;
    f.server->withAuth([this](http::ResponseWriter& w, http::Request& r, AuthSession& s, session::Registry& reg) {
      f.server->handleHomepage(w, r, s, reg);
    })(w, r);
    return w;
  }

  TestFrontend f;
  std::string cookie;
};

TEST_F(Homepage, IssuesATicketRecordsTheServiceOnceAndRedirectsToTheService) {
  const std::string query = "s=localhost:8443/app/&d=https://localhost:8443/app/page&n=abc";
  auto w = Get(query, f.session());
  EXPECT_EQ(w.Code(), 302);
  // The login URL is the service with "sso_login" appended, then the escaped destination and the
  // ticket from the fake issuer.
  EXPECT_EQ(w.ResultHeader().Get("Location"),
            "https://localhost:8443/app/sso_login?d=https%3A%2F%2Flocalhost%3A8443%2Fapp%2Fpage&t=TICKET");
  ASSERT_EQ(f.issuer->calls.size(), 1u);
  EXPECT_THAT(f.issuer->calls[0].args,
              ElementsAre("alice", "localhost:8443/app/", "https://localhost:8443/app/page", "abc"));
  EXPECT_THAT(f.issuer->calls[0].groups, IsEmpty());
  auto saved = sessionIn(f, w);
  // ASSERT, because the lines below dereference saved.
  ASSERT_TRUE(saved);
  EXPECT_THAT(saved->Services, ElementsAre("localhost:8443/app/"));

  // Again, with the rewritten cookie: a new ticket, the same list.
  auto again = Get(query, *saved);
  EXPECT_EQ(again.Code(), 302);
  // A service already on the list still gets a fresh ticket; only the recording is skipped.
  EXPECT_EQ(f.issuer->calls.size(), 2u);
  EXPECT_THAT(sessionIn(f, again)->Services, ElementsAre("localhost:8443/app/"));
}

TEST_F(Homepage, GroupsAreIntersectedInRequestedOrderOrRefused) {
  auth::UserInfo info{"alice@example.com", "", {"dev", "ops", "admins"}};
  struct Case {
    std::string name;
    std::string g;
    std::optional<auth::UserInfo> info;
    int wantStatus;
    std::vector<std::string> wantGroups;
  };
  // The result follows the order of g, not that of the user's groups: "admins,dev" gives admins
  // first although the user lists dev first. Asking only for groups the user lacks is refused, but
  // with no user information there is nothing to compare with, and the ticket is issued without
  // groups.
  const std::vector<Case> cases = {
      {"no g", "", info, 302, {}},
      {"one held", "nobody,dev", info, 302, {"dev"}},
      {"requested order", "admins,dev", info, 302, {"admins", "dev"}},
      {"none held", "nobody,", info, 403, {}},
      {"no user information", "dev", std::nullopt, 302, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The front end is shared by the cases, so calls left from the previous one would break the
    // count below.
    f.issuer->calls.clear();
    auto w = Get("s=a.example.com/&d=https://a.example.com/&g=" + c.g, f.session({}, c.info));
    EXPECT_EQ(w.Code(), c.wantStatus);
    if (c.wantStatus == 403) {
      EXPECT_EQ(w.Body(), "Forbidden\n");
      EXPECT_THAT(f.issuer->calls, IsEmpty());
      // No cookie is written on a refusal, so the service is not recorded in the session.
      EXPECT_EQ(setCookie(w, "_auth"), "");
      continue;
    }
    ASSERT_EQ(f.issuer->calls.size(), 1u);
    EXPECT_EQ(f.issuer->calls[0].groups, c.wantGroups);
  }
}

TEST_F(Homepage, AuthorizeErrorIs400WithItsMessageAndOneLogLine) {
  for (const Error& err :
       {ErrBadService, ErrUnauthorizedService, ErrBadDestinationScheme, ErrUnauthorizedDestination, ErrExpired}) {
    SCOPED_TRACE(err.message());
    // The fake issuer returns this error whatever the query says; the odd destination and groups
    // matter only for the log line.
    f.issuer->authorizeResult = platform::Fail(err);
    LogLines log;
    auto w = Get("s=a.example.com/&d=ftp://x&n=N&g=dev,x", f.session());
    EXPECT_EQ(w.Code(), 400);
    EXPECT_EQ(w.Body(), std::string(err.message()) + "\n");
    EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(setCookie(w, "_auth"), "");
    EXPECT_THAT(log.lines(), ElementsAre("auth error: " + std::string(err.message()) +
                                         ": user=alice service=a.example.com/ destination=ftp://x nonce=N "
                                         "groups=dev,x"));
  }
}

TEST_F(Homepage, AServiceThatMayNotHaveTicketsIsRefusedBeforeTheLogin) {
  // Uses the full root handler without a cookie, because the fixture's Get calls withAuth without
  // a beforeLogin and so would never reach the early check.
  const http::Handler root = f.server->Handler();
  auto get = [&root]() {
    http::Request r = http::NewRequest("GET", "/sso/?s=evil.example.com/&d=https://evil.example.com/&n=N");
    http::ResponseRecorder w;
    root(w, r);
    return w;
  };
  for (const Error& err : {ErrBadService, ErrUnauthorizedService}) {
    SCOPED_TRACE(err.message());
    f.issuer->checkServiceResult = platform::Fail(err);
    LogLines log;
    auto w = get();
    EXPECT_EQ(w.Code(), 400);
    EXPECT_EQ(w.Body(), std::string(err.message()) + "\n");
    // No Location means the browser is not sent to the password page at all.
    EXPECT_EQ(w.ResultHeader().Get("Location"), "");
    EXPECT_THAT(log.lines(),
                ElementsAre("login refused: " + std::string(err.message()) + ": service=evil.example.com/"));
  }
  // With the check passing, the same request must go on to the login page, which shows that the
  // 400s came from the check and not from the request's form.
  f.issuer->checkServiceResult = platform::Ok();
  auto w = get();
  EXPECT_EQ(w.Code(), 302);
  EXPECT_THAT(w.ResultHeader().Get("Location"), ::testing::StartsWith("/sso/login?r="));
  // Neither outcome asks the issuer for a ticket, since nobody has logged in yet.
  EXPECT_THAT(f.issuer->calls, IsEmpty());
}

TEST_F(Homepage, TheServiceALoginTargetNames) {
  struct Case {
    std::string target;
    bool allowed;
    std::string want;
  };
  // Only the first target names a service. The others each lack one condition: the service is not
  // allowed, s is missing, the path is not the home page, or there is no query.
  for (const Case& c : std::vector<Case>{
           {"/sso/?s=a.example.com%2F&d=https%3A%2F%2Fa.example.com%2F&n=N", true, "a.example.com/"},
           {"/sso/?s=a.example.com%2F", false, ""},
           {"/sso/?d=https%3A%2F%2Fa.example.com%2F", true, ""},
           {"/sso/logout?s=a.example.com%2F", true, ""},
           {"/sso/", true, ""},
       }) {
    SCOPED_TRACE(c.target);
    // The explicit Result<void> gives the two arms of the conditional a common type.
    f.issuer->checkServiceResult = c.allowed ? Result<void>(platform::Ok()) : platform::Fail(ErrUnauthorizedService);
    EXPECT_EQ(f.server->targetService(c.target), c.want);
  }
}

// A destination that would make the service's login URL too long for a
// redirect is refused before the session records the service.
TEST_F(Homepage, ALoginURLTooLongForARedirectIs414AndRecordsNothing) {
  // The filler alone is as long as the limit, so the service's URL is over it even before escaping
  // adds anything. The session is valid, so the guard builds no login redirect and this 414 comes
  // from the home page.
  const std::string destination = "https://a.example.com/" + std::string(internal::kMaxRedirectLength, 'x');
  auto w = Get("s=a.example.com/&d=" + destination + "&n=N", f.session());
  EXPECT_EQ(w.Code(), 414);
  EXPECT_EQ(w.Body(), "Request URI Too Long\n");
  EXPECT_EQ(w.ResultHeader().Get("Location"), "");
  EXPECT_EQ(setCookie(w, "_auth"), "");
}

// Values that hold blanks or "=" are quoted, so a crafted destination
// cannot add fields of its own to the line.
TEST_F(Homepage, LoggedValuesCannotForgeFields) {
  f.issuer->authorizeResult = platform::Fail(ErrUnauthorizedDestination);
  LogLines log;
  // Unescaped, the destination holds blanks and "=", and the nonce a double quote. Both are then
  // logged in quotes, with the inner quote escaped, while plain values such as the service and the
  // groups stay bare.
  auto w = Get("s=a.example.com/&d=https://x%20user%3Droot%20service%3Db.example.com/&n=a%22b&g=dev", f.session());
  EXPECT_EQ(w.Code(), 400);
  EXPECT_THAT(log.lines(), ElementsAre("auth error: unauthorized destination: user=alice service=a.example.com/ "
                                       "destination=\"https://x user=root service=b.example.com/\" "
                                       "nonce=\"a\\\"b\" groups=dev"));
}

TEST_F(Homepage, AFailedSaveIsLoggedAndTheTicketStillSent) {
  // A session whose rewrite exceeds the cookie size limit.
  AuthSession s = f.session({std::string(5000, 'z') + ".example.com/"});
  // The handler is called directly with a hand-built registry, since a session this large could
  // not come in through a cookie.
  http::Request r = http::NewRequest("GET", "/sso/?s=new.example.com/&d=https://new.example.com/");
  http::ResponseRecorder w;
  session::Registry reg(r);
  auto [cookie, err] = reg.Get(f.server->authStore(), "_auth");
  cookie->values.Set("auth", s);
  LogLines log;
  // Passes the object inside the registry's session, as the guard does. A separate copy would
  // leave the handler's change out of what the registry saves.
  f.server->handleHomepage(w, r, *cookie->values.Get<AuthSession>("auth"), reg);
  EXPECT_EQ(w.Code(), 302);
  EXPECT_EQ(w.ResultHeader().Get("Location"),
            "https://new.example.com/sso_login?d=https%3A%2F%2Fnew.example.com%2F&t=TICKET");
  EXPECT_EQ(setCookie(w, "_auth"), "");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], ::testing::StartsWith("error saving session: "));
}

TEST(LoginCallback, StartsANewSessionReplacingAnyOld) {
  Config config = testConfig();
  config.AuthSessionLifetimeSeconds = 3600;
  TestFrontend f(config);
  const std::string old = f.cookieFor(f.session({"old.example.com/"}));
  // No cookie, a readable old session and an unreadable one must all end in the same new session;
  // a bad old cookie must not block the login.
  for (const std::string& cookie : {std::string(), old, std::string("_auth=garbage")}) {
    SCOPED_TRACE(cookie);
    // The login form's destination names the service.
    http::Request r = http::NewRequest("POST", "/sso/login", "r=%2Fsso%2F%3Fs%3Dapp.example.com%2F");
    r.header.Set("Content-Type", "application/x-www-form-urlencoded");
    r.remote_addr = "192.0.2.7:41000";
    if (!cookie.empty()) r.header.Add("Cookie", cookie);
    http::ResponseRecorder w;
    LogLines log;
    auth::UserInfo info{"bob@example.com", "7", {"dev"}};
    ASSERT_TRUE(testing::runLoginCallback(*f.server, w, r, "bob", "secret", info).has_value());
    EXPECT_THAT(log.lines(),
                ElementsAre("successful login for user bob service=app.example.com/ client=192.0.2.7:41000"));
    auto s = sessionIn(f, w);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Username, "bob");
    EXPECT_EQ(s->UserInfo, info);
    // The old session's service is not carried over. The service named by the form appears in the
    // log line but not here, as the login itself records none.
    EXPECT_THAT(s->Services, IsEmpty());
    // Counted from the moment of login with the configured lifetime; the fake clock makes the
    // exact comparison possible.
    EXPECT_EQ(s->ExpiringSession->Expiry, f.clock.Now() + std::chrono::seconds(3600));
    EXPECT_THAT(setCookie(w, "_auth"), Not(HasSubstr("secret")));
  }
}

TEST(LoginCallback, AUserNameTheCookieCannotHoldIsAnErrorNotACrash) {
  TestFrontend f;
  http::Request r = http::NewRequest("POST", "/sso/login");
  http::ResponseRecorder w;
  // These bytes are not valid UTF-8, so the JSON writer refuses the session. The failure must come
  // back through the callback's result instead of escaping as an exception.
  auto done = testing::runLoginCallback(*f.server, w, r, std::string("\xff\xfe"), "pw", std::nullopt);
  EXPECT_FALSE(done.has_value());
  // A failed login must leave no session cookie behind.
  EXPECT_EQ(setCookie(w, "_auth"), "");
}

}  // namespace
}  // namespace sso::server
