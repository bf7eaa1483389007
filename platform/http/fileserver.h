// A static-file server over an in-memory file set: content type by
// extension, Last-Modified, conditional requests (If-Modified-Since and
// the other validators, without entity tags), a single byte range, HEAD,
// and HTML directory listings. Multiple ranges in one request are answered
// with the whole file (a server may ignore Range).
//
// The request path is taken relative to `root` of the file set and cleaned
// first, so no path climbs above it. A path holding a backslash or NUL is
// never looked up: it answers 404, so no spelling of a name reaches a file
// that its plain form would not. A directory asked for without its
// trailing slash, and a file asked for with one, are redirected (301,
// relative Location) to the other form, so relative links in a listing
// resolve under the mount point.
//
// Thread-safe: the handler only reads the file set.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.h"

namespace sso::platform::http {

struct MemoryFile {
  std::string_view bytes;                          // must outlive the file server
  std::chrono::system_clock::time_point mod_time;  // the epoch means unknown
};

struct MemoryDirEntry {
  std::string name;  // bare entry name
  bool is_dir = false;
};

// A read-only file set. Names are relative, "/"-separated, without a
// leading slash; the root directory is "".
class MemoryFS {
 public:
  virtual ~MemoryFS() = default;
  virtual std::optional<MemoryFile> File(std::string_view name) const = 0;
  // The entries of directory `name`, in any order; nullopt when `name` is
  // not a directory.
  virtual std::optional<std::vector<MemoryDirEntry>> Dir(std::string_view name) const = 0;
};

// Serves `fs` below its directory `root` ("" for its top): the request
// path "/js/a.js" (or "js/a.js") names the file root + "/js/a.js".
Handler FileServer(std::shared_ptr<const MemoryFS> fs, std::string root);

}  // namespace sso::platform::http
