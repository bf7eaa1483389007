// Whole requests through the HTTP server's reader and framer, without a
// socket: the input is the byte stream a client sends on one connection,
// handed to the reader in pieces of changing size (down to one byte, as a
// trickling client sends them), the way a connection's reads would. Every
// request the reader frames has a token method, field names that are
// tokens, field values without CR, LF or NUL, a host that can name one and
// a body within the limit; a refusal is one of the statuses the server
// answers; the reader never asks for more room than its limits give.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "platform/http/request_reader.h"

using namespace sso::platform;
using http::internal::RequestReader;

namespace {

constexpr size_t kLimit = 16 << 10;

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos)
      return false;
  }
  return true;
}

void CheckRequest(const http::Request& r) {
  FUZZ_CHECK(IsToken(r.method));
  for (const auto& [name, value] : r.header.Fields()) {
    FUZZ_CHECK(IsToken(name));
    FUZZ_CHECK(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  }
  FUZZ_CHECK(http::internal::ValidHost(r.host));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  RequestReader reader(kLimit, kLimit);
  size_t pos = 0;
  size_t piece = 0;
  for (;;) {
    reader.Begin();
    http::Request req;
    for (;;) {
      RequestReader::Step step = reader.Parse();
      if (step == RequestReader::Step::kHeader) {
        if (http::internal::RequestFromHeader(reader.Message(), req) != boost::beast::http::status::ok) return 0;
        CheckRequest(req);
        if (!reader.AllowBody(kLimit)) return 0;
        continue;
      }
      if (step == RequestReader::Step::kMessage) {
        auto msg = reader.Release();
        FUZZ_CHECK(msg.body().Size() <= kLimit);
        break;
      }
      if (step == RequestReader::Step::kFailed) {
        unsigned status = static_cast<unsigned>(reader.Failure());
        FUZZ_CHECK(status == 0 || status == 400 || status == 413 || status == 431 || status == 501);
        return 0;
      }
      if (pos == input.size()) return 0;
      auto room = reader.Prepare();
      // A full buffer is the server's 431 or 413.
      if (room.size() == 0) return 0;
      FUZZ_CHECK(reader.Capacity() <= 2 * kLimit);
      // Pieces of 1, 2, 3, ... 61 bytes in turn.
      size_t n = std::min({room.size(), input.size() - pos, 1 + (piece++ * 7) % 61});
      std::memcpy(room.data(), input.data() + pos, n);
      reader.Commit(n);
      pos += n;
    }
  }
}
