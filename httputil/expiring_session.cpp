/*
 * Stamps a session with an end instant and compares that instant with a clock. One field table
 * drives both the DOM and the text JSON conversions, so the two forms cannot drift apart.
 * Registration ties the type to a fixed name in the session store.
 */
#include "httputil/expiring_session.h"

#include <nlohmann/json.hpp>

#include "platform/session/json_record.h"
#include "platform/session/session.h"

namespace sso::httputil {

bool ExpiringSession::Valid(const platform::Clock& clock) const { return clock.Now() < Expiry; }

ExpiringSession NewExpiringSession(platform::Clock::duration ttl, const platform::Clock& clock) {
  return ExpiringSession{clock.Now() + ttl};
}

bool Valid(const ExpiringSession* s, const platform::Clock& clock) { return s != nullptr && s->Valid(clock); }

namespace {

namespace json = platform::session::json;

constexpr auto kJSONFields = json::Describe(json::Member("expiry", &ExpiringSession::Expiry));
// Stops the build if a member added to the table is out of key order.
static_assert(json::SortedKeys(kJSONFields));

}  // namespace

void to_json(nlohmann::json& j, const ExpiringSession& s) { json::ToDOM(j, s, kJSONFields); }
void from_json(const nlohmann::json& j, ExpiringSession& s) { json::FromDOM(j, s, kJSONFields); }
bool WriteJSONText(std::string& out, const ExpiringSession& s) { return json::WriteText(out, s, kJSONFields); }
bool ReadJSONText(json::Reader& in, ExpiringSession& s) { return json::ReadText(in, s, kJSONFields); }

void RegisterExpiringSession() { platform::session::RegisterType<ExpiringSession>("httputil.ExpiringSession"); }

}  // namespace sso::httputil
