// The one translation unit that compiles Beast and Asio (and Asio's TLS
// support); everything else links this instead of instantiating them.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
