// Test support: runs `promtool check metrics` over an exposition text.
#pragma once

#include <string>
#include <string_view>

namespace sso::platform::metrics {

struct PromtoolResult {
  int exit_code = -1;  // -1 when promtool could not be run
  std::string output;  // its findings, one per line
};

PromtoolResult CheckWithPromtool(std::string_view exposition);

}  // namespace sso::platform::metrics
