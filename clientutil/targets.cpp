#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "clientutil/targets_internal.h"
#include "platform/core/log.h"
#include "platform/net/net.h"

namespace sso::clientutil {

using platform::Error;
using platform::Fail;
using platform::Result;

SSO_DEFINE_ERROR(errNoTargets, "no available backends");

void PrefixLogger::Print(std::string_view line) const {
  std::string out = prefix_;
  out += line;
  platform::Log(out);
}

namespace {

// Pseudo-random sources; neither needs to be strong, both are shared.
struct RandomSource {
  std::mutex mu;
  std::mt19937_64 gen{static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
};
RandomSource& shuffleSrc() {
  static RandomSource src;
  return src;
}
RandomSource& idSrc() {
  static RandomSource src;
  return src;
}

}  // namespace

uint64_t randomU64() {
  auto& src = idSrc();
  std::lock_guard lock(src.mu);
  return src.gen();
}

std::vector<std::string> DnsResolver::ResolveIP(std::string_view hostport) {
  auto split = platform::net::SplitHostPort(hostport);
  if (!split) {
    platform::Logf("error parsing {}: {}", hostport, split.error().message());
    return {};
  }
  const std::string host(split->host);
  const std::string_view port = split->port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    platform::Logf("error resolving {}: {}", host, rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
    return {};
  }
  std::vector<std::string> targets;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (ai->ai_family == AF_INET) {
      addr = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      addr = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (::inet_ntop(ai->ai_family, addr, text, sizeof text) == nullptr) continue;
    std::string target = platform::net::JoinHostPort(text, port);
    if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(std::move(target));
  }
  ::freeaddrinfo(res);
  return targets;
}

DnsCache::DnsCache(Resolver& inner, platform::SteadyClock& clock) : inner_(inner), clock_(clock) {}

DnsCache::~DnsCache() { WaitIdleForTesting(); }

void DnsCache::WaitIdleForTesting() {
  std::unique_lock lock(tasks_mu_);
  tasks_cv_.wait(lock, [&] { return tasks_ == 0; });
}

std::vector<std::string> DnsCache::ResolveIP(std::string_view hostport) {
  std::string key(hostport);
  {
    std::shared_lock lock(mx_);
    if (auto it = cache_.find(key); it != cache_.end()) {
      if (it->second.deadline > clock_.Now()) return it->second.addrs;
      if (!it->second.addrs.empty()) {
        std::vector<std::string> stale = it->second.addrs;
        lock.unlock();
        {
          std::lock_guard tasks(tasks_mu_);
          ++tasks_;
        }
        std::thread([this, key] {
          update(key);
          std::lock_guard tasks(tasks_mu_);
          if (--tasks_ == 0) tasks_cv_.notify_all();
        }).detach();
        return stale;
      }
    }
  }
  return update(key);
}

std::vector<std::string> DnsCache::update(const std::string& key) {
  return group_.Do(key, [&] {
    // A caller that missed just before another's lookup ended finds its
    // answer here rather than starting a second lookup.
    {
      std::shared_lock lock(mx_);
      if (auto it = cache_.find(key); it != cache_.end() && it->second.deadline > clock_.Now()) {
        return it->second.addrs;
      }
    }
    std::vector<std::string> addrs = inner_.ResolveIP(key);
    std::unique_lock lock(mx_);
    cache_[key] = CacheDatum{addrs, clock_.Now() + dnsCacheTTL};
    return addrs;
  });
}

Resolver& defaultResolver() {
  static DnsResolver plain;
  // Lives as long as the process; background refreshes may outlast main.
  static DnsCache* cache = new DnsCache(plain);
  return *cache;
}

std::vector<std::string>& shuffle(std::vector<std::string>& list) {
  // Also guards the loop below, where size() - 1 would wrap for an empty list.
  if (list.size() < 2) return list;
  auto& src = shuffleSrc();
  std::lock_guard lock(src.mu);
  for (size_t i = list.size() - 1; i > 0; --i) {
    std::uniform_int_distribution<size_t> pick(0, i);
    std::swap(list[i], list[pick(src.gen)]);
  }
  return list;
}

BackendTracker::BackendTracker(std::string addr, Resolver& res, const Logger& log, platform::SteadyClock& clock)
    : addr_(std::move(addr)), resolver_(res), log_(log), clock_(clock) {
  resolved_ = resolver_.ResolveIP(addr_);
  update_thread_ = std::thread([this] { updateProc(); });
}

BackendTracker::~BackendTracker() { Close(); }

void BackendTracker::Close() {
  {
    std::lock_guard lock(stop_mu_);
    // Only the first call joins the task.
    if (stopped_) return;
    stopped_ = true;
  }
  stop_cv_.notify_all();
  if (update_thread_.joinable() && update_thread_.get_id() != std::this_thread::get_id()) update_thread_.join();
}

void BackendTracker::updateProc() {
  std::unique_lock lock(stop_mu_);
  for (;;) {
    if (stop_cv_.wait_for(lock, backendUpdateInterval, [&] { return stopped_; })) return;
    lock.unlock();
    updateOnce();
    lock.lock();
  }
}

void BackendTracker::updateOnce() {
  expireFailedTargets();
  std::vector<std::string> addrs = resolver_.ResolveIP(addr_);
  if (addrs.empty()) return;
  std::lock_guard lock(mx_);
  resolved_ = std::move(addrs);
}

void BackendTracker::expireFailedTargets() {
  std::lock_guard lock(mx_);
  const auto now = clock_.Now();
  std::erase_if(failed_, [&](const auto& entry) { return now - entry.second > backendFailureRetryInterval; });
}

std::vector<std::string> BackendTracker::getTargets() {
  std::lock_guard lock(mx_);
  std::vector<std::string> healthy, failed;
  for (const auto& t : resolved_) (failed_.contains(t) ? failed : healthy).push_back(t);
  shuffle(healthy);
  shuffle(failed);
  healthy.insert(healthy.end(), failed.begin(), failed.end());
  return healthy;
}

void BackendTracker::setStatus(const std::string& target, bool ok) {
  std::lock_guard lock(mx_);
  auto it = failed_.find(target);
  if (ok && it != failed_.end()) {
    log_.Printf("target {} now ok", target);
    failed_.erase(it);
  } else if (!ok && it == failed_.end()) {
    log_.Printf("target {} failed", target);
    failed_.emplace(target, clock_.Now());
  }
}

ShardedGenerator::ShardedGenerator(std::string_view shard, std::string_view host, Resolver& res)
    : addrs_(res.ResolveIP(fmt::format("{}.{}", shard, host))) {}

Sequence::Sequence(TargetGenerator& tg) : id_(randomU64()), tg_(tg), targets_(tg.getTargets()) {}

Result<std::string> Sequence::Next() {
  if (pos_ >= targets_.size()) {
    auto fresh = tg_.getTargets();
    if (!fresh.empty()) {
      targets_ = std::move(fresh);
      pos_ = 0;
    }
  }
  if (pos_ >= targets_.size()) return Fail(errNoTargets);
  return targets_[pos_++];
}

}  // namespace sso::clientutil
