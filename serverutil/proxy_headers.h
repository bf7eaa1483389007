// Trusted reverse proxies: requests from known proxy addresses may name
// the real client address, scheme and host in forwarding headers; the
// same headers from anyone else are ignored. Built once before serving,
// read-only afterwards, so safe on any number of threads.
#pragma once

#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/http/handler.h"

namespace sso::serverutil {

// The trusted-proxy layer around `handler`. `forwarders` is parsed with
// platform::net::parseIPNetList, whose error is returned.
[[nodiscard]] platform::Result<platform::http::Handler> newProxyHeaders(platform::http::Handler handler,
                                                                        const std::vector<std::string>& forwarders);

}  // namespace sso::serverutil
