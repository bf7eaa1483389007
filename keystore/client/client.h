// The key store client: unlocks a user's key store with the password
// (Open), fetches the key against a ticket (Get) and wipes it (Close), each
// one JSON call to the key store service through the backend client.
// Errors are the backend client's, unchanged; nothing is logged here.
//
// Thread-safe: the client holds only its backend.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "clientutil/backend.h"
#include "keystore/client/options.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

namespace sso::keystore::client {

class KeystoreClient {
 public:
  virtual ~KeystoreClient() = default;
  // Unlocks the user's key store for `ttl` seconds.
  [[nodiscard]] virtual platform::Result<void> Open(const platform::Context& ctx, std::string_view shard,
                                                    std::string_view username, std::string_view password,
                                                    int64_t ttl) = 0;
  // The user's key (empty when the store has none), presenting `ticket`.
  [[nodiscard]] virtual platform::Result<std::string> Get(const platform::Context& ctx, std::string_view shard,
                                                          std::string_view username, std::string_view ticket) = 0;
  // Wipes the user's unlocked key.
  [[nodiscard]] virtual platform::Result<void> Close(const platform::Context& ctx, std::string_view shard,
                                                     std::string_view username) = 0;
};

// A client over the backend of `options`; its error is returned unchanged.
[[nodiscard]] platform::Result<std::unique_ptr<KeystoreClient>> New(const Options& options);
// A client over `be`.
std::unique_ptr<KeystoreClient> NewWithBackend(std::unique_ptr<clientutil::Backend> be);

}  // namespace sso::keystore::client
