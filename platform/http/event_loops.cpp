/*
 * Runs each event loop on a thread of its own and shuts the set down again. Loop::Run keeps a loop
 * going after a handler throws, and EventLoops starts the threads, then stops and joins them.
 */
#include "platform/http/event_loops.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>

#include <boost/asio/post.hpp>

#include "platform/core/log.h"

namespace sso::platform::http {

namespace net = boost::asio;

Loop::Loop(EventLoops& loops, size_t index) : loops_(loops), index_(index) {}

// The function is queued, not run inside this call, and an exception it throws surfaces in Run.
void Loop::Post(std::move_only_function<void()> f) {
  // Asio wants a copyable handler.
  net::post(io_, [f = std::make_shared<std::move_only_function<void()>>(std::move(f))] { (*f)(); });
}

platform::BlockingPool& Loop::Blocking() { return loops_.Pool(); }

void Loop::Run() {
  for (;;) {
    try {
      // After an exception, run() may be called again without a restart and goes on with the
      // remaining handlers. It returns normally once Stop has stopped the context.
      io_.run();
      return;
    } catch (const std::exception& e) {
      Logf("http: panic on event loop {}: {}", index_, e.what());
    } catch (...) {
      Logf("http: panic on event loop {}: unknown exception", index_);
    }
  }
}

EventLoops::EventLoops(size_t loops, platform::BlockingPoolOptions pool) : pool_(pool) {
  loops = std::max<size_t>(loops, 1);
  for (size_t i = 0; i < loops; ++i) loops_.push_back(std::make_unique<Loop>(*this, i));
}

EventLoops::~EventLoops() { Stop(); }

void EventLoops::Start() {
  // A second Start would assign to a std::thread that is still joinable, which terminates the
  // process.
  if (started_) return;
  started_ = true;
  for (auto& loop : loops_) loop->thread_ = std::thread([l = loop.get()] { l->Run(); });
}

void EventLoops::Stop() {
  // All loops are told to stop before the first join, so they wind down together. The joinable
  // check lets the destructor call Stop after an explicit one.
  for (auto& loop : loops_) {
    loop->work_.reset();
    loop->io_.stop();
  }
  for (auto& loop : loops_) {
    if (loop->thread_.joinable()) loop->thread_.join();
  }
}

size_t DefaultEventLoops() {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t cores = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<size_t>(CPU_COUNT(&set))
                                                             : std::thread::hardware_concurrency();
  // hardware_concurrency may return 0, which becomes 1 here; 32 cores give 8.
  return std::clamp<size_t>(cores, 1, 8);
}

}  // namespace sso::platform::http
