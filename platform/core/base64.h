// Base64 (RFC 4648) in the two forms the system uses: the standard alphabet
// with padding, and the URL-safe alphabet without padding.
//
// The decoder skips carriage returns and line feeds and reports the first
// bad input as "illegal base64 data at input byte N", N counted from the
// start of the input, exactly as peers that speak this format expect.
// Trailing bits of a partial final group are not checked.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace sso::platform {

enum class Base64 {
  kStd,     // "+/" alphabet, "=" padding
  kRawURL,  // "-_" alphabet, no padding
};

std::string Base64Encode(std::string_view data, Base64 encoding);

[[nodiscard]] Result<std::string> Base64Decode(std::string_view text, Base64 encoding);

}  // namespace sso::platform
