// HTTP dates: the IMF-fixdate that Date, Last-Modified and a cookie's
// Expires carry, and the three forms a client may send. Names of days and
// months are written by hand, never through the process locale.
// Pure functions: safe on any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace sso::platform::http {

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
// Reads the three date forms HTTP allows (IMF-fixdate, RFC 850, asctime).
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

}  // namespace sso::platform::http
