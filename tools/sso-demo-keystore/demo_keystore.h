// A stand-in key store service for the demo and the integration tests. It
// answers "/api/open", "/api/get_key" and "/api/close" with JSON, keeps
// each opened key in memory until its ttl passes or it is closed, and logs
// every call by user name, never with the password or the ticket.
//
// The "key" of a user is derived from the password, standing in for key
// material that a real key store would decrypt with it. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/core/clock.h"
#include "platform/http/handler.h"

namespace sso::demokeystore {

class Keystore {
 public:
  explicit Keystore(const platform::Clock& clock = platform::SystemClock()) : clock_(clock) {}

  // The service's handler; refers to this object, which must outlive it.
  platform::http::Handler Handler();

  // Users with an unexpired open key.
  size_t OpenCount();

 private:
  void handle(platform::http::ResponseWriter& w, platform::http::Request& r);
  void expireLocked();

  struct Entry {
    std::string key;
    platform::Clock::time_point expiry;
  };
  const platform::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Entry> open_;  // guarded by mu_
};

}  // namespace sso::demokeystore
