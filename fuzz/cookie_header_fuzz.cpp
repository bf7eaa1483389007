// The Cookie request header. Fields (NUL-separated): a cookie name, then
// header lines (one per field). A value found is one a browser could have
// sent: printable ASCII without '"', ';' or '\', so it can never carry a
// second cookie or break out of a quoted string.
#include <string>

#include "fuzz/fuzz.h"
#include "platform/http/request.h"

using namespace sso::platform::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sso::fuzz::Fields fields(data, size);
  std::string_view name = fields.Next();
  Request r;
  for (int i = 0; i < 4; ++i) {
    std::string_view line = fields.Next();
    if (line.empty() && fields.Rest().empty()) break;
    r.header.Add("Cookie", line);
  }
  auto check = [&](std::string_view n) {
    auto v = r.Cookie(n);
    if (!v) return;
    for (unsigned char c : *v) FUZZ_CHECK(c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\');
    FUZZ_CHECK(r.Cookie(n) == v);
  };
  check(name);
  // Names the header seems to hold, so the fuzzer need not guess one; the
  // first few only, as each lookup reads the whole header.
  int names = 0;
  for (const std::string& line : r.header.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty() && names++ < 32) {
      size_t semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      size_t eq = pair.find('=');
      std::string_view n = pair.substr(0, eq);
      while (!n.empty() && (n.front() == ' ' || n.front() == '\t')) n.remove_prefix(1);
      while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.remove_suffix(1);
      check(n);
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return 0;
}
