// The Set-Cookie line: one builder for every cookie the servers write (the
// session stores, the relying services, the gate), in the shape of Go's
// http.Cookie. Attribute values are cut down to the bytes their grammar
// allows, so neither a configured path nor a value can end an attribute
// early, add one, or split the header. Pure values: safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace sso::platform::http {

class ResponseWriter;

enum class SameSite {
  kUnset,  // no attribute: the browser's default
  kLax,
  kStrict,
  kNone,  // browsers accept it only with Secure
};

struct Cookie {
  // Every member has an initializer, so designated initializers may leave
  // any of them out.
  std::string name{};    // must be an HTTP token, or no line is written
  std::string value{};   // bytes outside the cookie grammar are dropped
  std::string path{};    // "" writes no Path
  std::string domain{};  // "" writes no Domain: the cookie stays with this host
  // Written as Expires when set.
  std::optional<std::chrono::system_clock::time_point> expires{};
  // 0: no Max-Age; negative: "Max-Age=0", delete the cookie now; positive:
  // that many seconds.
  int64_t max_age = 0;
  bool http_only = false;
  bool secure = false;
  SameSite same_site = SameSite::kUnset;

  // The Set-Cookie value, attributes in Go's order (Path, Domain, Expires,
  // Max-Age, HttpOnly, Secure, SameSite); "" when the name is not a token.
  std::string String() const;
};

// The Expires of a deleting cookie, which older browsers need beside
// "Max-Age=0": "Thu, 01 Jan 1970 00:00:01 GMT".
inline constexpr std::chrono::system_clock::time_point kExpiredCookieTime{std::chrono::seconds(1)};

// Adds the Set-Cookie header for `cookie` to `w`, unless its name is
// invalid. Call before the status is written.
void SetCookie(ResponseWriter& w, const Cookie& cookie);

}  // namespace sso::platform::http
