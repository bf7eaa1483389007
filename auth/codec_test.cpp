/*
 * Checks the key=value codec through DefaultCodec, first with fixed tables of texts and values,
 * then with random data. Decoding tests compare the error and the target together, because a
 * failed decode keeps earlier pairs in a map but leaves a message untouched. Recorder plays the
 * message and notes what the codec passes to it. The random tests use fixed seeds, so a failing
 * iteration can be run again; one checks that encoding and decoding cancel out, the other that
 * arbitrary input gives only the documented errors.
 */
#include "auth/codec.h"

#include <random>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sso::auth {
namespace {

// The text without its offset: table cases append the expected number, and the random test parses
// whatever follows.
constexpr std::string_view kBase64Error = "illegal base64 data at input byte ";

// A message that records what the codec hands it.
struct Recorder : MapEncodable, MapDecodable {
  FlatMap fields;
  // Starts with a value the codec does not pass, so an empty prefix that was handed over differs
  // from no call at all.
  std::string seen_prefix = "unset";
  int decodes = 0;

  void EncodeToMap(FlatMap& m, const std::string& prefix) const override {
    // The prefix goes in front of each key, so a codec that passed anything but an empty one would
    // change the encoded text.
    for (const auto& [k, v] : fields) m[prefix + k] = v;
  }
  void DecodeFromMap(const FlatMap& m, const std::string& prefix) override {
    fields = m;
    seen_prefix = prefix;
    ++decodes;
  }
};

struct DecodeCase {
  std::string name;
  std::string text;
  FlatMap want;
  std::string want_error;  // empty for success
};

// An empty key ends decoding without an error, but only after its value has been read: `="v"
// b="w"` succeeds with no pairs, while `=!` reports byte 0. Base64 offsets count from the start of
// the value, so `b=QUJD$` after another pair still gives 4, and skipped line breaks count too.
TEST(CodecDecode, EdgeCases) {
  const std::vector<DecodeCase> cases = {
      {"empty text", "", {}, ""},
      {"spaces only", "    ", {}, ""},
      {"ends after equals", "a=", {}, "EOF"},
      {"unclosed quote", R"(a="1)", {}, "EOF"},
      {"unclosed quote after a pair", R"(a="1" b="2)", {{"a", "1"}}, "EOF"},
      {"empty key ends decoding", R"(="v" b="w")", {}, ""},
      {"empty key after a pair", R"(a="1" ="2" b="3")", {{"a", "1"}}, ""},
      {"lone equals reads the value first", "=", {}, "EOF"},
      {"empty key with unclosed quote", R"(="v)", {}, "EOF"},
      {"empty key with bad base64", "=!", {}, std::string(kBase64Error) + "0"},
      {"trailing word ignored", R"(a="1" trailing)", {{"a", "1"}}, ""},
      {"text without equals", "just words", {}, ""},
      {"space right after equals", R"(a= b="2")", {{"a", ""}, {"b", "2"}}, ""},
      {"quoted value followed by key", R"(a="1"b="2")", {{"a", "1"}, {"b", "2"}}, ""},
      {"last duplicate wins", R"(a="1" a="2")", {{"a", "2"}}, ""},
      {"several and leading spaces", R"(   a="1"    b="2"  )", {{"a", "1"}, {"b", "2"}}, ""},
      {"empty quoted value", R"(a="")", {{"a", ""}}, ""},
      {"quoted value may hold spaces", R"(a="x y")", {{"a", "x y"}}, ""},
      {"key holds quotes and inner spaces", R"(a" b="v")", {{"a\" b", "v"}}, ""},
      {"tab is not skipped", "\ta=\"1\"", {{"\ta", "1"}}, ""},
      {"base64 value", "device.browser=dHdvIHdvcmRz", {{"device.browser", "two words"}}, ""},
      {"base64 then pair", "a=eA b=\"2\"", {{"a", "x"}, {"b", "2"}}, ""},
      {"base64 skips CR and LF", "a=e\r\nA", {{"a", "x"}}, ""},
      {"base64 padding refused", "x=eA==", {}, std::string(kBase64Error) + "2"},
      {"base64 single leftover", "x=QUJDe", {}, std::string(kBase64Error) + "4"},
      {"base64 standard alphabet refused", "x=ab+c", {}, std::string(kBase64Error) + "2"},
      {"base64 offset counts from the run", R"(a="1" b=QUJD$)", {{"a", "1"}}, std::string(kBase64Error) + "4"},
      {"base64 offset counts line breaks", "b=QU\r\n$", {}, std::string(kBase64Error) + "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlatMap got;
    // ErrorOf gives an error with empty text on success, so a single comparison serves both good
    // and bad cases.
    Error err = platform::ErrorOf(DefaultCodec().Decode(c.text, got));
    EXPECT_EQ(err.String(), c.want_error);
    if (c.want_error == "EOF") {
      EXPECT_TRUE(err == ErrEOF);
    }
    EXPECT_EQ(got, c.want);
  }
}

// Decoding writes straight into the caller's map: `z` is not in the text and stays, `a` is
// overwritten, and the later failure at `b=` does not undo that.
TEST(CodecDecode, MapTargetKeepsEntriesAndPairsBeforeFailure) {
  FlatMap m = {{"z", "0"}, {"a", "old"}};
  Error err = platform::ErrorOf(DefaultCodec().Decode(R"(a="1" b=)", m));
  EXPECT_TRUE(err == ErrEOF);
  EXPECT_EQ(m, (FlatMap{{"z", "0"}, {"a", "1"}}));
}

TEST(CodecDecode, MessageTarget) {
  Recorder r;
  ASSERT_TRUE(DefaultCodec().Decode(R"(a="1" b=eA)", r));
  EXPECT_EQ(r.fields, (FlatMap{{"a", "1"}, {"b", "x"}}));
  EXPECT_EQ(r.seen_prefix, "");

  // A failure leaves the message untouched and never calls it.
  Recorder failed;
  failed.fields = {{"keep", "me"}};
  // The codec decodes into a map of its own first and calls the message only when the whole text
  // was good, so even the valid pair `a` does not reach it.
  EXPECT_TRUE(platform::ErrorOf(DefaultCodec().Decode(R"(a="1" b="2)", failed)) == ErrEOF);
  EXPECT_EQ(failed.decodes, 0);
  EXPECT_EQ(failed.fields, (FlatMap{{"keep", "me"}}));
}

TEST(CodecEncode, ValueForms) {
  struct Case {
    std::string name;
    std::string value;
    std::string want;
  };
  // Invalid UTF-8 is not rejected or replaced; its bytes travel as Base64. `\xff` becomes `_w`,
  // which shows the URL-safe alphabet, and the 5 bytes of the non-ASCII word become 7 characters
  // with no padding.
  const std::vector<Case> cases = {
      {"plain word", "ok", R"(k="ok")"},
      {"empty", "", R"(k="")"},
      {"printable punctuation", "!#$~", R"(k="!#$~")"},
      {"DEL is plain", "a\x7f", "k=\"a\x7f\""},
      {"space", "two words", "k=dHdvIHdvcmRz"},
      {"non-ASCII", "caf\xc3\xa9", "k=Y2Fmw6k"},
      {"double quote", "a\"b", "k=YSJi"},
      {"tab", "a\tb", "k=YQli"},
      {"line feed", "a\nb", "k=YQpi"},
      {"lone continuation byte", "\x80", "k=gA"},
      {"invalid byte", "\xff", "k=_w"},
      {"overlong slash", "\xc0\xaf", "k=wK8"},
      {"surrogate", "\xed\xa0\x80", "k=7aCA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = DefaultCodec().Encode(FlatMap{{"k", c.value}});
    EXPECT_EQ(text, c.want);
    FlatMap back;
    ASSERT_TRUE(DefaultCodec().Decode(text, back));
    EXPECT_EQ(back, (FlatMap{{"k", c.value}}));
  }
}

TEST(CodecEncode, PlainCharactersAreExactlyPrintableASCIIExceptQuote) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const std::string s(1, static_cast<char>(b));
    // The range includes DEL (0x7f) and leaves out the space (0x20) and the double quote (0x22).
    const bool plain = b >= 0x21 && b <= 0x7f && b != 0x22;
    EXPECT_EQ(shouldEscapeString(s), !plain);
    // With plain text on both sides, a scan that looked only at the first or last byte would fail
    // here.
    EXPECT_EQ(shouldEscapeString("abc" + s + "def"), !plain);
  }
  EXPECT_FALSE(shouldEscapeString(""));
}

// FlatMap is a sorted map, so pairs come out in key order whatever order they were added in.
TEST(CodecEncode, PairsAreSeparatedBySingleSpaces) {
  EXPECT_EQ(DefaultCodec().Encode(FlatMap{{"device.mobile", "false"}, {"device.remote_zone", "IT"}}),
            R"(device.mobile="false" device.remote_zone="IT")");
  EXPECT_EQ(DefaultCodec().Encode(FlatMap{}), "");
}

TEST(CodecEncode, MessageIsWrittenWithEmptyPrefix) {
  Recorder r;
  r.fields = {{"status", "ok"}, {"2fa_method", ""}};
  EXPECT_EQ(DefaultCodec().Encode(r), R"(2fa_method="" status="ok")");
}

// Bytes biased towards the ones the format treats specially.
char RandomByte(std::mt19937& rng) {
  static constexpr std::string_view kSpecial = " \"=\r\n\t\x7f\x80\xc3\xa9\xed\xff-_aZ09";
  std::uniform_int_distribution<int> pick(0, 3);
  // One byte in four comes from the special set; the rest are uniform over all 256 values, which
  // may hit a special one as well.
  if (pick(rng) == 0) return kSpecial[std::uniform_int_distribution<size_t>(0, kSpecial.size() - 1)(rng)];
  return static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
}

std::string RandomString(std::mt19937& rng, size_t max_len) {
  // The length may be zero, so empty keys and values turn up too.
  std::string s(std::uniform_int_distribution<size_t>(0, max_len)(rng), '\0');
  for (char& c : s) c = RandomByte(rng);
  return s;
}

TEST(CodecProperty, RoundTripOfRandomMaps) {
  std::mt19937 rng(20240611);
  for (int iter = 0; iter < 3000; ++iter) {
    FlatMap m;
    const int entries = std::uniform_int_distribution<int>(0, 8)(rng);
    for (int i = 0; i < entries; ++i) {
      std::string key = RandomString(rng, 12);
      // Makes the key one the format can carry: `=` would end it, an empty key would stop
      // decoding, and leading spaces would be skipped. Erasing comes first because it can expose
      // either of the other two, as `= a` turns into ` a` and then into `k a`.
      std::erase(key, '=');
      if (key.empty() || key.front() == ' ') key.insert(0, "k");
      m[key] = RandomString(rng, 24);
    }
    const std::string text = DefaultCodec().Encode(m);
    FlatMap back;
    Error err = platform::ErrorOf(DefaultCodec().Decode(text, back));
    ASSERT_FALSE(err) << "iteration " << iter << ": " << err.message();
    ASSERT_EQ(back, m) << "iteration " << iter << ", text: " << text;
  }
}

TEST(CodecProperty, RandomInputGivesSuccessOrOneOfTwoErrors) {
  std::mt19937 rng(7);
  for (int iter = 0; iter < 20000; ++iter) {
    const std::string text = RandomString(rng, 64);
    FlatMap m;
    Error err = platform::ErrorOf(DefaultCodec().Decode(text, m));
    if (!err || err == ErrEOF) continue;
    ASSERT_THAT(err.String(), testing::StartsWith(std::string(kBase64Error))) << "input: " << text;
    // The offset is a plain decimal index inside the input.
    const std::string offset = err.String().substr(kBase64Error.size());
    // Checked before the digits, since an empty string would pass the next test and make
    // std::stoul throw.
    ASSERT_FALSE(offset.empty());
    ASSERT_EQ(offset.find_first_not_of("0123456789"), std::string::npos);
    // Strictly less, because the offset counts from the start of a value and at least the `=`
    // stands before it in the text.
    ASSERT_LT(std::stoul(offset), text.size());
  }
}

}  // namespace
}  // namespace sso::auth
