#include "platform/http/request_reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <utility>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace sso::platform::http::internal {

namespace {

// What a parsed header costs beyond its text, per field: Beast keeps each
// field in a node of its own, and the Request built from the header copies
// it into a vector entry (and, for many fields, an index).
constexpr size_t kFieldCost = 160;

// The capacity a buffer holding `size` bytes grows to when `more` must fit:
// the smallest step of one ladder that holds them, never past `limit`. The
// steps grow by a quarter (at least a page), so a buffer grows by what
// arrives and a quarter at most, and is copied a few times over in all,
// not once per read; and every connection's buffers take the same sizes,
// so the allocator reuses the memory one gave back for the next one's
// growth instead of keeping pieces of every size.
size_t GrownCapacity(size_t size, size_t more, size_t limit) {
  constexpr size_t kPage = 4096;
  const size_t needed = size + more;
  size_t step = kPage;
  while (step < needed && step < limit) step = (step + std::max(step / 4, kPage) + kPage - 1) / kPage * kPage;
  return std::min(step, limit);
}

}  // namespace

net::mutable_buffer InputBuffer::Prepare(size_t n) {
  n = std::min(n, limit_ - Size());
  if (capacity_ - end_ < n) {
    const size_t size = Size();
    Resize(capacity_ - size >= n ? capacity_ : GrownCapacity(size, n, limit_));
  }
  return {storage_ + end_, n};
}

void InputBuffer::Resize(size_t capacity) {
  const size_t size = Size();
  if (begin_ > 0) std::memmove(storage_, storage_ + begin_, size);
  begin_ = 0;
  end_ = size;
  if (capacity == capacity_) return;
  const bool mapped = capacity_ >= kMapFrom;
  if (capacity >= kMapFrom) {
    // The ladder's steps are whole pages of 4 KiB; mappings take whole
    // pages of the system's size.
    static const size_t kSystemPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    capacity = (capacity + kSystemPage - 1) / kSystemPage * kSystemPage;
    void* p = mapped ? mremap(storage_, capacity_, capacity, MREMAP_MAYMOVE)
                     : mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    if (!mapped && size > 0) std::memcpy(p, storage_, size);
    if (!mapped) delete[] storage_;
    storage_ = static_cast<char*>(p);
  } else {
    // Only ever growing here: a mapping is not shrunk into the heap.
    char* grown = new char[capacity];
    if (size > 0) std::memcpy(grown, storage_, size);
    delete[] storage_;
    storage_ = grown;
  }
  capacity_ = capacity;
}

InputBuffer& InputBuffer::operator=(InputBuffer&& other) noexcept {
  if (this == &other) return *this;
  Free();
  limit_ = other.limit_;
  storage_ = std::exchange(other.storage_, nullptr);
  capacity_ = std::exchange(other.capacity_, 0);
  begin_ = std::exchange(other.begin_, 0);
  end_ = std::exchange(other.end_, 0);
  return *this;
}

void InputBuffer::Free() {
  if (capacity_ >= kMapFrom) {
    munmap(storage_, capacity_);
  } else {
    delete[] storage_;
  }
  storage_ = nullptr;
  capacity_ = 0;
  begin_ = end_ = 0;
}

size_t RequestReader::Held() const {
  size_t held = buffer_.Capacity();
  if (parser_) held += header_cost_ + parser_->get().body().Capacity();
  return held;
}

void RequestReader::ReserveBody() {
  InputBuffer& body = parser_->get().body();
  const size_t arriving = buffer_.Size();
  if (body.Room() >= arriving) return;
  // No body grows past its declared length or the limit it was allowed.
  size_t limit = allowed_body_;
  if (auto length = parser_->content_length()) limit = std::min<uint64_t>(limit, *length);
  body.Reserve(GrownCapacity(body.Size(), arriving, std::max(limit, body.Size())));
}

RequestReader::Step RequestReader::ParseBuffered() {
  for (;;) {
    if (parser_->is_header_done() && !header_checked_) return Step::kHeader;
    if (parser_->is_done()) return Step::kMessage;
    if (OverBudget()) {
      return Fail(parser_->is_header_done() ? bhttp::status::payload_too_large
                                            : bhttp::status::request_header_fields_too_large);
    }
    if (buffer_.Size() == 0) return Step::kNeedMore;
    // Beast (before 1.86) asserts that, once the last chunk is seen, it
    // is handed at least 5 bytes, though a client may send them a byte at
    // a time; no chunked body ends in fewer ("0\r\n\r\n"), so wait.
    if (parser_->is_header_done() && parser_->chunked() && buffer_.Size() < kShortestChunkedEnd) {
      return Step::kNeedMore;
    }
    beast::error_code ec;
    size_t used = 0;
    const bool had_header = parser_->is_header_done();
    try {
      if (had_header) ReserveBody();
      used = parser_->put(buffer_.Data(), ec);
    } catch (const std::length_error&) {
      return Fail(bhttp::status::request_header_fields_too_large);
    } catch (const std::exception&) {
      return Fail(bhttp::status::unknown);
    }
    if (!ec && !had_header && parser_->is_header_done()) {
      // The header is parsed only once it is buffered whole, so `used` is
      // all of it.
      if (HasObsFold(std::string_view(static_cast<const char*>(buffer_.Data().data()), used))) {
        return Fail(bhttp::status::bad_request);
      }
      const auto& fields = parser_->get();
      header_cost_ = 2 * used + kFieldCost * static_cast<size_t>(std::distance(fields.begin(), fields.end()));
    }
    buffer_.Consume(used);
    if (ec == bhttp::error::need_more) return Step::kNeedMore;
    if (ec == bhttp::error::header_limit) return Fail(bhttp::status::request_header_fields_too_large);
    if (ec == bhttp::error::body_limit) return Fail(bhttp::status::payload_too_large);
    if (ec) return Fail(bhttp::status::bad_request);
    if (used == 0 && !parser_->is_done() && (header_checked_ || !parser_->is_header_done())) {
      return Step::kNeedMore;
    }
  }
}

bhttp::status CheckFraming(const RequestReader::Parser::value_type& msg) {
  if (msg.count(bhttp::field::transfer_encoding) == 0) return bhttp::status::ok;
  if (msg.count(bhttp::field::content_length) > 0) return bhttp::status::bad_request;
  std::vector<std::string_view> codings;
  for (const auto& f : msg) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    for (auto coding : bhttp::token_list(f.value())) codings.emplace_back(coding.data(), coding.size());
  }
  if (codings.empty() || !beast::iequals(codings.back(), "chunked")) return bhttp::status::bad_request;
  if (codings.size() > 1) return bhttp::status::not_implemented;
  return bhttp::status::ok;
}

bool PathMatches(std::string_view path, const std::vector<std::string>& patterns) {
  for (const auto& p : patterns) {
    if (p.ends_with('/') ? path.starts_with(p) : path == p) return true;
  }
  return false;
}

// Whether a Host value can name a host (and port): no blanks, controls or
// path separators, which no name or address holds and which would let the
// client smuggle a path or a second word into what the value is used for.
bool ValidHost(std::string_view host) {
  return std::none_of(host.begin(), host.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f || c == '/' || c == '\\';
  });
}

bhttp::status RequestFromHeader(const RequestReader::Parser::value_type& msg, Request& req) {
  req.method = std::string(msg.method_string());
  req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  size_t hosts = 0;
  for (const auto& f : msg) {
    if (f.name() == bhttp::field::host) {
      ++hosts;
      req.host = std::string(f.value());
      continue;  // promoted to Request::host
    }
    req.header.Add(std::string_view(f.name_string()), std::string_view(f.value()));
  }
  // The host checked is the one the request ends with: an absolute target
  // names its own.
  if (hosts > 1 || (hosts == 0 && msg.version() >= 11) || !SetTarget(req, std::string_view(msg.target())) ||
      !ValidHost(req.host)) {
    return bhttp::status::bad_request;
  }
  return CheckFraming(msg);
}

}  // namespace sso::platform::http::internal
