// sso-keygen writes a new Ed25519 key pair for the login server: the secret
// key file (64 raw bytes: seed, then public key; mode 0600) and the public
// key file (32 raw bytes) that relying services verify tickets with.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/flags.h"

namespace {

using sso::platform::Error;
using sso::platform::Fail;
using sso::platform::Ok;
using sso::platform::Result;

Error SysError(const std::string& path, int err) { return Error::Format("{}: {}", path, std::strerror(err)); }

std::string Dir(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A key written to a temporary file beside its destination, so that the
// destination only ever holds a complete key.
class PendingFile {
 public:
  PendingFile(std::string path, mode_t mode) : path_(std::move(path)), mode_(mode) {}
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    if (!temp_.empty()) unlink(temp_.c_str());
  }

  const std::string& path() const { return path_; }

  Result<void> Write(std::string_view data) {
    std::string name = path_ + ".XXXXXX";
    // mkstemp creates the file 0600, so a secret is never readable by others.
    const int fd = mkstemp(name.data());
    if (fd < 0) return Fail(SysError(path_, errno));
    temp_ = name;
    Error err;
    if (fchmod(fd, mode_) != 0) err = SysError(temp_, errno);
    for (size_t done = 0; !err && done < data.size();) {
      const ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = SysError(temp_, errno);
      else done += static_cast<size_t>(n);
    }
    if (!err && fsync(fd) != 0) err = SysError(temp_, errno);
    if (close(fd) != 0 && !err) err = SysError(temp_, errno);
    if (err) return Fail(err);
    return Ok();
  }

  // Moves the file into place. Without `replace`, link() makes the refusal
  // to overwrite atomic: it fails when the destination exists.
  Result<void> Commit(bool replace) {
    if (replace) {
      if (rename(temp_.c_str(), path_.c_str()) != 0) return Fail(SysError(path_, errno));
    } else {
      if (link(temp_.c_str(), path_.c_str()) != 0) {
        if (errno == EEXIST) return Fail(Error::Format("{}: file exists (use -force to replace it)", path_));
        return Fail(SysError(path_, errno));
      }
      unlink(temp_.c_str());
    }
    temp_.clear();
    committed_ = true;
    // Make the new directory entry durable too; failure here loses nothing yet.
    const int dir = open(Dir(path_).c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
      fsync(dir);
      close(dir);
    }
    return Ok();
  }

  // Removes a committed file again, when its partner could not be written.
  void Revoke() {
    if (committed_) unlink(path_.c_str());
    committed_ = false;
  }

 private:
  std::string path_;
  mode_t mode_;
  std::string temp_;
  bool committed_ = false;
};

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
  if (auto r = secret_file.Commit(force); !r) return r;
  if (auto r = public_file.Commit(force); !r) {
    // Without -force the secret file is new: take it back rather than leave
    // a secret key without its public half.
    if (!force) secret_file.Revoke();
    return r;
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
