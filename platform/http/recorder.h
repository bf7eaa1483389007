// Test support for handlers, without sockets: a ResponseWriter that keeps
// what a handler wrote, and a builder for requests as the server would
// hand them over. Not thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/header.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace sso::platform::http {

// Records a response with the server's semantics: the first WriteHeader
// wins, a Write before any WriteHeader implies 200, and the header seen by
// the client is the one at the moment the status was written (later
// changes to Header() are not part of the response).
class ResponseRecorder : public ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  void Write(std::string_view bytes) override;
  int Status() const override { return status_; }
  size_t BytesWritten() const override { return body_.size(); }

  // The status the client would see: 200 when the handler wrote nothing.
  int Code() const { return status_ == 0 ? 200 : status_; }
  const std::string& Body() const { return body_; }
  // The header as sent: the snapshot taken at WriteHeader, or the live
  // header if the handler never wrote anything.
  const http::Header& ResultHeader() const { return wrote_header_ ? snapshot_ : header_; }
  bool WroteHeader() const { return wrote_header_; }

 private:
  http::Header header_;
  http::Header snapshot_;
  bool wrote_header_ = false;
  int status_ = 0;
  std::string body_;
};

// A request as the server would build it for `target` ("/p?q" or an
// absolute "https://host/p?q"): method, target, decoded path, raw path and
// query, host "example.com" unless the target names one (the header gets
// no Host field, as the server keeps it in `host`), remote_addr "192.0.2.1:1234", and the body. An "https"
// target also sets scheme "https" and an empty TLS state. A malformed
// target is a bug in the test: it aborts with a message.
Request NewRequest(std::string_view method, std::string_view target, std::string_view body = "");

}  // namespace sso::platform::http
