// The auth protocol text as it comes off the auth server's socket: decode
// to a flat map and to both messages; whatever decodes re-encodes to a text
// that decodes the same.
#include "auth/codec.h"
#include "auth/protocol.h"
#include "fuzz/fuzz.h"

using namespace sso::auth;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const Codec& codec = DefaultCodec();

  FlatMap m;
  if (codec.Decode(text, m)) {
    std::string again = codec.Encode(m);
    FlatMap m2;
    FUZZ_CHECK(codec.Decode(again, m2));
    FUZZ_CHECK(m2 == m);
    FUZZ_CHECK(codec.Encode(m2) == again);
  }

  Response resp;
  if (codec.Decode(text, resp)) {
    Response resp2;
    FUZZ_CHECK(codec.Decode(codec.Encode(resp), resp2));
    FUZZ_CHECK(resp2 == resp);
    (void)String(resp.Status);
  }

  Request req;
  if (codec.Decode(text, req)) {
    Request req2;
    FUZZ_CHECK(codec.Decode(codec.Encode(req), req2));
    FUZZ_CHECK(req2 == req);
  }
  return 0;
}
