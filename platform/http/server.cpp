/*
 * Runs a server as one Impl that joins the shared core, its event loops and the listener. The
 * constructor starts the loops, Listen binds, and Serve then starts accepting and sleeps on
 * core.cv until shutting_down or serve_error is set. Shutdown and Close first set their flags
 * under core.mu, which wakes Serve, then stop the listener and go through the sessions. Shutdown
 * also waits for these to drain, while Close aborts them.
 */
#include "platform/http/server.h"

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <utility>

#include "platform/http/listener.h"
#include "platform/http/session.h"

namespace sso::platform::http {

SSO_DEFINE_ERROR(ErrServerClosed, "http: Server closed");

// The sessions' shared state and the listener that feeds them. The
// listener is declared after the core, whose loops its acceptor lives on.
struct Server::Impl {
  Impl(Handler h, ServerOptions o)
      : core(std::move(h), std::move(o)),
        listener(core.loops, [this](Loop& loop, boost::asio::ip::tcp::socket socket, std::string remote) {
          internal::StartSession(core, loop, std::move(socket), std::move(remote));
        }) {
    core.loops.Start();
  }

  ~Impl() {
    {
      std::lock_guard lock(core.mu);
      core.shutting_down = core.closed = true;
      core.cv.notify_all();
    }
    core.cancel_all();
    // No callback here: nothing waits for listener_closed any more, and one would reach into an
    // Impl being destroyed.
    listener.Stop(false, nullptr);
    for (auto& s : core.Sessions()) s->Abort();
    // Handlers see their contexts cancelled and finish; their replies are
    // dropped, as the server is closed. Sessions left in the loops are
    // destroyed with them.
    core.loops.Stop();
  }

  // Stops the listener; listener_closed is set once it is closed.
  void StopAccepting(bool take_backlog) {
    // The callback takes core.mu, so callers release that lock before they get here.
    listener.Stop(take_backlog, [this] {
      std::lock_guard lock(core.mu);
      listener_closed = true;
      core.cv.notify_all();
    });
  }

  internal::ServerCore core;
  internal::Listener listener;
  bool listening = false;        // GUARDED_BY(core.mu)
  bool listener_closed = false;  // GUARDED_BY(core.mu)
  platform::Error serve_error;   // GUARDED_BY(core.mu)
};

size_t internal::LargestInputBuffer(const Server& server) {
  // Relaxed is enough for a lone figure: no other data is read on the strength of it.
  return server.impl_->core.largest_input_buffer.load(std::memory_order_relaxed);
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() = default;

Result<void> Server::Listen(std::string_view addr) {
  if (auto listened = impl_->listener.Listen(addr); !listened) return listened;
  std::lock_guard lock(impl_->core.mu);
  impl_->listening = true;
  return Ok();
}

std::string Server::Addr() const { return impl_->listener.Addr(); }

Result<void> Server::Serve() {
  auto& core = impl_->core;
  std::unique_lock lock(core.mu);
  if (core.shutting_down) return Fail(ErrServerClosed);
  if (!impl_->listening) return Fail(platform::Error::New("http: Serve called before Listen"));
  // The callback needs core.mu, held here until the wait releases it, so an error cannot be
  // signalled before Serve is waiting and get lost.
  impl_->listener.Start([impl = impl_.get()](platform::Error e) {
    std::lock_guard lock(impl->core.mu);
    if (impl->core.shutting_down) return;
    impl->serve_error = std::move(e);
    impl->core.cv.notify_all();
  });
  core.cv.wait(lock, [&] { return core.shutting_down || impl_->serve_error; });
  // Checked before serve_error, so a shutdown wins when both are set.
  if (core.shutting_down) return Fail(ErrServerClosed);
  return Fail(impl_->serve_error);
}

Result<void> Server::Shutdown(Context::Clock::time_point deadline) {
  auto& core = impl_->core;
  {
    std::lock_guard lock(core.mu);
    core.shutting_down = true;
    core.cv.notify_all();
  }
  impl_->StopAccepting(/*take_backlog=*/true);
  for (auto& s : core.Sessions()) s->CloseIfIdle();
  std::unique_lock lock(core.mu);
  // Zero sessions alone would not do: the listener may still be taking connections from its
  // backlog. The condition is also tested once the deadline has passed, so a drained server
  // succeeds even then.
  if (!core.cv.wait_until(lock, deadline, [&] { return impl_->listener_closed && core.open_sessions == 0; })) {
    return Fail(ErrDeadlineExceeded);
  }
  return Ok();
}

Result<void> Server::Close() {
  auto& core = impl_->core;
  {
    std::lock_guard lock(core.mu);
    core.shutting_down = true;
    core.closed = true;
    core.cv.notify_all();
  }
  impl_->StopAccepting(false);
  core.cancel_all();
  for (auto& s : core.Sessions()) s->Abort();
  return Ok();
}

ServerStats Server::Stats() const {
  auto& core = impl_->core;
  ServerStats stats;
  {
    std::lock_guard lock(core.mu);
    stats.connections = core.sessions.size();
  }
  // Read after the lock is released, so these figures may be from a slightly later moment than the
  // connection count.
  stats.event_loops = core.loops.Size();
  stats.blocking_running = core.loops.Pool().Running();
  stats.blocking_queued = core.loops.Pool().Queued();
  stats.unfinished_input_bytes = core.input_budget.Held();
  stats.input_budget_refusals = core.input_budget_refusals.load(std::memory_order_relaxed);
  return stats;
}

}  // namespace sso::platform::http
