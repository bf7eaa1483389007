// The demo auth server's socket side: listens on a UNIX stream socket and
// serves each connection on its own thread. A connection carries lines of
// "auth " + an encoded request, answered in order with an encoded response
// and LF; a malformed line gets status "error" and ends that connection.
//
// Serve runs on one thread; Shutdown may be called from any thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "auth/codec.h"
#include "platform/core/error.h"
#include "tools/sso-demo-auth/demo_auth.h"

namespace sso::demoauth {

class Server {
 public:
  // Listens at `path` (mode 0660), replacing a stale socket file there.
  // `authenticator` and `codec` must outlive the server.
  [[nodiscard]] static platform::Result<std::unique_ptr<Server>> Listen(const std::string& path,
                                                                        Authenticator& authenticator,
                                                                        const auth::Codec& codec);
  // Shuts down, waits for the connections to end and removes the socket.
  // Serve must have returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections until Shutdown.
  void Serve();
  // Makes Serve return and ends every open connection.
  void Shutdown();

 private:
  Server(std::string path, int listener, int stop_fd, Authenticator& authenticator, const auth::Codec& codec);
  void ServeConnection(int fd);
  // False when the connection should end.
  bool HandleLine(int fd, std::string_view line);
  bool WriteAll(int fd, std::string_view data);
  // Waits for `events` on `fd`; false when stopping or on an error.
  bool WaitFor(int fd, short events);

  const std::string path_;
  const int listener_;
  const int stop_fd_;  // readable once Shutdown was called
  Authenticator& authenticator_;
  const auth::Codec& codec_;

  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;  // guarded by mu_: connection threads still running
};

}  // namespace sso::demoauth
