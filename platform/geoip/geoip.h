// A reader of MaxMind DB country databases (GeoLite2-Country and the
// like) over libmaxminddb. The file is mapped once when opened and only
// read afterwards, so one Reader serves concurrent lookups from any number
// of threads without a lock.
//
// Databases are files from outside: a file that does not open as a MaxMind
// DB is an error at Open, and damage found later fails that lookup only.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>

#include "platform/core/error.h"

struct MMDB_s;

namespace sso::platform::geoip {

class Reader {
 public:
  // Opens and maps `path`. The error names the path and the reason.
  [[nodiscard]] static Result<std::unique_ptr<Reader>> Open(const std::string& path);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The country code (country → iso_code, such as "IT") of the network
  // holding `address` (an AF_INET or AF_INET6 socket address); "" when the
  // database has no record for it or the record has no country code. An
  // error when the lookup cannot be made: an IPv6 address in an IPv4-only
  // database, another address family, or a damaged file.
  [[nodiscard]] Result<std::string> Country(const sockaddr& address) const;

 private:
  explicit Reader(std::unique_ptr<MMDB_s> db);
  std::unique_ptr<MMDB_s> db_;
};

}  // namespace sso::platform::geoip
