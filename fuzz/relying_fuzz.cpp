// What a relying service takes as one of its own paths: the request targets
// the gate matches against its sites and the "d" every sso_login redirects
// to. A clean target's path is rooted and holds no "//", "." or ".."
// segment, control byte or backslash; a destination is either the URL as
// given, then clean and under the service's path, or the service's root.
#include <string>

#include "fuzz/fuzz.h"
#include "platform/http/request.h"
#include "platform/http/url.h"
#include "sso/relying.h"

namespace {

bool HasControlOrBackslash(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') return true;
  }
  return false;
}

const sso::RelyingService& Service() {
  static const sso::RelyingService service = [] {
    std::shared_ptr<const sso::Validator> validator = std::move(*sso::NewValidator(std::string(32, 'k'), "d"));
    return std::move(
        *sso::RelyingService::New({"app.test/app/", "https://login.test/", std::nullopt, "n"}, std::move(validator)));
  }();
  return service;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  if (auto path = sso::CleanTargetPath(target)) {
    FUZZ_CHECK(path->starts_with('/'));
    FUZZ_CHECK(!HasControlOrBackslash(target) && !HasControlOrBackslash(*path));
    FUZZ_CHECK(path->find("//") == std::string::npos);
    FUZZ_CHECK(path->find("/./") == std::string::npos && path->find("/../") == std::string::npos);
    FUZZ_CHECK(!path->ends_with("/.") && !path->ends_with("/.."));
  }

  const std::string url = "https://app.test" + std::string(target);
  sso::platform::http::Request r;
  r.method = "GET";
  r.raw_query = "d=" + sso::platform::http::QueryEscape(url);
  const std::string destination = Service().Destination(r);
  if (destination != "https://app.test/app/") {
    FUZZ_CHECK(destination == url);
    auto path = sso::CleanTargetPath(target);
    FUZZ_CHECK(path && path->starts_with("/app/"));
  }
  return 0;
}
