#include "platform/http/response_writer.h"

#include "platform/core/log.h"

namespace sso::platform::http {

void ResponseWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  if (status < 100 || status > 999) {
    Logf("http: invalid WriteHeader code {}", status);
    return;
  }
  status_ = status;
  sent_header_ = header_;
}

void ResponseWriter::Write(std::string_view bytes) {
  if (status_ == 0) WriteHeader(200);
  bytes_written_ += bytes.size();
  if (!head_ && BodyAllowed(status_)) body_.append(bytes);
}

void ResponseWriter::AfterResponse(std::move_only_function<void()> f) {
  if (pending_ == 0) {
    f();
    return;
  }
  after_.push_back(std::move(f));
}

void ResponseWriter::Release(bool abandoned) {
  if (abandoned) abandoned_ = true;
  if (--pending_ != 0) return;
  // The last function may be the server's, which ends the exchange and
  // destroys this writer: nothing here is touched after it.
  std::vector<std::move_only_function<void()>> after;
  after.swap(after_);
  for (auto& f : after) f();
}

}  // namespace sso::platform::http
