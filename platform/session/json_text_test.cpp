#include "platform/session/json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/session/session.h"

namespace sso::platform::session {
namespace {

// nlohmann's text for `s`, or nothing where it refuses the string.
std::optional<std::string> TreeDump(const std::string& s) {
  try {
    return nlohmann::json(s).dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Strings at the edges of the escapes and of UTF-8.
std::vector<std::string> EdgeStrings() {
  std::vector<std::string> out = {
      "",
      "plain",
      "say \"hi\"",
      "back\\slash",
      "a/b",
      "\x7f",
      std::string("nul\0byte", 8),
      "\xc3\xa9",
      "\xe2\x82\xac",
      "\xf0\x9f\x98\x80",
      "\xf4\x8f\xbf\xbf",
      "\xed\x9f\xbf",
      "\xee\x80\x80",
      // Not UTF-8: stray continuation, overlong forms, surrogates, beyond
      // U+10FFFF, a cut sequence, bytes that never occur.
      "\x80",
      "\xc0\x80",
      "\xc1\xbf",
      "\xe0\x80\xaf",
      "\xf0\x80\x80\xaf",
      "\xed\xa0\x80",
      "\xed\xbf\xbf",
      "\xf4\x90\x80\x80",
      "\xf5\x80\x80\x80",
      "ok\xe2\x82",
      "\xe2\x82x",
      "\xfe",
      "\xff",
  };
  for (int c = 0; c < 0x20; ++c) out.push_back(std::string("<") + static_cast<char>(c) + ">");
  return out;
}

TEST(JSONText, StringsAreWrittenAsTheTreeWritesThem) {
  for (const std::string& s : EdgeStrings()) {
    SCOPED_TRACE(testing::PrintToString(s));
    std::string got = "x";
    const bool ok = json::AppendString(got, s);
    const auto want = TreeDump(s);
    ASSERT_EQ(ok, want.has_value());
    if (!ok) continue;
    EXPECT_EQ(got, "x" + *want);

    // And read back to the same bytes.
    json::Reader in(*want);
    std::string back;
    ASSERT_TRUE(in.String(back));
    EXPECT_TRUE(in.AtEnd());
    EXPECT_EQ(back, s);
  }
}

TEST(JSONText, ReaderTakesOnlyWhatTheTreeReadsTheSame) {
  // Whatever the reader accepts, nlohmann reads as the same string; what
  // it refuses is left to the tree.
  const std::vector<std::string> texts = {
      R"("\u00e9\u20AC\u0000")",
      R"("\/\b\f\n\r\t")",
      R"("\ud83d\ude00")",
      R"("\ud83d")",
      R"("\x")",
      R"("\u12")",
      R"("\u12g4")",
      "\"raw\ttab\"",
      "\"\xc3\xa9\"",
      "\"\xc3\"",
      "\"\xed\xa0\x80\"",
      R"("open)",
      R"("ends\)",
      "\"\"",
      "nope",
      R"("a"b)",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    json::Reader in(t);
    std::string got;
    const bool ok = in.String(got) && in.AtEnd();
    const nlohmann::json tree = nlohmann::json::parse(t, nullptr, false);
    if (ok) {
      ASSERT_TRUE(tree.is_string());
      EXPECT_EQ(got, tree.get<std::string>());
    }
  }
  // The common escapes are read, not left over.
  json::Reader in(R"("\u00e9\/\n")");
  std::string got;
  ASSERT_TRUE(in.String(got));
  EXPECT_EQ(got, "\xc3\xa9/\n");
}

TEST(JSONText, Integers) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},  // the tree makes it unsigned
      {"01", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"-", std::nullopt},
      {"+1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    json::Reader in(c.text);
    int64_t got = 0;
    const bool ok = in.Int64(got) && in.AtEnd();
    ASSERT_EQ(ok, c.want.has_value());
    if (ok) {
      EXPECT_EQ(got, *c.want);
    }
  }
  for (int64_t v : {int64_t{0}, int64_t{-1}, INT64_MIN, INT64_MAX}) {
    std::string out;
    json::AppendInt64(out, v);
    EXPECT_EQ(out, nlohmann::json(v).dump());
  }
}

// Values read through the text forms or through the tree come out the
// same, whatever the text: the same error, or the same values.
TEST(JSONText, ValuesReadTheSameEitherWay) {
  const std::vector<std::string> texts = {
      R"({})",
      R"({"b":{"t":"bool","v":true},"i":{"t":"int","v":-7},"l":{"t":"int64","v":1099511627776},"s":{"t":"string","v":"x"}})",
      R"({"s":{"v":"x","t":"string"}})",                             // members swapped
      R"({ "s" : {"t":"string","v":"x"} })",                         // whitespace
      R"({"s":{"t":"string","v":"x"},"s":{"t":"string","v":"y"}})",  // a key twice
      R"({"s":{"t":"string","v":"x","w":1}})",                       // an extra member
      R"({"i":{"t":"int","v":4294967296}})",                         // beyond int
      R"({"i":{"t":"int","v":1.5}})",
      R"({"l":{"t":"int64","v":18446744073709551615}})",
      R"({"b":{"t":"bool","v":1}})",
      R"({"s":{"t":"string","v":"\ud83d\ude00"}})",
      R"({"s":{"t":"nobody","v":1}})",
      R"({"s":{"t":"string"}})",
      R"({"s":1})",
      R"({"s":{"t":"string","v":"x"}} )",
      R"({"s":{"t":"string","v":"x"}}x)",
      R"([])",
      "",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    auto fast = Values::Deserialize(t);
    auto tree = Values::DeserializeTree(t);
    ASSERT_EQ(fast.has_value(), tree.has_value());
    if (!fast) {
      EXPECT_EQ(fast.error(), tree.error());
      continue;
    }
    auto fast_text = fast->Serialize();
    auto tree_text = tree->SerializeTree();
    ASSERT_TRUE(fast_text && tree_text);
    EXPECT_EQ(*fast_text, *tree_text);
  }
}

}  // namespace
}  // namespace sso::platform::session
