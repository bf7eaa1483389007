/*
 * Converts between system_clock times and HTTP date text, in UTC both ways; reading tries three
 * formats in turn.
 */
#include "platform/http/date.h"

#include <ctime>

#include <fmt/format.h>

namespace sso::platform::http {

namespace {

using Clock = std::chrono::system_clock;

// Indexed by tm_wday, where Sunday is 0.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string FormatHTTPDate(Clock::time_point t) {
  const std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0: year 94 and month 10 print as 1994 and Nov.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<Clock::time_point> ParseHTTPDate(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // strptime needs a NUL-terminated string, which a string_view does not promise.
  std::string s(text);
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), format, &tm);
    // The whole text must be used up, so trailing characters make a format fail. timegm reads the
    // fields as UTC, where mktime would apply the local zone.
    if (end && *end == '\0') return Clock::from_time_t(timegm(&tm));
  }
  return std::nullopt;
}

}  // namespace sso::platform::http
