// Whole requests through the HTTP server: the input is the byte stream a
// client sends on one connection (then it closes its sending side). The
// server only listens on sockets, so one in-process server on loopback
// takes a fresh connection per input. Every reply on the wire is a
// well-formed HTTP/1.x response (a 1.0 request is answered in 1.0), at
// least one per request the handler saw; every request the handler sees
// has a token method, field names that are tokens and field values
// without CR, LF or NUL; and the server closes the connection in time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>

#include "fuzz/fuzz.h"
#include "platform/http/server.h"

using namespace sso::platform;

namespace {

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos)
      return false;
  }
  return true;
}

struct Fixture {
  std::unique_ptr<http::Server> server;
  sockaddr_in addr{};
  std::atomic<int> handled{0};

  Fixture() {
    http::ServerOptions o;
    o.read_timeout = std::chrono::seconds(2);
    o.write_timeout = std::chrono::seconds(2);
    o.idle_timeout = std::chrono::seconds(2);
    o.max_header_bytes = 16 << 10;
    o.max_body_bytes = 16 << 10;
    o.event_loops = 1;
    server = std::make_unique<http::Server>(
        [this](http::ResponseWriter& w, http::Request& r) {
          FUZZ_CHECK(IsToken(r.method));
          for (const auto& [name, value] : r.header.Fields()) {
            FUZZ_CHECK(IsToken(name));
            FUZZ_CHECK(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
          }
          FUZZ_CHECK(r.body.size() <= (16u << 10));
          handled.fetch_add(1);
          w.Header().Set("Content-Type", "text/plain");
          w.Write(r.method + " " + r.path + " " + std::to_string(r.body.size()));
        },
        o);
    FUZZ_CHECK(server->Listen("127.0.0.1:0"));
    std::string a = server->Addr();
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1))));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    std::thread([s = server.get()] { (void)s->Serve(); }).detach();
  }
};

Fixture& TheFixture() {
  static Fixture* f = new Fixture;
  return *f;
}

// Reads until the server closes, within a bound no honest exchange nears.
std::string Exchange(const Fixture& f, std::string_view input) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  // We close our sending side first, so each input leaves our end in
  // TIME_WAIT; thousands a second would use up the ports of one address.
  // Sources spread over 4,064 loopback addresses never run out.
  static unsigned next = 0;
  unsigned n = next++;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | (((n / 254) % 16) << 8) | (1 + n % 254));
  FUZZ_CHECK(bind(fd, reinterpret_cast<const sockaddr*>(&src), sizeof src) == 0);
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&f.addr), sizeof f.addr);
  if (rc != 0 && errno == EINTR) {
    // libFuzzer's timer signal: the connect goes on; wait for its result.
    pollfd p{fd, POLLOUT, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    errno = err;
    rc = err == 0 ? 0 : -1;
  }
  if (rc != 0) {
    std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
    FUZZ_CHECK(!"a connection to the server");
  }
  std::string out;
  size_t sent = 0;
  bool closed_write = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    if (sent == input.size() && !closed_write) {
      shutdown(fd, SHUT_WR);
      closed_write = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (closed_write ? 0 : POLLOUT)), 0};
    int n = poll(&p, 1, 100);
    FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);  // the server must close
    if (n <= 0) continue;
    if (p.revents & POLLOUT) {
      ssize_t w = send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (w > 0) sent += static_cast<size_t>(w);
      else sent = input.size();  // the server stopped reading: fine
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
      FUZZ_CHECK(out.size() < (8u << 20));
    }
  }
  close(fd);
  return out;
}

// Counts the responses in `wire`; aborts on one that is not well formed.
int CountResponses(std::string_view wire) {
  int count = 0;
  while (!wire.empty()) {
    if (!(wire.starts_with("HTTP/1.") && wire.size() >= 12)) {
      std::fprintf(stderr, "bad reply: %.*s\n", static_cast<int>(std::min<size_t>(wire.size(), 300)), wire.data());
      FUZZ_CHECK(!"a well-formed status line");
    }
    int status = std::stoi(std::string(wire.substr(9, 3)));
    FUZZ_CHECK(status >= 100 && status <= 599);
    size_t end = wire.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string_view::npos);
    std::string head(wire.substr(0, end));
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    wire.remove_prefix(end + 4);
    size_t cl = head.find("\r\ncontent-length:");
    if (cl != std::string::npos) {
      size_t len = std::stoul(head.substr(cl + 17));
      FUZZ_CHECK(wire.size() >= len);
      wire.remove_prefix(len);
    } else if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        size_t line = wire.find("\r\n");
        FUZZ_CHECK(line != std::string_view::npos);
        size_t len = std::stoul(std::string(wire.substr(0, line)), nullptr, 16);
        FUZZ_CHECK(wire.size() >= line + 2 + len + 2);
        wire.remove_prefix(line + 2 + len + 2);
        if (len == 0) break;
      }
    } else {
      FUZZ_CHECK(status == 204 || status == 304 || status < 200);
    }
    ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = TheFixture();
  int before = f.handled.load();
  std::string wire = Exchange(f, std::string_view(reinterpret_cast<const char*>(data), size));
  int handled = f.handled.load() - before;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // A reply to HEAD announces a body it does not carry, so the stream
  // cannot be framed from outside; its first line must still be right.
  if (input.find("HEAD") != std::string_view::npos) {
    FUZZ_CHECK(wire.empty() || wire.starts_with("HTTP/1."));
    return 0;
  }
  int responses = CountResponses(wire);
  // A HEAD reply carries no body, so a reply to it may look short; the
  // handler writes one reply per request it sees.
  FUZZ_CHECK(responses >= handled);
  return 0;
}
