// ExpiringSession: the expiry shared by the browser-side session records
// (the authenticated session and the login session), which hold one each.
// A plain value; thread-compatible.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "platform/core/clock.h"
#include "platform/session/json_text.h"

namespace sso::httputil {

struct ExpiringSession {
  // The instant the session ends, at the clock's full precision.
  platform::Clock::time_point Expiry{};

  // True while `clock`'s now is strictly before Expiry.
  bool Valid(const platform::Clock& clock = platform::SystemClock()) const;
};

// Expiry = now + ttl.
ExpiringSession NewExpiringSession(platform::Clock::duration ttl,
                                   const platform::Clock& clock = platform::SystemClock());

// Valid for a record that may have no ExpiringSession: false for nullptr.
bool Valid(const ExpiringSession* s, const platform::Clock& clock = platform::SystemClock());

// JSON form {"expiry": nanoseconds since the Unix epoch}, so a round trip
// through a cookie keeps the exact instant. from_json throws nlohmann's
// exceptions on a bad shape; the session store catches them.
void to_json(nlohmann::json& j, const ExpiringSession& s);
void from_json(const nlohmann::json& j, ExpiringSession& s);
// The same form as text, without a DOM (see platform/session/session.h).
bool WriteJSONText(std::string& out, const ExpiringSession& s);
bool ReadJSONText(platform::session::json::Reader& in, ExpiringSession& s);

// Registers ExpiringSession with the cookie session store under
// "httputil.ExpiringSession". Idempotent; call at start-up.
void RegisterExpiringSession();

}  // namespace sso::httputil
