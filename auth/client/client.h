// The auth server client. Each Authenticate opens one UNIX stream
// connection, sends "auth " + the encoded request + CRLF, reads one
// response line and closes the connection. A refusal by the auth server is
// a Response, not an error. The call returns promptly with the context's
// error when the caller's context ends first; there is no other time limit.
// A reply line longer than kMaxReplyLine bytes (line end not counted) is
// refused with ErrReplyTooLong: no honest reply comes near it.
//
// The call holds a platform::BlockingScope while it waits on the socket.
//
// Thread-safe: any number of calls may run at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "auth/codec.h"
#include "auth/protocol.h"
#include "platform/core/context.h"

namespace sso::auth::client {

inline constexpr std::string_view DefaultSocketPath = "/run/auth/socket";

inline constexpr size_t kMaxReplyLine = 1 << 20;
extern const platform::Error ErrReplyTooLong;  // "auth: reply line too long"

class AuthClient {
 public:
  virtual ~AuthClient() = default;
  [[nodiscard]] virtual platform::Result<Response> Authenticate(const platform::Context& ctx,
                                                                const Request& req) = 0;
};

// Does not connect; the socket is first used by Authenticate. `codec` must
// outlive the client.
std::unique_ptr<AuthClient> New(std::string socket_path, const Codec& codec);

}  // namespace sso::auth::client
