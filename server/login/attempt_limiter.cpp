/*
 * Slows down password guessing by counting failures per user and per address, and limits the codes
 * tried per login attempt. Each of the three tables pairs a list, most recently touched first,
 * with an index into it. Failed raises the counts that Blocked turns into a wait; CodeFailed and
 * Exhausted do the same for codes without a wait. The public methods that use the tables take the
 * mutex, and the private helpers rely on it being held.
 */
#include "server/login/attempt_limiter.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/net/net.h"

namespace sso::server::login {

namespace {

// Longer user names are counted under their first bytes: an honest name is
// far shorter, and a flood of long ones must not take more memory.
constexpr size_t kMaxKeySize = 256;

// Names that share their first 256 bytes share one count. The result is a view into the caller's
// string.
std::string_view Bounded(std::string_view key) { return key.substr(0, kMaxKeySize); }

}  // namespace

// The port is dropped, so new connections from one client share a count. Text that is not an IP
// address is its own key, cut to the size limit.
std::string AddressKey(std::string_view remote_addr) {
  auto split = platform::net::SplitHostPort(remote_addr);
  const std::string_view host = split ? split->host : remote_addr;
  std::optional<platform::net::IP> ip = platform::net::ParseIP(host);
  if (!ip) return std::string(Bounded(host));
  // An IPv4-mapped address is the IPv4 client it names.
  if (ip->v4) return ip->String();
  // Clears the low 64 bits: all addresses in one IPv6 /64 count as one client, since a single host
  // can often pick any of them.
  std::fill(ip->bytes.begin() + 8, ip->bytes.end(), 0);
  return ip->String() + "/64";
}

AttemptLimiter::AttemptLimiter(AttemptLimiterOptions options, const platform::Clock& clock)
    : options_(options), clock_(clock) {}

// Leaves the order alone, so merely asking about a key does not save it from eviction.
AttemptLimiter::Entry* AttemptLimiter::Find(Table& t, std::string_view key) {
  auto it = t.index.find(Bounded(key));
  return it == t.index.end() ? nullptr : &*it->second;
}

AttemptLimiter::Entry& AttemptLimiter::Touch(Table& t, std::string_view key) {
  key = Bounded(key);
  if (auto it = t.index.find(key); it != t.index.end()) {
    // Moves the node without invalidating the iterator held in the index.
    t.order.splice(t.order.begin(), t.order, it->second);
    return t.order.front();
  }
  if (t.order.size() >= options_.max_entries) {
    // The index goes first, as it needs the key of the entry about to be destroyed.
    t.index.erase(t.order.back().key);
    t.order.pop_back();
  }
  t.order.push_front(Entry{std::string(key), 0, {}, {}});
  t.index.emplace(t.order.front().key, t.order.begin());
  return t.order.front();
}

void AttemptLimiter::Forget(Table& t, std::string_view key) {
  auto it = t.index.find(Bounded(key));
  if (it == t.index.end()) return;
  auto entry = it->second;
  t.index.erase(it);
  t.order.erase(entry);
}

std::chrono::seconds AttemptLimiter::Remaining(Table& t, std::string_view key) {
  Entry* e = Find(t, key);
  if (e == nullptr) return std::chrono::seconds(0);
  const auto now = clock_.Now();
  if (e->blocked_until > now) {
    // Rounded up, so that "0" never means "still blocked".
    return std::chrono::ceil<std::chrono::seconds>(e->blocked_until - now);
  }
  // Counted from the later of the last failure and the end of the block, so a long block does not
  // use up the time to forget. The entry is gone after this.
  if (now - std::max(e->last, e->blocked_until) >= options_.forget_after) Forget(t, key);
  return std::chrono::seconds(0);
}

void AttemptLimiter::Fail(Table& t, std::string_view key, int free_failures) {
  const auto now = clock_.Now();
  Entry& e = Touch(t, key);
  if (e.failures > 0 && now - std::max(e.last, e.blocked_until) >= options_.forget_after) e.failures = 0;
  ++e.failures;
  e.last = now;
  if (e.failures <= free_failures) return;
  // The first failure past the free ones blocks for first_block, each
  // further one for twice as long as the one before.
  std::chrono::seconds block = options_.first_block;
  // With 3 free failures and a first_block of 60 s, failures 4, 5 and 6 block for 60, 120 and 240
  // s. Stopping at max_block keeps a long run of failures from overflowing the doubling.
  for (int i = free_failures + 1; i < e.failures && block < options_.max_block; ++i) block *= 2;
  e.blocked_until = now + std::min(block, options_.max_block);
}

// The longer wait counts. Even this query needs the lock, as Remaining may remove entries.
std::chrono::seconds AttemptLimiter::Blocked(std::string_view user, std::string_view address) {
  std::lock_guard lock(mu_);
  return std::max(Remaining(users_, user), Remaining(addresses_, AddressKey(address)));
}

void AttemptLimiter::Failed(std::string_view user, std::string_view address) {
  std::lock_guard lock(mu_);
  Fail(users_, user, options_.user_free_failures);
  Fail(addresses_, AddressKey(address), options_.address_free_failures);
}

// The address keeps its count: one good login must not clear the failures made there against other
// names.
void AttemptLimiter::Succeeded(std::string_view user) {
  std::lock_guard lock(mu_);
  Forget(users_, user);
}

// True while another code may be tried: with 5 codes per attempt, the fifth failure returns false.
bool AttemptLimiter::CodeFailed(std::string_view attempt) {
  std::lock_guard lock(mu_);
  const auto now = clock_.Now();
  Entry& e = Touch(attempts_, attempt);
  if (e.failures > 0 && now - e.last >= options_.attempt_lifetime) e.failures = 0;
  if (e.failures == 0) e.last = now;  // the attempt's lifetime runs from its first code
  ++e.failures;
  return e.failures < options_.codes_per_attempt;
}

// An unknown attempt, or one past its lifetime, is not exhausted.
bool AttemptLimiter::Exhausted(std::string_view attempt) {
  std::lock_guard lock(mu_);
  Entry* e = Find(attempts_, attempt);
  if (e == nullptr) return false;
  if (clock_.Now() - e->last >= options_.attempt_lifetime) {
    Forget(attempts_, attempt);
    return false;
  }
  return e->failures >= options_.codes_per_attempt;
}

size_t AttemptLimiter::Size() {
  std::lock_guard lock(mu_);
  return users_.order.size() + addresses_.order.size() + attempts_.order.size();
}

std::string AttemptLimiter::Message(std::chrono::seconds wait) {
  // Rounded up, and at least 1: 60 s gives 1 minute, 61 s gives 2.
  auto minutes = std::max<int64_t>(1, (wait.count() + 59) / 60);
  return fmt::format("Too many attempts; try again in {} minutes.", minutes);
}

}  // namespace sso::server::login
