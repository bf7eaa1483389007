// The ticket's text form, exposed for tests. Not part of the library's API.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sso/ticket.h"

namespace sso::internal {

// "%" -> "%25", "|" -> "%7C", "," -> "%2C"; values without them unchanged.
std::string escapeField(std::string_view value);
// The inverse of escapeField; other percent sequences are left alone.
std::string unescapeField(std::string_view value);

// The version 4 text form: seven fields joined by "|".
std::string serialize(const Ticket& ticket);
[[nodiscard]] Result<Ticket> deserializeTicket(std::string_view text);

// ErrMissingRequiredField when user, service or domain is empty.
[[nodiscard]] Result<void> validateFields(const Ticket& ticket);

// True when some group is in `allowed_groups`; false when either is empty.
bool anyGroupAllowed(const std::vector<std::string>& allowed_groups, const std::vector<std::string>& groups);

}  // namespace sso::internal
