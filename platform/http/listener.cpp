#include "platform/http/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "platform/core/log.h"
#include "platform/net/net.h"

namespace sso::platform::http::internal {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// The longest pause of the accept loop after a temporary failure (out of
// descriptors, say); the pause doubles from 5 ms up to this.
constexpr auto kMaxAcceptBackoff = std::chrono::seconds(1);

// Failures of accept that pass: the process or the system ran out of
// something, or a client gave up while queued.
bool TemporaryAcceptError(const error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == net::error::connection_aborted || ec == net::error::connection_reset || ec.value() == ENFILE ||
         ec.value() == EPROTO || ec.value() == EPERM;
}

// "1.2.3.4:5" or "[::1]:5"; an IPv4 client of an IPv6 socket as IPv4.
std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  return platform::net::JoinHostPort(addr.to_string(), std::to_string(ep.port()));
}

}  // namespace

Listener::Listener(EventLoops& loops, OnAccept on_accept)
    : loops_(loops), on_accept_(std::move(on_accept)), acceptor_(loops.At(0).Asio()), retry_(loops.At(0).Asio()) {}

Result<void> Listener::Listen(std::string_view addr) {
  auto fail = [&](std::string_view op, const error_code& ec) {
    return Fail(platform::Error::Format("listen tcp {}: {}: {}", addr, op, ec.message()));
  };
  auto split = platform::net::SplitHostPort(addr);
  if (!split) return Fail(platform::Error::Format("listen tcp {}: {}", addr, split.error().message()));
  const std::string host(split->host);
  const std::string port(split->port);

  std::vector<tcp::endpoint> candidates;
  error_code ec;
  uint16_t port_number = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  bool numeric_port = !port.empty() && perr == std::errc() && end == port.data() + port.size();
  // getaddrinfo would take a number past 65535 modulo 2^16, so ":65536"
  // would listen on an arbitrary port.
  if (!numeric_port && !port.empty() && port.find_first_not_of("0123456789") == std::string::npos) {
    return Fail(platform::Error::Format("listen tcp {}: address {}: invalid port", addr, port));
  }
  if (host.empty() && numeric_port) {
    candidates.emplace_back(net::ip::address_v6::any(), port_number);
    candidates.emplace_back(net::ip::address_v4::any(), port_number);
  } else {
    tcp::resolver resolver(loops_.At(0).Asio());
    auto results = resolver.resolve(host.empty() ? "::" : host, port, tcp::resolver::passive, ec);
    if (ec) return fail("lookup", ec);
    // Like Go, prefer an IPv4 address when a name resolves to both.
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
    }
    for (const auto& r : results) {
      if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
    }
    if (candidates.empty()) return fail("lookup", net::error::host_not_found);
    candidates.resize(1);
  }

  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    bool last = i + 1 == candidates.size();
    acceptor_.open(ep.protocol(), ec);
    if (ec) {
      // No IPv6 on this machine: fall back to the IPv4 wildcard.
      if (!last && ec == net::error::address_family_not_supported) continue;
      return fail("socket", ec);
    }
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (host.empty() && ep.address().is_v6()) acceptor_.set_option(net::ip::v6_only(false), ec);
    std::string_view failed;
    acceptor_.bind(ep, ec);
    if (ec) {
      failed = "bind";
    } else {
      acceptor_.listen(net::socket_base::max_listen_connections, ec);
      if (ec) failed = "listen";
    }
    if (ec) {
      error_code ignored;
      acceptor_.close(ignored);
      return fail(failed, ec);
    }
    break;
  }
  auto local = acceptor_.local_endpoint(ec);
  std::lock_guard lock(mu_);
  addr_ = ec ? std::string(addr) : FormatEndpoint(local);
  return Ok();
}

std::string Listener::Addr() const {
  std::lock_guard lock(mu_);
  return addr_;
}

void Listener::Start(std::function<void(platform::Error)> on_failure) {
  net::post(acceptor_.get_executor(), [this, on_failure = std::move(on_failure)]() mutable {
    on_failure_ = std::move(on_failure);
    DoAccept();
  });
}

void Listener::DoAccept() {
  Loop& loop = loops_.Next();
  acceptor_.async_accept(loop.Asio(), [this, &loop](error_code ec, tcp::socket socket) {
    if (!ec) {
      backoff_ = {};
      Accepted(loop, std::move(socket));
      return DoAccept();
    }
    if (!acceptor_.is_open()) return;
    if (TemporaryAcceptError(ec)) {
      backoff_ = backoff_ == std::chrono::steady_clock::duration{} ? std::chrono::milliseconds(5) : 2 * backoff_;
      backoff_ = std::min<std::chrono::steady_clock::duration>(backoff_, kMaxAcceptBackoff);
      Logf("http: Accept error: {}; retrying in {}ms", ec.message(),
           std::chrono::duration_cast<std::chrono::milliseconds>(backoff_).count());
      retry_.expires_after(backoff_);
      retry_.async_wait([this](error_code ec) {
        if (!ec && acceptor_.is_open()) DoAccept();
      });
      return;
    }
    if (on_failure_) on_failure_(platform::Error::Format("accept tcp {}: {}", Addr(), ec.message()));
  });
}

// A connection that cannot be set up (out of memory, say) is dropped;
// accepting goes on. One whose client is already gone is not served.
void Listener::Accepted(Loop& loop, tcp::socket socket) {
  error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(net::socket_base::keep_alive(true), ec);
  int idle = 15;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  try {
    on_accept_(loop, std::move(socket), FormatEndpoint(remote));
  } catch (const std::exception& e) {
    Logf("http: connection setup failed: {}", e.what());
  }
}

void Listener::Stop(bool take_backlog, std::function<void()> on_closed) {
  net::post(acceptor_.get_executor(), [this, take_backlog, on_closed = std::move(on_closed)] {
    error_code ec;
    if (take_backlog && acceptor_.is_open()) {
      // Closing the listener resets the connections waiting in its backlog,
      // whose clients already count them as open and may have sent their
      // request: take them first. One that completes after the last accept
      // is still reset, a window of a system call.
      acceptor_.non_blocking(true, ec);
      while (!ec) {
        Loop& loop = loops_.Next();
        tcp::socket socket = acceptor_.accept(loop.Asio(), ec);
        if (!ec) Accepted(loop, std::move(socket));
      }
    }
    acceptor_.close(ec);
    retry_.cancel();
    if (on_closed) on_closed();
  });
}

}  // namespace sso::platform::http::internal
