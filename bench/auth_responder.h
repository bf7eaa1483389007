// A stand-in auth server for the benchmarks: a UNIX socket in a fresh
// temporary directory, served by one thread, that answers each
// connection's first line with a fixed reply and closes it. Header-only,
// so each benchmark program includes it without a library of its own.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

namespace sso::bench {

class AuthResponder {
 public:
  explicit AuthResponder(std::string_view reply) : reply_(reply) {
    char tmpl[] = "/tmp/auth-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/socket";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, SOMAXCONN);
    thread_ = std::thread([this] { Run(); });
  }
  ~AuthResponder() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    std::filesystem::remove_all(dir_);
  }
  AuthResponder(const AuthResponder&) = delete;
  AuthResponder& operator=(const AuthResponder&) = delete;

  const std::string& path() const { return path_; }

 private:
  void Run() {
    char buf[8192];
    while (!stop_) {
      pollfd p = {listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0 || std::memchr(buf, '\n', static_cast<size_t>(n))) break;
      }
      ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  std::string reply_;
  std::string dir_;
  std::string path_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace sso::bench
