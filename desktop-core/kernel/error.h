#pragma once
// The core error value: what every fallible operation of the desktop core
// returns instead of its result, and what a failed JavaScript call carries in
// its reply.
//
// A plain value, moved from the failing operation to its caller. Its JSON form
// is a value tree (members in byte order of their keys); `http_status` is kept
// for the callers' decisions and never written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace desktop_core {

// Ten classes of failure, one byte each; the word is what JavaScript sees.
enum class ErrorCategory : uint8_t {
  kAuth = 0,
  kPermission = 1,
  kValidation = 2,
  kNotFound = 3,
  kConflict = 4,
  kQuota = 5,
  kRateLimit = 6,
  kNetwork = 7,
  kHost = 8,
  kInternal = 9,
};

// "auth", "permission", ..., "internal"; a byte outside 0..9 reads as "internal".
std::string_view category_word(ErrorCategory c);
// The category of a word, or none.
std::optional<ErrorCategory> category_from_word(std::string_view word);

struct Error {
  ErrorCategory category = ErrorCategory::kInternal;
  std::string code;
  std::string message;
  bool retryable = false;
  std::optional<uint64_t> retry_after_ms;
  std::optional<std::string> request_id;
  std::optional<uint16_t> http_status;

  // The general constructor: no retry delay, request id or HTTP status.
  static Error with_category(ErrorCategory category, std::string code, std::string message,
                             bool retryable);
  // Category validation, not retryable.
  static Error validation(std::string code, std::string message);
  // The same error with its request id replaced (none removes it).
  static Error with_request_id(Error e, std::optional<std::string> id);

  // The JSON form: category, code, message, retryable, and retryAfterMs / requestId
  // only when present.
  nlohmann::json to_json() const;
  // "code: message", for logs and test failures.
  std::string to_string() const;

  bool operator==(const Error&) const = default;
};

// The name both halves of the core use for the same constructor set.
using CoreError = Error;

// A `T` or an `Error`: the core's own result type. The kit's `base::Result`
// carries message chains; this one carries the categorised value that reaches
// JavaScript. Same surface: ok(), value(), *, ->, error(), value_or().
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  template <class U = T,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                     !std::is_same_v<std::decay_t<U>, Error> &&
                                     !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }
  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

inline Result<void> ok() { return {}; }

namespace errors {

// Work that belongs to an account scope found its scope closed or replaced.
Error account_changed();
// A call needs an account scope and none is open for the caller's account.
Error not_signed_in();
// "missing `{key}`".
Error missing_parameter(std::string_view key);
Error missing_workspace_id();
// "`{name}` has neither a path nor data".
Error missing_file(std::string_view name);
Error invalid_file_data(std::string message);
// "`{name}`: {reason}".
Error file_unreadable(std::string_view name, std::string_view reason);
Error invalid_audio_data(std::string message);
Error account_queue_busy();
Error storage_panicked(std::string message);
Error window_closed();
Error speech_cancelled();
Error quick_look_unsupported();

}  // namespace errors

}  // namespace desktop_core

// Propagate a failed core result: `DC_TRY(store.write(...));`
#define DC_TRY(expr)                                    \
  do {                                                  \
    if (auto dc_try_r_ = (expr); !dc_try_r_.ok())       \
      return std::move(dc_try_r_).error();              \
  } while (0)
