// Backend targets: turning a backend's host name into concrete addresses
// ("192.0.2.7:443", "[2001:db8::7]:443"), a process-wide DNS cache in front
// of the system resolver, a per-backend tracker that keeps the address
// list fresh and remembers failing targets, and the per-call sequence that
// walks them. All types are thread-safe except sequence, which belongs to
// one call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/core/clock.h"
#include "platform/core/error.h"

namespace sso::clientutil {

inline constexpr std::chrono::seconds dnsCacheTTL{60};
inline constexpr std::chrono::seconds backendUpdateInterval{60};
inline constexpr std::chrono::seconds backendFailureRetryInterval{60};

extern const platform::Error errNoTargets;  // "no available backends"

// Debug output of one backend.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Print(std::string_view line) const = 0;
  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) const {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }
};

// Discards everything.
class NilLogger final : public Logger {
 public:
  void Print(std::string_view) const override {}
};

// Writes to the process log behind a fixed prefix.
class PrefixLogger final : public Logger {
 public:
  explicit PrefixLogger(std::string prefix) : prefix_(std::move(prefix)) {}
  void Print(std::string_view line) const override;

 private:
  std::string prefix_;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Targets for "host:port"; failures give an empty list (and a log line).
  virtual std::vector<std::string> ResolveIP(std::string_view hostport) = 0;
};

// getaddrinfo: every IPv4 and IPv6 address, in the system's order.
class DnsResolver final : public Resolver {
 public:
  std::vector<std::string> ResolveIP(std::string_view hostport) override;
};

// Lets concurrent callers with one key share one execution of a function.
template <typename T>
class CallGroup {
 public:
  T Do(const std::string& key, const std::function<T()>& fn) {
    std::unique_lock lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_ptr<PendingCall> c = it->second;
      lock.unlock();
      std::unique_lock wait(c->mu);
      c->cv.wait(wait, [&] { return c->done; });
      return c->value;
    }
    auto c = std::make_shared<PendingCall>();
    calls_.emplace(key, c);
    lock.unlock();
    T value = fn();
    {
      std::lock_guard done(c->mu);
      c->value = value;
      c->done = true;
    }
    c->cv.notify_all();
    std::lock_guard relock(mu_);
    calls_.erase(key);
    return value;
  }

 private:
  struct PendingCall {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    T value;
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<PendingCall>> calls_;
};

struct CacheDatum {
  std::vector<std::string> addrs;
  platform::SteadyClock::time_point deadline;
};

// A resolver in front of another: answers from memory for dnsCacheTTL,
// then serves the stale answer while a background task refreshes it (an
// empty answer is refreshed synchronously instead). One entry per key for
// the life of the cache.
class DnsCache final : public Resolver {
 public:
  explicit DnsCache(Resolver& inner, platform::SteadyClock& clock = platform::SystemSteadyClock());
  // Waits for background refreshes still running.
  ~DnsCache() override;
  std::vector<std::string> ResolveIP(std::string_view hostport) override;

  // Blocks until no background refresh runs; for tests.
  void WaitIdleForTesting();

 private:
  std::vector<std::string> update(const std::string& key);

  Resolver& inner_;
  platform::SteadyClock& clock_;
  CallGroup<std::vector<std::string>> group_;
  std::shared_mutex mx_;
  std::map<std::string, CacheDatum> cache_;  // guarded by mx_

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;  // guarded by tasks_mu_
};

// The process-wide cache over the system resolver.
Resolver& defaultResolver();

class TargetGenerator {
 public:
  virtual ~TargetGenerator() = default;
  virtual std::vector<std::string> getTargets() = 0;
  virtual void setStatus(const std::string& target, bool ok) = 0;
};

// The targets of one replicated backend. Resolves `addr` once in the
// constructor, then every backendUpdateInterval on its own thread until
// Close. `res` and `log` must outlive it.
class BackendTracker final : public TargetGenerator {
 public:
  BackendTracker(std::string addr, Resolver& res, const Logger& log,
                 platform::SteadyClock& clock = platform::SystemSteadyClock());
  ~BackendTracker() override;

  // Healthy targets first, failed ones last, each part shuffled.
  std::vector<std::string> getTargets() override;
  void setStatus(const std::string& target, bool ok) override;
  // Stops the update task; later calls do nothing.
  void Close();

  // One tick of the update task.
  void expireFailedTargets();
  void updateOnce();

 private:
  void updateProc();

  const std::string addr_;
  Resolver& resolver_;
  const Logger& log_;
  platform::SteadyClock& clock_;

  std::mutex mx_;
  std::vector<std::string> resolved_;                                // guarded by mx_
  std::map<std::string, platform::SteadyClock::time_point> failed_;  // guarded by mx_

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;  // guarded by stop_mu_
  std::thread update_thread_;
};

// The targets of one shard, resolved once; failures are not tracked.
class ShardedGenerator final : public TargetGenerator {
 public:
  ShardedGenerator(std::string_view shard, std::string_view host, Resolver& res);
  std::vector<std::string> getTargets() override { return addrs_; }
  void setStatus(const std::string&, bool) override {}

 private:
  std::vector<std::string> addrs_;
};

// Fisher-Yates from the last index down, on the process-wide source.
std::vector<std::string>& shuffle(std::vector<std::string>& list);

// The targets of one call, walked in order; at the end a fresh list is
// asked for. Not thread-safe.
class Sequence {
 public:
  explicit Sequence(TargetGenerator& tg);
  uint64_t ID() const { return id_; }
  [[nodiscard]] platform::Result<std::string> Next();
  void Done(const std::string& target, const platform::Error& err) { tg_.setStatus(target, !err); }

 private:
  uint64_t id_;
  TargetGenerator& tg_;
  std::vector<std::string> targets_;
  size_t pos_ = 0;
};

// A pseudo-random unsigned 64-bit number (call identifiers, jitter).
uint64_t randomU64();

}  // namespace sso::clientutil
