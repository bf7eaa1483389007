// The generated table of embedded files, shared by assets.cpp and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sso::server::pages::internal {

struct EmbeddedFile {
  std::string_view name;       // "static/js/u2f.js"
  std::string_view bytes;      // the content, uncompressed
  int64_t mod_time;            // seconds since the epoch
  std::string_view integrity;  // "sha384-" + standard base64 of the SHA-384 digest
  std::string_view gzipped;    // the gzip form of a static file, when smaller; else empty
  bool library;                // a pinned web library file (its bytes never change)
};

// In name order; generated from templates/ and static/ at build time.
extern const EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;

}  // namespace sso::server::pages::internal
