/*
 * Keeps each key in a hash map for lookup and in a set ordered by time, so that Put can drop
 * expired keys from the front.
 */
#include "platform/core/expiring_keys.h"

namespace sso::platform {

std::optional<int64_t> ExpiringKeys::Get(const std::string& key, int64_t now) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end() || it->second.until <= now) return std::nullopt;
  return it->second.value;
}

bool ExpiringKeys::Put(const std::string& key, int64_t value, int64_t until, int64_t now) {
  std::lock_guard lock(mu_);
  while (!by_time_.empty() && by_time_.begin()->first <= now) {
    keys_.erase(by_time_.begin()->second);
    by_time_.erase(by_time_.begin());
  }
  auto [it, fresh] = keys_.try_emplace(key);
  // Without this the old time would later drop the key with its new value.
  if (!fresh) by_time_.erase({it->second.until, key});
  it->second = {value, until};
  by_time_.emplace(until, key);
  return fresh;
}

size_t ExpiringKeys::Size() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

}  // namespace sso::platform
