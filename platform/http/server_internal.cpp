/*
 * Formats Date values through a one-entry cache and scans raw request headers for folded lines.
 */
#include "platform/http/server_internal.h"

#include "platform/http/date.h"

namespace sso::platform::http::internal {

std::string HTTPDate(std::time_t t) {
  // Formatting is cheap but not free, and every response asks.
  thread_local std::time_t cached_time = -1;
  // One cache per thread, so no lock is needed.
  thread_local std::string cached;
  if (t == cached_time) return cached;
  cached = FormatHTTPDate(std::chrono::system_clock::from_time_t(t));
  cached_time = t;
  return cached;
}

bool HasObsFold(std::string_view header) {
  for (size_t nl = header.find('\n'); nl != std::string_view::npos; nl = header.find('\n', nl + 1)) {
    // In "a\r\n b" the newline is at 2 and the space at 3: folded. A final newline has no next
    // byte to test.
    if (nl + 1 < header.size() && (header[nl + 1] == ' ' || header[nl + 1] == '\t')) return true;
  }
  return false;
}

}  // namespace sso::platform::http::internal
