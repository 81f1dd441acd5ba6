#pragma once
// Readers of command and query arguments, the one set the kernel and the facade
// share. Each argument has a camelCase key and a snake_case twin; the camelCase
// key wins when present (its value is read even when it has the wrong type). For
// the text readers `required_str` / `optional_str` only a non-empty string counts
// as given.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/async/cancel.h"
#include "base/json/json.h"
#include "desktop-core/kernel/caller_context.h"
#include "desktop-core/kernel/error.h"

namespace desktop_core::scope {
class AccountScope;
}

namespace desktop_core::args {

// The member under `camel`, or under `snake` only when `camel` is absent; null when neither.
const nlohmann::json* param(const nlohmann::json& params, std::string_view camel, std::string_view snake = {});
// A JSON boolean true; anything else is false.
bool flag(const nlohmann::json& params, std::string_view camel, std::string_view snake = {});
// A JSON boolean; anything else is not given.
std::optional<bool> optional_flag(const nlohmann::json& params, std::string_view camel, std::string_view snake = {});
// A JSON string, else the empty text.
std::string plain_text(const nlohmann::json& params, std::string_view camel, std::string_view snake = {});
// A JSON string (the empty one included), else none.
std::optional<std::string> any_string(const nlohmann::json& params, std::string_view key);

// A list or record parameter read with its member table; absent or unreadable reads as the default.
template <class T>
T read_or_default(const nlohmann::json& params, std::string_view camel, std::string_view snake = {}) {
  const nlohmann::json* v = param(params, camel, snake);
  if (!v || v->is_null()) return T{};
  auto r = base::json::read_value<T>(nlohmann::json(*v));
  if (!r) return T{};
  return std::move(*r);
}

Result<std::string> required_str(const nlohmann::json& args, std::string_view camel, std::string_view snake);
std::optional<std::string> optional_str(const nlohmann::json& args, std::string_view camel, std::string_view snake);

// The arguments', else the caller's, else the window's, else the account's active workspace.
Result<std::string> workspace_id(const CallerContext& caller, const nlohmann::json& args,
                                 const scope::AccountScope* scope);

struct AttachmentPath {
  std::string path;
};
struct AttachmentContent {
  std::shared_ptr<const std::string> bytes;
};
struct AttachmentInput {
  std::string name;
  std::string mime_type;
  std::variant<AttachmentPath, AttachmentContent> source;
  base::async::CancellationToken cancel_token;
  uint64_t size_bytes = 0;
};
Result<AttachmentInput> attachment(const nlohmann::json& value);

}  // namespace desktop_core::args
