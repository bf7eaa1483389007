// Tickets as a relying service receives them. The input is read three
// ways: as ticket text (decoded, it re-encodes to a text that decodes the
// same), as an encoded ticket handed to the validator (one that validates
// re-signs to a ticket that validates the same), and, when it is ticket
// text with the required fields, signed by us and then tampered with at
// one byte: the genuine form validates to the same ticket, no altered
// form validates at all.
#include <sodium.h>

#include <string>

#include "fuzz/fuzz.h"
#include "platform/core/clock.h"
#include "sso/ticket.h"
#include "sso/ticket_internal.h"

namespace {

constexpr std::string_view kDomain = "example.com";

struct Keys {
  std::unique_ptr<sso::Signer> signer;
  std::unique_ptr<sso::Validator> validator;
  sso::platform::FakeClock clock;  // 1700000000
};

Keys& TheKeys() {
  static Keys* keys = [] {
    auto* k = new Keys;
    FUZZ_CHECK(sodium_init() >= 0);
    unsigned char seed[crypto_sign_SEEDBYTES];
    std::fill(std::begin(seed), std::end(seed), 7);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, seed);
    k->signer = std::move(sso::NewSigner(std::string_view(reinterpret_cast<char*>(sk), sizeof sk)).value());
    k->validator = std::move(
        sso::NewValidator(std::string_view(reinterpret_cast<char*>(pk), sizeof pk), std::string(kDomain), k->clock)
            .value());
    return k;
  }();
  return *keys;
}

bool Same(const sso::Ticket& a, const sso::Ticket& b) {
  return a.User == b.User && a.Service == b.Service && a.Domain == b.Domain && a.Nonce == b.Nonce &&
         a.Groups == b.Groups && a.Expires == b.Expires;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Keys& keys = TheKeys();

  auto t = sso::internal::deserializeTicket(text);
  if (t) {
    auto again = sso::internal::deserializeTicket(sso::internal::serialize(*t));
    FUZZ_CHECK(again && Same(*again, *t));
  }

  auto v = keys.validator->Validate(text, "", "service/", std::nullopt);
  if (v) {
    FUZZ_CHECK(v->Domain == kDomain && v->Service == "service/");
    auto resigned = keys.signer->Sign(*v);
    FUZZ_CHECK(resigned);
    auto v2 = keys.validator->Validate(*resigned, "", "service/", std::nullopt);
    FUZZ_CHECK(v2 && Same(*v2, *v));
  }

  if (t && sso::internal::validateFields(*t)) {
    auto signed_ = keys.signer->Sign(*t);
    FUZZ_CHECK(signed_);
    auto back = keys.validator->Validate(*signed_, "", t->Service, std::nullopt);
    if (t->Domain == kDomain && t->Expires >= std::chrono::floor<std::chrono::seconds>(keys.clock.Now())) {
      FUZZ_CHECK(back && Same(*back, *t));
    } else {
      FUZZ_CHECK(!back);
    }
    // Tamper at a position the input chooses, with a character of the
    // encoding's alphabet, so the decoder must reach the signature check.
    std::string bad = *signed_;
    size_t pos = size == 0 ? 0 : data[0] % bad.size();
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    bad[pos] = kAlphabet[(static_cast<size_t>(size) + bad[pos]) % kAlphabet.size()];
    if (bad != *signed_) {
      auto forged = keys.validator->Validate(bad, "", t->Service, std::nullopt);
      // The last character of a Base64 text carries spare bits: a change
      // there may decode to the same bytes, which is the same ticket.
      if (forged) FUZZ_CHECK(pos == bad.size() - 1 && back && Same(*forged, *back));
    }
  }
  return 0;
}
