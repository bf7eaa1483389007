// The provider's sealed records as any client may present them. The input
// is read three ways: as a sealed text (what opens must seal and open to
// the same record; nothing a fuzzer makes up should open at all), as the
// plaintext of a seal of ours (the strict JSON reader never throws and
// what it reads survives a round trip), and sealed by us and then altered
// at one character the input chooses (refused unless only the spare bits
// of the last character changed).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "oidc/grants.h"

namespace sso::fuzz {

inline const oidc::Sealer& FuzzSealer() {
  static const oidc::Sealer* sealer = new oidc::Sealer(*oidc::Sealer::New({std::string(32, 'f')}));
  return *sealer;
}

// `Traits` names the record: Purpose, Read(sealer, text, now), Seal(sealer,
// record), Same(a, b).
template <typename Traits>
int FuzzSealedRecord(const uint8_t* data, size_t size) {
  constexpr int64_t kNow = 1'700'000'000;
  const oidc::Sealer& sealer = FuzzSealer();
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto read = Traits::Read(sealer, input, kNow)) {
    auto again = Traits::Read(sealer, Traits::Seal(sealer, *read), kNow);
    FUZZ_CHECK(again && Traits::Same(*again, *read));
  }

  const std::string sealed = sealer.Seal(Traits::kPurpose, input);
  auto read = Traits::Read(sealer, sealed, kNow);
  if (read) {
    auto again = Traits::Read(sealer, Traits::Seal(sealer, *read), kNow);
    FUZZ_CHECK(again && Traits::Same(*again, *read));
  }
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string bad = sealed;
  size_t pos = size == 0 ? 0 : data[0] % bad.size();
  bad[pos] = kAlphabet[(size + static_cast<unsigned char>(bad[pos])) % kAlphabet.size()];
  if (bad != sealed) {
    auto forged = Traits::Read(sealer, bad, kNow);
    if (forged) FUZZ_CHECK(pos == bad.size() - 1 && read && Traits::Same(*forged, *read));
  }
  return 0;
}

}  // namespace sso::fuzz
