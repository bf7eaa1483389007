// sso-gate behind Debian's nginx (auth_request), in front of an application
// that only echoes the identity headers it receives; the login is driven
// over HTTP against the built login server and the demo auth server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/testing/net.h"
#include "tests/integration/browser.h"
#include "tests/integration/process.h"

namespace sso::integration {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets its own temporary directory, four ports and four processes: the demo auth server,
// the login server, the gate and nginx, whose second server block plays the application. SetUp
// writes the config files, which refer to each other's ports, then starts the processes and waits
// for their ports. Requests then go through nginx, which asks the gate about each one to a
// protected path and sends browsers without a session to the login server. LogIn plays the user
// there and returns the callback URL, which the test sends back through nginx to open a session.
constexpr char kNginx[] = "/usr/sbin/nginx";

// The URL with query parameter `name` dropped.
std::string DropParam(const std::string& url, const std::string& name) {
  size_t q = url.find('?');
  std::string out = url.substr(0, q);
  std::string_view query = std::string_view(url).substr(q + 1);
  // The separator turns into '&' only once a pair has been kept, so dropping the first parameter
  // still leaves a valid query: "/a?d=1&t=2" without "d" becomes "/a?t=2".
  char sep = '?';
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The "=" keeps "d" from matching a longer name such as "dx=1". Names are compared as written,
    // without decoding.
    if (!pair.starts_with(name + "=")) {
      out += sep;
      out += pair;
      sep = '&';
    }
    // Without this break the last pair would loop forever: npos + 1 wraps to 0, and
    // remove_prefix(0) takes nothing away.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// "/path?query" of an absolute URL.
std::string PathOf(const std::string& url) {
  size_t scheme = url.find("://");
  return url.substr(url.find('/', scheme + 3));
}

// The nginx configuration of the README, with ports and paths filled in.
std::string NginxConfig(const std::string& dir, uint16_t nginx, uint16_t gate, uint16_t app) {
  // Shared by every location that proxies to the gate. HTTP/1.1 with an empty Connection header is
  // what lets nginx reuse the upstream's keepalive connections. The forwarded host is fixed text,
  // so a client's Host header does not reach the gate through it.
  const std::string gate_headers =
      "      proxy_pass http://sso_gate;\n"
      "      proxy_http_version 1.1;\n"
      "      proxy_set_header Connection \"\";\n"
      "      proxy_set_header X-Forwarded-Host localhost:" +
      std::to_string(nginx) +
      ";\n"
      "      proxy_set_header X-Forwarded-Proto $scheme;\n";
  // Builds the locations of one site. A 401 from the verify subrequest becomes an internal request
  // to start, and the bare "=" in error_page passes on the status start answers with, here a 302.
  // The identity headers are set from the subrequest's response, which overwrites what the client
  // sent. The two exact-match locations win over the prefix one, so login and logout reach the
  // gate without needing a session.
  auto protect = [&](const std::string& path) {
    return "    location " + path +
           " {\n"
           "      auth_request /_sso_gate/verify;\n"
           "      auth_request_set $sso_user $upstream_http_x_remote_user;\n"
           "      auth_request_set $sso_groups $upstream_http_x_remote_groups;\n"
           "      error_page 401 = /_sso_gate/start;\n"
           "      proxy_set_header X-Remote-User $sso_user;\n"
           "      proxy_set_header X-Remote-Groups $sso_groups;\n"
           "      proxy_pass http://127.0.0.1:" +
           std::to_string(app) +
           ";\n"
           "    }\n"
           "    location = " +
           path + "sso_login {\n" + gate_headers + "    }\n    location = " + path + "sso_logout {\n" + gate_headers +
           "    }\n";
  };
  // With no daemon and no master, nginx stays the very process the test started, and its errors go
  // to that process's stderr. The pid file and temp paths lie under `dir`, so no write access to
  // the system's directories is needed. In the internal location, the empty values stop the
  // client's X-Forwarded-Uri and X-Forwarded-Method from being passed on, and X-Original-URI is
  // overwritten with the URI nginx received.
  return "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log stderr warn;\npid " + dir +
         "/nginx.pid;\n"
         "events { worker_connections 64; }\n"
         "http {\n"
         "  access_log off;\n"
         "  client_body_temp_path " +
         dir + "/body;\n  proxy_temp_path " + dir + "/proxy;\n  fastcgi_temp_path " + dir +
         "/fastcgi;\n  uwsgi_temp_path " + dir + "/uwsgi;\n  scgi_temp_path " + dir +
         "/scgi;\n"
         "  upstream sso_gate { server 127.0.0.1:" +
         std::to_string(gate) +
         "; keepalive 8; }\n"
         "  server {\n"
         "    listen 127.0.0.1:" +
         std::to_string(nginx) + ";\n" + protect("/app/") + protect("/admin/") +
         "    location /_sso_gate/ {\n"
         "      internal;\n" +
         gate_headers +
         "      proxy_set_header X-Forwarded-Uri \"\";\n"
         "      proxy_set_header X-Forwarded-Method \"\";\n"
         "      proxy_pass_request_body off;\n"
         "      proxy_set_header Content-Length \"\";\n"
         "      proxy_set_header X-Original-URI $request_uri;\n"
         "    }\n"
         "  }\n"
         "  server {\n"
         "    listen 127.0.0.1:" +
         std::to_string(app) +
         ";\n"
         "    default_type text/plain;\n"
         "    location / { return 200 \"user=[$http_x_remote_user] groups=[$http_x_remote_groups] "
         "uri=[$request_uri]\\n\"; }\n"
         "  }\n"
         "}\n";
}

// True once something accepts on `port`; false when `p` ends first or kDefaultTimeout runs out.
bool WaitForPort(uint16_t port, Process& p) {
  auto deadline = std::chrono::steady_clock::now() + kDefaultTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = testsupport::DialTCP(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    // The wait on the process doubles as the 20 ms pause between dials, so a server that dies at
    // startup fails the test at once rather than at the deadline.
    if (p.Wait(std::chrono::milliseconds(20))) return false;
  }
  return false;
}

// gtest builds a new fixture for each test, so sessions, used tickets and the gate's counters
// start from nothing every time. Tests may therefore check exact counts.
class GateBehindNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kNginx)) GTEST_SKIP() << "no nginx at " << kNginx;
    // sodium_init returns 1 when the library is already initialised, which is no failure; only a
    // negative value is.
    ASSERT_GE(sodium_init(), 0);
    WriteSigningKeys(dir_);

    auto users = WriteTestUsers(dir_, SSO_DEMO_AUTH_PATH);
    ASSERT_TRUE(users) << users.error().message();

    // All ports must be known before the first file is written: server.yml names nginx's port,
    // gate.yml the login server's and nginx's, and nginx.conf the gate's and the application's.
    for (uint16_t* port : {&login_port_, &gate_port_, &nginx_port_, &app_port_}) {
      auto picked = PickFreePort();
      ASSERT_TRUE(picked) << picked.error().message();
      *port = *picked;
    }
    const std::string site = "localhost:" + std::to_string(nginx_port_);
    // The service patterns are anchored at both ends, so just the two site roots match. The
    // url_path_prefix has to agree with the "/sso/" that ends login_url in gate.yml.
    dir_.WriteFile("server.yml",
                   "secret_key_file: " + dir_.Path("secret.key") + "\npublic_key_file: " + dir_.Path("public.key") +
                       "\ndomain: example.com\n"
                       "allowed_services: ['^" +
                       site + "/app/$', '^" + site +
                       "/admin/$']\n"
                       "auth_service: sso\nurl_path_prefix: /sso/\n"
                       "session_secrets: [0123456789abcdef0123456789abcdef, fedcba9876543210fedcba9876543210]\n"
                       "csrf_secret: a csrf secret for the test\n");
    const std::string host = "localhost:" + std::to_string(nginx_port_);
    dir_.WriteFile("gate.yml", "listen: 127.0.0.1:" + std::to_string(gate_port_) + "\nlogin_url: http://127.0.0.1:" +
                                   std::to_string(login_port_) + "/sso/\npublic_key_file: " + dir_.Path("public.key") +
                                   "\ndomain: example.com\nstate_dir: " + dir_.Path("gate-state") +
                                   "\ntrusted_proxies: [127.0.0.1]\nsites:\n"
                                   "  - service: " +
                                   host + "/app/\n    session_lifetime: 1h\n  - service: " + host +
                                   "/admin/\n    groups: [admins]\n");
    // The directory must exist before nginx starts, as it is nginx's prefix and holds its pid file
    // and temp directories.
    std::filesystem::create_directory(dir_.Path("nginx"));
    dir_.WriteFile("nginx.conf", NginxConfig(dir_.Path("nginx"), nginx_port_, gate_port_, app_port_));

    // The auth server listens on a Unix socket, so WaitForPort cannot watch it; StartDemoAuth
    // itself returns only when it is serving.
    auto auth = StartDemoAuth(dir_, SSO_DEMO_AUTH_PATH);
    ASSERT_TRUE(auth) << auth.error().message();
    auth_ = std::move(*auth);

    // Started by hand because StartLoginServer picks its own port, while gate.yml already names
    // login_port_.
    ProcessOptions server_options;
    server_options.args = {"-addr",        "127.0.0.1:" + std::to_string(login_port_),
                           "-config",      dir_.Path("server.yml"),
                           "-auth-socket", dir_.Path("auth.sock")};
    auto server = Process::Start(SSO_SERVER_PATH, server_options);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);

    ProcessOptions gate_options;
    gate_options.args = {"-config", dir_.Path("gate.yml")};
    auto gate = Process::Start(SSO_GATE_PATH, gate_options);
    ASSERT_TRUE(gate) << gate.error().message();
    gate_ = std::move(*gate);

    ProcessOptions nginx_options;
    // "-e stderr" covers errors nginx reports before it has read error_log from its config, so a
    // config mistake shows up in the failure message.
    nginx_options.args = {"-e", "stderr", "-p", dir_.Path("nginx"), "-c", dir_.Path("nginx.conf")};
    auto nginx = Process::Start(kNginx, nginx_options);
    ASSERT_TRUE(nginx) << nginx.error().message();
    nginx_ = std::move(*nginx);

    ASSERT_TRUE(WaitForPort(login_port_, *server_)) << server_->Stderr();
    ASSERT_TRUE(WaitForPort(gate_port_, *gate_)) << gate_->Stderr();
    ASSERT_TRUE(WaitForPort(nginx_port_, *nginx_)) << nginx_->Stderr();
    // The application is a server block of the same nginx, hence the same process with another
    // port.
    ASSERT_TRUE(WaitForPort(app_port_, *nginx_)) << nginx_->Stderr();
  }

  // Logs in at the login server from the home page URL `home` and returns
  // the login server's redirect to the site's sso_login ("" when it answers
  // `want` other than 302).
  std::string LogIn(Browser& browser, const std::string& home, int want = 302) {
    auto start = browser.Do(login_port_, "GET", PathOf(home));
    // Checks here are EXPECT with an early return, since gtest's ASSERT macros work only in
    // functions that return void.
    EXPECT_TRUE(start && start->status == 302);
    if (!start) return "";
    std::string login = start->Header("location");
    // A browser without a login session is sent to the form. One that has logged in before gets
    // the ticket redirect straight away, which is returned below without looking at `want`.
    if (login.starts_with("/sso/login")) {
      auto page = browser.Do(login_port_, "GET", login);
      EXPECT_TRUE(page && page->status == 200);
      if (!page) return "";
      auto otp_page =
          browser.Do(login_port_, "POST", "/sso/login",
                     "username=alice&password=correct+horse&csrf_token=" + FormEscape(CSRFToken(page->body)));
      EXPECT_TRUE(otp_page && otp_page->status == 200);
      if (!otp_page) return "";
      auto done =
          browser.Do(login_port_, "POST", "/sso/login",
                     "otp=" + TOTP(std::time(nullptr)) + "&csrf_token=" + FormEscape(CSRFToken(otp_page->body)));
      EXPECT_TRUE(done && done->status == 302) << server_->Stderr();
      // The password and the one-time code only open a session at the login server. Asking for the
      // home URL again is what yields the ticket, or the refusal the caller wants.
      auto issued = browser.Do(login_port_, "GET", PathOf(home));
      EXPECT_TRUE(issued && issued->status == want) << (issued ? issued->body : "");
      return issued ? issued->Header("location") : "";
    }
    return login;
  }

  // A request to the site through nginx, with identity headers forged by
  // the client.
  std::optional<Response> Get(Browser& browser, const std::string& target) {
    // The underscore spelling matters because nginx's $http_x_remote_user variable, which the
    // application echoes, would read either form of the name.
    return browser.Do(nginx_port_, "GET", target, "",
                      {{"X-Remote-User", "mallory"}, {"X-Remote-Groups", "admins"}, {"X_Remote_User", "mallory"}});
  }

  // The gate writes https into its URLs although nginx listens on plain HTTP here, so tests strip
  // them with PathOf and dial the port themselves.
  std::string Site() const { return "https://localhost:" + std::to_string(nginx_port_); }

  // Members are destroyed in reverse order, so the processes go before the directory that holds
  // their files and socket. Keep dir_ first.
  TempDir dir_;
  uint16_t login_port_ = 0, gate_port_ = 0, nginx_port_ = 0, app_port_ = 0;
  std::unique_ptr<Process> auth_, server_, gate_, nginx_;
};

TEST_F(GateBehindNginx, LoginPassesIdentityAndLogoutEndsIt) {
  Browser browser;
  // No session: nginx sends the browser to the login server.
  auto first = Get(browser, "/app/page?x=1");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 302) << first->body << gate_->Stderr() << nginx_->Stderr();
  const std::string home = first->Header("location");
  ASSERT_THAT(home, StartsWith("http://127.0.0.1:" + std::to_string(login_port_) + "/sso/?"));
  EXPECT_EQ(QueryParam(home, "s"), "localhost:" + std::to_string(nginx_port_) + "/app/");
  EXPECT_EQ(QueryParam(home, "d"), Site() + "/app/page?x=1");
  ASSERT_TRUE(browser.Has("_sso_gate_app_nonce"));
  EXPECT_THAT(first->body, ::testing::Not(HasSubstr("mallory")));

  const std::string callback = LogIn(browser, home);
  ASSERT_THAT(callback, StartsWith(Site() + "/app/sso_login?"));
  auto login = browser.Do(nginx_port_, "GET", PathOf(callback));
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 302) << login->body << gate_->Stderr();
  EXPECT_EQ(login->Header("location"), Site() + "/app/page?x=1");
  ASSERT_TRUE(browser.Has("_sso_gate_app"));

  // The application sees the gate's identity, never the client's.
  auto page = Get(browser, "/app/page?x=1");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200) << page->body;
  EXPECT_THAT(page->body, HasSubstr("user=[alice]"));
  // MatchesRegex must match the whole body, so nothing may follow the URI but the newline. The
  // groups may come in any order.
  EXPECT_THAT(page->body, ::testing::MatchesRegex("user=\\[alice\\] groups=\\[[a-z,]*\\] uri=\\[/app/page\\?x=1\\]\n"));
  EXPECT_THAT(page->body, ::testing::Not(HasSubstr("mallory")));
  EXPECT_THAT(page->body, ::testing::Not(HasSubstr("admins")));

  // The ticket served its one login: replayed, with the nonce used (the
  // login is over: no login in progress) or with a fresh one, it is
  // refused.
  auto replay = browser.Do(nginx_port_, "GET", PathOf(callback));
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->status, 400);
  Browser other;
  ASSERT_TRUE(Get(other, "/app/"));
  ASSERT_TRUE(other.Has("_sso_gate_app_nonce"));
  auto replay_fresh = other.Do(nginx_port_, "GET", PathOf(callback));
  ASSERT_TRUE(replay_fresh);
  EXPECT_EQ(replay_fresh->status, 403);
  EXPECT_FALSE(other.Has("_sso_gate_app"));

  // Logout, as the login server's logout page calls it.
  const std::string login_origin = "http://127.0.0.1:" + std::to_string(login_port_);
  // Saved now because the logout response removes the cookie from the jar.
  const std::string kept = browser.Cookie("_sso_gate_app");
  auto out = browser.Do(nginx_port_, "GET", "/app/sso_logout", "", {{"Origin", login_origin}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 200);
  // Browsers accept a credentialed cross-origin answer only if it names the exact origin; "*"
  // would not do.
  EXPECT_EQ(out->Header("access-control-allow-origin"), login_origin);
  EXPECT_EQ(out->Header("access-control-allow-credentials"), "true");
  EXPECT_FALSE(browser.Has("_sso_gate_app"));
  auto after = Get(browser, "/app/page");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 302);
  // A copy of the cookie kept from before is ended too.
  browser.Cookie("_sso_gate_app") = kept;
  // The same value passed before the logout, so this 302 shows that the gate itself ended the
  // session and did not just clear the cookie.
  auto copy = Get(browser, "/app/page");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->status, 302);
  EXPECT_THAT(copy->body, ::testing::Not(HasSubstr("mallory")));

  // The gate's own port tells the operator what happened: one check passed
  // (the page), four found no session (first, other, after, copy); one
  // session started and one ended.
  auto health = browser.Do(gate_port_, "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "OK");
  auto metrics = browser.Do(gate_port_, "GET", "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  // The newline in each expected line keeps "1" from matching "10". Callback and logout requests
  // add nothing to the verification counts, as their locations have no auth_request.
  for (const char* line :
       {"sso_gate_verifications_total{outcome=\"ok\"} 1\n", "sso_gate_verifications_total{outcome=\"no_session\"} 4\n",
        "sso_gate_verifications_total{outcome=\"unknown_site\"} 0\n", "sso_gate_sessions_started_total 1\n",
        "sso_gate_sessions_ended_total 1\n"}) {
    EXPECT_THAT(metrics->body, HasSubstr(line));
  }
}

TEST_F(GateBehindNginx, BadInputNeverPasses) {
  Browser browser;
  // This visit is made for its nonce cookie, which goes into the hand-built login URL as "n".
  ASSERT_TRUE(Get(browser, "/app/"));
  const std::string home = "http://127.0.0.1:" + std::to_string(login_port_) +
                           "/sso/?s=" + FormEscape("localhost:" + std::to_string(nginx_port_) + "/app/") +
                           "&d=" + FormEscape(Site() + "/app/") + "&n=" + browser.Cookie("_sso_gate_app_nonce");
  const std::string callback = LogIn(browser, home);
  ASSERT_THAT(callback, StartsWith(Site() + "/app/sso_login?"));

  // The ticket for /app/ is refused by /admin/, even with a nonce cookie
  // of that site.
  ASSERT_TRUE(Get(browser, "/admin/"));
  ASSERT_TRUE(browser.Has("_sso_gate_admin_nonce"));
  std::string foreign = PathOf(callback);
  // Replaces the four characters "/app", so "/app/sso_login?..." becomes "/admin/sso_login?..."
  // with the ticket untouched.
  foreign.replace(0, 4, "/admin");
  auto refused = browser.Do(nginx_port_, "GET", foreign);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_FALSE(browser.Has("_sso_gate_admin"));

  // A destination off the site is replaced by the site's own page.
  std::string off_site = DropParam(PathOf(callback), "d") + "&d=" + FormEscape("https://evil.example/app/");
  // The same ticket still works here, so its refusal at /admin/ did not use it up.
  auto login = browser.Do(nginx_port_, "GET", off_site);
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 302) << login->body;
  EXPECT_EQ(login->Header("location"), Site() + "/app/");
  ASSERT_TRUE(browser.Has("_sso_gate_app"));
  auto ok = Get(browser, "/app/");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status, 200);

  // A session for /app/ does not vouch for /admin/ because the client names
  // /app/ in a header nginx passes on.
  for (const char* header : {"X-Forwarded-Uri", "X-Original-URI"}) {
    SCOPED_TRACE(header);
    auto r = browser.Do(nginx_port_, "GET", "/admin/secret", "", {{header, "/app/"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    EXPECT_THAT(r->body, ::testing::Not(HasSubstr("user=[alice]")));
  }

  // Tampered and truncated cookies: back to the login server.
  const std::string good = browser.Cookie("_sso_gate_app");
  std::string tampered = good;
  // Picking 'B' when the character is already 'A' guarantees that the value really changes.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {tampered, good.substr(0, good.size() / 2), std::string("x")}) {
    browser.Cookie("_sso_gate_app") = bad;
    auto r = Get(browser, "/app/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    EXPECT_THAT(r->Header("location"), StartsWith("http://127.0.0.1:" + std::to_string(login_port_) + "/sso/?"));
    EXPECT_THAT(r->body, ::testing::Not(HasSubstr("mallory")));
  }
  // Put back so that the next request carries a valid session, and a refusal can only be due to
  // its path.
  browser.Cookie("_sso_gate_app") = good;
  // The path may not climb out of the protected site into another.
  auto climbing = Get(browser, "/app/%2e%2e/admin/");
  ASSERT_TRUE(climbing);
  EXPECT_NE(climbing->status, 200);

  // The gate's own endpoints are not reachable from outside.
  for (const std::string target : {"/_sso_gate/verify", "/_sso_gate/start"}) {
    auto r = browser.Do(nginx_port_, "GET", target, "", {{"X-Original-URI", "/app/"}});
    ASSERT_TRUE(r);
    // The "internal" directive makes nginx answer 404 to requests from clients.
    EXPECT_EQ(r->status, 404) << target;
  }
}

TEST_F(GateBehindNginx, MissingGroupIsForbidden) {
  Browser browser;
  auto first = Get(browser, "/admin/");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 302);
  const std::string home = first->Header("location");
  EXPECT_EQ(QueryParam(home, "g"), "admins");
  // The login server itself refuses: alice is not in admins.
  std::string refused = LogIn(browser, home, 403);
  EXPECT_EQ(refused, "");
  // Without "g" (edited out by the user) the ticket is issued, and the gate
  // refuses it.
  const std::string callback = LogIn(browser, DropParam(home, "g"));
  ASSERT_THAT(callback, StartsWith(Site() + "/admin/sso_login?"));
  auto login = browser.Do(nginx_port_, "GET", PathOf(callback));
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 403) << login->body;
  EXPECT_THAT(login->body, HasSubstr("Forbidden"));
  EXPECT_FALSE(browser.Has("_sso_gate_admin"));
  auto page = Get(browser, "/admin/");
  ASSERT_TRUE(page);
  // The refused ticket left no session behind, so the next visit starts over at the login server.
  EXPECT_EQ(page->status, 302);
}

}  // namespace
}  // namespace sso::integration
