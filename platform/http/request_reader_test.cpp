#include "platform/http/request_reader.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace sso::platform::http::internal {
namespace {

constexpr size_t kMiB = 1 << 20;

// Hands `bytes` to the reader as a connection's reads would, at most
// `piece` at a time, parsing after each; returns the last step. A header
// is accepted with `body_limit`.
RequestReader::Step Feed(RequestReader& reader, std::string_view bytes, size_t piece = 4096, size_t body_limit = kMiB) {
  RequestReader::Step step = reader.Parse();
  for (;;) {
    if (step == RequestReader::Step::kHeader) {
      if (!reader.AllowBody(body_limit)) return RequestReader::Step::kFailed;
      step = reader.Parse();
      continue;
    }
    if (step != RequestReader::Step::kNeedMore || bytes.empty()) return step;
    auto room = reader.Prepare();
    if (room.size() == 0) return step;
    size_t n = std::min({room.size(), bytes.size(), piece});
    std::memcpy(room.data(), bytes.data(), n);
    reader.Commit(n);
    bytes.remove_prefix(n);
    step = reader.Parse();
  }
}

// A header of `size` bytes that has not ended: "X-Pad" fields of at most
// 8 KiB, the last one unfinished, their values letters that change with
// their place (so that bytes moved to the wrong place as the buffer grows
// would show).
std::string UnfinishedHeader(size_t size) {
  std::string h = "GET / HTTP/1.1\r\nHost: t\r\nX-Pad: ";
  for (size_t i = h.size(), in_field = 0; i < size; ++i, ++in_field) {
    if (in_field == 8000 && size - i > 16) {
      h += "\r\nX-Pad: ";
      i = h.size();
      in_field = 0;
    }
    h += static_cast<char>('a' + i % 26);
  }
  return h;
}

// The values of the "X-Pad" fields of `header`, one after another.
std::string Pads(std::string_view header) {
  std::string out;
  for (size_t at = header.find("X-Pad: "); at != std::string_view::npos; at = header.find("X-Pad: ", at)) {
    at += 7;
    out += header.substr(at, header.find("\r\n", at) - at);
  }
  return out;
}

// A buffer grows by what arrives: a header of 1 MiB read 4 KiB at a time
// leaves it at most a quarter (and a page) above what it holds, never at
// the doubled size that would pass the header limit.
TEST(RequestReaderTest, BufferGrowsByWhatArrives) {
  for (size_t size : {size_t{3000}, size_t{100'000}, kMiB - 100}) {
    SCOPED_TRACE(size);
    RequestReader reader(kMiB, kMiB);
    reader.Begin();
    ASSERT_EQ(Feed(reader, UnfinishedHeader(size)), RequestReader::Step::kNeedMore);
    EXPECT_GE(reader.Capacity(), size);
    EXPECT_LE(reader.Capacity(), size + std::max<size_t>(4096, size / 4) + 4096);
    EXPECT_LE(reader.Capacity(), kMiB + kMiB);
    // Whatever the buffer's moves, the header arrives whole.
    ASSERT_EQ(Feed(reader, "\r\n\r\n"), RequestReader::Step::kMessage);
    std::string got;
    for (const auto& f : reader.Message()) {
      if (f.name_string() == "X-Pad") got += std::string_view(f.value());
    }
    EXPECT_EQ(got, Pads(UnfinishedHeader(size)));
    EXPECT_GT(got.size(), size * 9 / 10);
  }
}

// A declared length is not reserved ahead of the bytes, and a chunked body
// never grows past the limit it was allowed.
TEST(RequestReaderTest, BodyGrowsByWhatArrives) {
  RequestReader declared(kMiB, kMiB);
  declared.Begin();
  ASSERT_EQ(Feed(declared, "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\nx"),
            RequestReader::Step::kNeedMore);
  EXPECT_LT(declared.Held(), size_t{64} << 10);

  constexpr size_t kLimit = 100'000;
  RequestReader chunked(kMiB, kLimit);
  chunked.Begin();
  std::string request = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t sent = 0; sent < kLimit; sent += 1000) request += "3e8\r\n" + std::string(1000, 'b') + "\r\n";
  request += "0\r\n\r\n";
  ASSERT_EQ(Feed(chunked, request, 700, kLimit), RequestReader::Step::kMessage);
  auto msg = chunked.Release();
  EXPECT_EQ(msg.body().Size(), kLimit);
  // A large body is a mapping, of whole pages.
  EXPECT_LE(msg.body().Capacity(), kLimit + 4095);
  EXPECT_EQ(msg.body().View(), std::string(kLimit, 'b'));
}

// What a reader charges to its budget as a request is read, completed and
// the connection goes idle: every change reaches the budget, and a
// complete request is no longer charged.
TEST(RequestReaderTest, ChargesWhatItHoldsUntilTheRequestIsComplete) {
  InputBudget budget(64 * kMiB);
  RequestReader reader(kMiB, kMiB);
  reader.ChargeTo(budget, nullptr);
  EXPECT_EQ(budget.Held(), 0u);

  reader.Begin();
  const std::string head = "POST /up HTTP/1.1\r\nHost: t\r\nX-A: 1\r\nContent-Length: 50000\r\n\r\n";
  ASSERT_EQ(Feed(reader, head), RequestReader::Step::kNeedMore);
  const size_t header_only = budget.Held();
  EXPECT_EQ(header_only, reader.Held());
  // The parsed header is charged beside the buffer.
  EXPECT_GT(header_only, reader.Capacity());

  ASSERT_EQ(Feed(reader, std::string(30000, 'b')), RequestReader::Step::kNeedMore);
  EXPECT_GE(budget.Held(), header_only + 30000);
  EXPECT_EQ(budget.Held(), reader.Held());

  // The rest of the body and the start of a pipelined request.
  ASSERT_EQ(Feed(reader, std::string(20000, 'b') + "GET /next HTTP/1.1\r\n"), RequestReader::Step::kMessage);
  auto msg = reader.Release();
  EXPECT_EQ(msg.body().Size(), 50000u);
  // Only the buffer, which holds the next request's start, is charged.
  EXPECT_EQ(budget.Held(), reader.Capacity());
  EXPECT_GT(budget.Held(), 0u);

  reader.Begin();
  ASSERT_EQ(Feed(reader, "Host: t\r\n\r\n"), RequestReader::Step::kMessage);
  EXPECT_EQ(reader.Message().target(), "/next");
  (void)reader.Release();
  reader.Idle();
  EXPECT_EQ(budget.Held(), 0u);
  EXPECT_EQ(reader.Held(), 0u);

  // A refused request releases what its parser held; a discarded buffer
  // what it held.
  reader.Begin();
  ASSERT_EQ(Feed(reader, UnfinishedHeader(10000)), RequestReader::Step::kNeedMore);
  EXPECT_GT(budget.Held(), 10000u);
  reader.Reset();
  reader.Discard();
  reader.Idle();
  EXPECT_EQ(budget.Held(), 0u);
}

// Two readers on a small budget: the one holding more is condemned and
// fails its request, 431 in the header and 413 in the body; the other
// reads on.
TEST(RequestReaderTest, ACondemnedReaderFailsItsRequest) {
  struct Case {
    std::string name;
    std::string big;  // what the larger reader has sent
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"in the header", UnfinishedHeader(70000), 431},
      {"in the body", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 90000\r\n\r\n" + std::string(60000, 'b'), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputBudget budget(100 << 10);
    int big_condemned = 0;
    RequestReader big(kMiB, kMiB);
    RequestReader small(kMiB, kMiB);
    big.ChargeTo(budget, [&] { ++big_condemned; });
    small.ChargeTo(budget, nullptr);
    big.Begin();
    small.Begin();
    ASSERT_EQ(Feed(big, c.big), RequestReader::Step::kNeedMore);
    EXPECT_FALSE(big.OverBudget());

    // The small reader's growth passes the budget; the big one pays.
    ASSERT_EQ(Feed(small, UnfinishedHeader(40000)), RequestReader::Step::kNeedMore);
    EXPECT_EQ(big_condemned, 1);
    EXPECT_TRUE(big.OverBudget());
    EXPECT_FALSE(small.OverBudget());
    ASSERT_EQ(big.Parse(), RequestReader::Step::kFailed);
    EXPECT_EQ(static_cast<unsigned>(big.Failure()), c.status);

    // Its connection closes; the small request completes.
    big.Reset();
    big.Discard();
    big.Idle();
    EXPECT_FALSE(big.OverBudget());
    ASSERT_EQ(Feed(small, "\r\n\r\n"), RequestReader::Step::kMessage);
    (void)small.Release();
    small.Idle();
    EXPECT_EQ(budget.Held(), 0u);
  }
}

}  // namespace
}  // namespace sso::platform::http::internal
