#include "platform/geoip/geoip.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <maxminddb.h>
#include <sys/stat.h>

#include "platform/core/file.h"

namespace sso::platform::geoip {

namespace {

// A country code is two letters; anything much longer is not one, and is
// not copied out of a file we do not trust.
constexpr uint32_t kMaxCodeLength = 16;

}  // namespace

Reader::Reader(std::unique_ptr<MMDB_s> db) : db_(std::move(db)) {}

// MMDB_close releases the mapping but not the struct itself, which db_ frees afterwards.
Reader::~Reader() { MMDB_close(db_.get()); }

Result<std::unique_ptr<Reader>> Reader::Open(const std::string& path) {
  // libmaxminddb opens the path without O_NONBLOCK: a FIFO would hang
  // start-up waiting for a writer, and a device would be mapped or read.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::Format("open {}: {}", path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return Fail(Error::Wrap(ErrNotRegularFile, "open {}", path));
  auto db = std::make_unique<MMDB_s>();
  errno = 0;
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db.get());
  if (status != MMDB_SUCCESS) {
    if ((status == MMDB_FILE_OPEN_ERROR || status == MMDB_IO_ERROR) && errno != 0) {
      return Fail(Error::Format("open {}: {}", path, std::strerror(errno)));
    }
    return Fail(Error::Format("open {}: {}", path, MMDB_strerror(status)));
  }
  return std::unique_ptr<Reader>(new Reader(std::move(db)));
}

// `address` must be the head of a complete sockaddr_in or sockaddr_in6, as its family says: an
// IPv6 address reaches past sizeof(sockaddr).
Result<std::string> Reader::Country(const sockaddr& address) const {
  if (address.sa_family != AF_INET && address.sa_family != AF_INET6) {
    return Fail(Error::New("geoip lookup: not an IP address"));
  }
  int mmdb_error = MMDB_SUCCESS;
  MMDB_lookup_result_s result = MMDB_lookup_sockaddr(db_.get(), &address, &mmdb_error);
  if (mmdb_error != MMDB_SUCCESS) {
    return Fail(Error::Format("geoip lookup: {}", MMDB_strerror(mmdb_error)));
  }
  if (!result.found_entry) return std::string();
  MMDB_entry_data_s data{};
  const int status = MMDB_get_value(&result.entry, &data, "country", "iso_code", nullptr);
  if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) return std::string();
  if (status != MMDB_SUCCESS) return Fail(Error::Format("geoip lookup: {}", MMDB_strerror(status)));
  if (!data.has_data) return std::string();
  if (data.type != MMDB_DATA_TYPE_UTF8_STRING || data.data_size > kMaxCodeLength) {
    return Fail(Error::New("geoip lookup: country code is not a short string"));
  }
  // Not NUL-terminated: the length is data_size.
  return std::string(data.utf8_string, data.data_size);
}

}  // namespace sso::platform::geoip
