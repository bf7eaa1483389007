#include "platform/tls/peer_names.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string_view>

namespace sso::platform::tls {
namespace {

std::string CommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  if (name == nullptr) return "";
  // The last common name wins when there are several, as Go's parser does.
  int index = -1;
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
    index = i;
  }
  if (index < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// The names of a full handshake's verified chain.
std::vector<std::string> VerifiedChainNames(SSL* ssl) {
  std::vector<std::string> names;
  if (SSL_get_verify_result(ssl) != X509_V_OK) return names;
  STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl);
  int n = chain ? sk_X509_num(chain) : 0;
  // The last certificate is the trusted authority, unless the peer's own
  // certificate is itself trusted.
  int used = n > 1 ? n - 1 : n;
  for (int i = 0; i < used; ++i) names.push_back(CommonName(sk_X509_value(chain, i)));
  return names;
}

// The ticket's record of the names: a marker byte, then each name as a
// four-byte big-endian length and its bytes. The marker keeps the record
// non-empty for a peer without names.
constexpr char kNamesMarker = 'n';

std::string EncodeNames(const std::vector<std::string>& names) {
  std::string out(1, kNamesMarker);
  for (const std::string& name : names) {
    uint32_t n = static_cast<uint32_t>(name.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
    out += name;
  }
  return out;
}

// Only our own callback wrote the record, but a record that does not
// parse yields no names rather than a partial list.
bool DecodeNames(std::string_view in, std::vector<std::string>* names) {
  if (in.empty() || in.front() != kNamesMarker) return false;
  in.remove_prefix(1);
  std::vector<std::string> out;
  while (!in.empty()) {
    if (in.size() < 4) return false;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(in[i]);
    in.remove_prefix(4);
    if (n > in.size()) return false;
    out.emplace_back(in.substr(0, n));
    in.remove_prefix(n);
  }
  *names = std::move(out);
  return true;
}

bool TicketNames(SSL_SESSION* session, std::vector<std::string>* names) {
  void* data = nullptr;
  size_t len = 0;
  if (session == nullptr || SSL_SESSION_get0_ticket_appdata(session, &data, &len) != 1 || data == nullptr) {
    return false;
  }
  return DecodeNames(std::string_view(static_cast<const char*>(data), len), names);
}

int RecordNames(SSL* ssl, void*) {
  SSL_SESSION* session = SSL_get_session(ssl);
  if (session == nullptr) return 0;
  // A resumed session's new ticket carries the names of the old one,
  // which OpenSSL copied into the session.
  if (SSL_session_reused(ssl)) return 1;
  std::string record = EncodeNames(VerifiedChainNames(ssl));
  return SSL_SESSION_set1_ticket_appdata(session, record.data(), record.size());
}

SSL_TICKET_RETURN ResumeOnlyWithNames(SSL*, SSL_SESSION* session, const unsigned char*, size_t,
                                      SSL_TICKET_STATUS status, void*) {
  switch (status) {
    case SSL_TICKET_SUCCESS:
    case SSL_TICKET_SUCCESS_RENEW: {
      std::vector<std::string> names;
      if (!TicketNames(session, &names)) return SSL_TICKET_RETURN_IGNORE_RENEW;
      return status == SSL_TICKET_SUCCESS ? SSL_TICKET_RETURN_USE : SSL_TICKET_RETURN_USE_RENEW;
    }
    case SSL_TICKET_EMPTY:
    case SSL_TICKET_NO_DECRYPT:
      return SSL_TICKET_RETURN_IGNORE_RENEW;
    default:
      return SSL_TICKET_RETURN_ABORT;
  }
}

}  // namespace

std::vector<std::string> PeerCommonNames(SSL* ssl) {
  if (!SSL_session_reused(ssl)) return VerifiedChainNames(ssl);
  std::vector<std::string> names;
  if (SSL_get_verify_result(ssl) != X509_V_OK || !TicketNames(SSL_get_session(ssl), &names)) return {};
  return names;
}

bool KeepPeerNamesOnResumption(SSL_CTX* ctx) {
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return SSL_CTX_set_session_ticket_cb(ctx, RecordNames, ResumeOnlyWithNames, nullptr) == 1;
}

}  // namespace sso::platform::tls
