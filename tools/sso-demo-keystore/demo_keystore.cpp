/*
 * Serves three JSON calls that open, hand out and close one key per user, held in a map in memory.
 * A request passes its gates in a fixed order: path, method, then a JSON object with a non-empty
 * username. After that the mutex is taken, expired entries are swept out and one of the three
 * branches runs. Because the sweep comes before the lookup, being in the map is the whole test of
 * an open key.
 */
#include "tools/sso-demo-keystore/demo_keystore.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "platform/core/base64.h"
#include "platform/core/log.h"

namespace sso::demokeystore {
namespace {

using platform::Logf;
using platform::LogValue;
namespace http = platform::http;

// Keys longer than a year are not a demo's business.
constexpr int64_t kMaxTTL = 366 * 24 * 3600;

// HMAC-SHA256 keyed with the password over the user name, so the result is always 32 bytes,
// repeats for the same pair, and differs between two users who share a password.
std::string DeriveKey(const std::string& username, const std::string& password) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), password.data(), static_cast<int>(password.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

void ReplyJSON(http::ResponseWriter& w, const nlohmann::json& v) {
  w.Header().Set("Content-Type", "application/json");
  w.Write(v.dump());
}

// The string member `name`, or nullopt.
std::optional<std::string> StringMember(const nlohmann::json& v, const char* name) {
  auto it = v.find(name);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

http::Handler Keystore::Handler() {
  return [this](http::ResponseWriter& w, http::Request& r) { handle(w, r); };
}

size_t Keystore::OpenCount() {
  std::lock_guard lock(mu_);
  expireLocked();
  return open_.size();
}

// The caller must hold mu_. The end is inclusive: a key opened at T with ttl 60 is gone at exactly
// T+60.
void Keystore::expireLocked() {
  const auto now = clock_.Now();
  std::erase_if(open_, [&](const auto& e) { return e.second.expiry <= now; });
}

void Keystore::handle(http::ResponseWriter& w, http::Request& r) {
  if (r.path != "/api/open" && r.path != "/api/get_key" && r.path != "/api/close") {
    http::NotFound(w, r);
    return;
  }
  if (r.method != "POST") {
    w.Header().Set("Allow", "POST");
    http::Error(w, "method not allowed", 405);
    return;
  }
  // With exceptions off, a malformed body parses to a discarded value, which is not an object and
  // so ends in the 400 below.
  nlohmann::json req = nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  auto username = req.is_object() ? StringMember(req, "username") : std::nullopt;
  if (!username || username->empty()) {
    http::Error(w, "bad request", 400);
    return;
  }

  std::lock_guard lock(mu_);
  expireLocked();
  if (r.path == "/api/open") {
    auto password = StringMember(req, "password");
    auto ttl = req.find("ttl");
    // Only JSON integers pass: "60" and 60.0 are refused. An unsigned value of 2^63 or more turns
    // negative in int64_t and fails the lower bound.
    if (!password || ttl == req.end() || !ttl->is_number_integer() || ttl->get<int64_t>() <= 0 ||
        ttl->get<int64_t>() > kMaxTTL) {
      http::Error(w, "bad request", 400);
      return;
    }
    // Opening again replaces both the key and the expiry.
    open_[*username] = Entry{DeriveKey(*username, *password), clock_.Now() + std::chrono::seconds(ttl->get<int64_t>())};
    Logf("open user={} ttl={}", LogValue(*username), ttl->get<int64_t>());
    ReplyJSON(w, nlohmann::json::object());
  } else if (r.path == "/api/get_key") {
    auto ticket = StringMember(req, "sso_ticket");
    if (!ticket || ticket->empty()) {
      http::Error(w, "bad request", 400);
      return;
    }
    auto it = open_.find(*username);
    if (it == open_.end()) {
      Logf("get_key user={}: locked", LogValue(*username));
      http::Error(w, "key store locked", 404);
      return;
    }
    Logf("get_key user={}: key sent", LogValue(*username));
    // The key is raw bytes, and dump() throws on strings that are not UTF-8, hence the base64.
    ReplyJSON(w, {{"key", platform::Base64Encode(it->second.key, platform::Base64::kStd)}});
  } else {
    // Closing is idempotent: an absent user still gets 200 and only the log line differs.
    const bool was_open = open_.erase(*username) > 0;
    Logf("close user={}{}", LogValue(*username), was_open ? "" : " (was not open)");
    ReplyJSON(w, nlohmann::json::object());
  }
}

}  // namespace sso::demokeystore
