#include "platform/core/ascii.h"

#include <string>

#include <gtest/gtest.h>

namespace sso::platform::ascii {
namespace {

TEST(AsciiTest, FoldsLettersOnly) {
  // Every byte: only the 52 letters change, and each maps to its partner.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (b >= 'A' && b <= 'Z') {
      EXPECT_EQ(ToLower(c), static_cast<char>(b + 32)) << b;
      EXPECT_EQ(ToUpper(c), c) << b;
    } else if (b >= 'a' && b <= 'z') {
      EXPECT_EQ(ToUpper(c), static_cast<char>(b - 32)) << b;
      EXPECT_EQ(ToLower(c), c) << b;
    } else {
      EXPECT_EQ(ToLower(c), c) << b;
      EXPECT_EQ(ToUpper(c), c) << b;
    }
  }
  EXPECT_EQ(ToLower("Content-TYPE: \xC3\x89t\xC3\xA9"), "content-type: \xC3\x89t\xC3\xA9");
  std::string s = "X-Forwarded-For";
  ToLowerInPlace(s);
  EXPECT_EQ(s, "x-forwarded-for");
}

TEST(AsciiTest, EqualFoldAndHasPrefixFold) {
  struct Case {
    std::string_view a, b;
    bool equal, prefix;  // EqualFold(a, b), HasPrefixFold(a, b)
  } cases[] = {
      {"Content-Type", "content-TYPE", true, true},
      {"Content-Type", "Content-Typ", false, true},
      {"Content-Typ", "Content-Type", false, false},
      {"", "", true, true},
      {"abc", "", false, true},
      {"a-b", "a_b", false, false},
      // '@' and '`' sit next to the letters: a fold by bit 0x20 would
      // confuse them with '`' and '@'.
      {"@", "`", false, false},
      {"[", "{", false, false},
      // Bytes above 0x7f are never folded, so no UTF-8 text equals another.
      {"\xC3\x89", "\xC3\xA9", false, false},
      {"HTTPS://host", "https://", false, true},
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal);
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal);
    EXPECT_EQ(HasPrefixFold(c.a, c.b), c.prefix);
  }
}

TEST(AsciiTest, TrimOWS) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t ", ""},
      {"gzip", "gzip"},
      {" \tgzip\t ", "gzip"},
      {"a b", "a b"},
      {" a\tb ", "a\tb"},      // inner blanks stay
      {"\r\nx\n", "\r\nx\n"},  // line breaks are not optional whitespace
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(TrimOWS(c.in), c.want);
  }
}

static_assert(EqualFold("Keep-Alive", "keep-alive"));
static_assert(HasPrefixFold("Bearer abc", "bearer "));

}  // namespace
}  // namespace sso::platform::ascii
