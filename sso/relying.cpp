/*
 * Runs a service's half of a single sign-on: it sends the browser to the login server, checks the
 * ticket that comes back, and answers logout requests. New checks the options, and the constructor
 * splits the service name into the host and path that later checks use. StartLogin puts one random
 * nonce both in a cookie and in the redirect; FinishLogin hands the cookie's copy to the validator
 * together with the ticket, so this class stores no login state between the two calls.
 */
#include "sso/relying.h"

#include <map>
#include <utility>

#include "platform/core/base64.h"
#include "platform/core/random.h"
#include "platform/http/cookie.h"
#include "platform/http/url.h"

namespace sso {

namespace http = platform::http;
using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;

SSO_DEFINE_ERROR(ErrLoginMethod, "sso_login takes GET only");
SSO_DEFINE_ERROR(ErrNoLogin, "no login in progress");

namespace {

// The logout answer: a 1x1 transparent GIF, so that the endpoint also works
// as the source of an image.
constexpr std::string_view kPixel(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21\xf9\x04\x01\x00\x00\x00\x00"
    "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b",
    43);

bool HasControl(std::string_view s) {
  for (char c : s) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // control characters, so UTF-8 text would be refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The nonce cookie under the service's path, for `max_age` seconds (-1
// deletes it). Lax: the browser brings it back on the login server's
// top-level redirect to sso_login.
http::Cookie NonceCookie(const std::string& name, const std::string& path, std::string value, int64_t max_age) {
  http::Cookie cookie;
  cookie.name = name;
  cookie.value = std::move(value);
  // Setting and deleting must use the same path: a browser treats another path as another cookie
  // and would keep the old nonce.
  cookie.path = path;
  cookie.max_age = max_age;
  cookie.http_only = true;
  cookie.secure = true;
  cookie.same_site = http::SameSite::kLax;
  return cookie;
}

// The non-empty groups, comma-separated.
std::string JoinGroups(const std::vector<std::string>& groups) {
  std::string out;
  for (const auto& g : groups) {
    // Skipped before the comma is added, so {"a", "", "b"} gives "a,b".
    if (g.empty()) continue;
    if (!out.empty()) out += ',';
    out += g;
  }
  return out;
}

}  // namespace

Result<void> CheckServiceName(std::string_view service) {
  size_t slash = service.find('/');
  if (slash == std::string_view::npos || slash == 0 || !service.ends_with('/')) {
    return Fail(Error::Format("service \"{}\" is not host[:port]/path/", service));
  }
  for (char c : service) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' || c == '/' || c == '_';
    if (!ok) return Fail(Error::Format("service \"{}\" holds a character other than a-z 0-9 . - : / _", service));
  }
  // The name is known to end in / here, so even a dot segment at its end is enclosed by slashes
  // and found. IsOwnURL compares this path with clean ones, so an unclean one would match no URL.
  if (service.find("//") != std::string_view::npos || service.find("/./") != std::string_view::npos ||
      service.find("/../") != std::string_view::npos) {
    return Fail(Error::Format("service \"{}\" has an unclean path", service));
  }
  return Ok();
}

std::string OriginOf(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "";
  std::string_view scheme = url.substr(0, scheme_end);
  if (scheme != "https" && scheme != "http") return "";
  size_t host_end = url.find_first_of("/?#", scheme_end + 3);
  std::string_view origin = url.substr(0, host_end);
  if (origin.size() == scheme_end + 3) return "";
  return std::string(origin);
}

std::optional<std::string> CleanTargetPath(std::string_view target) {
  if (!target.starts_with('/') || HasControl(target) || target.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view raw = target.substr(0, target.find_first_of("?#"));
  auto decoded = http::PathUnescape(raw);
  // Decoding comes before cleaning so that escaped dot segments are caught: "/wiki/%2e%2e/x"
  // becomes "/wiki/../x", which cleans to "/x", differs and is refused. Control characters are
  // checked again because %0A passes the first check.
  if (!decoded || HasControl(*decoded)) return std::nullopt;
  std::string clean = http::CleanPath(*decoded);
  if (decoded->ends_with('/') && !clean.ends_with('/')) clean += '/';
  if (clean != *decoded) return std::nullopt;
  return *std::move(decoded);
}

Result<RelyingService> RelyingService::New(RelyingOptions options, std::shared_ptr<const Validator> validator) {
  if (auto r = CheckServiceName(options.service); !r) return Fail(r.error());
  if (OriginOf(options.login_url).empty()) return Fail(Error::New("the login URL must be an http or https URL"));
  if (!options.login_url.ends_with('/')) return Fail(Error::New("the login URL must end in /"));
  if (options.nonce_cookie.empty()) return Fail(Error::New("no nonce cookie name"));
  if (!validator) return Fail(Error::New("no ticket validator"));
  return RelyingService(std::move(options), std::move(validator));
}

RelyingService::RelyingService(RelyingOptions options, std::shared_ptr<const Validator> validator)
    : options_(std::move(options)), validator_(std::move(validator)) {
  // New has made sure of a slash; without one, substr(npos) would throw. "app.example.com/wiki/"
  // splits into "app.example.com" and "/wiki/". The member is read because the parameter has been
  // moved from.
  size_t slash = options_.service.find('/');
  host_ = options_.service.substr(0, slash);
  path_ = options_.service.substr(slash);
  login_origin_ = OriginOf(options_.login_url);
}

void RelyingService::StartLogin(http::ResponseWriter& w, const http::Request& r, std::string_view destination) const {
  // 18 bytes make 24 base64 characters without padding, from an alphabet that needs no escaping in
  // a cookie or a query.
  std::string nonce = platform::Base64Encode(platform::RandomBytes(18), platform::Base64::kRawURL);
  http::SetCookie(w, NonceCookie(options_.nonce_cookie, path_, nonce, kLoginNonceLifetime.count()));
  std::multimap<std::string, std::string> query{
      {"s", options_.service}, {"d", std::string(destination)}, {"n", std::move(nonce)}};
  // Unset groups send no g at all, while a list that is set but empty sends an empty one.
  if (options_.groups) query.emplace("g", JoinGroups(*options_.groups));
  http::Redirect(w, r, options_.login_url + "?" + http::EncodeQuery(query), 302);
}

Result<Ticket> RelyingService::FinishLogin(http::ResponseWriter& w, const http::Request& r) const {
  if (r.method != "GET") {
    w.Header().Set("Allow", "GET");
    http::Error(w, "Method Not Allowed", 405);
    return Fail(ErrLoginMethod);
  }
  // Without our nonce cookie the ticket cannot be tied to a login this
  // browser started (an empty nonce would skip the check altogether).
  auto nonce = r.Cookie(options_.nonce_cookie);
  if (!nonce || nonce->empty()) {
    http::Error(
        w, "Login failed: no login in progress (cookie missing or expired); start again at https://" + options_.service,
        400);
    return Fail(ErrNoLogin);
  }
  // The deletion is set before validation, so a refused ticket uses up the browser's nonce too and
  // the next try has to begin with StartLogin.
  http::SetCookie(w, NonceCookie(options_.nonce_cookie, path_, "", -1));
  auto ticket = validator_->Validate(r.QueryValue("t"), *nonce, options_.service, options_.groups);
  if (!ticket) {
    if (platform::Is(ticket.error(), ErrUnauthorized)) {
      http::Error(w, "Forbidden: you are not in a group allowed to use " + options_.service, 403);
    } else {
      http::Error(w, "Login failed: " + std::string(ticket.error().message()), 403);
    }
    return Fail(ticket.error());
  }
  return ticket;
}

bool RelyingService::IsOwnURL(std::string_view url) const {
  std::string prefix = "https://" + host_;
  if (!url.starts_with(prefix)) return false;
  std::string_view rest = url.substr(prefix.size());
  if (!rest.starts_with(path_)) return false;
  auto path = CleanTargetPath(rest);
  return path && path->starts_with(path_);
}

std::string RelyingService::Destination(const http::Request& r) const {
  std::string destination = r.QueryValue("d");
  return IsOwnURL(destination) ? destination : "https://" + options_.service;
}

void RelyingService::Logout(http::ResponseWriter& w, const http::Request& r,
                            const std::function<void()>& end_session) const {
  // Origin is the browser's: a page elsewhere cannot claim the login
  // server's, so only that page may read the answer.
  std::string origin = r.header.Get("Origin");
  bool cors = !login_origin_.empty() && origin == login_origin_;
  if (cors) {
    w.Header().Set("Access-Control-Allow-Origin", origin);
    w.Header().Set("Access-Control-Allow-Credentials", "true");
  }
  // Set even when the origin does not match: the headers depend on Origin, so a cache must not
  // reuse one origin's answer for another.
  w.Header().Set("Vary", "Origin");
  // A preflight returns before end_session, so it logs nobody out.
  if (r.method == "OPTIONS") {
    if (cors) {
      w.Header().Set("Access-Control-Allow-Methods", "GET");
      w.Header().Set("Access-Control-Allow-Headers", "Content-Type");
      w.Header().Set("Access-Control-Max-Age", "600");
    }
    w.WriteHeader(204);
    return;
  }
  if (r.method != "GET" && r.method != "HEAD") {
    w.Header().Set("Allow", "GET, HEAD, OPTIONS");
    return http::Error(w, "Method Not Allowed", 405);
  }
  if (end_session) end_session();
  w.Header().Set("Content-Type", "image/gif");
  // Set explicitly so that HEAD, which sends no body, reports the same length as GET.
  w.Header().Set("Content-Length", std::to_string(kPixel.size()));
  w.WriteHeader(200);
  if (r.method != "HEAD") w.Write(kPixel);
}

}  // namespace sso
