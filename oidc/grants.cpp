#include "oidc/grants.h"

#include <cstring>

namespace sso::oidc {
namespace {

using platform::Fail;

// Purposes, bound into each seal: a code is never read as a token.
constexpr std::string_view kPendingPurpose = "pending-login";
constexpr std::string_view kCodePurpose = "code";
constexpr std::string_view kAccessPurpose = "access";

// A record's plaintext is its fields in a fixed order, each string as its
// length (a LEB128 varint) and its bytes, a list as its count and its
// strings, a time as eight bytes, little-endian. Compact and cheap: a token
// exchange reads one record and writes another, and a document format cost
// a tenth of the exchange. The purpose in the seal says which record it is.
class Writer {
 public:
  Writer& String(std::string_view s) {
    Varint(s.size());
    out_.append(s);
    return *this;
  }
  Writer& Strings(const std::vector<std::string>& list) {
    Varint(list.size());
    for (const auto& s : list) String(s);
    return *this;
  }
  Writer& Time(int64_t t) {
    auto u = static_cast<uint64_t>(t);
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>(u >> (8 * i)));
    return *this;
  }
  std::string Take() { return std::move(out_); }

 private:
  void Varint(uint64_t n) {
    while (n >= 0x80) {
      out_.push_back(static_cast<char>((n & 0x7f) | 0x80));
      n >>= 7;
    }
    out_.push_back(static_cast<char>(n));
  }
  std::string out_;
};

// Reads what Writer wrote. Only this provider's own plaintext ever opens,
// but it is read as if it were hostile all the same: every length within
// what is left, and the first fault ends the read.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  Reader& String(std::string& out) {
    uint64_t n = 0;
    if (!Varint(n) || n > in_.size()) return Fault();
    out.assign(in_.substr(0, n));
    in_.remove_prefix(n);
    return *this;
  }
  Reader& Strings(std::vector<std::string>& out) {
    uint64_t n = 0;
    // Each string takes at least its length byte.
    if (!Varint(n) || n > in_.size()) return Fault();
    out.resize(n);
    for (auto& s : out) String(s);
    return *this;
  }
  Reader& Time(int64_t& out) {
    if (!ok_ || in_.size() < 8) return Fault();
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u |= static_cast<uint64_t>(static_cast<unsigned char>(in_[i])) << (8 * i);
    out = static_cast<int64_t>(u);
    in_.remove_prefix(8);
    return *this;
  }
  // Every field read, and nothing left over.
  bool Done() const { return ok_ && in_.empty(); }

 private:
  bool Varint(uint64_t& n) {
    if (!ok_) return false;
    n = 0;
    for (int shift = 0; shift < 63; shift += 7) {
      if (in_.empty()) return false;
      auto b = static_cast<unsigned char>(in_.front());
      in_.remove_prefix(1);
      n |= static_cast<uint64_t>(b & 0x7f) << shift;
      // The shortest form only, so that a record has one encoding.
      if ((b & 0x80) == 0) return b != 0 || shift == 0;
    }
    return false;
  }
  Reader& Fault() {
    ok_ = false;
    return *this;
  }
  std::string_view in_;
  bool ok_ = true;
};

// Opens `sealed` and hands its plaintext to `read`, which fills the
// record; then checks the expiry.
template <typename Record, typename Read>
Result<Record> ReadSealed(const Sealer& sealer, std::string_view purpose, std::string_view sealed, int64_t now,
                          Read read) {
  auto text = sealer.Open(purpose, sealed);
  if (!text) return Fail(text.error());
  Record record;
  Reader reader(*text);
  read(reader, record);
  if (!reader.Done()) return Fail(ErrNotSealed);
  if (record.expires <= now) return Fail(ErrGrantExpired);
  return record;
}

}  // namespace

SSO_DEFINE_ERROR(ErrGrantExpired, "expired");

std::string EncodePendingLogin(const PendingLogin& p) {
  return Writer()
      .String(p.client_id)
      .String(p.redirect_uri)
      .String(p.scope)
      .String(p.state)
      .String(p.nonce)
      .String(p.code_challenge)
      .Time(p.expires)
      .Take();
}

std::string EncodeCode(const Code& c) {
  return Writer()
      .String(c.id)
      .String(c.client_id)
      .String(c.redirect_uri)
      .String(c.scope)
      .String(c.nonce)
      .String(c.code_challenge)
      .String(c.user)
      .Strings(c.groups)
      .Time(c.auth_time)
      .Time(c.expires)
      .Take();
}

std::string EncodeAccessToken(const AccessToken& t) {
  return Writer().String(t.client_id).String(t.scope).String(t.user).Strings(t.groups).Time(t.expires).Take();
}

std::string SealPendingLogin(const Sealer& sealer, const PendingLogin& p) {
  return sealer.Seal(kPendingPurpose, EncodePendingLogin(p));
}

std::string SealCode(const Sealer& sealer, const Code& c) { return sealer.Seal(kCodePurpose, EncodeCode(c)); }

std::string SealAccessToken(const Sealer& sealer, const AccessToken& t) {
  return sealer.Seal(kAccessPurpose, EncodeAccessToken(t));
}

Result<PendingLogin> ReadPendingLogin(const Sealer& sealer, std::string_view sealed, int64_t now) {
  return ReadSealed<PendingLogin>(sealer, kPendingPurpose, sealed, now, [](Reader& r, PendingLogin& p) {
    r.String(p.client_id).String(p.redirect_uri).String(p.scope).String(p.state).String(p.nonce);
    r.String(p.code_challenge).Time(p.expires);
  });
}

Result<Code> ReadCode(const Sealer& sealer, std::string_view sealed, int64_t now) {
  return ReadSealed<Code>(sealer, kCodePurpose, sealed, now, [](Reader& r, Code& c) {
    r.String(c.id).String(c.client_id).String(c.redirect_uri).String(c.scope).String(c.nonce);
    r.String(c.code_challenge).String(c.user).Strings(c.groups).Time(c.auth_time).Time(c.expires);
  });
}

Result<AccessToken> ReadAccessToken(const Sealer& sealer, std::string_view sealed, int64_t now) {
  return ReadSealed<AccessToken>(sealer, kAccessPurpose, sealed, now, [](Reader& r, AccessToken& t) {
    r.String(t.client_id).String(t.scope).String(t.user).Strings(t.groups).Time(t.expires);
  });
}

}  // namespace sso::oidc
