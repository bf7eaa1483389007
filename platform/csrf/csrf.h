// CSRF protection middleware. Each browser gets a random 32-byte token kept
// in an HMAC-authenticated cookie (keyed by the CSRF secrets). Pages embed a
// freshly masked copy of it (one-time pad: random mask, then mask XOR
// token, base64url), so the field differs on every page and never repeats
// the cookie's bytes (no BREACH-style compression oracle). Requests with an
// unsafe method (anything but GET, HEAD, OPTIONS, TRACE) must send a masked
// token that unmasks to the cookie's, in the form field or the header;
// otherwise they get 403 before the wrapped handler runs. Over TLS they
// must also come from our own origin (Origin, else Referer), because there
// a man in the middle of plain HTTP could plant a cookie of its own.
//
// Handlers read the field of the request they serve with TemplateField(r):
// the middleware leaves the token in the request's context (a value only
// our own code sets), so a continuation of the handler on any thread finds
// it too. Outside the middleware (CSRF off) the field is "", and nothing a
// client sends can make it anything else.
//
// The layer is immutable after construction and shared by all requests.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/clock.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace sso::platform::csrf {

struct Options {
  std::string cookie_name = "_csrf";
  std::string field_name = "csrf_token";     // hidden form field
  std::string header_name = "X-CSRF-Token";  // for scripts
  std::string path = "/";
  std::string domain{};  // empty: host-only
  // Cookie lifetime, and the oldest signed cookie accepted: 12 hours. Every
  // page (safe request) re-signs the cookie, so a form shown less than 12
  // hours ago is accepted; one left open longer gets a 403 on submit and a
  // fresh token with it.
  std::chrono::seconds max_age = std::chrono::hours(12);
  // Secure attribute: nullopt sets it when the request came over TLS
  // (scheme "https").
  std::optional<bool> secure{};
  bool http_only = true;
  const Clock* clock = nullptr;  // nullptr: SystemClock(); must outlive the layer
  // Answers a refused request (status 403, one of the messages below);
  // empty: the plain-text error reply. Lets the server log the refusal and
  // show browsers a page.
  std::function<void(http::ResponseWriter&, http::Request&, std::string_view message, int status)> refuse{};
};

// The 403 bodies (without the line feed the error reply adds).
inline constexpr std::string_view kTokenMissing = "Forbidden - CSRF token not found";
inline constexpr std::string_view kTokenInvalid = "Forbidden - CSRF token invalid";
inline constexpr std::string_view kNoReferer = "Forbidden - no Referer or Origin over TLS";
inline constexpr std::string_view kBadOrigin = "Forbidden - cross-origin request";

// The middleware keyed by `secrets` (their bytes as given): the first signs
// the cookies it writes, and a cookie signed by any of them is read, so a
// new secret can be rolled out to every replica before it signs. None may
// be empty, and there must be one: otherwise every request is answered 500,
// failing closed.
http::Layer Protect(std::vector<std::string> secrets, Options options = {});

// `<input type="hidden" name="csrf_token" value="...">` with a freshly
// masked token for `r`, or "" when `r` is not being served inside Protect.
std::string TemplateField(const http::Request& r);

// Just the masked token (for the header form), or "" as above.
std::string Token(const http::Request& r);

}  // namespace sso::platform::csrf
