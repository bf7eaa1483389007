// Request targets, queries and urlencoded bodies. Fields (NUL-separated):
// request target, body, Content-Type. Whatever parses re-encodes to a text
// that parses to the same pairs; a decoded path re-escapes to a path that
// decodes the same.
#include <string>

#include "fuzz/fuzz.h"
#include "platform/http/request.h"
#include "platform/http/url.h"

using namespace sso::platform::http;

namespace {

void CheckQueryRoundTrip(const std::multimap<std::string, std::string>& q) {
  FUZZ_CHECK(ParseQuery(EncodeQuery(q)) == q);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sso::fuzz::Fields fields(data, size);
  std::string_view target = fields.Next();
  std::string_view body = fields.Next();
  std::string_view content_type = fields.Next();

  Request r;
  r.method = "POST";
  if (SetTarget(r, target)) {
    auto unescaped = PathUnescape(EscapePath(r.path));
    FUZZ_CHECK(unescaped && *unescaped == r.path);
    CheckQueryRoundTrip(r.Query());
    for (const auto& [k, v] : r.Query()) FUZZ_CHECK(r.QueryValue(k) == r.Query().find(k)->second);
  }
  r.body = std::string(body);
  r.header.Set("Content-Type", content_type);
  const auto& form = r.PostForm();
  CheckQueryRoundTrip(form);
  for (const auto& [k, v] : form) FUZZ_CHECK(r.FormValue(k) == form.find(k)->second);

  CheckQueryRoundTrip(ParseQuery(body));
  if (auto q = QueryUnescape(body)) {
    auto again = QueryUnescape(QueryEscape(*q));
    FUZZ_CHECK(again && *again == *q);
  }
  return 0;
}
