// Test support for the process-level tests that talk HTTP to the built
// binaries: a plain client with a cookie jar, the form and URL codecs the
// login pages need, the test user's one-time passwords, and the key and
// config files every server under test starts from.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/testing/temp_dir.h"
#include "tests/integration/process.h"

namespace sso::integration {

// "Hello!" followed by 0xdeadbeef, in base32: the TOTP secret of test users.
inline constexpr std::string_view kTOTPSecretBase32 = "JBSWY3DPEHPK3PXP";

// The code for kTOTPSecretBase32 at `unix_seconds`: SHA-1, 30-second steps,
// six digits.
std::string TOTP(int64_t unix_seconds);

// Percent-escapes all but unreserved characters.
std::string FormEscape(std::string_view s);
// Undoes form encoding ('+' and %XX).
std::string FormUnescape(std::string_view s);
// The query parameter `name` of a URL, decoded; "" when absent.
std::string QueryParam(std::string_view url, std::string_view name);
// The value of the hidden CSRF field on a page; "" when absent.
std::string CSRFToken(const std::string& page);
// The destination a login page's form carries (its hidden "r"), as a
// browser posts it back; "" when there is none.
std::string LoginTarget(const std::string& page);

// Writes a fresh Ed25519 pair as secret.key (0600) and public.key into
// `dir`; returns the public key.
std::string WriteSigningKeys(testsupport::TempDir& dir);
// Writes users.yml with the one test user: alice, password "correct
// horse" (hashed by the demo auth server at `demo_auth`), one-time
// passwords from kTOTPSecretBase32, groups users and dev. `more` is
// appended to alice's entry (indented by four spaces).
[[nodiscard]] platform::Result<void> WriteTestUsers(testsupport::TempDir& dir, const std::string& demo_auth,
                                                    const std::string& more = "");
// Starts the demo auth server at `demo_auth` on dir/auth.sock with
// dir/users.yml and `args`; returns once it serves its one user.
[[nodiscard]] platform::Result<std::unique_ptr<Process>> StartDemoAuth(testsupport::TempDir& dir,
                                                                       const std::string& demo_auth,
                                                                       const std::vector<std::string>& args = {});
// Signing keys plus a server.yml with one allowed service, enough for a
// server that never reaches its auth server.
void WriteMinimalServerConfig(testsupport::TempDir& dir);

// A login server running from `server_path` with dir/server.yml and the
// auth server at `auth_socket`, on a port picked here.
struct StartedServer {
  std::unique_ptr<Process> process;
  uint16_t port = 0;
};
// Returns once "/health" answers 200 over plain HTTP (asked with Host
// `host`); fails with the server's standard error when it never does.
[[nodiscard]] platform::Result<StartedServer> StartLoginServer(testsupport::TempDir& dir,
                                                               const std::string& server_path,
                                                               const std::string& auth_socket, const std::string& host);

struct Response {
  int status = 0;
  std::map<std::string, std::vector<std::string>> headers;  // lower-case names
  std::string body;

  // The first value of `name` (lower case), or "".
  std::string Header(const std::string& name) const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// A browser of sorts: one request per connection, one cookie jar for every
// host (cookie names do not collide in these tests) that follows
// Set-Cookie, Max-Age=0 removes. Reads stop at kDefaultTimeout.
class Browser {
 public:
  // `port` is where Do without a port goes; `host` is the Host header,
  // "localhost:<port>" when empty.
  explicit Browser(uint16_t port = 0, std::string host = "") : port_(port), host_(std::move(host)) {}

  std::optional<Response> Do(uint16_t port, const std::string& method, const std::string& target,
                             const std::string& form = "", const Headers& extra = {});
  std::optional<Response> Do(const std::string& method, const std::string& target, const std::string& form = "",
                             const Headers& extra = {}) {
    return Do(port_, method, target, form, extra);
  }

  // The jar as a Cookie header's value ("" when empty).
  std::string CookieHeader() const;
  bool Has(const std::string& cookie) const { return jar_.count(cookie) != 0; }
  std::string& Cookie(const std::string& name) { return jar_[name]; }
  void Drop(const std::string& name) { jar_.erase(name); }

 private:
  std::optional<Response> Parse(const std::string& raw);

  uint16_t port_;
  std::string host_;
  std::map<std::string, std::string> jar_;
};

}  // namespace sso::integration
