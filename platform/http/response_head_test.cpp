/*
 * Checks which header fields ForEachResponseField emits for a finished response, and what
 * DetectContentType makes of sample bodies. Each response case runs a small handler on a fresh
 * ResponseWriter, then collects the fields and compares them, order included.
 */
#include "platform/http/response_head.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace sso::platform::http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The fields are copied into strings because the views may not outlive the callback: a sniffed
// type and a computed length point into locals of ForEachResponseField.
Fields Sent(const ResponseWriter& w) {
  Fields out;
  ForEachResponseField(w, [&](std::string_view name, std::string_view value) { out.emplace_back(name, value); });
  return out;
}

TEST(ResponseHeadTest, FieldsTheClientReceives) {
  struct Case {
    const char* name;
    bool head;
    std::function<void(ResponseWriter&)> handler;
    Fields want;
  } cases[] = {
      {"nothing written is an empty 200", false, [](ResponseWriter&) {}, {{"Content-Length", "0"}}},
      {"the header as it was at WriteHeader",
       false,
       [](ResponseWriter& w) {
         w.Header().Set("X-A", "1");
         w.WriteHeader(200);
         // The status is already written, so this field comes too late for SentHeader and must not
         // appear.
         w.Header().Set("X-B", "late");
         w.Write("hi");
       },
       {{"X-A", "1"}, {"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", "2"}}},
      {"framing and the connection are the server's",
       false,
       [](ResponseWriter& w) {
         w.Header().Set("Transfer-Encoding", "chunked");
         w.Header().Set("Connection", "keep-alive");
         // The name is matched without regard to case, so 999 is dropped and the length becomes 2,
         // the size of "{}".
         w.Header().Set("content-length", "999");
         // A space can't occur in a token, so the whole field is dropped.
         w.Header().Set("Bad Name", "x");
         w.Header().Set("Content-Type", "application/json");
         w.Write("{}");
       },
       {{"Content-Type", "application/json"}, {"Content-Length", "2"}}},
      {"sniffed HTML",
       false,
       [](ResponseWriter& w) { w.Write("<!DOCTYPE html><p>"); },
       {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Length", "18"}}},
      {"a 204 keeps no body and announces none",
       false,
       [](ResponseWriter& w) {
         // A 204 allows no body, so neither this length nor a computed one is emitted, and no type
         // is sniffed.
         w.Header().Set("Content-Length", "3");
         w.WriteHeader(204);
         w.Write("abc");
       },
       {}},
      {"304", false, [](ResponseWriter& w) { w.WriteHeader(304); }, {}},
      {"an invalid status is ignored; the write implies 200",
       false,
       [](ResponseWriter& w) {
         // 42 doesn't count as a written status, so the following write still yields a 200 with
         // its three bytes.
         w.WriteHeader(42);
         w.Write("abc");
       },
       {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", "3"}}},
      {"HEAD announces what was written",
       true,
       [](ResponseWriter& w) { w.Write("12345678"); },
       {{"Content-Length", "8"}}},
      {"HEAD keeps the handler's length when nothing was written",
       true,
       [](ResponseWriter& w) { w.Header().Set("Content-Length", "42"); },
       {{"Content-Length", "42"}}},
      {"HEAD without either announces nothing", true, [](ResponseWriter&) {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whether the request was a HEAD is fixed at construction, before the handler runs. After a
    // HEAD handler writes eight bytes, the length is 8 but no type is sniffed, since Body() stays
    // empty.
    ResponseWriter w(c.head);
    c.handler(w);
    EXPECT_EQ(Sent(w), c.want);
  }
}

TEST(DetectContentTypeTest, Table) {
  struct Case {
    std::string body, want;
  };
  // The binary sample needs its explicit length of 3: built from a plain literal, the string would
  // end at the leading NUL and be sniffed as empty text.
  const Case cases[] = {
      {"hello", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<p>x</p>", "text/html; charset=utf-8"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {"{\"a\":1}", "text/plain; charset=utf-8"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {std::string("\x00\x01\x02", 3), "application/octet-stream"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    EXPECT_EQ(DetectContentType(tc.body), tc.want);
  }
}

}  // namespace
}  // namespace sso::platform::http
