// What the key store client is built from. The client adds nothing of its
// own to the backend it calls through: the key store's URL, the client
// certificate it demands and its sharding are the backend's settings.
#pragma once

#include "clientutil/options.h"

namespace sso::keystore::client {

// The key store service. It admits only clients with a certificate of its
// authorities, so a production configuration sets TLS.
using Options = clientutil::BackendOptions;

}  // namespace sso::keystore::client
