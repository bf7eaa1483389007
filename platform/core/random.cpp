/*
 * Returns bytes from OpenSSL's RAND_bytes, and logs and aborts when it fails, so callers have no
 * error to handle.
 */
#include "platform/core/random.h"

#include <openssl/rand.h>

#include <cstdlib>

#include "platform/core/log.h"

namespace sso::platform {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes reports success only with 1.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    Log("fatal: the system random generator failed");
    std::abort();
  }
  return out;
}

}  // namespace sso::platform
