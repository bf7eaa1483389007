// A set of keys that expire, each kept with a value until its time, for
// what a relying service must remember only briefly: tickets or codes it
// has accepted (so a replay is refused) and logout times. Adding and
// looking up are O(log n); expired keys are dropped as later ones are
// added, so memory follows what was added within the longest lifetime.
// Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace sso::platform {

class ExpiringKeys {
 public:
  // The value stored with `key`, if it has not expired by `now`. Times are
  // whatever unit the caller uses throughout (seconds, say).
  std::optional<int64_t> Get(const std::string& key, int64_t now) const;
  // Stores `value` under `key` until `until`, replacing what was there.
  // False when the key was there already (and had not expired).
  bool Put(const std::string& key, int64_t value, int64_t until, int64_t now);
  // Keys held, the expired ones not yet dropped included.
  size_t Size() const;

 private:
  struct Held {
    int64_t value = 0;
    int64_t until = 0;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Held> keys_;         // GUARDED_BY(mu_)
  std::set<std::pair<int64_t, std::string>> by_time_;  // GUARDED_BY(mu_)
};

}  // namespace sso::platform
