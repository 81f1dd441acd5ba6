/*
 * Builds the core's error values and turns them into JSON and text. New errors are put together in
 * `Error::with_category`, reached directly, through `validation` with its fixed category, or
 * through `from_base` for a lower-level error. The functions in `errors` tie particular failures
 * to fixed codes, and one word table serves both directions between category and text.
 */
#include "desktop-core/kernel/error.h"

#include <array>

#include <fmt/format.h>

namespace desktop_core {

namespace {
// Indexed by the enumerator's number, so the order must match `ErrorCategory`: `kQuota` is 5 and
// `kWords[5]` is "quota". "internal" has to stay last, because `category_word` falls back to the
// last entry.
constexpr std::array<std::string_view, 10> kWords = {
    "auth", "permission", "validation", "not_found", "conflict",
    "quota", "rate_limit", "network", "host", "internal",
};
}  // namespace

std::string_view category_word(ErrorCategory c) {
  auto i = static_cast<size_t>(c);
  return i < kWords.size() ? kWords[i] : kWords.back();
}

// The match is exact, so "Auth" gives none. An unknown word is not turned into `kInternal`, which
// lets the caller tell the two apart.
std::optional<ErrorCategory> category_from_word(std::string_view word) {
  for (size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i] == word) return static_cast<ErrorCategory>(i);
  }
  return std::nullopt;
}

Error Error::with_category(ErrorCategory category, std::string code, std::string message,
                           bool retryable) {
  Error e;
  e.category = category;
  e.code = std::move(code);
  e.message = std::move(message);
  e.retryable = retryable;
  return e;
}

Error Error::validation(std::string code, std::string message) {
  return with_category(ErrorCategory::kValidation, std::move(code), std::move(message), false);
}

// Works on its own copy of `e`, so an error passed as an lvalue keeps its old id.
Error Error::with_request_id(Error e, std::optional<std::string> id) {
  e.request_id = std::move(id);
  return e;
}

Error from_base(const base::Error& e, ErrorCategory category, std::string code, bool retryable) {
  return Error::with_category(category, std::move(code), e.chain(), retryable);
}

nlohmann::json Error::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j["category"] = std::string(category_word(category));
  j["code"] = code;
  j["message"] = message;
  j["retryable"] = retryable;
  // Absent values leave their key out instead of writing null. The optional is tested, not the
  // number, so a delay of 0 is still written.
  if (retry_after_ms) j["retryAfterMs"] = *retry_after_ms;
  if (request_id) j["requestId"] = *request_id;
  return j;
}

std::string Error::to_string() const { return fmt::format("{}: {}", code, message); }

namespace errors {

namespace {
// Shorthand for failures put down to the input or request: category validation, not retryable.
// Errors of other categories call `with_category` themselves.
Error v(std::string code, std::string message) {
  return Error::validation(std::move(code), std::move(message));
}
}  // namespace

Error account_changed() {
  return Error::with_category(ErrorCategory::kAuth, "account_changed",
                              "the account changed while this ran", false);
}
Error not_signed_in() {
  return Error::with_category(ErrorCategory::kAuth, "not_signed_in", "no signed-in account",
                              false);
}
// `required_str` passes the camelCase key, so a caller who sent an empty snake_case twin is told
// the camelCase name.
Error missing_parameter(std::string_view key) {
  return v("missing_parameter", fmt::format("missing `{}`", key));
}
Error missing_workspace_id() { return v("missing_workspace_id", "workspaceId is required"); }
Error missing_file(std::string_view name) {
  return v("missing_file", fmt::format("`{}` has neither a path nor data", name));
}
// The decoder's whole message chain becomes the text, while the fixed code lets callers recognise
// the failure without parsing it.
Error invalid_file_data(const base::Error& decoder) {
  return from_base(decoder, ErrorCategory::kValidation, "invalid_file_data");
}
// `attachment` passes the attachment's `name`, not its local path: a folder sent as "notes" reads
// "`notes`: not a regular file".
Error file_unreadable(std::string_view name, std::string_view reason) {
  return v("file_unreadable", fmt::format("`{}`: {}", name, reason));
}
Error invalid_audio_data(const base::Error& decoder) {
  return from_base(decoder, ErrorCategory::kValidation, "invalid_audio_data");
}
// Reports a broken order of calls, not bad input, hence `kInternal` instead of the validation
// shorthand.
Error account_queue_busy() {
  return Error::with_category(ErrorCategory::kInternal, "account_queue_busy",
                              "restore must run before any account change", false);
}
// The code is fixed but the text is the caller's, so only the code is fit for comparing.
Error storage_panicked(std::string message) {
  return Error::with_category(ErrorCategory::kInternal, "storage_panicked", std::move(message),
                              false);
}
Error window_closed() { return v("window_closed", "this window is closed"); }
Error speech_cancelled() { return v("speech_cancelled", "the recording was cancelled"); }
Error quick_look_unsupported() {
  return v("quick_look_unsupported", "not a document the preview opens");
}

}  // namespace errors

}  // namespace desktop_core
