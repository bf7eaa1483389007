// Test support for handlers, without sockets: a ResponseWriter that keeps
// what a handler wrote, and a builder for requests as the server would
// hand them over. Not thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/header.h"
#include "platform/http/request.h"
#include "platform/http/response_head.h"
#include "platform/http/response_writer.h"

namespace sso::platform::http {

// Records a response with the server's own semantics, for handler tests:
// ResponseWriter is the state both use, and ForEachResponseField the
// fields both send. An asynchronous handler's response is complete once
// Finished(); the test runs the request's loop until then, or uses fakes
// that answer at once.
class ResponseRecorder : public ResponseWriter {
 public:
  using ResponseWriter::ResponseWriter;
  // The status the client would see: 200 when the handler wrote nothing.
  int Code() const { return Status() == 0 ? 200 : Status(); }
  // The header fields the client would receive if the response ended now
  // (response_head.h): without the server's Date, and with "Connection:
  // close" only where the handler asked for it. The reference stays valid
  // until the next call.
  const http::Header& ResultHeader() const;
  // The Set-Cookie line the response sends for cookie `name`, or "" when
  // it sends none.
  std::string SetCookie(std::string_view name) const;

 private:
  mutable http::Header result_;
};

// The value a browser sends back for the cookie of a Set-Cookie line.
std::string CookieValue(std::string_view set_cookie);

// A request as the server would build it for `target` ("/p?q" or an
// absolute "https://host/p?q"): method, target, decoded path, raw path and
// query, host "example.com" unless the target names one (the header gets
// no Host field, as the server keeps it in `host`), remote_addr "192.0.2.1:1234", and the body. An "https"
// target also sets scheme "https" and an empty TLS state. A malformed
// target is a bug in the test: it aborts with a message.
Request NewRequest(std::string_view method, std::string_view target, std::string_view body = "");

}  // namespace sso::platform::http
