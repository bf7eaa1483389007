// The response side of a handler. Header() stays mutable until the status
// is written; the first WriteHeader wins, and a Write before any
// WriteHeader implies 200. Implementations record the status and the
// number of body bytes written, for metrics and tests.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/http/header.h"

namespace sso::platform::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual http::Header& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view bytes) = 0;

  // 0 until a status is written.
  virtual int Status() const = 0;
  virtual size_t BytesWritten() const = 0;
};

}  // namespace sso::platform::http
