// Ticket signing and validation next to the bare Ed25519 operations over the
// same bytes: the difference is what the ticket layer costs.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/core/base64.h"
#include "sso/ticket.h"
#include "sso/ticket_internal.h"

namespace {

using namespace std::chrono_literals;

// Holds one key pair, a ticket signed with it, and that ticket split into its signature and signed
// text, so that the ticket benchmarks and the bare ones work on the same bytes. The constructor's
// order matters: the library is initialized, then keys are made, then the signer and validator,
// and only then can the ticket be signed and taken apart. F hands the one instance to the
// benchmarks, which only read its data.
struct Fixture {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::unique_ptr<sso::Signer> signer;
  std::unique_ptr<sso::Validator> validator;
  // BM_TicketValidate repeats this service and hexadecimal string, and the validator below repeats
  // the domain; change them together.
  sso::Ticket ticket = sso::NewTicket("alice", "app.example.com/", "example.com", "c2f0e7d41a9b3e58",
                                      {"admins", "developers", "ops"}, 5min);
  std::string encoded;
  std::string text;  // the signed text form, for the bare operations
  unsigned char sig[crypto_sign_BYTES];

  Fixture() {
    // sodium_init returns 1 when the library is already initialized, so only a negative result is
    // a failure.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
    signer = std::move(*sso::NewSigner(std::string_view(reinterpret_cast<char*>(sk), sizeof sk)));
    validator = std::move(*sso::NewValidator(std::string_view(reinterpret_cast<char*>(pk), sizeof pk), "example.com"));
    encoded = *signer->Sign(ticket);
    const std::string raw = *sso::platform::Base64Decode(encoded, sso::platform::Base64::kRawURL);
    // The decoded ticket is the 64-byte signature followed by the text it covers: of 200 bytes, 0
    // to 63 go to sig and the other 136 to text.
    std::copy(raw.begin(), raw.begin() + crypto_sign_BYTES, sig);
    text = raw.substr(crypto_sign_BYTES);
  }
};

Fixture& F() {
  // Built on the first call, which each benchmark makes before its loop, so key generation is not
  // timed.
  static Fixture f;
  return f;
}

void BM_TicketSign(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(f.signer->Sign(f.ticket));
}

void BM_RawSign(benchmark::State& state) {
  Fixture& f = F();
  // A local buffer, so that the fixture's signature stays as BM_RawVerify needs it.
  unsigned char sig[crypto_sign_BYTES];
  for (auto _ : state) {
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(f.text.data()), f.text.size(), f.sk);
    benchmark::DoNotOptimize(sig);
  }
}

void BM_TicketValidate(benchmark::State& state) {
  Fixture& f = F();
  // One of the ticket's three groups.
  const std::optional<std::vector<std::string>> groups({"ops"});
  for (auto _ : state) {
    auto t = f.validator->Validate(f.encoded, "c2f0e7d41a9b3e58", "app.example.com/", groups);
    if (!t) state.SkipWithError("validation failed");
    benchmark::DoNotOptimize(t);
  }
}

void BM_RawVerify(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    int rc =
        crypto_sign_verify_detached(f.sig, reinterpret_cast<const unsigned char*>(f.text.data()), f.text.size(), f.pk);
    if (rc != 0) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(rc);
  }
}

// The ticket layer alone, without the curve arithmetic.
void BM_LayerEncode(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    // Zero bytes fill the signature's place, so that Base64 encodes as many bytes as for a signed
    // ticket.
    std::string signed_form(crypto_sign_BYTES, '\0');
    signed_form += sso::internal::serialize(f.ticket);
    benchmark::DoNotOptimize(sso::platform::Base64Encode(signed_form, sso::platform::Base64::kRawURL));
  }
}

void BM_LayerDecode(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    auto raw = sso::platform::Base64Decode(f.encoded, sso::platform::Base64::kRawURL);
    // Skips the signature without checking it; the view avoids copying the rest.
    benchmark::DoNotOptimize(sso::internal::deserializeTicket(std::string_view(*raw).substr(crypto_sign_BYTES)));
  }
}

BENCHMARK(BM_TicketSign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawSign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TicketValidate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawVerify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LayerEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LayerDecode)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
