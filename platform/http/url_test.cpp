/*
 * Checks decoding, escaping, form encoding and path cleaning against literal expected results. The
 * query escaper is also compared with a plain byte-at-a-time implementation over generated inputs,
 * which exercises its copying of whole runs. The helpers that build those inputs and the reference
 * escapes serve that comparison alone.
 */
#include "platform/http/url.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace sso::platform::http {
namespace {

TEST(UrlTest, Unescape) {
  struct Case {
    std::string in;
    bool ok;
    std::string query;  // QueryUnescape
    std::string path;   // PathUnescape
  };
  // The "%00" row builds its expected strings with an explicit length, since a plain literal would
  // end at the NUL and compare as empty.
  const Case cases[] = {
      {"", true, "", ""},
      {"abc", true, "abc", "abc"},
      {"a+b%20c", true, "a b c", "a+b c"},
      {"%2f%2F%41", true, "//A", "//A"},
      {"%e2%82%ac", true, "\xe2\x82\xac", "\xe2\x82\xac"},
      {"%00", true, std::string(1, '\0'), std::string(1, '\0')},
      {"%", false, "", ""},
      {"ab%4", false, "", ""},
      {"%zz", false, "", ""},
      {"%4g", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto q = QueryUnescape(c.in);
    auto p = PathUnescape(c.in);
    // These assertions must come before the dereferences below: a mismatch leaves the test here,
    // so a failed result is not read as a value.
    ASSERT_EQ(q.has_value(), c.ok);
    ASSERT_EQ(p.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*q, c.query);
      EXPECT_EQ(*p, c.path);
    } else {
      EXPECT_EQ(q.error(), ErrInvalidEscape);
      EXPECT_EQ(p.error(), ErrInvalidEscape);
    }
  }
}

TEST(UrlTest, Escape) {
  EXPECT_EQ(QueryEscape("a b&c=d/e?f~g_h.i-j+k%"), "a+b%26c%3Dd%2Fe%3Ff~g_h.i-j%2Bk%25");
  EXPECT_EQ(QueryEscape("\xe2\x82\xac"), "%E2%82%AC");
  EXPECT_EQ(EscapePath("/a b/c?d#e%f/$&+,:;=@~"), "/a%20b/c%3Fd%23e%25f/$&+,:;=@~");
  EXPECT_EQ(EscapePath("/x\r\ny"), "/x%0D%0Ay");
  // Escaping and unescaping round-trip.
  const std::string odd = "/\x01 ?#%+\xff";
  // Each escaper is paired with its own decoder. EscapePath leaves "+" as it is, so QueryUnescape
  // would turn it into a space and the round trip would fail.
  EXPECT_EQ(*PathUnescape(EscapePath(odd)), odd);
  EXPECT_EQ(*QueryUnescape(QueryEscape(odd)), odd);
}

// The buffer fits three characters and the terminating NUL: 0x0A becomes "%0A".
std::string Percent(unsigned char c) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%%%02X", c);
  return buf;
}

// Every byte value alone and amid plain text at either end, a run of
// several escapes, and the empty string.
std::vector<std::string> EscapingInputs() {
  std::vector<std::string> in{"", "plain-text_only.~", "a%%b  c\x80\xff\r\n\0z"};
  // A string built from a literal stops at the first NUL, so one is appended by hand to get a NUL
  // inside the input.
  in.back().push_back('\0');
  for (int b = 0; b < 256; ++b) {
    std::string c(1, static_cast<char>(b));
    // The last shape puts two equal bytes side by side; when they need escaping, the plain run
    // between them is empty.
    for (const std::string& s : {c, "ab" + c, c + "yz", "ab" + c + c + "yz"}) in.push_back(s);
  }
  return in;
}

TEST(UrlTest, QueryEscapeMatchesByteByByteEscaping) {
  auto reference = [](std::string_view text) {
    std::string out;
    // Reading the bytes as unsigned keeps the argument of isalnum in its valid range for values
    // from 0x80 up.
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out += Percent(c);
      }
    }
    return out;
  };
  for (const std::string& s : EscapingInputs()) EXPECT_EQ(QueryEscape(s), reference(s)) << testing::PrintToString(s);
}

TEST(UrlTest, EncodeQuerySortsKeysAndKeepsValueOrder) {
  std::multimap<std::string, std::string> v;
  v.emplace("s", "svc/");
  v.emplace("d", "https://x/?a=1&b");
  // Inserted as "b" then "a" on purpose: a multimap keeps equal keys in insertion order, so
  // sorting the values would break the expected string.
  v.emplace("g", "b");
  v.emplace("g", "a");
  EXPECT_EQ(EncodeQuery(v), "d=https%3A%2F%2Fx%2F%3Fa%3D1%26b&g=b&g=a&s=svc%2F");
  EXPECT_EQ(EncodeQuery({}), "");
}

TEST(UrlTest, CleanPath) {
  struct Case {
    std::string in, want;
  };
  // "/a/b/../../.." removes "b" and "a" and then drops the third ".." at the root, while "..b" and
  // ".c" are ordinary names.
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"/a/..b/.c", "/a/..b/.c"},
      {"a/../..", ".."},
      {"a/../../b", "../b"},
      {"./a", "a"},
      {"..", ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

}  // namespace
}  // namespace sso::platform::http
