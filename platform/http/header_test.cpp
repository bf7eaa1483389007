#include "platform/http/header.h"

#include <gtest/gtest.h>

namespace sso::platform::http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(HeaderTest, NamesAreCaseInsensitiveAndValuesKeepOrder) {
  Header h;
  h.Add("Set-Cookie", "a=1");
  h.Add("X-Other", "x");
  h.Add("set-cookie", "b=2");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.Values("Set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_TRUE(h.Has("x-other"));
  EXPECT_FALSE(h.Has("X-Missing"));
  EXPECT_EQ(h.Get("X-Missing"), "");
  // The first spelling is kept for every field of that name.
  EXPECT_EQ(h.Fields(), (Fields{{"Set-Cookie", "a=1"}, {"X-Other", "x"}, {"Set-Cookie", "b=2"}}));
}

TEST(HeaderTest, SetReplacesAllValuesInPlaceAndDelRemovesThem) {
  Header h;
  h.Add("A", "1");
  h.Add("B", "2");
  h.Add("a", "3");
  h.Set("a", "4");
  EXPECT_EQ(h.Fields(), (Fields{{"A", "4"}, {"B", "2"}}));
  h.Set("C", "5");
  EXPECT_EQ(h.Fields(), (Fields{{"A", "4"}, {"B", "2"}, {"C", "5"}}));
  h.Del("b");
  EXPECT_EQ(h.Fields(), (Fields{{"A", "4"}, {"C", "5"}}));
}

TEST(HeaderTest, ValuesCannotCarryLineBreaks) {
  Header h;
  h.Set("Location", "/x\r\nSet-Cookie: evil=1");
  h.Add("X", std::string("a\0b\n", 4));
  EXPECT_EQ(h.Get("Location"), "/x  Set-Cookie: evil=1");
  EXPECT_EQ(h.Get("X"), "a b ");

  // The same for values handed over whole.
  Header owned;
  owned.SetOwned("Location", "/x\r\nSet-Cookie: evil=1");
  owned.AddOwned("X", std::string("a\0b\n", 4));
  EXPECT_EQ(owned.Fields(), h.Fields());
}

// Owned values go where Set and Add put theirs, before and after the
// index takes over.
TEST(HeaderTest, OwnedValuesLandLikeCopiedOnes) {
  for (int extra : {0, 20}) {
    SCOPED_TRACE(extra);
    Header copied, owned;
    for (int i = 0; i < extra; ++i) {
      copied.Add("F" + std::to_string(i), "v");
      owned.AddOwned("F" + std::to_string(i), "v");
    }
    for (Header* h : {&copied, &owned}) {
      const bool own = h == &owned;
      auto add = [&](std::string_view n, std::string v) { own ? h->AddOwned(n, std::move(v)) : h->Add(n, v); };
      auto set = [&](std::string_view n, std::string v) { own ? h->SetOwned(n, std::move(v)) : h->Set(n, v); };
      add("A", "1");
      add("a", "2");
      set("A", "3");  // two fields of the name: one stays
      set("B", "4");  // absent: added
      set("b", "5");  // one field: replaced
    }
    EXPECT_EQ(owned.Fields(), copied.Fields());
    EXPECT_EQ(owned.Values("a"), std::vector<std::string>{"3"});
    EXPECT_EQ(owned.Get("B"), "5");
  }
}

TEST(HeaderTest, OnlyLineBreaksAndNulsAreBlanked) {
  for (int b = 0; b < 256; ++b) {
    const auto c = static_cast<char>(b);
    const std::string value = std::string("ab") + c + "cd" + c;
    const char want = c == '\r' || c == '\n' || c == '\0' ? ' ' : c;
    EXPECT_EQ(Header::SanitizeValue(value), std::string("ab") + want + "cd" + want) << b;
  }
}

// Building and reading a header is linear in its fields: at this size a
// scan per field would not finish within the test's time limit.
TEST(HeaderTest, ManyFieldsStayLinear) {
  constexpr int kFields = 200'000;
  Header h;
  for (int i = 0; i < kFields; ++i) h.Add("X-F" + std::to_string(i), "v");
  for (int i = 0; i < kFields; ++i) h.Add("x-same", std::to_string(i));
  for (int i = 0; i < kFields; ++i) ASSERT_TRUE(h.Has("x-f" + std::to_string(i))) << i;
  EXPECT_EQ(h.Get("X-SAME"), "0");
  EXPECT_EQ(h.Values("X-Same").size(), static_cast<size_t>(kFields));
  EXPECT_EQ(h.Fields().back(), (std::pair<std::string, std::string>{"x-same", std::to_string(kFields - 1)}));
  // The index follows Set and Del.
  h.Set("X-SAME", "one");
  EXPECT_EQ(h.Values("x-same"), std::vector<std::string>{"one"});
  h.Del("x-f7");
  EXPECT_FALSE(h.Has("X-F7"));
  EXPECT_EQ(h.Get("X-F8"), "v");
  h.Set("x-new", "n");
  EXPECT_EQ(h.Fields().back().first, "x-new");
  EXPECT_EQ(h.Fields().size(), static_cast<size_t>(kFields + 1));
}

TEST(HeaderTest, IsToken) {
  const std::string_view kTokenBytes = "!#$%&'*+-.^_`|~";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool want = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                      kTokenBytes.find(c) != std::string_view::npos;
    EXPECT_EQ(IsToken(std::string_view(&c, 1)), want) << b;
  }
  EXPECT_TRUE(IsToken("X-Forwarded-For"));
  EXPECT_FALSE(IsToken(""));
  EXPECT_FALSE(IsToken("Content-Type:"));
  EXPECT_FALSE(IsToken("a b"));
}

}  // namespace
}  // namespace sso::platform::http
