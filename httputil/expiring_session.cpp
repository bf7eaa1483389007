#include "httputil/expiring_session.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "platform/session/session.h"

namespace sso::httputil {

bool ExpiringSession::Valid(const platform::Clock& clock) const { return clock.Now() < Expiry; }

ExpiringSession NewExpiringSession(platform::Clock::duration ttl, const platform::Clock& clock) {
  return ExpiringSession{clock.Now() + ttl};
}

bool Valid(const ExpiringSession* s, const platform::Clock& clock) { return s != nullptr && s->Valid(clock); }

void to_json(nlohmann::json& j, const ExpiringSession& s) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(s.Expiry.time_since_epoch());
  j = nlohmann::json::object();
  j["expiry"] = static_cast<int64_t>(ns.count());
}

void from_json(const nlohmann::json& j, ExpiringSession& s) {
  const auto ns = std::chrono::nanoseconds(j.at("expiry").get<int64_t>());
  s.Expiry = platform::Clock::time_point(std::chrono::duration_cast<platform::Clock::duration>(ns));
}

bool WriteJSONText(std::string& out, const ExpiringSession& s) {
  out += "{\"expiry\":";
  platform::session::json::AppendInt64(
      out, static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(s.Expiry.time_since_epoch()).count()));
  out += '}';
  return true;
}

bool ReadJSONText(platform::session::json::Reader& in, ExpiringSession& s) {
  int64_t ns = 0;
  if (!in.Literal("{\"expiry\":") || !in.Int64(ns) || !in.Literal("}")) return false;
  s.Expiry = platform::Clock::time_point(
      std::chrono::duration_cast<platform::Clock::duration>(std::chrono::nanoseconds(ns)));
  return true;
}

void RegisterExpiringSession() {
  platform::session::RegisterType<ExpiringSession>("httputil.ExpiringSession");
}

}  // namespace sso::httputil
