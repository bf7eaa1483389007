// Error values. An empty Error means success; otherwise it points at an
// immutable representation holding the message and an optional typed
// payload. Equality compares that pointer, so shared sentinel errors are
// matched by identity: two errors with the same text are still different.
//
// Errors are cheap to copy and safe to share between threads.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace sso::platform {

// The representation behind an Error. Sentinels are constant-initialised
// statics (see SentinelError); dynamic errors are heap-allocated.
class ErrorRep {
 public:
  constexpr explicit ErrorRep(std::string_view static_message) : static_message_(static_message) {}
  ErrorRep(std::string message, std::any payload)
      : dynamic_(true), message_(std::move(message)), payload_(std::move(payload)) {}
  ErrorRep(const ErrorRep&) = delete;
  ErrorRep& operator=(const ErrorRep&) = delete;

  std::string_view message() const { return dynamic_ ? std::string_view(message_) : static_message_; }
  const std::any& payload() const { return payload_; }

 private:
  bool dynamic_ = false;
  std::string_view static_message_;
  std::string message_;
  std::any payload_;
};

class [[nodiscard]] Error {
 public:
  constexpr Error() = default;

  // Wraps a statically allocated representation; used for sentinels.
  constexpr explicit Error(const ErrorRep& static_rep) : rep_(&static_rep) {}

  // A new error with its own identity.
  static Error New(std::string message) { return WithPayload(std::move(message), std::any()); }

  template <typename... Args>
  static Error Format(fmt::format_string<Args...> format, Args&&... args) {
    return New(fmt::format(format, std::forward<Args>(args)...));
  }

  // A new error carrying a typed value that callers can inspect with As().
  static Error WithPayload(std::string message, std::any payload) {
    auto owned = std::make_shared<const ErrorRep>(std::move(message), std::move(payload));
    Error e;
    e.rep_ = owned.get();
    e.owned_ = std::move(owned);
    return e;
  }

  explicit operator bool() const { return rep_ != nullptr; }

  // The message; empty for no error.
  std::string_view message() const { return rep_ ? rep_->message() : std::string_view(); }
  std::string String() const { return std::string(message()); }

  // The payload as T, or nullptr when there is none of that type.
  template <typename T>
  const T* As() const {
    return rep_ ? std::any_cast<T>(&rep_->payload()) : nullptr;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  const ErrorRep* rep_ = nullptr;
  std::shared_ptr<const ErrorRep> owned_;
};

// Results: a value or an Error.
template <typename T>
using Result = std::expected<T, Error>;

// The success value of Result<void>.
inline constexpr Result<void> Ok() { return {}; }

// The failure value of any Result.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace sso::platform

template <>
struct fmt::formatter<sso::platform::Error> : fmt::formatter<std::string_view> {
  auto format(const sso::platform::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
