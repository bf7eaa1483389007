// sso-keygen makes key material, one kind per run:
//
// - the login server's Ed25519 key pair: the secret key file (64 raw
//   bytes: seed, then public key; mode 0600) and the public key file (32
//   raw bytes) that relying services verify tickets with;
// - an ID-token signing key of the OpenID Connect provider (a PEM private
//   key, ES256 or EdDSA, mode 0600, for its signing_key_files);
// - the hash of a client secret for the provider's configuration, the
//   secret read from standard input: on the command line it would show in
//   every user's process list and in the shell's history.
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "oidc/client_secret.h"
#include "oidc/jwt.h"
#include "platform/core/error.h"
#include "platform/core/file.h"
#include "platform/core/flags.h"

namespace {

using sso::platform::Error;
using sso::platform::Fail;
using sso::platform::Ok;
using sso::platform::PendingFile;
using sso::platform::Result;

// A client secret is a line of text; anything longer than this is a
// wrong file piped in, not a secret.
constexpr size_t kMaxSecretSize = 1024;

Error ExplainExists(const Error& err) {
  return Is(err, sso::platform::ErrFileExists) ? Error::Format("{} (use -force to replace it)", err) : err;
}

Result<void> GenerateTicketKeys(const std::string& secret_path, const std::string& public_path, bool force) {
  if (sodium_init() < 0) return Fail(Error::New("libsodium initialisation failed"));
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  PendingFile secret_file(secret_path, 0600);
  PendingFile public_file(public_path, 0644);
  auto written = secret_file.Write(std::string_view(reinterpret_cast<char*>(sk), sizeof sk));
  sodium_memzero(sk, sizeof sk);
  if (!written) return written;
  if (auto r = public_file.Write(std::string_view(reinterpret_cast<char*>(pk), sizeof pk)); !r) return r;
  if (auto r = secret_file.Commit(force); !r) return Fail(ExplainExists(r.error()));
  if (auto r = public_file.Commit(force); !r) {
    // Without -force the secret file is new: take it back rather than leave
    // a secret key without its public half.
    if (!force) secret_file.Revoke();
    return Fail(ExplainExists(r.error()));
  }
  std::printf("wrote secret key to %s and public key to %s\n", secret_path.c_str(), public_path.c_str());
  return Ok();
}

Result<void> GenerateSigningKey(const std::string& path, sso::oidc::JwsAlgorithm alg, bool force) {
  auto key = sso::oidc::JwsKey::Generate(alg);
  if (!key) return Fail(key.error());
  auto pem = key->PrivatePem();
  if (!pem) return Fail(pem.error());
  PendingFile file(path, 0600);
  auto written = file.Write(*pem);
  sodium_memzero(pem->data(), pem->size());
  if (!written) return written;
  if (auto r = file.Commit(force); !r) return Fail(ExplainExists(r.error()));
  // The kid is public: it names the key in the JWKS and in token headers.
  std::printf("wrote %s signing key %s to %s\n", std::string(AlgorithmName(alg)).c_str(), key->kid().c_str(),
              path.c_str());
  return Ok();
}

// Turns the terminal's echo off while it lives, when standard input is one.
class NoEcho {
 public:
  NoEcho() {
    if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
      std::fputs("client secret: ", stderr);
    }
  }
  ~NoEcho() {
    if (active_) {
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
      std::fputs("\n", stderr);
    }
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

// One line from standard input, its line end removed.
Result<std::string> ReadSecret() {
  std::string secret;
  {
    NoEcho no_echo;
    for (int c; (c = std::getchar()) != EOF;) {
      if (c == '\n') break;
      if (secret.size() == kMaxSecretSize) {
        sodium_memzero(secret.data(), secret.size());
        return Fail(Error::Format("the client secret is longer than {} bytes", kMaxSecretSize));
      }
      secret.push_back(static_cast<char>(c));
    }
    // From a pipe or a file, nothing may follow the first line: a secret
    // is one line. (A terminal would wait here for more.)
    if (!::isatty(STDIN_FILENO) && std::getchar() != EOF) {
      sodium_memzero(secret.data(), secret.size());
      return Fail(Error::New("the client secret must be one line"));
    }
  }
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  if (secret.empty()) return Fail(Error::New("empty client secret on standard input"));
  return secret;
}

Result<void> HashClientSecret() {
  auto secret = ReadSecret();
  if (!secret) return Fail(secret.error());
  auto hash = sso::oidc::HashClientSecret(*secret);
  sodium_memzero(secret->data(), secret->size());
  if (!hash) return Fail(hash.error());
  std::printf("%s\n", hash->c_str());
  return Ok();
}

}  // namespace

int main(int argc, char** argv) {
  std::string secret_path, public_path, signing_key_path, alg_name;
  bool force = false, hash_secret = false;
  sso::platform::FlagSet flags("sso-keygen");
  flags.String(&secret_path, "secret-key", "", "write the login server's 64-byte secret key to `file` (mode 0600)");
  flags.String(&public_path, "public-key", "", "write the login server's 32-byte public key to `file`");
  flags.String(&signing_key_path, "signing-key", "",
               "write a new ID-token signing key for sso-oidc to `file` (PEM, mode 0600)");
  flags.String(&alg_name, "alg", "ES256", "the signing key's `algorithm`: ES256 or EdDSA");
  flags.Bool(&hash_secret, "hash-client-secret", false,
             "read a client secret from standard input and print its hash for sso-oidc's configuration");
  flags.Bool(&force, "force", false, "replace existing key files");
  flags.Describe(
      "sso-keygen: makes key material, one kind per run:\n"
      "  -secret-key FILE -public-key FILE   the login server's Ed25519 key pair: the secret key file\n"
      "                                      (64 raw bytes, mode 0600; secret_key_file) and the public\n"
      "                                      key file (32 raw bytes; public_key_file), which relying\n"
      "                                      services verify tickets with;\n"
      "  -signing-key FILE [-alg EdDSA]      an ID-token signing key of sso-oidc (signing_key_files);\n"
      "  -hash-client-secret                 the hash of the client secret given on standard input\n"
      "                                      (one line), for a client's secret_hash.");
  flags.ParseOrExit(argc, argv);

  const bool ticket_keys = !secret_path.empty() || !public_path.empty();
  const int modes = int{ticket_keys} + int{!signing_key_path.empty()} + int{hash_secret};
  const std::optional<sso::oidc::JwsAlgorithm> alg = sso::oidc::AlgorithmNamed(alg_name);
  std::string usage_error;
  if (!flags.Args().empty())
    usage_error = "unexpected argument: " + flags.Args().front();
  else if (modes == 0)
    usage_error = "say what to make: -secret-key and -public-key, -signing-key, or -hash-client-secret";
  else if (modes > 1)
    usage_error = "make one kind per run: -secret-key and -public-key, -signing-key, or -hash-client-secret";
  else if (ticket_keys && (secret_path.empty() || public_path.empty()))
    usage_error = "both -secret-key and -public-key are required";
  else if (ticket_keys && secret_path == public_path)
    usage_error = "-secret-key and -public-key must name different files";
  else if (!alg)
    usage_error = "-alg must be ES256 or EdDSA, not " + alg_name;
  if (!usage_error.empty()) {
    std::fprintf(stderr, "%s\n%s", usage_error.c_str(), flags.Usage().c_str());
    return 2;
  }

  Result<void> done = ticket_keys   ? GenerateTicketKeys(secret_path, public_path, force)
                      : hash_secret ? HashClientSecret()
                                    : GenerateSigningKey(signing_key_path, *alg, force);
  if (!done) {
    std::fprintf(stderr, "sso-keygen: %s\n", done.error().String().c_str());
    return 1;
  }
  return 0;
}
