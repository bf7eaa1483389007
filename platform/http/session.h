// The server's connections. Each accepted socket becomes a session on the
// event loop it was given, plain or TLS, in the shape of Beast's "flex"
// servers: the HTTP logic (reading, handling, writing, closing, deadlines)
// once, in a base class template, and each stream's few differences
// (starting, waiting for input, reading, writing, shutting down) in a small
// class of its own (session.cpp). A TLS session allocates its TLS state
// (the SSL object and its buffers) only when the client's first byte
// arrives, so a connection that stays silent costs a socket and a timer.
//
// Everything a session does runs on its loop's one thread; CloseIfIdle and
// Abort post there and may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "platform/core/context.h"
#include "platform/http/event_loops.h"
#include "platform/http/handler.h"
#include "platform/http/input_budget.h"
#include "platform/http/server.h"

namespace sso::platform::http::internal {

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void CloseIfIdle() = 0;
  virtual void Abort() = 0;
};

// Everything the sessions share with their server.
struct ServerCore {
  ServerCore(Handler h, ServerOptions o);

  void Register(SessionBase* s, std::weak_ptr<SessionBase> w) {
    std::lock_guard lock(mu);
    sessions.emplace(s, std::move(w));
    ++open_sessions;
  }
  // Called once per session when it starts closing: Shutdown waits for this.
  void Closing() {
    std::lock_guard lock(mu);
    --open_sessions;
    cv.notify_all();
  }
  void Unregister(SessionBase* s) {
    std::lock_guard lock(mu);
    sessions.erase(s);
  }
  std::vector<std::shared_ptr<SessionBase>> Sessions();
  // Remembers the largest input buffer, for tests; a relaxed load per read.
  void NoteInputBuffer(size_t capacity) {
    size_t largest = largest_input_buffer.load(std::memory_order_relaxed);
    while (capacity > largest &&
           !largest_input_buffer.compare_exchange_weak(largest, capacity, std::memory_order_relaxed)) {
    }
  }
  // Read on every request, so without the lock; written under it.
  bool ShuttingDown() const { return shutting_down.load(std::memory_order_acquire); }
  bool Closed() const { return closed.load(std::memory_order_acquire); }

  const Handler handler;
  const ServerOptions options;
  Context base_context;
  std::function<void()> cancel_all;
  // One child of base_context per event loop, the parent of that loop's
  // requests' contexts: a request registers with its parent and leaves it
  // when it ends, so that a parent shared by all loops would be a lock the
  // loop threads contend for on every request.
  std::vector<Context> loop_contexts;
  std::unique_ptr<boost::asio::ssl::context> ssl;
  // Requests begun on each loop, counted by that loop's own thread: a
  // plain connection reads its next request ahead only while its loop is
  // busy with others (PlainSession::AwaitNextRequest).
  struct alignas(64) LoopLoad {
    uint64_t requests = 0;
  };
  std::vector<LoopLoad> loop_load;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> shutting_down = false;                                // written under mu
  std::atomic<bool> closed = false;                                       // written under mu; after Close
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;  // GUARDED_BY(mu)
  size_t open_sessions = 0;                                               // GUARDED_BY(mu)
  std::atomic<size_t> largest_input_buffer = 0;
  // Every session's reader is charged to it.
  InputBudget input_budget;
  std::atomic<uint64_t> input_budget_refusals = 0;

  // Declared after everything sessions touch: destroying the loops
  // destroys the sessions still queued in them.
  EventLoops loops;
};

// Serves `socket`, accepted on `loop`'s io_context from the client at
// `remote`. Throws when the session cannot be set up (out of memory, say).
void StartSession(ServerCore& core, Loop& loop, boost::asio::ip::tcp::socket socket, std::string remote);

}  // namespace sso::platform::http::internal
