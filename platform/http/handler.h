// The HTTP handler model: a Handler answers a Request through a
// ResponseWriter, and a layer (middleware) is a function from Handler to
// Handler that owns the wrapped handler by value.
//
// A handler runs on the event loop that read its request and must never
// block it. One that waits for a backend does so asynchronously: it takes
// a ResponseWriter::Pending, starts the call on the request's loop (the
// auth client) or hands blocking work to the loop's pool (Offload), and
// finishes the response from its continuation (see response_writer.h).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace sso::platform::http {

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Layer = std::function<Handler(Handler)>;

// The plain-text reply of every refusal a handler answers itself: the
// status, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", and `message` plus a line feed.
// Drops a Content-Length the handler may have set.
void Error(ResponseWriter& w, std::string_view message, int status);

// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);

// Redirects to `location` with `status` (301, 302, 303, ...). A location
// without scheme and host is taken relative to the request's path and
// cleaned (a trailing slash is kept). Non-ASCII bytes of the location are
// %-escaped. For GET and HEAD without a Content-Type set, the reply is
// marked text/html, and a GET gets a short link to the location.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

// `s` with the five characters that are special in HTML text and in quoted
// attribute values (& < > " ') replaced by character references.
std::string HTMLEscape(std::string_view s);

// Runs `work` on the request's blocking pool, then `then` on the request's
// loop. `work` runs on another thread: it must not touch the request or
// the response, only what it was given. False, running nothing, when the
// pool is full: the handler should answer Unavailable at once. For a
// request without a loop (a handler test) both run here, in turn.
[[nodiscard]] bool Offload(Request& r, std::move_only_function<void()> work, std::move_only_function<void()> then);

// The error of work that could not be started because the blocking pool
// is full; a handler given it answers Unavailable.
extern const platform::Error ErrBusy;  // "server busy"

// 503 "Service Unavailable" with "Retry-After: 1": the server is too busy
// for the request now and a retry may succeed.
void Unavailable(ResponseWriter& w);

// The reason phrase of a status code ("Not Found"), or "" for codes
// without one.
std::string_view StatusText(int status);

}  // namespace sso::platform::http
