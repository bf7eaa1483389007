// The HTTP handler model: a Handler answers a Request through a
// ResponseWriter, and a layer (middleware) is a function from Handler to
// Handler that owns the wrapped handler by value.
#pragma once

#include <functional>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace sso::platform::http {

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Layer = std::function<Handler(Handler)>;

// The plain-text reply of every refusal a handler answers itself: the
// status, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", and `message` plus a line feed.
void Error(ResponseWriter& w, std::string_view message, int status);

// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);

// Redirects to `location` (made absolute-path relative to the request when
// it is relative) with `status` (301, 302, 303, ...).
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

}  // namespace sso::platform::http
