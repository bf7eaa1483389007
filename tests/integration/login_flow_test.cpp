// A whole single sign-on over HTTP against the built server and the demo
// auth server: password, then one-time password, tickets checked with the
// public key by a verifier of the test's own, an exchange, and logout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/metrics/promtool_testing.h"
#include "platform/tls/testcerts.h"
#include "tests/integration/browser.h"
#include "tests/integration/process.h"

namespace sso::integration {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives a complete login over HTTP against the built server and checks the tickets it hands out.
// LoginFlow starts the auth server and then the login server, and its LogIn takes a Browser
// through password and one-time password; the tests then fetch tickets, exchange them and log out.
// Verify decodes a ticket independently of the server, using the public key written during setup.
// The derived fixtures add a key store through the virtual configuration hooks, which SetUp calls
// while it writes the server's configuration.
constexpr char kLoginHost[] = "login.example.com";

// A verifier of our own for the service-facing ticket form: base64url
// without padding, a 64-byte Ed25519 signature, then
// "4|user|service|domain|nonce|expires|groups" with %2C, %7C, %25 escapes.
struct VerifiedTicket {
  std::string user, service, domain, nonce;
  // Unix time in seconds, compared with std::time below.
  int64_t expires = 0;
  // Has at least one element after Verify: an empty groups field yields a single empty string.
  std::vector<std::string> groups;
};

std::string Unescape(std::string s) {
  // "%25" has to come last. Otherwise an escaped percent sign could form a new escape: "%252C"
  // stands for the text "%2C", and decoding the percent first would turn it into a comma.
  for (auto [from, to] : {std::pair{"%2C", ","}, {"%7C", "|"}, {"%25", "%"}}) {
    // An escape is three characters long and becomes one. Stepping past that one keeps a produced
    // "%" from being read again, so "%2525" ends as "%25".
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += 1) s.replace(at, 3, to);
  }
  return s;
}

std::optional<VerifiedTicket> Verify(const std::string& encoded, const std::string& public_key) {
  // Decoding base64 never yields more bytes than it reads, so the encoded length is room enough.
  std::string raw(encoded.size(), '\0');
  size_t raw_len = 0;
  // No characters are ignored and no end pointer is given, so trailing characters outside the
  // alphabet make the decoding fail. The length check must precede the split below, since the
  // signature check reads a full 64 bytes.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), encoded.data(), encoded.size(),
                        nullptr, &raw_len, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      raw_len < crypto_sign_BYTES) {
    return std::nullopt;
  }
  raw.resize(raw_len);
  // The signature covers the text in its escaped form, so it is checked before anything is split
  // or unescaped.
  const std::string text = raw.substr(crypto_sign_BYTES);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(raw.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                  reinterpret_cast<const unsigned char*>(public_key.data())) != 0) {
    return std::nullopt;
  }
  std::vector<std::string> parts;
  // Splits at each bar and keeps empty fields, so a ticket with an empty nonce still has seven
  // parts.
  for (size_t start = 0;;) {
    size_t bar = text.find('|', start);
    parts.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  if (parts.size() != 7 || parts[0] != "4") return std::nullopt;
  // Fields are unescaped only after the split: "a%7Cb" remains one field and becomes "a|b". The
  // number is parsed only once the signature has been verified.
  VerifiedTicket t{Unescape(parts[1]), Unescape(parts[2]),   Unescape(parts[3]),
                   Unescape(parts[4]), std::stoll(parts[5]), {}};
  // Groups follow the same order, commas first and escapes second: "a%2Cb,dev" gives "a,b" and
  // "dev".
  for (size_t start = 0;;) {
    size_t comma = parts[6].find(',', start);
    t.groups.push_back(
        Unescape(parts[6].substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return t;
}

// Counts occurrences that do not overlap, so "aa" is found twice in "aaaa". The needle must not be
// empty, or the search would never advance.
int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
  return n;
}

// Whether the process has libcurl mapped: it is loaded on first use, by
// the key store client or the trace reporter, and not otherwise.
bool MapsLibcurl(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("libcurl.so") != std::string::npos;
}

class LoginFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    public_key_ = WriteSigningKeys(dir_);

    auto users = WriteTestUsers(dir_, SSO_DEMO_AUTH_PATH);
    ASSERT_TRUE(users) << users.error().message();

    dir_.WriteFile("server.yml",
                   "secret_key_file: " + dir_.Path("secret.key") + "\npublic_key_file: " + dir_.Path("public.key") +
                       "\ndomain: example.com\n"
                       "allowed_services: ['^app\\.example\\.com/$', '^other\\.example\\.com/$']\n"
                       "allowed_exchanges:\n  - src_regexp: '^app\\.example\\.com/$'\n"
                       "    dst_regexp: '^other\\.example\\.com/$'\n"
                       "auth_service: sso\nurl_path_prefix: /sso/\n"
                       "session_secrets: [0123456789abcdef0123456789abcdef, fedcba9876543210fedcba9876543210]\n"
                       "csrf_secret: a csrf secret for the test\n" +
                       ExtraConfig());

    auto auth = StartDemoAuth(dir_, SSO_DEMO_AUTH_PATH);
    ASSERT_TRUE(auth) << auth.error().message();
    auth_ = std::move(*auth);

    auto started = StartLoginServer(dir_, SSO_SERVER_PATH, dir_.Path("auth.sock"), kLoginHost);
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(started->process);
    port_ = started->port;
  }

  // Logs `browser` in from the home page URL `home`, password then OTP;
  // returns where the server sends the browser afterwards.
  // Appended to the server's configuration; may start peers it names.
  virtual std::string ExtraConfig() { return ""; }

  std::string LogIn(Browser& browser, const std::string& home, int final_status = 302) {
    auto start = browser.Do("GET", home);
    EXPECT_TRUE(start && start->status == 302);
    if (!start) return "";
    const std::string login = start->Header("location");
    EXPECT_THAT(login, StartsWith("/sso/login?r="));
    auto page = browser.Do("GET", login);
    EXPECT_TRUE(page && page->status == 200);
    if (!page) return "";
    auto otp_page = browser.Do("POST", "/sso/login",
                               "username=alice&password=correct+horse&r=" + FormEscape(LoginTarget(page->body)) +
                                   "&csrf_token=" + FormEscape(CSRFToken(page->body)));
    EXPECT_TRUE(otp_page && otp_page->status == 200);
    if (!otp_page) return "";
    EXPECT_THAT(otp_page->body, HasSubstr("name=\"otp\""));
    auto done = browser.Do("POST", "/sso/login",
                           "otp=" + TOTP(std::time(nullptr)) + "&r=" + FormEscape(LoginTarget(otp_page->body)) +
                               "&csrf_token=" + FormEscape(CSRFToken(otp_page->body)));
    EXPECT_TRUE(done && done->status == final_status) << (done ? done->body : "") << server_->Stderr();
    EXPECT_EQ(browser.Has("_auth"), final_status == 302);
    return done ? done->Header("location") : "";
  }

  // Members are destroyed in reverse order, so the directory outlives the processes that use its
  // files.
  TempDir dir_;
  std::string public_key_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> auth_;
  std::unique_ptr<Process> server_;
};

TEST_F(LoginFlow, LoginTicketsExchangeAndLogout) {
  Browser browser(port_, kLoginHost);
  const std::string home =
      "/sso/?s=app.example.com%2F&d=https%3A%2F%2Fapp.example.com%2Fpage%3Fx%3D1&n=N1&g=admins,dev";
  EXPECT_EQ(LogIn(browser, home), home);
  EXPECT_TRUE(server_->WaitForStderr("successful login for user alice service=app.example.com/ client=127.0.0.1:"));
  // Without a key store (or tracing) nothing loads libcurl.
  EXPECT_FALSE(MapsLibcurl(server_->pid()));

  // Ticket issuing: back to the service with a ticket signed by our key.
  auto issued = browser.Do("GET", home);
  ASSERT_TRUE(issued);
  ASSERT_EQ(issued->status, 302) << issued->body;
  const std::string location = issued->Header("location");
  ASSERT_THAT(location,
              StartsWith("https://app.example.com/sso_login?d=https%3A%2F%2Fapp.example.com%2Fpage%3Fx%3D1&t="));
  EXPECT_EQ(QueryParam(location, "d"), "https://app.example.com/page?x=1");
  const std::string ticket = QueryParam(location, "t");
  auto t = Verify(ticket, public_key_);
  ASSERT_TRUE(t) << "ticket does not verify: " << ticket;
  EXPECT_EQ(t->user, "alice");
  EXPECT_EQ(t->service, "app.example.com/");
  EXPECT_EQ(t->domain, "example.com");
  EXPECT_EQ(t->nonce, "N1");
  EXPECT_THAT(t->groups, ElementsAre("dev"));
  const int64_t now = std::time(nullptr);
  EXPECT_GT(t->expires, now);
  EXPECT_LE(t->expires, now + 300 + 1);

  std::string tampered = ticket;
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(Verify(tampered, public_key_));

  // A second visit gets a new ticket; the service stays listed once.
  auto again = browser.Do("GET", home);
  ASSERT_TRUE(again && again->status == 302);
  auto confirm = browser.Do("GET", "/sso/logout");
  ASSERT_TRUE(confirm && confirm->status == 200);
  EXPECT_EQ(Count(confirm->body, "<li>app.example.com/</li>"), 1);

  // The service trades its ticket for one for another service; the rule
  // does not go the other way. A ticket without its nonce (leaked from a
  // sso_login URL, say) is not traded.
  Browser service(port_, kLoginHost);
  auto leaked = service.Do("POST", "/sso/exchange",
                           "cur_tkt=" + ticket +
                               "&cur_svc=app.example.com%2F&cur_nonce="
                               "&new_svc=other.example.com%2F&new_nonce=mine");
  ASSERT_TRUE(leaked);
  EXPECT_EQ(leaked->status, 400);
  EXPECT_EQ(leaked->body, "nonce mismatch\n");
  auto exchanged = service.Do("POST", "/sso/exchange",
                              "cur_tkt=" + ticket +
                                  "&cur_svc=app.example.com%2F&cur_nonce=N1"
                                  "&new_svc=other.example.com%2F&new_nonce=N2");
  ASSERT_TRUE(exchanged);
  ASSERT_EQ(exchanged->status, 200) << exchanged->body;
  EXPECT_EQ(exchanged->Header("content-type"), "text/plain");
  auto nt = Verify(exchanged->body, public_key_);
  ASSERT_TRUE(nt) << exchanged->body;
  EXPECT_EQ(nt->user, "alice");
  EXPECT_EQ(nt->service, "other.example.com/");
  EXPECT_EQ(nt->nonce, "N2");
  EXPECT_LE(nt->expires, t->expires);
  auto refused = service.Do("GET", "/sso/exchange?cur_tkt=" + exchanged->body +
                                       "&cur_svc=other.example.com%2F&cur_nonce=N2&new_svc=app.example.com%2F");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "Forbidden\n");
  EXPECT_TRUE(server_->WaitForStderr("unauthorized exchange request (other.example.com/ -> app.example.com/)"));

  // Logout: the progress page calls the service; the session is gone.
  auto out = browser.Do("POST", "/sso/logout", "csrf_token=" + FormEscape(CSRFToken(confirm->body)));
  ASSERT_TRUE(out);
  EXPECT_TRUE(server_->WaitForStderr("logout: user=alice services=app.example.com/ client=127.0.0.1:"))
      << server_->Stderr();
  ASSERT_EQ(out->status, 200) << out->body;
  EXPECT_THAT(out->body, HasSubstr("https://app.example.com/sso_logout"));
  EXPECT_THAT(out->Header("content-security-policy"), HasSubstr("connect-src *"));
  EXPECT_FALSE(browser.Has("_auth"));

  auto second = browser.Do("POST", "/sso/logout", "csrf_token=" + FormEscape(CSRFToken(confirm->body)));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 302);
  EXPECT_EQ(second->Header("location"), "/sso/login?r=%2Fsso%2Flogout%3F");

  // What the operator sees of all this, in Prometheus's own check.
  auto scraped = browser.Do("GET", "/metrics");
  ASSERT_TRUE(scraped && scraped->status == 200);
  const std::string& m = scraped->body;
  // Each kind of event this test caused is counted (the test makes several
  // of some: at least one each).
  for (const char* series : {
           R"(sso_login_attempts_total\{outcome="second_factor"\} [1-9])",
           R"(sso_login_attempts_total\{outcome="ok"\} [1-9])",
           R"(sso_login_attempts_total\{outcome="failed"\} [0-9])",
           R"(sso_login_attempts_total\{outcome="error"\} [0-9])",
           R"(sso_tickets_issued_total [1-9])",
           R"(sso_logouts_total 1)",
           R"(sso_exchanges_total\{outcome="ok"\} 1)",
           R"(sso_exchanges_total\{outcome="refused"\} 1)",
           R"(sso_auth_request_duration_seconds_count [1-9])",
           R"(sso_http_request_duration_seconds_count\{route="login"\} [1-9])",
           R"(sso_http_request_duration_seconds_count\{route="home"\} [1-9])",
           R"(sso_http_request_duration_seconds_count\{route="exchange"\} [1-9])",
           R"(sso_http_request_duration_seconds_bucket\{le="\+Inf",route="logout"\} [1-9])",
       }) {
    EXPECT_THAT(m, ::testing::ContainsRegex(series));
  }
  // Every request so far went through the load-shedding layer, which has
  // no limit here.
  EXPECT_THAT(m, ::testing::Not(HasSubstr("ls_allowed_requests 0\n")));
  EXPECT_THAT(m, ::testing::ContainsRegex("ls_allowed_requests [1-9]"));
  platform::metrics::PromtoolResult checked = platform::metrics::CheckWithPromtool(m);
  // 3: lint findings only, which are the load-shedding counters' fixed
  // names without "_total".
  EXPECT_TRUE(checked.exit_code == 0 || checked.exit_code == 3) << checked.output;
  std::istringstream findings(checked.output);
  for (std::string line; std::getline(findings, line);) {
    EXPECT_THAT(line, ::testing::StartsWith("ls_")) << line;
  }
}

// What a browser meets before it has signed in: a service that may not
// have tickets is refused at once, an allowed one is named on the password
// page, and a bookmarked login step is the client's mistake (400).
TEST_F(LoginFlow, BeforeSigningIn) {
  Browser browser(port_, kLoginHost);
  auto refused = browser.Do("GET", "/sso/?s=evil.example.com%2F&d=https%3A%2F%2Fevil.example.com%2F&n=N");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "unauthorized service\n");
  EXPECT_EQ(refused->Header("location"), "");
  EXPECT_TRUE(server_->WaitForStderr("login refused: unauthorized service: service=evil.example.com/"));

  auto start = browser.Do("GET", "/sso/?s=app.example.com%2F&d=https%3A%2F%2Fapp.example.com%2F&n=N");
  ASSERT_TRUE(start && start->status == 302);
  auto page = browser.Do("GET", start->Header("location"));
  ASSERT_TRUE(page && page->status == 200);
  EXPECT_THAT(page->body, HasSubstr("to continue to <strong>app.example.com/</strong>"));

  Browser fresh(port_, kLoginHost);
  auto bookmark = fresh.Do("GET", "/sso/login");
  ASSERT_TRUE(bookmark);
  EXPECT_EQ(bookmark->status, 400);
  EXPECT_EQ(bookmark->body, "bad request\n");

  // A browser's navigation gets each of these refusals as a page, with the
  // same status and message.
  const Headers navigation = {{"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"}};
  struct Case {
    std::string method, target, form;
    int status;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "/sso/?s=evil.example.com%2F&d=https%3A%2F%2Fevil.example.com%2F", "", 400, "unauthorized service"},
           {"GET", "/sso/?s=no+service", "", 400, "bad service"},
           {"GET", "/sso/login", "", 400, "bad request"},
           {"GET", "/sso/nothing", "", 404, "404 page not found"},
           {"POST", "/sso/login", "username=alice&password=x", 403, "Forbidden - CSRF token not found"},
       }) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = fresh.Do(c.method, c.target, c.form, navigation);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->Header("content-type"), "text/html; charset=utf-8");
    EXPECT_THAT(r->body, HasSubstr("<html lang=\"en\">"));
    EXPECT_THAT(r->body, HasSubstr("<p class=\"error\" role=\"alert\">" + c.message + "</p>"));
  }
  EXPECT_TRUE(
      server_->WaitForStderr("csrf refusal: Forbidden - CSRF token not found: POST /sso/login client=127.0.0.1:"));
}

// With the auth server gone the browser learns only that the service is
// unavailable; the socket's error goes to the log.
TEST_F(LoginFlow, AuthServerGoneIs503WithoutDetails) {
  Browser browser(port_, kLoginHost);
  auto start = browser.Do("GET", "/sso/?s=app.example.com%2F&d=https%3A%2F%2Fapp.example.com%2F&n=N");
  ASSERT_TRUE(start && start->status == 302);
  auto page = browser.Do("GET", start->Header("location"));
  ASSERT_TRUE(page && page->status == 200);
  auth_->Stop();
  auto r = browser.Do("POST", "/sso/login",
                      "username=alice&password=correct+horse&csrf_token=" + FormEscape(CSRFToken(page->body)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "The sign-in service is unavailable; try again later.\n");
  EXPECT_TRUE(server_->WaitForStderr("login error: ")) << server_->Stderr();
  EXPECT_THAT(server_->Stderr(), HasSubstr(dir_.Path("auth.sock")));
}

// Guessing is limited: wrong passwords past five block the name with 429,
// and a second step's cookie, replayed after each wrong code, allows five
// codes before the browser is back on the password page.
TEST_F(LoginFlow, GuessesAreLimited) {
  Browser browser(port_, kLoginHost);
  auto start = browser.Do("GET", "/sso/?s=app.example.com%2F&d=https%3A%2F%2Fapp.example.com%2F&n=N");
  ASSERT_TRUE(start && start->status == 302);
  auto page = browser.Do("GET", start->Header("location"));
  ASSERT_TRUE(page && page->status == 200);
  const std::string csrf = "&csrf_token=" + FormEscape(CSRFToken(page->body));

  // The second step first: the password is right, then the cookie of the
  // code page is replayed with a wrong code each time.
  auto otp_page = browser.Do("POST", "/sso/login", "username=alice&password=correct+horse" + csrf);
  ASSERT_TRUE(otp_page && otp_page->status == 200);
  ASSERT_THAT(otp_page->body, HasSubstr("name=\"otp\""));
  const std::string second_step = browser.Cookie("_login");
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    browser.Cookie("_login") = second_step;
    auto r = browser.Do("POST", "/sso/login", "otp=00000" + std::to_string(i) + csrf);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_THAT(r->body, HasSubstr("Authentication failed."));
    EXPECT_THAT(r->body, HasSubstr(i < 5 ? "name=\"otp\"" : "name=\"password\""));
  }
  browser.Cookie("_login") = second_step;
  auto replayed = browser.Do("POST", "/sso/login", "otp=" + TOTP(std::time(nullptr)) + csrf);
  ASSERT_TRUE(replayed);
  EXPECT_THAT(replayed->body, HasSubstr("name=\"password\""));
  EXPECT_FALSE(browser.Has("_auth"));

  // Those five codes were failures of alice's too: one more wrong password
  // blocks the name.
  auto wrong = browser.Do("POST", "/sso/login", "username=alice&password=wrong" + csrf);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 200);
  auto blocked = browser.Do("POST", "/sso/login", "username=alice&password=correct+horse" + csrf);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->status, 429);
  EXPECT_EQ(blocked->body, "Too many attempts; try again in 1 minutes.\n");
  EXPECT_TRUE(server_->WaitForStderr("login blocked: too many failed attempts: user=alice client=127.0.0.1:"));
}

TEST_F(LoginFlow, BadDestinationsAndATamperedCookieGetNoTicket) {
  Browser browser(port_, kLoginHost);
  const std::string home = "/sso/?s=app.example.com%2F&d=https%3A%2F%2Fapp.example.com%2F&n=N";
  LogIn(browser, home);

  struct Case {
    std::string query;
    std::string wantBody;  // empty: any message of the URL parser
  };
  for (const Case& c : std::vector<Case>{
           {"s=app.example.com%2F&d=http%3A%2F%2Fapp.example.com%2F", "bad destination scheme\n"},
           {"s=app.example.com%2F&d=https%3A%2F%2Fevil.example.com%2F", "unauthorized destination\n"},
           {"s=evil.example.com%2F&d=https%3A%2F%2Fevil.example.com%2F", "unauthorized service\n"},
           {"s=app.example.com%2F&d=https%3A%2F%2F%5B%3A%3A1", ""},
       }) {
    SCOPED_TRACE(c.query);
    auto r = browser.Do("GET", "/sso/?" + c.query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->Header("location"), "");
    if (!c.wantBody.empty()) {
      EXPECT_EQ(r->body, c.wantBody);
    }
    EXPECT_FALSE(r->body.empty());
  }
  EXPECT_TRUE(server_->WaitForStderr("auth error: bad destination scheme: user=alice service=app.example.com/"));

  std::string& cookie = browser.Cookie("_auth");
  ASSERT_GT(cookie.size(), 10u);
  cookie[cookie.size() / 2] = cookie[cookie.size() / 2] == 'A' ? 'B' : 'A';
  // A cookie that no longer reads is no session: deleted, and the user
  // asked to log in again.
  auto r = browser.Do("GET", home);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_THAT(r->Header("location"), ::testing::StartsWith("/sso/login?r="));
  EXPECT_FALSE(browser.Has("_auth"));
  EXPECT_TRUE(server_->WaitForStderr("ignoring unreadable session cookie: "));
}

// A destination as a browser sends it (the demo service takes it from the
// request line: unescaped characters in the query, a lone "%", a second
// "#") gets a ticket; an opaque one does not.
TEST_F(LoginFlow, DestinationsAsBrowsersSendThemGetTickets) {
  Browser browser(port_, kLoginHost);
  LogIn(browser, "/sso/?s=app.example.com%2F&d=https%3A%2F%2Fapp.example.com%2F&n=N");
  for (const std::string d : {"https://app.example.com/a%7Cb?q={x}^`|y",
                              "https://app.example.com/p?q=100%&r=\"<>\"#a#b", "https://app.example.com/a b"}) {
    SCOPED_TRACE(d);
    auto r = browser.Do("GET", "/sso/?s=app.example.com%2F&n=N&d=" + FormEscape(d));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302) << r->body;
    std::string escaped = FormEscape(d);  // with "%20" where the server writes "+"
    for (size_t at; (at = escaped.find("%20")) != std::string::npos;) escaped.replace(at, 3, "+");
    EXPECT_THAT(r->Header("location"), StartsWith("https://app.example.com/sso_login?d=" + escaped + "&t="));
  }
  auto opaque = browser.Do("GET", "/sso/?s=app.example.com%2F&n=N&d=" + FormEscape("https:app.example.com/x"));
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->status, 400);
  EXPECT_EQ(opaque->body, "unauthorized destination\n");
}

// A guarded URL too long to repeat in a redirect gets an answer, 414, not
// a connection closed without one.
TEST_F(LoginFlow, AGuardedURLTooLongForARedirectIs414) {
  Browser browser(port_, kLoginHost);
  auto r = browser.Do("GET", "/sso/?s=app.example.com%2F&q=" + std::string(47 << 10, '%'));
  ASSERT_TRUE(r) << server_->Stderr();
  EXPECT_EQ(r->status, 414);
  EXPECT_EQ(r->body, "Request URI Too Long\n");
  EXPECT_THAT(server_->Stderr(), ::testing::Not(HasSubstr("panic")));
}

// Behind a trusted proxy the auth server gets the forwarded client address;
// a forwarded value that is not an address leaves it unknown, rather than
// the proxy's own address.
class ProxiedLogin : public LoginFlow {
 protected:
  std::string ExtraConfig() override { return "http_server:\n  trusted_forwarders: ['127.0.0.1']\n"; }
};

TEST_F(ProxiedLogin, AForwardedValueThatIsNotAnAddressLeavesTheClientUnknown) {
  const std::string home = "/sso/?s=app.example.com%2F&d=https%3A%2F%2Fapp.example.com%2F&n=N";
  struct Case {
    std::string forwarded_for, auth_log;
  };
  for (const Case& c : std::vector<Case>{{"198.51.100.7", "client=198.51.100.7: "}, {"not-an-ip", "client=-: "}}) {
    SCOPED_TRACE(c.forwarded_for);
    Browser browser(port_, kLoginHost);
    auto start = browser.Do("GET", home);
    ASSERT_TRUE(start && start->status == 302);
    auto page = browser.Do("GET", start->Header("location"));
    ASSERT_TRUE(page && page->status == 200);
    auto otp_page = browser.Do("POST", "/sso/login",
                               "username=alice&password=correct+horse&csrf_token=" + FormEscape(CSRFToken(page->body)),
                               {{"X-Forwarded-For", c.forwarded_for}});
    ASSERT_TRUE(otp_page && otp_page->status == 200);
    EXPECT_TRUE(auth_->WaitForStderr(c.auth_log)) << auth_->Stderr();
  }
  EXPECT_THAT(auth_->Stderr(), ::testing::Not(HasSubstr("client=127.0.0.1")));
}

// The same server with a key store: the demo key store service over HTTPS
// with client certificates.
class KeystoreLogin : public LoginFlow {
 protected:
  std::string ExtraConfig() override {
    certs_ = platform::tls::testing::MakeTestCerts("localhost");
    EXPECT_TRUE(certs_->ok());
    ProcessOptions options;
    options.args = {"-addr", "127.0.0.1:0",      "-cert", certs_->server_cert,
                    "-key",  certs_->server_key, "-ca",   certs_->ca};
    auto ks = Process::Start(SSO_DEMO_KEYSTORE_PATH, options);
    EXPECT_TRUE(ks) << ks.error().message();
    if (!ks) return "";
    keystore_ = std::move(*ks);
    EXPECT_TRUE(keystore_->WaitForStderr("serving on 127.0.0.1:")) << keystore_->Stderr();
    const std::string log = keystore_->Stderr();
    const size_t at = log.find("serving on ") + std::string_view("serving on ").size();
    const std::string addr = log.substr(at, log.find('\n', at) - at);
    return "keystore:\n  url: https://" + addr + "/\n  tls:\n    cert: " + certs_->client_cert +
           "\n    key: " + certs_->client_key + "\n    ca: " + certs_->ca + "\n" + LifetimeConfig();
  }
  virtual std::string LifetimeConfig() { return ""; }

  // Declared before the key store process and so destroyed after it.
  std::unique_ptr<platform::tls::testing::TestCerts> certs_;
  std::unique_ptr<Process> keystore_;
};

TEST_F(KeystoreLogin, LoginOpensAndOnlyALogoutPostCloses) {
  EXPECT_TRUE(server_->WaitForStderr("keystore client enabled"));
  Browser browser(port_, kLoginHost);
  const std::string home = "/sso/?s=app.example.com%2F&d=https%3A%2F%2Fapp.example.com%2F&n=N1";
  EXPECT_EQ(LogIn(browser, home), home);
  EXPECT_TRUE(server_->WaitForStderr("successful login for user alice (key unlocked)")) << server_->Stderr();
  ASSERT_TRUE(keystore_->WaitForStderr("open user=alice ttl=72000"));
  EXPECT_TRUE(MapsLibcurl(server_->pid()));

  auto confirm = browser.Do("GET", "/sso/logout");
  ASSERT_TRUE(confirm && confirm->status == 200);
  auto out = browser.Do("POST", "/sso/logout", "csrf_token=" + FormEscape(CSRFToken(confirm->body)));
  ASSERT_TRUE(out && out->status == 200);
  ASSERT_TRUE(keystore_->WaitForStderr("close user=alice"));
  // The GET made no call: the one close is the POST's.
  const std::string log = keystore_->Stderr();
  EXPECT_EQ(Count(log, "open user="), 1) << log;
  EXPECT_EQ(Count(log, "close user="), 1) << log;
  EXPECT_EQ(log.find("correct horse"), std::string::npos);
}

// A lifetime the demo key store refuses to keep a key for: its 400 fails
// the login.
class KeystoreRefusingLogin : public KeystoreLogin {
 protected:
  // The login server starts and reports healthy with this value; the refusal comes only when a
  // login tries to open the key.
  std::string LifetimeConfig() override { return "auth_session_lifetime: 40000000\n"; }
};

TEST_F(KeystoreRefusingLogin, FailingOpenFailsTheLogin) {
  Browser browser(port_, kLoginHost);
  LogIn(browser, "/sso/?s=app.example.com%2F&d=https%3A%2F%2Fapp.example.com%2F&n=N1", 503);
  EXPECT_TRUE(server_->WaitForStderr("failed to unlock keystore for user alice: 400 - bad request"))
      << server_->Stderr();
  EXPECT_EQ(server_->Stderr().find("successful login"), std::string::npos);
}

}  // namespace
}  // namespace sso::integration
