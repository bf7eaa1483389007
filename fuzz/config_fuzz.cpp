// The YAML configuration loader. Text that decodes compiles or fails
// with an error value (no exception escapes); a compiled record answers
// its lookups; decoding is deterministic.
#include <string>

#include "fuzz/fuzz.h"
#include "server/config.h"

using namespace sso::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view yaml(reinterpret_cast<const char*>(data), size);
  auto cfg = DecodeConfig(yaml);
  auto again = DecodeConfig(yaml);
  FUZZ_CHECK(cfg.has_value() == again.has_value());
  if (!cfg) {
    FUZZ_CHECK(!cfg.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(cfg->Domain == again->Domain && cfg->HTTPServer.has_value() == again->HTTPServer.has_value());
  if (cfg->Compile()) {
    (void)cfg->isServiceAllowed("service.example.com/");
    (void)cfg->getServiceTTL("service.example.com/");
    (void)cfg->isExchangeAllowed("a.example.com/", "b.example.com/");
    FUZZ_CHECK(cfg->AuthSessionLifetime().count() > 0);
    std::string prefix = cfg->URLPathPrefix();
    (void)prefix;
  }
  return 0;
}
