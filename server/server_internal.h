// Shared by the front end's handlers; not part of its interface.
#pragma once

#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/session/session.h"

namespace sso::server::internal {

inline constexpr std::string_view kAuthCookie = "_auth";
inline constexpr std::string_view kAuthKey = "auth";

// The longest redirect the front end sends. Its URLs repeat a request's
// own target (the login URL holds it escaped, up to three times as long;
// a service's login URL holds the destination), and a response header
// field cannot carry 64 KiB: a longer one is answered 414 instead.
inline constexpr size_t kMaxRedirectLength = 32 << 10;

// The plain-text answer for a request whose redirect would be too long.
void uriTooLong(platform::http::ResponseWriter& w);

// Store::Save and Registry::SaveAll that never throw: a value the JSON
// writer refuses gives ErrUnserializable.
[[nodiscard]] platform::Result<void> saveSession(const platform::session::Store& store, platform::http::Request& r,
                                                 platform::http::ResponseWriter& w, platform::session::Session& s);
[[nodiscard]] platform::Result<void> saveAll(platform::session::Registry& sessions, platform::http::ResponseWriter& w);

}  // namespace sso::server::internal
