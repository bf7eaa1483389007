// A stand-in auth server for the cluster benchmark: answers every login on
// a UNIX socket with success after a fixed delay (default 100 µs, a fast
// auth server's round trip), one connection per request as the login
// server's client makes them. Threads block in accept, so as many logins
// as threads wait out their delay at once.
//
//   auth_standin SOCKET [DELAY_US] [THREADS]
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view kReply =
    "2fa_method=\"\" status=\"ok\" user.email=\"bench@example.com\" user.shard=\"1\" "
    "user.group.0.=\"users\"\n";

void Serve(int listener, std::chrono::microseconds delay) {
  char buf[8192];
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The request is one line; a peer sending more than a buffer of it is
    // cut off there.
    for (size_t total = 0; total < sizeof buf;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0 || std::memchr(buf, '\n', static_cast<size_t>(n))) break;
      total += static_cast<size_t>(n);
    }
    std::this_thread::sleep_for(delay);
    ::send(fd, kReply.data(), kReply.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: auth_standin SOCKET [DELAY_US] [THREADS]\n");
    return 2;
  }
  const std::string path = argv[1];
  const auto delay = std::chrono::microseconds(argc > 2 ? std::atoi(argv[2]) : 100);
  const int threads = argc > 3 ? std::atoi(argv[3]) : 64;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "socket path too long\n");
    return 2;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(path.c_str());
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    std::perror(path.c_str());
    return 1;
  }
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back(Serve, listener, delay);
  for (auto& t : pool) t.join();
}
