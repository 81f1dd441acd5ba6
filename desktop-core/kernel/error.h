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
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.h"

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

// A `T` or an `Error`: the kit's one result type with the categorised value
// that reaches JavaScript as its error. Same surface as `base::Result`, less
// the context helpers, which belong to message chains.
template <class T>
using Result = base::Result<T, Error>;

inline Result<void> ok() { return {}; }

// The one way a kit error becomes a core error: the whole chain is the
// message, so the cause the system gave is never dropped; the category and
// code are the caller's, as JavaScript keys on them.
Error from_base(const base::Error& e, ErrorCategory category, std::string code,
                bool retryable = false);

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
Error invalid_file_data(const base::Error& decoder);
// "`{name}`: {reason}".
Error file_unreadable(std::string_view name, std::string_view reason);
Error invalid_audio_data(const base::Error& decoder);
Error account_queue_busy();
Error storage_panicked(std::string message);
Error window_closed();
Error speech_cancelled();
Error quick_look_unsupported();

}  // namespace errors

}  // namespace desktop_core
