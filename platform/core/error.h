// Error values. An empty Error means success; otherwise it points at an
// immutable representation holding the message and an optional typed
// payload. Equality compares that pointer, so shared sentinel errors are
// matched by identity: two errors with the same text are still different.
//
// An error can wrap another with added context (Error::Wrap); Is() and As()
// look through the wrapping, so a sentinel still matches once a caller has
// said where it happened. Sentinels are declared in one line:
//
//   SSO_DEFINE_ERROR(ErrExpired, "ticket expired");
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
  ErrorRep(std::string message, std::any payload, const ErrorRep* cause = nullptr,
           std::shared_ptr<const ErrorRep> owned_cause = nullptr)
      : dynamic_(true),
        message_(std::move(message)),
        payload_(std::move(payload)),
        cause_(cause),
        owned_cause_(std::move(owned_cause)) {}
  ErrorRep(const ErrorRep&) = delete;
  ErrorRep& operator=(const ErrorRep&) = delete;

  std::string_view message() const { return dynamic_ ? std::string_view(message_) : static_message_; }
  const std::any& payload() const { return payload_; }
  // The wrapped error's representation, or nullptr.
  const ErrorRep* cause() const { return cause_; }
  const std::shared_ptr<const ErrorRep>& owned_cause() const { return owned_cause_; }

 private:
  bool dynamic_ = false;
  std::string_view static_message_;
  std::string message_;
  std::any payload_;
  const ErrorRep* cause_ = nullptr;
  std::shared_ptr<const ErrorRep> owned_cause_;  // keeps a dynamic cause alive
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
    return Own(std::make_shared<const ErrorRep>(std::move(message), std::move(payload)));
  }

  // `cause` with context in front: the message is the formatted text, ": ",
  // then cause's message, and Is(result, cause) holds (through any number
  // of wraps). Wrapping no error gives no error.
  template <typename... Args>
  static Error Wrap(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
    if (!cause) return {};
    std::string message = fmt::format(format, std::forward<Args>(args)...);
    message += ": ";
    message += cause.message();
    return Own(std::make_shared<const ErrorRep>(std::move(message), std::any(), cause.rep_, cause.owned_));
  }

  // The error this one wraps; empty when it wraps none.
  Error Unwrap() const {
    Error e;
    if (rep_ == nullptr) return e;
    e.rep_ = rep_->cause();
    e.owned_ = rep_->owned_cause();
    return e;
  }

  explicit operator bool() const { return rep_ != nullptr; }

  // The message; empty for no error.
  std::string_view message() const { return rep_ ? rep_->message() : std::string_view(); }
  std::string String() const { return std::string(message()); }

  // The payload as T of this error or the first error it wraps that has
  // one; nullptr when there is none of that type.
  template <typename T>
  const T* As() const {
    for (const ErrorRep* r = rep_; r != nullptr; r = r->cause()) {
      if (const T* v = std::any_cast<T>(&r->payload())) return v;
    }
    return nullptr;
  }

  // Identity of this very error; use Is() to look through wrapping.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

  // True when `err` is `target` or wraps it.
  friend bool Is(const Error& err, const Error& target) {
    if (target.rep_ == nullptr) return err.rep_ == nullptr;
    for (const ErrorRep* r = err.rep_; r != nullptr; r = r->cause()) {
      if (r == target.rep_) return true;
    }
    return false;
  }

 private:
  static Error Own(std::shared_ptr<const ErrorRep> owned) {
    Error e;
    e.rep_ = owned.get();
    e.owned_ = std::move(owned);
    return e;
  }

  const ErrorRep* rep_ = nullptr;
  std::shared_ptr<const ErrorRep> owned_;
};

bool Is(const Error& err, const Error& target);

// Results: a value or an Error.
template <typename T>
using Result = std::expected<T, Error>;

// The success value of Result<void>.
inline constexpr Result<void> Ok() { return {}; }

// The failure value of any Result.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The error of `r`; empty for success. For tables of expected outcomes.
template <typename T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

}  // namespace sso::platform

// Defines the sentinel `name` with message `text`, constant-initialised
// (usable during static initialisation); at namespace scope, after an
// `extern const Error name;` declaration when other files use it.
#define SSO_DEFINE_ERROR(name, text)                                  \
  constinit const ::sso::platform::ErrorRep name##SentinelRep_{text}; \
  constinit const ::sso::platform::Error name { name##SentinelRep_ }

template <>
struct fmt::formatter<sso::platform::Error> : fmt::formatter<std::string_view> {
  auto format(const sso::platform::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
