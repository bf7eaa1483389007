// The backend client: JSON remote calls over HTTP(S) to a replicated,
// optionally sharded service. Each call POSTs one JSON value to a path
// under the service's base URL, trying its targets in turn with
// randomized exponential back-off until the caller's context ends, and
// decodes the JSON reply. A call blocks its thread for the whole exchange,
// retries included: from a request handler it runs on the blocking pool
// (platform::http::Offload), never on an event loop.
//
// Thread-safe: any number of calls may run at once on one backend.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "clientutil/options.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

namespace sso::clientutil {

// The payload of the error a call returns for an HTTP reply other than 200;
// the error's text is "STATUS - BODY". Read it with err.As<RemoteError>().
class RemoteError {
 public:
  RemoteError(int status, std::string body) : statusCode_(status), body_(std::move(body)) {}
  int StatusCode() const { return statusCode_; }
  const std::string& Body() const { return body_; }
  std::string Error() const;

 private:
  int statusCode_;
  std::string body_;
};

// "not a JSON response": a 200 reply of another content type.
extern const platform::Error ErrNotJSON;

class Backend {
 public:
  virtual ~Backend() = default;
  // Sends `request` to `path` ("/api/open") and, when `response` is given,
  // decodes the reply into it. `shard` selects the host of a sharded
  // backend (it must not be empty there) and is ignored otherwise. Errors
  // are returned unchanged: the encoder's, "call without shard to sharded
  // service URL", a RemoteError, the last transport error or "no available
  // backends" when the context ended, ErrNotJSON, the decoder's.
  [[nodiscard]] virtual platform::Result<void> Call(const platform::Context& ctx, std::string_view shard,
                                                    std::string_view path, const nlohmann::ordered_json& request,
                                                    nlohmann::json* response) = 0;
  // Stops the background address updates.
  virtual void Close() = 0;
};

// Resolves the URL's host once before returning. Fails with the URL's
// parse error or the TLS files' errors.
[[nodiscard]] platform::Result<std::unique_ptr<Backend>> NewBackend(const BackendOptions& config);

}  // namespace sso::clientutil
