/*
 * Checks the codec against fixed vectors, random data, input with line breaks and malformed input.
 * Both forms are covered, because padding and alphabet change what the decoder accepts as well as
 * what the encoder writes.
 */
#include "platform/core/base64.h"

#include <gtest/gtest.h>

#include "platform/core/random.h"

namespace sso::platform {
namespace {

TEST(Base64, EncodeBothForms) {
  struct Case {
    std::string in, std, raw_url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {"two words", "dHdvIHdvcmRz", "dHdvIHdvcmRz"},
  };
  // The one, two and three byte inputs reach each tail length, and the high-bit bytes select the
  // symbols in which the alphabets differ.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base64Encode(c.in, Base64::kStd), c.std);
    EXPECT_EQ(Base64Encode(c.in, Base64::kRawURL), c.raw_url);
    EXPECT_EQ(Base64Decode(c.std, Base64::kStd).value(), c.in);
    EXPECT_EQ(Base64Decode(c.raw_url, Base64::kRawURL).value(), c.in);
  }
}

TEST(Base64, RoundTripRandom) {
  // Lengths 0 to 199 cover every remainder modulo three, including empty input.
  for (size_t n = 0; n < 200; ++n) {
    std::string data = RandomBytes(n);
    for (auto enc : {Base64::kStd, Base64::kRawURL}) {
      auto back = Base64Decode(Base64Encode(data, enc), enc);
      ASSERT_TRUE(back.has_value()) << back.error().message();
      EXPECT_EQ(*back, data);
    }
  }
}

TEST(Base64, LineBreaksAreSkipped) {
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy", Base64::kRawURL).value(), "foobar");
  // The last newline follows the padding, where anything but a line break is an error.
  EXPECT_EQ(Base64Decode("Zm9v\nYg==\n", Base64::kStd).value(), "foob");
  EXPECT_EQ(Base64Decode("\n\n", Base64::kRawURL).value(), "");
}

TEST(Base64, ErrorOffsets) {
  struct Case {
    std::string in;
    Base64 enc;
    size_t offset;
  } cases[] = {
      {"eA==", Base64::kRawURL, 2},                                 // padding is foreign to the raw form
      {"a", Base64::kRawURL, 0},                                    // a single leftover symbol
      {"abcde", Base64::kRawURL, 4}, {"ab+d", Base64::kRawURL, 2},  // standard alphabet in the URL-safe form
      {"ab d", Base64::kRawURL, 2},  {"ab-d", Base64::kStd, 2},    {"YQ", Base64::kStd, 0},     // missing padding
      {"YQ=", Base64::kStd, 3},      {"Y===", Base64::kStd, 1},    {"YQ==x", Base64::kStd, 4},  // data after padding
      {"YWI=YQ==", Base64::kStd, 4},
  };
  // Offsets are zero-based. "YQ=" reports 3, its length, because the second "=" is absent; "Y==="
  // reports 1, as padding cannot follow a single symbol; "YQ" reports 0, where its incomplete
  // group starts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Base64Decode(c.in, c.enc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), fmt::format("illegal base64 data at input byte {}", c.offset));
  }
}

}  // namespace
}  // namespace sso::platform
