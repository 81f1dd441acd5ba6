#pragma once
// Readers of command and query arguments. Each argument has a camelCase key and a
// snake_case twin; the camelCase key wins when present, and only a non-empty
// string counts as given.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/async/cancel.h"
#include "desktop-core/kernel/caller_context.h"
#include "desktop-core/kernel/error.h"

namespace desktop_core::scope {
class AccountScope;
}

namespace desktop_core::args {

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
