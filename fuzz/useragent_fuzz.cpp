// The user-agent parser over the embedded uap-core data. Every agent
// parses (no failure, no exception), to non-empty families, the same way
// twice (the cache returns what a fresh parse would), and the mobile flag
// follows the documented rule.
#include <string>

#include "fuzz/fuzz.h"
#include "platform/useragent/useragent.h"

using namespace sso::platform::useragent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view ua(reinterpret_cast<const char*>(data), size);
  const Parser& p = DefaultParser();
  Agent a = p.Parse(ua);
  FUZZ_CHECK(!a.browser.empty() && !a.os.empty());
  Agent b = p.Parse(ua);
  FUZZ_CHECK(a.browser == b.browser && a.os == b.os && a.mobile == b.mobile);
  FUZZ_CHECK(a.mobile == IsMobile(ua.substr(0, kMaxUserAgentLength), a.browser, a.os));
  return 0;
}
