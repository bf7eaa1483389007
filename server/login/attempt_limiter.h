// Limits on guessing at the login: failed passwords and codes are counted
// per user name and per client address, and past a few of them each further
// failure blocks the name (or address) for a time that doubles up to a
// ceiling. Each second-factor attempt, which starts when a password is
// accepted, also allows only a few codes, however often its cookie is
// replayed.
//
// State is in memory and per process, like nginx's limit_req: with N
// replicas behind a balancer the bounds are N times these. The auth server
// sees every attempt (with its device) and may keep limits of its own.
// Memory is bounded: each table holds at most `max_entries` entries, and
// when one is full the entry that failed longest ago is dropped first.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/core/clock.h"

namespace sso::server::login {

struct AttemptLimiterOptions {
  // Failures allowed before the first block.
  int user_free_failures = 5;
  int address_free_failures = 20;
  // The first block; each further failure doubles it, up to max_block.
  std::chrono::seconds first_block{60};
  std::chrono::seconds max_block{3600};
  // Failures are forgotten this long after the last one, or after the end
  // of the block it started.
  std::chrono::seconds forget_after{3600};
  // Codes one second-factor attempt allows, and how long it is remembered
  // (the login session's lifetime).
  int codes_per_attempt = 5;
  std::chrono::seconds attempt_lifetime{300};
  // The bound of each table (user names, addresses, attempts).
  size_t max_entries = 65536;
};

class AttemptLimiter {
 public:
  explicit AttemptLimiter(AttemptLimiterOptions options = {}, const platform::Clock& clock = platform::SystemClock());
  AttemptLimiter(const AttemptLimiter&) = delete;
  AttemptLimiter& operator=(const AttemptLimiter&) = delete;

  // How long `user` or `address` (the client's address, "ip:port" or
  // "[ip]:port" as a request carries it) must still wait; zero when both
  // may try now.
  std::chrono::seconds Blocked(std::string_view user, std::string_view address);

  // A refused password or code for `user` from `address`.
  void Failed(std::string_view user, std::string_view address);

  // An accepted login: the user's failures are forgotten (the address's
  // stay, so that one address cannot try many names between two logins of
  // its own).
  void Succeeded(std::string_view user);

  // A wrong code in the second-factor attempt `attempt` (a random id the
  // login session carries); false once the attempt has used up its codes,
  // and for every code after that.
  bool CodeFailed(std::string_view attempt);
  // Whether `attempt` has no codes left.
  bool Exhausted(std::string_view attempt);

  // Entries held in all tables (at most 3 * max_entries).
  size_t Size();

  // "Too many attempts; try again in N minutes." for a wait of `wait`.
  static std::string Message(std::chrono::seconds wait);

 private:
  struct Entry {
    std::string key;
    int failures = 0;
    platform::Clock::time_point last;
    platform::Clock::time_point blocked_until;
  };
  // A bounded table, most recently failed first.
  struct Table {
    std::list<Entry> order;
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index;
  };

  Entry* Find(Table& t, std::string_view key);
  Entry& Touch(Table& t, std::string_view key);
  void Forget(Table& t, std::string_view key);
  std::chrono::seconds Remaining(Table& t, std::string_view key);
  void Fail(Table& t, std::string_view key, int free_failures);

  const AttemptLimiterOptions options_;
  const platform::Clock& clock_;
  std::mutex mu_;
  Table users_;      // GUARDED_BY(mu_)
  Table addresses_;  // GUARDED_BY(mu_)
  Table attempts_;   // GUARDED_BY(mu_); failures = codes used
};

// The key an address is counted under: the IP without its port, and for
// IPv6 its /64 network, which one client usually holds whole.
std::string AddressKey(std::string_view remote_addr);

}  // namespace sso::server::login
