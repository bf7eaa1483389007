// The two layers the router puts around the front end: the static files of
// the embedded set, and the headers of every other (dynamic) response.
#pragma once

#include "platform/http/handler.h"

namespace sso::server::pages {

// Serves the embedded directory "static": the request path, with the
// router's prefix + "/static/" already removed ("js/u2f.js"), names
// "static/js/u2f.js". Templates are outside that directory and so never
// reachable. Responses carry none of the dynamic headers; a file carries
// its own Cache-Control instead (a library file, pinned by its integrity
// value, "public, max-age=31536000, immutable"; the own files "no-cache",
// revalidated by Last-Modified), and goes out in its gzip form to a client
// that accepts gzip (Vary: Accept-Encoding). Thread-safe.
platform::http::Handler StaticFilesHandler();

// Sets, in this order and each replacing an earlier value: Pragma
// "no-cache", Cache-Control "no-store", Expires "-1", X-Frame-Options
// "DENY", X-XSS-Protection "1; mode=block", X-Content-Type-Options
// "nosniff", and the default Content-Security-Policy unless the response
// already carries one; then calls `next`, which may replace any of them.
platform::http::Handler withDynamicHeaders(platform::http::Handler next);

// The policy withDynamicHeaders sets: scripts, styles, images and requests
// from this server only (images also as data: URLs).
inline constexpr const char* kDefaultContentSecurityPolicy =
    "default-src 'none'; img-src 'self' data:; script-src 'self'; style-src 'self'; connect-src 'self';";

}  // namespace sso::server::pages
