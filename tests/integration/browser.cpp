/*
 * Support code for integration tests: it prepares key, user and configuration files, starts the
 * demo auth and login servers, and talks to them with a small HTTP/1.1 client. The files must
 * exist in the TempDir before the process that reads them starts: users.yml for StartDemoAuth,
 * server.yml for StartLoginServer. Each Browser::Do call opens a new connection, and the cookie
 * jar is what carries a session from one request to the next: Do sends it and Parse updates it.
 * The page and URL helpers pull out the values a test needs to build its next request.
 */
#include "tests/integration/browser.h"

#include <openssl/hmac.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "platform/core/ascii.h"
#include "platform/testing/net.h"
#include "tests/integration/process.h"

namespace sso::integration {
namespace {

// kTOTPSecretBase32, decoded.
const std::string kTOTPSecret = std::string("Hello!\xde\xad\xbe\xef", 10);

// Joins the chunks of a chunked body. "5\r\nhello\r\n0\r\n\r\n" gives "hello": the size line is
// read as hex 5, ten bytes are dropped, and the zero size ends the loop. A body that breaks off
// early yields what was read so far.
std::string Unchunk(std::string_view body) {
  std::string out;
  while (!body.empty()) {
    size_t eol = body.find("\r\n");
    if (eol == std::string_view::npos) break;
    size_t n = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
    if (n == 0) break;
    out += body.substr(eol + 2, n);
    // The cap covers a last chunk that is cut short, since removing more than the view holds is
    // undefined.
    body.remove_prefix(std::min(body.size(), eol + 2 + n + 2));
  }
  return out;
}

}  // namespace

// Computes the six-digit TOTP code for the test user's secret. Times within the same 30-second
// step give the same code: 30 and 59 both have counter 1.
std::string TOTP(int64_t unix_seconds) {
  uint64_t counter = static_cast<uint64_t>(unix_seconds / 30);
  unsigned char msg[8];
  // The counter is hashed as eight bytes with the highest first, so the loop fills the array from
  // the end.
  for (int i = 7; i >= 0; --i, counter >>= 8) msg[i] = static_cast<unsigned char>(counter & 0xff);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), kTOTPSecret.data(), static_cast<int>(kTOTPSecret.size()), msg, sizeof msg, mac, &len);
  // The low four bits of the last byte choose an offset from 0 to 15, so the four bytes read below
  // end at index 18 at most, inside the 20-byte SHA-1 result.
  const int off = mac[len - 1] & 0x0f;
  const uint32_t bin = (static_cast<uint32_t>(mac[off] & 0x7f) << 24) | (static_cast<uint32_t>(mac[off + 1]) << 16) |
                       (static_cast<uint32_t>(mac[off + 2]) << 8) | static_cast<uint32_t>(mac[off + 3]);
  char code[8];
  // Zero padding keeps the code at six characters: 42 becomes "000042".
  std::snprintf(code, sizeof code, "%06u", bin % 1000000);
  return code;
}

std::string FormEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would be invalid for isalnum and would index outside kHex. A
  // space becomes "%20", not "+".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

std::string FormUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size()) {
      // "%2F" is read as hex 47 and gives "/". Two characters that are not hex make stoi throw,
      // while a "%" with fewer than two characters after it is copied as it stands.
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Returns the first match, decoded: "r" in "/login?r=a%2Fb&x=1" gives "a/b". An absent parameter
// and an empty one both give "".
std::string QueryParam(std::string_view url, std::string_view name) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = url.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Including the "=" keeps "r" from matching a longer name such as "rd".
    if (pair.starts_with(std::string(name) + "=")) return FormUnescape(pair.substr(name.size() + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

// Finds the token by the literal attribute text, so name must come directly before value in the
// page's markup. Returns "" when the field is absent.
std::string CSRFToken(const std::string& page) {
  const std::string marker = "name=\"csrf_token\" value=\"";
  size_t at = page.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return page.substr(at, page.find('"', at) - at);
}

std::string LoginTarget(const std::string& page) {
  const std::string marker = "name=\"r\" value=\"";
  size_t at = page.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  std::string value = page.substr(at, page.find('"', at) - at);
  // The page escapes "&" in the attribute; nothing else occurs in a target.
  for (size_t amp; (amp = value.find("&amp;")) != std::string::npos;) value.replace(amp, 5, "&");
  return value;
}

// Makes a new random pair on each call and returns the raw public key, so that a test can verify
// tickets itself.
std::string WriteSigningKeys(testsupport::TempDir& dir) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  std::string public_key(reinterpret_cast<char*>(pk), sizeof pk);
  dir.WriteFile("secret.key", std::string(reinterpret_cast<char*>(sk), sizeof sk), 0600);
  dir.WriteFile("public.key", public_key);
  sodium_memzero(sk, sizeof sk);
  return public_key;
}

// Lets the demo auth program hash the password, so the file matches the format that program reads.
// `more` is appended unchanged and must continue the YAML list with the same indentation.
Result<void> WriteTestUsers(testsupport::TempDir& dir, const std::string& demo_auth, const std::string& more) {
  ProcessOptions options;
  options.args = {"hash"};
  options.stdin_data = "correct horse";
  auto hasher = Process::Start(demo_auth, options);
  if (!hasher) return std::unexpected(hasher.error());
  auto hashed = (*hasher)->Wait();
  if (!hashed || !hashed->Exited(0)) return std::unexpected(Error::New("hashing failed: " + (*hasher)->Stderr()));
  // The hash goes inside a quoted YAML value on one line, so the trailing newline has to go.
  std::string hash = (*hasher)->Stdout();
  while (!hash.empty() && hash.back() == '\n') hash.pop_back();
  dir.WriteFile("users.yml", "users:\n  - name: alice\n    password_hash: \"" + hash +
                                 "\"\n    totp_secret: " + std::string(kTOTPSecretBase32) +
                                 "\n    email: alice@example.com\n    groups: [users, dev]\n" + more);
  return {};
}

Result<std::unique_ptr<Process>> StartDemoAuth(testsupport::TempDir& dir, const std::string& demo_auth,
                                               const std::vector<std::string>& args) {
  ProcessOptions options;
  options.args = {"-socket", dir.Path("auth.sock"), "-users", dir.Path("users.yml")};
  options.args.insert(options.args.end(), args.begin(), args.end());
  auto auth = Process::Start(demo_auth, options);
  if (!auth) return std::unexpected(auth.error());
  // Waits for the startup message so that callers do not connect too early. Its count of 1 fits a
  // users file written without `more`.
  if (!(*auth)->WaitForStderr("serving 1 users")) {
    return std::unexpected(Error::New("demo auth server did not start: " + (*auth)->Stderr()));
  }
  return std::move(*auth);
}

// Writes its own key pair, so a test that needs the public key has to read it from public.key. The
// pattern is anchored at both ends and its dots are escaped, so it matches "app.example.com/" and
// nothing longer.
void WriteMinimalServerConfig(testsupport::TempDir& dir) {
  WriteSigningKeys(dir);
  dir.WriteFile("server.yml", "secret_key_file: " + dir.Path("secret.key") +
                                  "\npublic_key_file: " + dir.Path("public.key") +
                                  "\ndomain: example.com\nallowed_services: ['^app\\.example\\.com/$']\n"
                                  "auth_service: sso\nsession_secrets: [x]\n");
}

Result<StartedServer> StartLoginServer(testsupport::TempDir& dir, const std::string& server_path,
                                       const std::string& auth_socket, const std::string& host) {
  auto port = PickFreePort();
  if (!port) return std::unexpected(port.error());
  ProcessOptions options;
  options.args = {"-addr",    "127.0.0.1:" + std::to_string(*port), "-config", dir.Path("server.yml"), "-auth-socket",
                  auth_socket};
  auto p = Process::Start(server_path, options);
  if (!p) return std::unexpected(p.error());
  // A separate browser, so cookies set during the health check do not end up in a test's jar.
  Browser probe(*port, host);
  // Do returns nullopt while nothing listens on the port yet, which counts as not ready and is
  // tried again.
  if (!(*p)->WaitUntil([&] {
        auto r = probe.Do("GET", "/health");
        return r && r->status == 200;
      })) {
    return std::unexpected(Error::New("server did not become healthy: " + (*p)->Stderr()));
  }
  return StartedServer{std::move(*p), *port};
}

std::string Response::Header(const std::string& name) const {
  auto it = headers.find(name);
  // The check for an empty list is needed because Parse creates an empty "set-cookie" entry when a
  // response sets no cookies.
  return it == headers.end() || it->second.empty() ? "" : it->second.front();
}

std::string Browser::CookieHeader() const {
  std::string header;
  for (const auto& [k, v] : jar_) header += (header.empty() ? "" : "; ") + k + "=" + v;
  return header;
}

// Sends one request and returns its response without following redirects. "Connection: close"
// makes the server end the connection after the response, so the end of the stream marks the end
// of the body.
std::optional<Response> Browser::Do(uint16_t port, const std::string& method, const std::string& target,
                                    const std::string& form, const Headers& extra) {
  int fd = testsupport::DialTCP(port);
  if (fd < 0) return std::nullopt;
  std::string req = method + " " + target +
                    " HTTP/1.1\r\nHost: " + (host_.empty() ? "localhost:" + std::to_string(port) : host_) +
                    "\r\nConnection: close\r\n";
  if (!jar_.empty()) req += "Cookie: " + CookieHeader() + "\r\n";
  for (const auto& [k, v] : extra) req += k + ": " + v + "\r\n";
  if (method == "POST") {
    req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) + "\r\n";
  }
  // The form is appended for each method, but its length is announced for POST alone, so leave it
  // empty otherwise.
  req += "\r\n" + form;
  std::string raw;
  bool ok = testsupport::SendAll(fd, req);
  auto deadline = std::chrono::steady_clock::now() + kDefaultTimeout;
  while (ok && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Wakes at least once a second to look at the deadline again, so a silent server cannot block
    // the test for good.
    if (poll(&p, 1, 1000) <= 0) continue;
    char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // After a failed send or a timeout this parses whatever arrived; without a complete header block
  // the result is nullopt.
  return Parse(raw);
}

std::optional<Response> Browser::Parse(const std::string& raw) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return std::nullopt;
  Response r;
  // "HTTP/1.1 " takes nine characters, so the status code sits at offsets 9 to 11, which the size
  // check above guarantees.
  r.status = std::stoi(raw.substr(9, 3));
  r.body = raw.substr(end + 4);
  size_t line = raw.find("\r\n");
  // `line` points at the line break before the next header, starting with the one that ends the
  // status line. It reaches `end` at the blank line, so the body is not read as headers.
  while (line < end) {
    size_t next = raw.find("\r\n", line + 2);
    std::string h = raw.substr(line + 2, next - line - 2);
    size_t colon = h.find(':');
    if (colon != std::string::npos) {
      const std::string name = sso::platform::ascii::ToLower(h.substr(0, colon));
      std::string value = h.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      r.headers[name].push_back(value);
    }
    line = next;
  }
  if (r.Header("transfer-encoding") == "chunked") r.body = Unchunk(r.body);
  for (const std::string& set : r.headers["set-cookie"]) {
    // Keeps just the name and value: "sid=abc; Path=/" stores "abc" under "sid". Path and domain
    // are ignored, so the jar goes out with each request.
    std::string pair = set.substr(0, set.find(';'));
    size_t eq = pair.find('=');
    std::string name = pair.substr(0, eq), value = pair.substr(eq + 1);
    // Servers delete a cookie by sending it again with Max-Age=0 or an empty value, so either one
    // removes it from the jar.
    if (set.find("Max-Age=0") != std::string::npos || value.empty()) {
      jar_.erase(name);
    } else {
      jar_[name] = value;
    }
  }
  return r;
}

}  // namespace sso::integration
