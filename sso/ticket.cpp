#include "sso/ticket.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "platform/core/base64.h"
#include "sso/ticket_internal.h"

namespace sso {

using platform::Base64;
using platform::Fail;

SSO_DEFINE_ERROR(ErrMissingRequiredField, "missing required field");
SSO_DEFINE_ERROR(ErrDeserialization, "deserialization error");
SSO_DEFINE_ERROR(ErrUnsupportedTicketVersion, "unsupported ticket version");
SSO_DEFINE_ERROR(ErrMessageTooShort, "encoded message too short");
SSO_DEFINE_ERROR(ErrBadSignature, "bad signature");
SSO_DEFINE_ERROR(ErrBadService, "service mismatch");
SSO_DEFINE_ERROR(ErrBadDomain, "auth domain mismatch");
SSO_DEFINE_ERROR(ErrBadNonce, "nonce mismatch");
SSO_DEFINE_ERROR(ErrExpired, "ticket expired");
SSO_DEFINE_ERROR(ErrUnauthorized, "unauthorized");
SSO_DEFINE_ERROR(ErrBadKeySize, "bad key size");

// The header gives the sizes as plain numbers; these stop the build if they ever differ from
// libsodium's, which size the key buffers below.
static_assert(kPrivateKeySize == crypto_sign_SECRETKEYBYTES);
static_assert(kPublicKeySize == crypto_sign_PUBLICKEYBYTES);

namespace {

constexpr char kVersion[] = "4";
// Version, user, service, domain, nonce, expiry and groups, in that order.
constexpr size_t kFields = 7;

// Goes through the text once and resumes after each match, so inserted text is not searched again.
// The search text must not be empty, or the loop would find the same position forever. A start
// still at 0 means nothing matched, and the string is left alone.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t pos; (pos = s.find(from, start)) != std::string::npos; start = pos + from.size()) {
    out.append(s, start, pos - start);
    out.append(to);
  }
  if (start == 0) return;
  out.append(s, start);
  s = std::move(out);
}

// Escaping as one pass: with each character mapped on its own, the result
// equals replacing "%", then "|", then "," in turn, and no escape added
// is escaped again.
void AppendEscaped(std::string& out, std::string_view value) {
  if (value.find_first_of("%|,") == std::string_view::npos) {
    out.append(value);
    return;
  }
  for (char c : value) {
    switch (c) {
      case '%':
        out.append("%25");
        break;
      case '|':
        out.append("%7C");
        break;
      case ',':
        out.append("%2C");
        break;
      default:
        out.push_back(c);
    }
  }
}

// Strictly an optional sign followed by decimal digits, within int64.
bool ParseInt64(std::string_view s, int64_t* out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Catches both an empty field and a sign with no digits after it.
  if (s.empty()) return false;
  // Accumulate as a negative number: its range includes INT64_MIN.
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Each digit is subtracted, so 42 builds up as -4, then -42, and is negated at the end. The
    // builtins return true when the result does not fit.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_sub_overflow(v, c - '0', &v)) return false;
  }
  if (!negative) {
    // Reached by 9223372036854775808 without a minus sign, which is one more than int64 can hold
    // and could not be negated.
    if (v == std::numeric_limits<int64_t>::min()) return false;
    v = -v;
  }
  *out = v;
  return true;
}

// User ann, service s, domain d, an empty nonce, expiry 100 and groups a and b give
// 4|ann|s|d||100|a,b. No groups leave the last field empty, but its bar is still written.
void AppendSerialized(std::string& out, const Ticket& ticket) {
  // The 32 covers the version, six bars and an expiry of up to 20 characters. Escapes can exceed
  // the estimate, in which case the string simply grows.
  size_t size = 32 + ticket.User.size() + ticket.Service.size() + ticket.Domain.size() + ticket.Nonce.size();
  for (const std::string& g : ticket.Groups) size += g.size() + 1;
  out.reserve(out.size() + size);
  out += kVersion;
  for (const std::string* field : {&ticket.User, &ticket.Service, &ticket.Domain, &ticket.Nonce}) {
    out += '|';
    AppendEscaped(out, *field);
  }
  out += '|';
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, ticket.Expires.time_since_epoch().count()).ptr);
  out += '|';
  for (size_t i = 0; i < ticket.Groups.size(); ++i) {
    if (i > 0) out += ',';
    AppendEscaped(out, ticket.Groups[i]);
  }
}

// libsodium must be initialised once before use; it is thread-safe after.
bool SodiumReady() {
  // The static is initialised once even when threads race here, and a failure is remembered too.
  // sodium_init returns 1 if the library was already initialised, hence the test for >= 0.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

class SsoSigner final : public Signer {
 public:
  explicit SsoSigner(std::string_view key) { std::copy(key.begin(), key.end(), key_); }
  ~SsoSigner() override { sodium_memzero(key_, sizeof key_); }

  Result<std::string> Sign(const Ticket& ticket) const override {
    if (auto valid = internal::validateFields(ticket); !valid) return Fail(valid.error());
    // Reserve the signature's room in front of the text, so that the bytes
    // to encode are built in place.
    std::string signed_form(crypto_sign_BYTES, '\0');
    AppendSerialized(signed_form, ticket);
    // Taken only after the text is appended, because appending may move the string's buffer.
    const auto* text = reinterpret_cast<const unsigned char*>(signed_form.data()) + crypto_sign_BYTES;
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signed_form.data()), nullptr, text,
                         signed_form.size() - crypto_sign_BYTES, key_);
    return platform::Base64Encode(signed_form, Base64::kRawURL);
  }

 private:
  unsigned char key_[crypto_sign_SECRETKEYBYTES];
};

class SsoValidator final : public Validator {
 public:
  SsoValidator(std::string_view public_key, std::string domain, const platform::Clock& clock)
      : domain_(std::move(domain)), clock_(clock) {
    std::copy(public_key.begin(), public_key.end(), publicKey_);
  }

  Result<Ticket> Validate(std::string_view encoded, std::string_view nonce, std::string_view service,
                          const std::optional<std::vector<std::string>>& allowed_groups) const override {
    // Sign refuses tickets without a service, so an empty one here is reported as the caller's
    // error before any decoding.
    if (service.empty()) return Fail(Error::New("empty service"));
    Result<Ticket> ticket = parse(encoded);
    if (!ticket) return ticket;
    if (ticket->Domain != domain_) return Fail(ErrBadDomain);
    if (ticket->Service != service) return Fail(ErrBadService);
    if (Expired(ticket->Expires)) return Fail(ErrExpired);
    if (!nonce.empty() && ticket->Nonce != nonce) return Fail(ErrBadNonce);
    if (allowed_groups && !internal::anyGroupAllowed(*allowed_groups, ticket->Groups)) {
      return Fail(ErrUnauthorized);
    }
    return ticket;
  }

 private:
  Result<Ticket> parse(std::string_view encoded) const {
    Result<std::string> raw = platform::Base64Decode(encoded, Base64::kRawURL);
    if (!raw) return Fail(raw.error());
    if (raw->size() < crypto_sign_BYTES) return Fail(ErrMessageTooShort);
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
    if (crypto_sign_verify_detached(bytes, bytes + crypto_sign_BYTES, raw->size() - crypto_sign_BYTES, publicKey_) !=
        0) {
      return Fail(ErrBadSignature);
    }
    return internal::deserializeTicket(std::string_view(*raw).substr(crypto_sign_BYTES));
  }

  // Valid up to and including the instant Expires. Compared in whole seconds
  // so that no expiry, however far off, overflows the clock's finer ticks.
  bool Expired(std::chrono::sys_seconds expires) const {
    const auto now = clock_.Now();
    const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
    // With Expires at 100 s, a clock at 99.9 s floors to 99 and passes, exactly 100 s passes, and
    // 100.1 s floors to 100 but differs from it, so the ticket has expired.
    return expires < now_seconds || (expires == now_seconds && now != now_seconds);
  }

  unsigned char publicKey_[crypto_sign_PUBLICKEYBYTES];
  const std::string domain_;
  const platform::Clock& clock_;
};

}  // namespace

namespace internal {

std::string escapeField(std::string_view value) {
  std::string out;
  AppendEscaped(out, value);
  return out;
}

std::string unescapeField(std::string_view value) {
  std::string out(value);
  if (value.find('%') == std::string_view::npos) return out;
  // The percent escape must come last. %257C becomes %7C, as it was before escaping; undoing %25
  // first would let the next step turn it into a bar. Other sequences, such as %41, stay as they
  // are.
  ReplaceAll(out, "%2C", ",");
  ReplaceAll(out, "%7C", "|");
  ReplaceAll(out, "%25", "%");
  return out;
}

std::string serialize(const Ticket& ticket) {
  std::string out;
  AppendSerialized(out, ticket);
  return out;
}

Result<Ticket> deserializeTicket(std::string_view text) {
  std::string_view parts[kFields];
  size_t n = 0;
  for (size_t start = 0;;) {
    const size_t bar = text.find('|', start);
    if (n == kFields) return Fail(ErrDeserialization);
    parts[n++] = text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (n != kFields) return Fail(ErrDeserialization);
  if (parts[0] != kVersion) return Fail(ErrUnsupportedTicketVersion);
  int64_t expires;
  if (!ParseInt64(parts[5], &expires)) return Fail(ErrDeserialization);

  Ticket t;
  t.Groups.reserve(static_cast<size_t>(std::count(parts[6].begin(), parts[6].end(), ',')) + 1);
  for (size_t start = 0;;) {
    const size_t comma = parts[6].find(',', start);
    t.Groups.push_back(unescapeField(
        parts[6].substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  t.User = unescapeField(parts[1]);
  t.Service = unescapeField(parts[2]);
  t.Domain = unescapeField(parts[3]);
  t.Nonce = unescapeField(parts[4]);
  t.Expires = std::chrono::sys_seconds(std::chrono::seconds(expires));
  return t;
}

Result<void> validateFields(const Ticket& ticket) {
  if (ticket.User.empty() || ticket.Service.empty() || ticket.Domain.empty()) {
    return Fail(ErrMissingRequiredField);
  }
  return platform::Ok();
}

bool anyGroupAllowed(const std::vector<std::string>& allowed_groups, const std::vector<std::string>& groups) {
  for (const std::string& g : groups) {
    if (std::find(allowed_groups.begin(), allowed_groups.end(), g) != allowed_groups.end()) return true;
  }
  return false;
}

}  // namespace internal

Ticket NewTicket(std::string user, std::string service, std::string domain, std::string nonce,
                 std::vector<std::string> groups, std::chrono::seconds validity, const platform::Clock& clock) {
  const int64_t now = std::chrono::floor<std::chrono::seconds>(clock.Now()).time_since_epoch().count();
  int64_t expires;
  if (__builtin_add_overflow(now, validity.count(), &expires)) {
    expires = validity.count() > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return Ticket{
      .User = std::move(user),
      .Service = std::move(service),
      .Domain = std::move(domain),
      .Nonce = std::move(nonce),
      .Groups = std::move(groups),
      .Expires = std::chrono::sys_seconds(std::chrono::seconds(expires)),
  };
}

Result<std::unique_ptr<Signer>> NewSigner(std::string_view private_key) {
  if (private_key.size() != crypto_sign_SECRETKEYBYTES) return Fail(ErrBadKeySize);
  if (!SodiumReady()) return Fail(Error::New("libsodium initialisation failed"));
  return std::make_unique<SsoSigner>(private_key);
}

Result<std::unique_ptr<Validator>> NewValidator(std::string_view public_key, std::string domain,
                                                const platform::Clock& clock) {
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES) return Fail(ErrBadKeySize);
  if (domain.empty()) return Fail(Error::New("empty domain"));
  if (!SodiumReady()) return Fail(Error::New("libsodium initialisation failed"));
  return std::make_unique<SsoValidator>(public_key, std::move(domain), clock);
}

}  // namespace sso
