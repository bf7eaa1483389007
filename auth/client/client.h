// The auth server client. Each Authenticate opens one UNIX stream
// connection, sends "auth " + the encoded request + CRLF, reads one
// response line and closes the connection. A refusal by the auth server is
// a Response, not an error. The exchange is asynchronous on the caller's
// event loop (Asio's local stream socket: non-blocking connect, send and
// receive), so a login waiting for the auth server holds no thread. It ends
// promptly with the context's error when the caller's context ends first
// (the browser left, the deadline passed); there is no other time limit.
// A reply line longer than kMaxReplyLine bytes (line end not counted) is
// refused with ErrReplyTooLong: no honest reply comes near it.
//
// Thread-safe: any number of exchanges may run at once, on any loops.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "auth/codec.h"
#include "auth/protocol.h"
#include "platform/core/context.h"
#include "platform/core/event_loop.h"

namespace sso::auth::client {

inline constexpr std::string_view DefaultSocketPath = "/run/auth/socket";

inline constexpr size_t kMaxReplyLine = 1 << 20;
extern const platform::Error ErrReplyTooLong;  // "auth: reply line too long"
// Authenticate without an event loop to run on.
extern const platform::Error ErrNoLoop;  // "auth: no event loop"

class AuthClient {
 public:
  using Done = std::move_only_function<void(platform::Result<Response>)>;

  virtual ~AuthClient() = default;
  // Starts one exchange on `loop`; `done` runs once with its outcome, on
  // the loop's thread and never inside this call. (Test fakes may answer
  // at once, inside the call and without a loop.)
  virtual void Authenticate(platform::EventLoop* loop, const platform::Context& ctx, const Request& req, Done done) = 0;
};

// Does not connect; the socket is first used by Authenticate. `codec` must
// outlive the client.
std::unique_ptr<AuthClient> New(std::string socket_path, const Codec& codec);

// One exchange for a caller that has no event loop (a tool, a test): runs
// it on a loop of its own and waits for it.
[[nodiscard]] platform::Result<Response> AuthenticateBlocking(AuthClient& client, const platform::Context& ctx,
                                                              const Request& req);

}  // namespace sso::auth::client
