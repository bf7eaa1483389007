// Pieces of the server that do not need sockets, exposed for its tests.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace sso::platform::http {
class Server;
}  // namespace sso::platform::http

namespace sso::platform::http::internal {

// The largest input buffer a connection of `server` has held so far.
size_t LargestInputBuffer(const Server& server);

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") for a Date header.
std::string HTTPDate(std::time_t t);

// Whether a request header, as it came off the wire, continues a field on
// a line that starts with a space or tab (obs-fold). Such a request is
// refused: parsers disagree on what the folded line means.
bool HasObsFold(std::string_view header);

}  // namespace sso::platform::http::internal
