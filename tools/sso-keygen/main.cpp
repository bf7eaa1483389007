// sso-keygen writes a new Ed25519 key pair for the login server: the secret
// key file (64 raw bytes: seed, then public key; mode 0600) and the public
// key file (32 raw bytes) that relying services verify tickets with.
#include <sodium.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/file.h"
#include "platform/core/flags.h"

namespace {

using sso::platform::Error;
using sso::platform::Fail;
using sso::platform::Ok;
using sso::platform::PendingFile;
using sso::platform::Result;

Result<void> Generate(const std::string& secret_path, const std::string& public_path, bool force) {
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
  auto explain = [](const Error& err) {
    return Is(err, sso::platform::ErrFileExists) ? Error::Format("{} (use -force to replace it)", err) : err;
  };
  if (auto r = secret_file.Commit(force); !r) return Fail(explain(r.error()));
  if (auto r = public_file.Commit(force); !r) {
    // Without -force the secret file is new: take it back rather than leave
    // a secret key without its public half.
    if (!force) secret_file.Revoke();
    return Fail(explain(r.error()));
  }
  return Ok();
}

}  // namespace

int main(int argc, char** argv) {
  std::string secret_path, public_path;
  bool force = false;
  sso::platform::FlagSet flags("sso-keygen");
  flags.String(&secret_path, "secret-key", "", "write the 64-byte secret key to `file` (mode 0600)");
  flags.String(&public_path, "public-key", "", "write the 32-byte public key to `file`");
  flags.Bool(&force, "force", false, "replace existing key files");
  flags.Describe(
      "sso-keygen: writes a new Ed25519 key pair for the login server: the secret key file (64 raw\n"
      "bytes, mode 0600; secret_key_file) and the public key file (32 raw bytes; public_key_file),\n"
      "which relying services verify tickets with.");
  flags.ParseOrExit(argc, argv);

  std::string usage_error;
  if (!flags.Args().empty()) usage_error = "unexpected argument: " + flags.Args().front();
  else if (secret_path.empty() || public_path.empty()) usage_error = "both -secret-key and -public-key are required";
  else if (secret_path == public_path) usage_error = "-secret-key and -public-key must name different files";
  if (!usage_error.empty()) {
    std::fprintf(stderr, "%s\n%s", usage_error.c_str(), flags.Usage().c_str());
    return 2;
  }

  if (auto generated = Generate(secret_path, public_path, force); !generated) {
    std::fprintf(stderr, "sso-keygen: %s\n", generated.error().String().c_str());
    return 1;
  }
  std::printf("wrote secret key to %s and public key to %s\n", secret_path.c_str(), public_path.c_str());
  return 0;
}
