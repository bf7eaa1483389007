/*
 * Drives the gate's handler in memory: requests are built as a proxy would send them, and the
 * recorded answers are checked for status, headers and cookies. The fixture plays the login server
 * as well, signing tickets with a key pair made for each test, and a fake clock shared by tickets,
 * validator and gate decides expiry. A login runs in a fixed order: Start obtains a nonce,
 * MakeTicket puts it into a ticket, and Login returns the signed ticket together with the nonce
 * cookie. Tests that change the proxy setting build a new handler before sending more requests.
 * The tests at the end need no handler and cover the YAML configuration and the cookie secrets.
 */
#include "gate/gate.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <string>

#include "platform/core/clock.h"
#include "platform/http/recorder.h"
#include "platform/http/request.h"
#include "platform/http/url.h"
#include "platform/metrics/metrics.h"
#include "platform/testing/temp_dir.h"

namespace sso::gate {
namespace {

using platform::http::CookieValue;
using platform::http::NewRequest;
using platform::http::ParseQuery;
using platform::http::QueryEscape;
using platform::http::ResponseRecorder;

constexpr char kLogin[] = "https://login.test/sso/";
// Above the 32 byte minimum for secrets. It stays the same across handlers, so a cookie from one
// handler is still accepted by the next one a test builds.
const std::string kSecret(40, 's');

// The login server's side of the protocol: the raw public key goes to the validator, and the
// signer holds the matching secret key.
struct Keys {
  std::string public_key;
  std::unique_ptr<Signer> signer;
};

// Needs sodium_init() to have run, which SetUp does first.
Keys NewKeys() {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  // The lengths are passed explicitly because key bytes may include zeros, at which a plain C
  // string conversion would stop.
  return {std::string(reinterpret_cast<char*>(pk), sizeof pk),
          std::move(*NewSigner(std::string(reinterpret_cast<char*>(sk), sizeof sk)))};
}

class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init() returns 0 the first time and 1 when the library is already initialised, as
    // happens from the second test in a process on; only a negative result is a failure.
    ASSERT_GE(sodium_init(), 0);
    keys_ = NewKeys();
    config_.login_url = kLogin;
    // Must equal the domain given to NewValidator and the one MakeTicket writes, or good tickets
    // would be refused.
    config_.domain = "example";
    // Only the IPv4 loopback address is listed. The IPv6 one is left out, and a test relies on its
    // being refused.
    config_.trusted_proxies = {"127.0.0.1"};
    // Two sites share a host and differ in path; the third has the first one's path on another
    // host. As the cookie name follows the path, app.test/app/ and other.test/app/ both use
    // _sso_gate_app, so the name alone can't tell them apart. Only /admin/ requires a group.
    config_.sites = {Site{"app.test/app/", std::nullopt, std::chrono::hours(1)},
                     Site{"app.test/admin/", std::vector<std::string>{"admins"}, std::chrono::hours(1)},
                     Site{"other.test/app/", std::nullopt, std::chrono::hours(1)}};
    // Comes last because MakeHandler reads keys_ and config_.
    handler_ = MakeHandler({kSecret});
  }

  // Builds a handler from the current config_ and keys_. The validator gets the same clock as the
  // gate, so one Advance() moves ticket expiry and session expiry together.
  platform::http::Handler MakeHandler(const std::vector<std::string>& secrets) {
    auto validator = NewValidator(keys_.public_key, "example", clock_);
    auto handler = NewHandler(config_, secrets, std::move(*validator), clock_);
    // EXPECT rather than ASSERT, since gtest's fatal checks work only in functions that return
    // void. The error is read only when the check fails.
    EXPECT_TRUE(handler.has_value()) << handler.error().message();
    return handler ? *handler : nullptr;
  }

  // A request from the proxy (127.0.0.1) for `host`.
  ResponseRecorder Do(const std::string& target, const std::string& host, const std::string& cookie,
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      const std::string& peer = "127.0.0.1:4000", const std::string& method = "GET") {
    auto r = NewRequest(method, target);
    r.remote_addr = peer;
    // The gate's own address, not a site's. The site can therefore be found only through
    // X-Forwarded-Host, which makes trust in the peer decisive.
    r.host = "gate.internal:9091";
    r.header.Set("X-Forwarded-Host", host);
    r.header.Set("X-Forwarded-Proto", "https");
    // An empty argument sends no Cookie header at all; a cookie with an empty value is written as
    // "_sso_gate_app=".
    if (!cookie.empty()) r.header.Set("Cookie", cookie);
    for (const auto& [k, v] : headers) r.header.Set(k, v);
    ResponseRecorder w;
    handler_(w, r);
    return w;
  }

  // nginx's auth_request check of `uri` on app.test.
  ResponseRecorder Verify(const std::string& cookie, const std::string& uri = "/app/page",
                          const std::string& host = "app.test", const std::string& peer = "127.0.0.1:4000") {
    // Fits a handler configured for nginx. Tests behind Caddy or Traefik call Do with their own
    // headers instead. An empty `uri` still sends the header, with an empty value.
    return Do("/_sso_gate/verify", host, cookie, {{"X-Original-URI", uri}}, peer);
  }

  // Starts a login for `uri`; returns the nonce from the cookie.
  std::string Start(const std::string& uri = "/app/page", const std::string& host = "app.test") {
    auto w = Do("/_sso_gate/start", host, "", {{"X-Original-URI", uri}});
    EXPECT_EQ(w.Code(), 302);
    // The cookie name carries the site's path: "/admin/x" gives _sso_gate_admin_nonce, and other
    // targets are taken to belong to an /app/ site.
    std::string name = uri.starts_with("/admin/") ? "_sso_gate_admin_nonce" : "_sso_gate_app_nonce";
    // SetCookie gives the whole Set-Cookie line with its attributes; CookieValue reduces it to the
    // value that goes into the ticket.
    return CookieValue(w.SetCookie(name));
  }

  // With the defaults this is a ticket that app.test/app/ accepts, valid for 300 seconds of the
  // fake clock. A test that wants a refusal changes one part, so the refusal can be traced to it.
  Ticket MakeTicket(const std::string& nonce, std::string service = "app.test/app/",
                    std::vector<std::string> groups = {"users", "dev"}) {
    return NewTicket("alice", std::move(service), "example", nonce, std::move(groups), std::chrono::seconds(300),
                     clock_);
  }

  // The sso_login answer for `ticket` with nonce cookie `nonce`.
  ResponseRecorder Login(const std::string& ticket, const std::string& nonce, const std::string& d = "",
                         const std::string& path = "/app/", const std::string& host = "app.test") {
    // `path` selects both the endpoint and the nonce cookie: "/admin/" calls /admin/sso_login with
    // _sso_gate_admin_nonce.
    std::string nonce_name = path == "/admin/" ? "_sso_gate_admin_nonce" : "_sso_gate_app_nonce";
    return Do(path + "sso_login?t=" + QueryEscape(ticket) + "&d=" + QueryEscape(d), host,
              nonce.empty() ? "" : nonce_name + "=" + nonce);
  }

  // A full login to app.test/app/: the session cookie ("name=value").
  std::string LogIn() {
    std::string nonce = Start();
    auto w = Login(*keys_.signer->Sign(MakeTicket(nonce)), nonce);
    EXPECT_EQ(w.Code(), 302);
    // Only name and value are kept, since a browser doesn't send the attributes back.
    return "_sso_gate_app=" + CookieValue(w.SetCookie("_sso_gate_app"));
  }

  // Declared before handler_ on purpose: members are destroyed in reverse order, so the clock
  // outlives the handler, as NewHandler demands.
  platform::FakeClock clock_;
  Keys keys_;
  Config config_;
  platform::http::Handler handler_;
};

// Follows one browser through the whole round trip: refused, sent to log in, back with a ticket,
// then let through with an identity.
TEST_F(GateTest, LoginSetsSessionAndVerifyPassesIdentity) {
  // nginx: no cookie is a 401; the start endpoint sends the browser on.
  EXPECT_EQ(Verify("").Code(), 401);
  auto start = Do("/_sso_gate/start", "app.test", "", {{"X-Original-URI", "/app/page?x=1"}});
  ASSERT_EQ(start.Code(), 302);
  std::string location = start.ResultHeader().Get("Location");
  // The redirect must go to the configured login page itself, with the request's details only in
  // the query.
  ASSERT_TRUE(location.starts_with(std::string(kLogin) + "?")) << location;
  auto query = ParseQuery(location.substr(location.find('?') + 1));
  EXPECT_EQ(query.find("s")->second, "app.test/app/");
  // The destination joins the forwarded scheme and host with the original URI, its query included,
  // so the user lands on the page first asked for.
  EXPECT_EQ(query.find("d")->second, "https://app.test/app/page?x=1");
  std::string nonce_cookie = start.SetCookie("_sso_gate_app_nonce");
  // The nonce travels two ways, through the login server inside the ticket and in the browser's
  // cookie. The gate accepts a ticket only where the two meet again.
  EXPECT_EQ(query.find("n")->second, CookieValue(nonce_cookie));
  // Max-Age allows ten minutes for logging in. SameSite has to be Lax: the browser comes back by a
  // navigation from the login server, and Strict would withhold the cookie just then.
  EXPECT_NE(nonce_cookie.find("; Path=/app/; Max-Age=600; HttpOnly; Secure; SameSite=Lax"), std::string::npos);

  std::string nonce = CookieValue(nonce_cookie);
  auto login = Login(*keys_.signer->Sign(MakeTicket(nonce)), nonce, "https://app.test/app/page?x=1");
  ASSERT_EQ(login.Code(), 302) << login.Body();
  EXPECT_EQ(login.ResultHeader().Get("Location"), "https://app.test/app/page?x=1");
  std::string session = login.SetCookie("_sso_gate_app");
  // 3600 seconds is the site's session_lifetime of one hour.
  EXPECT_NE(session.find("; Path=/app/; Max-Age=3600; HttpOnly; Secure; SameSite=Lax"), std::string::npos);
  EXPECT_EQ(session.find("alice"), std::string::npos) << "the cookie is encrypted";
  // Max-Age=0 makes the browser drop the nonce, which has served its login.
  EXPECT_NE(login.SetCookie("_sso_gate_app_nonce").find("Max-Age=0"), std::string::npos);

  std::string cookie = "_sso_gate_app=" + CookieValue(session);
  // A page other than the one that began the login: a session covers the site's whole path.
  auto ok = Verify(cookie, "/app/other?y");
  ASSERT_EQ(ok.Code(), 200);
  EXPECT_EQ(ok.ResultHeader().Get("X-Remote-User"), "alice");
  // Groups are joined with commas in the order the ticket gave them.
  EXPECT_EQ(ok.ResultHeader().Get("X-Remote-Groups"), "users,dev");
  // The same cookie through Caddy/Traefik's headers, behind Caddy.
  config_.proxy = Proxy::kCaddy;
  // The secret is the same, so the cookie issued behind nginx still opens.
  handler_ = MakeHandler({kSecret});
  auto fa = Do("/_sso_gate/verify", "app.test", cookie, {{"X-Forwarded-Uri", "/app/x"}, {"X-Forwarded-Method", "GET"}});
  EXPECT_EQ(fa.Code(), 200);
  EXPECT_EQ(fa.ResultHeader().Get("X-Remote-User"), "alice");
}

// Each proxy's own header names the request; the other one, which that
// proxy passes on from the client, is not read. A session for /app/ must
// not vouch for /admin/secret because the client named /app/.
TEST_F(GateTest, OnlyTheConfiguredProxysURIHeaderCounts) {
  // Must run while the handler is still set up for nginx, because Start sends X-Original-URI.
  const std::string cookie = LogIn();
  // The Caddy case uses POST so that its refusal is a plain 401; a GET without a session for
  // /admin/ would be answered with the redirect to log in.
  struct Case {
    const char* name;
    Proxy proxy;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  } cases[] = {
      {"nginx: the client's X-Forwarded-Uri is ignored",
       Proxy::kNginx,
       {{"X-Original-URI", "/admin/secret"}, {"X-Forwarded-Uri", "/app/"}},
       401},
      {"nginx: X-Forwarded-Uri alone names nothing", Proxy::kNginx, {{"X-Forwarded-Uri", "/app/"}}, 401},
      {"nginx: its own header", Proxy::kNginx, {{"X-Original-URI", "/app/x"}}, 200},
      {"caddy: the client's X-Original-URI is ignored",
       Proxy::kCaddy,
       {{"X-Forwarded-Uri", "/admin/secret"}, {"X-Forwarded-Method", "POST"}, {"X-Original-URI", "/app/"}},
       401},
      {"traefik: its own header", Proxy::kTraefik, {{"X-Forwarded-Uri", "/app/x"}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_.proxy = c.proxy;
    handler_ = MakeHandler({kSecret});
    auto w = Do("/_sso_gate/verify", "app.test", cookie, c.headers);
    EXPECT_EQ(w.Code(), c.want);
    // Get yields an empty string for an absent header, so this also proves that a refusal names no
    // user.
    EXPECT_EQ(w.ResultHeader().Get("X-Remote-User"), c.want == 200 ? "alice" : "");
  }
  // Behind Caddy nothing sends browsers to start, so nothing may.
  config_.proxy = Proxy::kCaddy;
  handler_ = MakeHandler({kSecret});
  EXPECT_EQ(Do("/_sso_gate/start", "app.test", "", {{"X-Original-URI", "/app/"}}).Code(), 401);
}

// Behind Traefik the check itself does what /_sso_gate/start does behind nginx: it redirects to
// the login server and sets the nonce cookie.
TEST_F(GateTest, ForwardAuthRedirectsItself) {
  config_.proxy = Proxy::kTraefik;
  handler_ = MakeHandler({kSecret});
  auto w = Do("/_sso_gate/verify", "app.test", "", {{"X-Forwarded-Uri", "/app/p"}, {"X-Forwarded-Method", "GET"}});
  ASSERT_EQ(w.Code(), 302);
  auto location = w.ResultHeader().Get("Location");
  auto query = ParseQuery(location.substr(location.find('?') + 1));
  EXPECT_EQ(query.find("d")->second, "https://app.test/app/p");
  EXPECT_FALSE(w.SetCookie("_sso_gate_app_nonce").empty());
  // A form post cannot survive the round trip: refused, not redirected.
  EXPECT_EQ(
      Do("/_sso_gate/verify", "app.test", "", {{"X-Forwarded-Uri", "/app/p"}, {"X-Forwarded-Method", "POST"}}).Code(),
      401);
}

TEST_F(GateTest, BadCookiesAreRefused) {
  std::string good = LogIn();
  std::string value = good.substr(good.find('=') + 1);
  std::string tampered = value;
  // Replaces one character in the middle, choosing a letter that differs from the one there: "A"
  // becomes "B", anything else becomes "A". The value therefore changes whatever the cookie holds.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';

  // A cookie sealed with another secret.
  auto foreign_handler = MakeHandler({std::string(40, 'x')});
  // LogIn works through handler_, so the other handler is swapped in for one login and out again.
  // Sites, keys and clock are the same for both, which leaves the secret as the only difference.
  std::swap(handler_, foreign_handler);
  std::string foreign_key = LogIn();
  std::swap(handler_, foreign_handler);

  struct Case {
    std::string name, cookie, uri, host;
  };
  // The first five cases spoil the cookie itself. The rest use a genuine sealed value in the wrong
  // place: under another site's cookie name, on another host, or with a URI that is empty or
  // climbs out of /app/ by "..", plain or percent-encoded.
  for (const Case& c : std::vector<Case>{
           {"tampered", "_sso_gate_app=" + tampered, "/app/", "app.test"},
           {"truncated", "_sso_gate_app=" + value.substr(0, value.size() - 4), "/app/", "app.test"},
           {"empty", "_sso_gate_app=", "/app/", "app.test"},
           {"garbage", "_sso_gate_app=%%%", "/app/", "app.test"},
           {"foreign key", foreign_key, "/app/", "app.test"},
           {"other site's name", "_sso_gate_admin=" + value, "/admin/", "app.test"},
           // Same cookie name and keys, other host: the sealed service differs.
           {"other host", good, "/app/", "other.test"},
           {"path escapes the site", good, "/app/../admin/", "app.test"},
           {"encoded escape", good, "/app/%2e%2e/admin/", "app.test"},
           {"no uri", good, "", "app.test"},
       }) {
    SCOPED_TRACE(c.name);
    auto w = Verify(c.cookie, c.uri, c.host);
    EXPECT_EQ(w.Code(), 401);
    EXPECT_FALSE(w.ResultHeader().Has("X-Remote-User"));
  }

  // Expiry: the session's lifetime, on the gate's clock.
  EXPECT_EQ(Verify(good).Code(), 200);
  // The clock has not been advanced since the login, so the session is now exactly as old as its
  // lifetime. The 401 shows that the last instant is already outside it.
  clock_.Advance(std::chrono::hours(1));
  EXPECT_EQ(Verify(good).Code(), 401);
}

TEST_F(GateTest, BadTicketsAreRefused) {
  auto other_keys = NewKeys();
  struct Case {
    std::string name;
    // Takes the nonce because the ticket can be made only after the loop has begun a login for the
    // case.
    std::function<std::string(const std::string& nonce)> ticket;
    int want;
  };
  auto sign = [&](const Ticket& t) { return *keys_.signer->Sign(t); };
  for (const Case& c : std::vector<Case>{
           {"tampered",
            [&](const std::string& n) {
              std::string t = sign(MakeTicket(n));
              // Swaps one character for a different one, so the signed text is certain to change.
              t[t.size() / 2] = t[t.size() / 2] == 'A' ? 'B' : 'A';
              return t;
            },
            403},
           {"truncated", [&](const std::string& n) { return sign(MakeTicket(n)).substr(0, 60); }, 403},
           {"empty", [&](const std::string&) { return std::string(); }, 403},
           {"other key", [&](const std::string& n) { return *other_keys.signer->Sign(MakeTicket(n)); }, 403},
           {"other service", [&](const std::string& n) { return sign(MakeTicket(n, "other.test/app/")); }, 403},
           {"other domain",
            [&](const std::string& n) {
              Ticket t = MakeTicket(n);
              // Changed before signing, so the signature is good and the refusal comes from the
              // domain.
              t.Domain = "elsewhere";
              return sign(t);
            },
            403},
           {"other nonce", [&](const std::string&) { return sign(MakeTicket("not-the-nonce")); }, 403},
           {"expired",
            [&](const std::string& n) {
              Ticket t = MakeTicket(n);
              // One second before the clock's current time, so already past for the validator.
              t.Expires = std::chrono::floor<std::chrono::seconds>(clock_.Now()) - std::chrono::seconds(1);
              return sign(t);
            },
            403},
           {"control byte in user",
            [&](const std::string& n) {
              Ticket t = MakeTicket(n);
              // The user name ends up in the X-Remote-User header, where a line break could start
              // a second header. The signature is valid, so the content has to be checked too.
              t.User = "alice\nX-Remote-User: root";
              return sign(t);
            },
            403},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh login for each case, so no refusal can stem from a nonce that an earlier case used.
    std::string nonce = Start();
    auto w = Login(c.ticket(nonce), nonce);
    EXPECT_EQ(w.Code(), c.want) << w.Body();
    EXPECT_TRUE(w.SetCookie("_sso_gate_app").empty());
  }

  // No nonce cookie: no login in progress.
  std::string nonce = Start();
  // 400 rather than 403: the ticket is good, but there is no nonce to compare it with.
  EXPECT_EQ(Login(sign(MakeTicket(nonce)), "").Code(), 400);

  // A ticket is good for the login it was issued for only: once the nonce
  // is used, or for a later login with a fresh nonce, it is refused.
  std::string first = Start();
  std::string ticket = sign(MakeTicket(first));
  EXPECT_EQ(Login(ticket, first).Code(), 302);
  std::string second = Start();
  EXPECT_EQ(Login(ticket, second).Code(), 403);

  // A ticket for one site is refused by the other.
  std::string admin_nonce = Start("/admin/");
  // The nonce matches and the group is the one /admin/ requires, which leaves the service name as
  // the only reason to refuse.
  EXPECT_EQ(Login(sign(MakeTicket(admin_nonce, "app.test/app/", {"admins"})), admin_nonce, "", "/admin/").Code(), 403);
}

TEST_F(GateTest, RequiredGroups) {
  auto sign = [&](const Ticket& t) { return *keys_.signer->Sign(t); };
  std::string nonce = Start("/admin/");
  // Service and nonce are right here; only the group is lacking.
  auto w = Login(sign(MakeTicket(nonce, "app.test/admin/", {"users"})), nonce, "", "/admin/");
  EXPECT_EQ(w.Code(), 403);
  // Sets this answer apart from a refused ticket, whose text begins with "Login failed".
  EXPECT_NE(w.Body().find("Forbidden"), std::string::npos);
  EXPECT_TRUE(w.SetCookie("_sso_gate_admin").empty());

  nonce = Start("/admin/");
  // One matching group is enough, and the others do no harm.
  w = Login(sign(MakeTicket(nonce, "app.test/admin/", {"users", "admins"})), nonce, "", "/admin/");
  ASSERT_EQ(w.Code(), 302);
  auto ok = Verify("_sso_gate_admin=" + CookieValue(w.SetCookie("_sso_gate_admin")), "/admin/x");
  EXPECT_EQ(ok.Code(), 200);
  // The start redirect asks the login server for the groups.
  auto start = Do("/_sso_gate/start", "app.test", "", {{"X-Original-URI", "/admin/"}});
  // Sent along in `g`, so the login server knows which group this site needs.
  EXPECT_NE(start.ResultHeader().Get("Location").find("g=admins"), std::string::npos);
}

TEST_F(GateTest, DestinationsOffTheSiteAreRefused) {
  auto sign = [&](const Ticket& t) { return *keys_.signer->Sign(t); };
  // Each entry leaves the site in its own way: another host, plain http, a sibling site's path,
  // dot segments plain and encoded, a host that merely begins with app.test, app.test as the user
  // part before "@", a URL without a scheme, a backslash, which browsers read as a slash, and a
  // scheme that isn't http at all.
  for (const std::string d :
       {"https://evil.test/app/", "http://app.test/app/", "https://app.test/admin/", "https://app.test/app/../admin/",
        "https://app.test/app/%2E%2E/admin/", "https://app.test.evil.test/app/", "https://app.test@evil.test/app/",
        "//evil.test/app/", "https://app.test/app/\\evil", "javascript:alert(1)"}) {
    SCOPED_TRACE(d);
    std::string nonce = Start();
    auto w = Login(sign(MakeTicket(nonce)), nonce, d);
    ASSERT_EQ(w.Code(), 302);
    // The ticket itself is good, so the login still succeeds; only the destination is replaced by
    // the site's home page.
    EXPECT_EQ(w.ResultHeader().Get("Location"), "https://app.test/app/");
  }
  // The start endpoint refuses targets that belong to no site.
  for (const std::string uri : {"/", "/elsewhere/", "/app/../admin/", "/app/%2e%2e/x", "app/", "/app/\\x"}) {
    SCOPED_TRACE(uri);
    // Behind nginx a target outside the sites gets 401 and not a redirect, so no login can begin
    // for it.
    EXPECT_EQ(Do("/_sso_gate/start", "app.test", "", {{"X-Original-URI", uri}}).Code(), 401);
  }
  EXPECT_EQ(Do("/_sso_gate/start", "evil.test", "", {{"X-Original-URI", "/app/"}}).Code(), 401);
}

// The same cookie and headers are sent from three peers, and only the listed one gets an identity
// back. For the others the forwarded host doesn't count, and gate.internal is no site.
TEST_F(GateTest, ForwardingHeadersOfUntrustedPeersAreIgnored) {
  std::string cookie = LogIn();
  EXPECT_EQ(Verify(cookie).Code(), 200);
  auto w = Verify(cookie, "/app/page", "app.test", "192.0.2.9:4000");
  EXPECT_EQ(w.Code(), 401);
  EXPECT_FALSE(w.ResultHeader().Has("X-Remote-User"));
  // Trust goes by listed address: being a loopback address isn't enough.
  EXPECT_EQ(Verify(cookie, "/app/page", "app.test", "[::1]:4000").Code(), 401);
}

TEST_F(GateTest, LogoutEndsTheSession) {
  std::string cookie = LogIn();
  // The browser's preflight. The allowed origin is login_url without its path, since an Origin
  // header carries only scheme, host and port.
  auto pre = Do("/app/sso_logout", "app.test", "", {{"Origin", "https://login.test"}}, "127.0.0.1:1", "OPTIONS");
  EXPECT_EQ(pre.Code(), 204);
  EXPECT_EQ(pre.ResultHeader().Get("Access-Control-Allow-Origin"), "https://login.test");

  auto w = Do("/app/sso_logout", "app.test", cookie, {{"Origin", "https://login.test"}});
  ASSERT_EQ(w.Code(), 200);
  EXPECT_EQ(w.ResultHeader().Get("Access-Control-Allow-Origin"), "https://login.test");
  // A browser lets a page read an answer to a request with cookies only if this is "true" and the
  // origin is spelled out; "*" would not do.
  EXPECT_EQ(w.ResultHeader().Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "image/gif");
  EXPECT_NE(w.SetCookie("_sso_gate_app").find("Max-Age=0"), std::string::npos);
  // A copy of the cookie kept elsewhere is ended too.
  EXPECT_EQ(Verify(cookie).Code(), 401);

  auto foreign = Do("/app/sso_logout", "app.test", "", {{"Origin", "https://evil.test"}});
  EXPECT_EQ(foreign.Code(), 200);
  // The status is still 200, but without this header the browser keeps the answer from the calling
  // page.
  EXPECT_FALSE(foreign.ResultHeader().Has("Access-Control-Allow-Origin"));
}

// Each check and each session counts once, under the outcome it had.
TEST_F(GateTest, CountsVerificationsAndSessions) {
  // The registry is shared by the whole process, so other tests may have counted already. The test
  // notes the starting values and compares differences.
  const GateMetrics& m = gateMetrics();
  // Listed before the first check, at their values then.
  const std::string exposition = platform::metrics::Registry::Default().TextExposition();
  // The trailing space ends the series name just before its value, so a longer name with the same
  // beginning can't match.
  for (const char* series :
       {"sso_gate_verifications_total{outcome=\"ok\"} ", "sso_gate_verifications_total{outcome=\"no_session\"} ",
        "sso_gate_verifications_total{outcome=\"unknown_site\"} ", "sso_gate_sessions_started_total ",
        "sso_gate_sessions_ended_total "}) {
    EXPECT_NE(exposition.find(series), std::string::npos) << series;
  }
  auto verifications = [&](std::string_view outcome) { return m.verifications.WithLabelValues({outcome}).Value(); };
  const double ok = verifications("ok"), none = verifications("no_session"), unknown = verifications("unknown_site");
  const double started = m.sessionsStarted.Value(), ended = m.sessionsEnded.Value();

  EXPECT_EQ(Verify("").Code(), 401);
  EXPECT_EQ(Verify("", "/elsewhere/").Code(), 401);
  EXPECT_EQ(Verify("", "/app/page", "unknown.test").Code(), 401);
  EXPECT_EQ(Do("/_sso_gate/verify", "app.test", "").Code(), 401);  // no X-Original-URI
  const std::string cookie = LogIn();
  EXPECT_EQ(Verify(cookie).Code(), 200);
  EXPECT_EQ(Verify(cookie, "/app/other").Code(), 200);
  // A refused ticket starts nothing.
  std::string nonce = Start();
  EXPECT_EQ(Login(*keys_.signer->Sign(MakeTicket("another nonce")), nonce).Code(), 403);
  EXPECT_EQ(Do("/app/sso_logout", "app.test", cookie).Code(), 200);
  EXPECT_EQ(Verify(cookie).Code(), 401);
  // Its copy ends nothing more.
  EXPECT_EQ(Do("/app/sso_logout", "app.test", cookie).Code(), 200);

  // The tally: two "ok" from the checks after LogIn; two "no_session" from the first check and the
  // one after logout; three "unknown_site" from the unknown path, the unknown host and the missing
  // header. LogIn adds none, as it calls only start and sso_login.
  EXPECT_EQ(verifications("ok"), ok + 2);
  EXPECT_EQ(verifications("no_session"), none + 2);
  EXPECT_EQ(verifications("unknown_site"), unknown + 3);
  EXPECT_EQ(m.sessionsStarted.Value(), started + 1);
  // The second logout sends the same cookie, whose session has ended already, so the counter moves
  // once.
  EXPECT_EQ(m.sessionsEnded.Value(), ended + 1);
}

// A ticket makes one session: replayed with its own nonce it is refused.
TEST_F(GateTest, ATicketServesOneLogin) {
  std::string nonce = Start();
  std::string ticket = *keys_.signer->Sign(MakeTicket(nonce));
  EXPECT_EQ(Login(ticket, nonce).Code(), 302);
  // Sends the nonce cookie again although the first answer told the browser to drop it. Nonce and
  // signature still fit, so only the gate's memory of accepted tickets can refuse this.
  auto replay = Login(ticket, nonce);
  EXPECT_EQ(replay.Code(), 403);
  // The exact text shows that the reuse was noticed, and not some other fault in the ticket.
  EXPECT_EQ(replay.Body(), "Login failed: the ticket was used already\n");
  EXPECT_TRUE(replay.SetCookie("_sso_gate_app").empty());
  // Another ticket for the same user is another login.
  std::string other = Start();
  EXPECT_EQ(Login(*keys_.signer->Sign(MakeTicket(other)), other).Code(), 302);
}

// Logout ends the user's sessions at the site; however many sessions
// another user starts and ends, an ended session's copy stays ended.
TEST_F(GateTest, OneUsersLogoutsCannotRevivePassedSessions) {
  const std::string victim = LogIn();
  ASSERT_EQ(Do("/app/sso_logout", "app.test", victim).Code(), 200);
  EXPECT_EQ(Verify(victim).Code(), 401);
  // A list of logouts with one size limit for all users could lose the victim's entry in a run
  // like this; the check after the loop shows it is still there.
  for (int i = 0; i < 1000; ++i) {
    std::string nonce = Start();
    auto ticket = keys_.signer->Sign(
        NewTicket("mallory", "app.test/app/", "example", nonce, {"users"}, std::chrono::seconds(300), clock_));
    auto login = Login(*ticket, nonce);
    ASSERT_EQ(login.Code(), 302) << i;
    ASSERT_EQ(
        Do("/app/sso_logout", "app.test", "_sso_gate_app=" + CookieValue(login.SetCookie("_sso_gate_app"))).Code(),
        200);
  }
  EXPECT_EQ(Verify(victim).Code(), 401);
  // A login after the logout is a session of its own.
  clock_.Advance(std::chrono::seconds(1));
  // The second added just before is needed: the victim's session began and ended at the same clock
  // reading and counts as ended, so a new login at that reading would be taken for an old one.
  const std::string again = LogIn();
  EXPECT_EQ(Verify(again).Code(), 200);
  // The new session doesn't cancel the earlier logout: the old cookie stays refused while the same
  // user is logged in.
  EXPECT_EQ(Verify(victim).Code(), 401);
}

TEST(GateConfigTest, Parse) {
  const std::string base =
      "login_url: https://login.test/\npublic_key_file: /k\ndomain: d\nstate_dir: /s\n"
      "trusted_proxies: [127.0.0.1, '::1', 10.0.0.0/8]\n";
  auto config = ParseConfig(base +
                            "sites:\n  - service: app.test/\n    groups: [a, b]\n    session_lifetime: 90m\n"
                            "  - service: app.test/x/\n");
  ASSERT_TRUE(config) << config.error().message();
  ASSERT_EQ(config->sites.size(), 2u);
  EXPECT_EQ(config->sites[0].groups, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(config->sites[0].session_lifetime, std::chrono::minutes(90));
  // Without the key, groups stays unset, which admits any user.
  EXPECT_FALSE(config->sites[1].groups);
  EXPECT_EQ(config->trusted_proxies.size(), 3u);
  // The key is absent from `base`, so this is the default.
  EXPECT_EQ(config->proxy, Proxy::kNginx);
  for (auto [text, want] :
       {std::pair{"nginx", Proxy::kNginx}, {"caddy", Proxy::kCaddy}, {"traefik", Proxy::kTraefik}}) {
    auto with = ParseConfig(base + "proxy: " + text + "\nsites:\n  - service: a/\n");
    ASSERT_TRUE(with) << with.error().message();
    EXPECT_EQ(with->proxy, want);
  }

  // Each refusal names the key and its line.
  struct Bad {
    std::string yaml;
    std::string want;
  };
  const std::string min = "login_url: https://l/\npublic_key_file: /k\ndomain: d\nstate_dir: /s\n";
  // An error points at the most exact place there is: a bad value at its own line, a key missing
  // from a site at that site's entry, a repeated service at the second one. A key missing at the
  // top level has no line to name.
  for (const Bad& bad : std::vector<Bad>{
           {base, "yaml: missing key sites"},
           {base + "sites: []\n", "yaml: line 6: invalid value for key sites: no sites"},
           {base + "sites:\n  - service: App.test/\n",
            "yaml: line 7: invalid value for key sites[0].service: service \"App.test/\" holds a character other "
            "than a-z 0-9 . - : / _"},
           {base + "sites:\n  - service: app.test\n",
            "yaml: line 7: invalid value for key sites[0].service: service \"app.test\" is not host[:port]/path/"},
           {base + "sites:\n  - service: app.test/a/../\n",
            "yaml: line 7: invalid value for key sites[0].service: service \"app.test/a/../\" has an unclean path"},
           {base + "sites:\n  - groups: [a]\n", "yaml: line 7: missing key sites[0].service"},
           {base + "sites:\n  - service: a/\n  - service: a/\n",
            "yaml: line 8: invalid value for key sites[1].service: another site has the same service"},
           {base + "sites:\n  - service: a/\n    session_lifetime: 0\n",
            "yaml: line 8: invalid value for key sites[0].session_lifetime: not a positive duration such as 3600, "
            "90m or 8h"},
           {base + "sites:\n  - service: a/\n    session_lifetime: soon\n",
            "yaml: line 8: invalid value for key sites[0].session_lifetime: not a positive duration such as 3600, "
            "90m or 8h"},
           {base + "sites:\n  - service: a/\n    groups: admins\n",
            "yaml: line 8: cannot decode !!str into []string for key sites[0].groups"},
           // Written without a list, the key would otherwise admit any user.
           {base + "sites:\n  - service: a/\n    groups:\n",
            "yaml: line 8: invalid value for key sites[0].groups: no groups listed; leave the key out to admit any "
            "user"},
           {base + "sites:\n  - service: a/\n    group: [admins]\n",
            "yaml: line 8: unknown key sites[0].group (did you mean groups?)"},
           {base + "proxy: apache\nsites:\n  - service: a/\n",
            "yaml: line 6: invalid value for key proxy: not nginx, caddy or traefik"},
           {base + "trusted_proxy: [10.0.0.1]\nsites:\n  - service: a/\n",
            "yaml: line 6: unknown key trusted_proxy (did you mean trusted_proxies?)"},
           {"login_url: https://l/\npublic_key_file: /k\ndomain: d\nsites:\n  - service: a/\n",
            "yaml: missing key secrets_file or state_dir"},
           {"public_key_file: /k\ndomain: d\nstate_dir: /s\nsites:\n  - service: a/\n", "yaml: missing key login_url"},
           {"login_url: https://l\npublic_key_file: /k\ndomain: d\nstate_dir: /s\nsites:\n  - service: a/\n",
            "yaml: line 1: invalid value for key login_url: does not end in /"},
           {"login_url: ftp://l/\npublic_key_file: /k\ndomain: d\nstate_dir: /s\nsites:\n  - service: a/\n",
            "yaml: line 1: invalid value for key login_url: not an http or https URL"},
           {min + "trusted_proxies: [localhost]\nsites:\n  - service: a/\n",
            "yaml: line 5: invalid value for key trusted_proxies: could not parse 'localhost'"},
           {"[unclosed", "yaml: line 1, column 1: end of sequence flow not found"},
           {"- a\n", "yaml: line 1: cannot decode !!seq into Config"},
       }) {
    SCOPED_TRACE(bad.yaml);
    auto config = ParseConfig(bad.yaml);
    ASSERT_FALSE(config);
    // Compares the whole message, so a change of wording in the parser has to be made here as
    // well.
    EXPECT_EQ(config.error().message(), bad.want);
  }
  // An absent listen keeps its default.
  auto listen = ParseConfig(min + "listen:\nsites:\n  - service: a/\n");
  // A key written without a value counts as absent here, unlike `groups`, where that is refused.
  // Parsing also succeeds without trusted_proxies.
  ASSERT_TRUE(listen) << listen.error().message();
  EXPECT_EQ(listen->listen, "127.0.0.1:9091");
}

TEST(GateConfigTest, SecretsAreReadOrGeneratedOnce) {
  testsupport::TempDir dir;
  Config config;
  config.state_dir = dir.Path("state");
  auto first = LoadSecrets(config);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_GE(first->front().size(), 32u);
  struct stat st {};
  ASSERT_EQ(stat(dir.Path("state/cookie-secrets").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = LoadSecrets(config);
  ASSERT_TRUE(again);
  // The second call must read the stored file. A fresh secret on each start would make all
  // existing cookies unreadable.
  EXPECT_EQ(*again, *first);

  // The comment line is skipped, 32 bytes is just long enough, and the order must be kept because
  // the first secret is the one that signs.
  dir.WriteFile("secrets", "# rotated\n" + std::string(32, 'n') + "\n" + std::string(40, 'o') + "\n", 0600);
  config.secrets_file = dir.Path("secrets");
  // Both settings are present now, and secrets_file wins over the secret already stored in
  // state_dir.
  auto listed = LoadSecrets(config);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<std::string>{std::string(32, 'n'), std::string(40, 'o')}));
  dir.WriteFile("short", "too short\n", 0600);
  config.secrets_file = dir.Path("short");
  EXPECT_FALSE(LoadSecrets(config));
  // A named file that is missing is an error: the gate neither creates it nor falls back to
  // state_dir, although a usable secret is there.
  config.secrets_file = dir.Path("missing");
  EXPECT_FALSE(LoadSecrets(config));
}

}  // namespace
}  // namespace sso::gate
