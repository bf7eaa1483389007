// The secure cookie codec. Fields (NUL-separated): a cookie name, a
// payload, a raw cookie value.
//  - The raw value decodes only if our key made it: signed-only values
//    that decode are re-made, from their payload and timestamp, into the
//    very same text (a value has one form, and only we can make it).
//  - The payload, encoded signed and encrypted, decodes to itself; under
//    another cookie name, or with any one character changed, it does not
//    decode at all.
#include <string>

#include "fuzz/fuzz.h"
#include "platform/core/base64.h"
#include "platform/core/clock.h"
#include "platform/session/securecookie.h"

using namespace sso::platform;
using session::KeyPair;
using session::SecureCookie;

namespace {

const std::string kAuthKey = "fuzz-authentication-key-32bytes!";
const std::string kEncKey = "fuzz-encryption-key-is-32-bytes!";

struct Codecs {
  FakeClock clock;        // reads
  FakeClock maker_clock;  // re-makes a value at its own timestamp
  SecureCookie signed_{{KeyPair{kAuthKey, ""}}, clock};
  SecureCookie maker{{KeyPair{kAuthKey, ""}}, maker_clock};
  SecureCookie encrypted{{KeyPair{kAuthKey, kEncKey}}, clock};
  Codecs() { maker.SetMaxAge(std::chrono::seconds(0)); }
};

Codecs& TheCodecs() {
  static Codecs* c = new Codecs;
  return *c;
}

void CheckTamper(const SecureCookie& codec, std::string_view name, const std::string& value, size_t seed) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string bad = value;
  size_t pos = seed % bad.size();
  bad[pos] = kAlphabet[(seed / bad.size() + static_cast<unsigned char>(bad[pos]) + 1) % kAlphabet.size()];
  if (bad != value) FUZZ_CHECK(!codec.Decode(name, bad));
  // Dropping the last character, or adding one, never leaves a valid value.
  FUZZ_CHECK(!codec.Decode(name, value.substr(0, value.size() - 1)));
  FUZZ_CHECK(!codec.Decode(name, value + "A"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sso::fuzz::Fields fields(data, size);
  std::string_view name = fields.Next();
  std::string_view payload = fields.Next();
  std::string_view raw = fields.Next();
  Codecs& c = TheCodecs();

  if (auto got = c.signed_.Decode(name, raw)) {
    auto bytes = Base64Decode(raw, Base64::kRawURL);
    FUZZ_CHECK(bytes && bytes->size() >= 9);
    int64_t ts = 0;
    for (int i = 1; i <= 8; ++i) ts = (ts << 8) | static_cast<unsigned char>((*bytes)[i]);
    c.maker_clock.Set(Clock::time_point(std::chrono::seconds(ts)));
    auto remade = c.maker.Encode(name, *got);
    FUZZ_CHECK(remade && *remade == raw);
  }
  if (auto got = c.encrypted.Decode(name, raw)) {
    auto again = c.encrypted.Encode(name, *got);
    FUZZ_CHECK(again && c.encrypted.Decode(name, *again).value_or("\x01") == *got);
  }

  size_t seed = size * 2654435761u;
  for (const SecureCookie* codec : {&c.signed_, &c.encrypted}) {
    auto value = codec->Encode(name, payload);
    if (!value) continue;  // too long
    FUZZ_CHECK(value->size() <= session::kMaxCookieValueLength);
    auto back = codec->Decode(name, *value);
    FUZZ_CHECK(back && *back == payload);
    std::string other = std::string(name) + "x";
    FUZZ_CHECK(!codec->Decode(other, *value));
    CheckTamper(*codec, name, *value, seed);
  }
  return 0;
}
