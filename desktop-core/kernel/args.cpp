/*
 * Turns the loosely typed JSON arguments of a call into C++ values. The readers look members up
 * through `param`, so they share one key rule; they differ in whether a missing or mistyped value
 * becomes a false, an empty result or an error. `workspace_id` and `attachment` build on the
 * non-empty text readers and stop at the first source or error that settles the answer.
 */
#include "desktop-core/kernel/args.h"
#include "desktop-core/kernel/media_type.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/base64.h"
#include "base/files/env.h"
#include "desktop-core/kernel/scope.h"

namespace desktop_core::args {

// The result points into `params`, so it must not outlive that object. A present null still wins:
// `{"workspaceId": null, "workspace_id": "w1"}` yields the null, and the text readers then report
// nothing given.
const nlohmann::json* param(const nlohmann::json& params, std::string_view camel, std::string_view snake) {
  if (!params.is_object()) return nullptr;
  auto c = params.find(camel);
  if (c != params.end()) return &*c;
  // An empty `snake` means the key has no twin; without this test a member whose key is the empty
  // string would match.
  if (snake.empty()) return nullptr;
  auto s = params.find(snake);
  if (s != params.end()) return &*s;
  return nullptr;
}
bool flag(const nlohmann::json& params, std::string_view camel, std::string_view snake) {
  const auto* v = param(params, camel, snake);
  return v && v->is_boolean() && v->get<bool>();
}
std::optional<bool> optional_flag(const nlohmann::json& params, std::string_view camel, std::string_view snake) {
  const auto* v = param(params, camel, snake);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}
std::string plain_text(const nlohmann::json& params, std::string_view camel, std::string_view snake) {
  const auto* v = param(params, camel, snake);
  if (!v || !v->is_string()) return {};
  return v->get<std::string>();
}
std::optional<std::string> any_string(const nlohmann::json& params, std::string_view key) {
  const auto* v = param(params, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

namespace {
// The value under the key rule, when it counts as given text.
const std::string* given(const nlohmann::json& args, std::string_view camel, std::string_view snake) {
  // Hands back a pointer to the text inside `args`, so the emptiness test copies nothing; the
  // callers copy it when they return.
  const auto* v = param(args, camel, snake);
  if (!v || !v->is_string()) return nullptr;
  const auto& s = v->get_ref<const std::string&>();
  return s.empty() ? nullptr : &s;
}
}  // namespace

Result<std::string> required_str(const nlohmann::json& args, std::string_view camel, std::string_view snake) {
  if (auto* s = given(args, camel, snake)) return *s;
  return errors::missing_parameter(camel);
}

std::optional<std::string> optional_str(const nlohmann::json& args, std::string_view camel, std::string_view snake) {
  if (auto* s = given(args, camel, snake)) return *s;
  return std::nullopt;
}

Result<std::string> workspace_id(const CallerContext& caller, const nlohmann::json& args,
                                 const scope::AccountScope* scope) {
  // An empty or non-string argument counts as not given and falls through to the caller's own
  // workspace. With a null `scope` the window and active-workspace steps are skipped.
  if (auto* s = given(args, "workspaceId", "workspace_id")) return *s;
  if (caller.workspaceId) return *caller.workspaceId;
  if (scope) {
    if (auto w = scope->workspace_of_window(caller.windowId)) return *w;
    if (auto a = scope->active_workspace()) return *a;
  }
  return errors::missing_workspace_id();
}

// Checks run in the order name, media type, source, so the first failing one decides the error.
Result<AttachmentInput> attachment(const nlohmann::json& value) {
  auto name = required_str(value, "name", "name");
  if (!name) return std::move(name).error();
  AttachmentInput in;
  in.name = std::move(*name);
  in.mime_type = optional_str(value, "mimeType", "mime_type").value_or("");
  // A `mimeType` that is absent, empty or not a string ends up here, so only non-empty text can
  // fail the media type check.
  if (in.mime_type.empty()) in.mime_type = "application/octet-stream";
  // It becomes the upload's Content-Type, and may come from another person's message.
  if (!valid_media_type(in.mime_type))
    return Error::validation("invalid_mime_type", "the `mimeType` of `" + in.name + "` is not a media type");
  // A path wins when both sources are given, and `data` is then not looked at. Empty `data` counts
  // as missing, so a zero-byte attachment can come only from a file.
  if (auto path = optional_str(value, "localPath", "local_path")) {
    auto info = base::files::file_info(*path, false);
    if (!info.ok()) return errors::file_unreadable(in.name, info.error().root().message());
    if (info->type != base::files::FileType::regular) return errors::file_unreadable(in.name, "not a regular file");
    // The size is the one seen at this moment; the file's bytes are not read here.
    in.size_bytes = info->size;
    in.source = AttachmentPath{std::move(*path)};
  } else if (auto data = optional_str(value, "data", "data")) {
    auto bytes = base::base64::decode(*data);
    if (!bytes) return errors::invalid_file_data(bytes.error());
    // Counts decoded bytes, not base64 text: "aGk=" has 4 characters but gives 2. It must come
    // before the next line, which moves the bytes away.
    in.size_bytes = bytes->size();
    in.source = AttachmentContent{std::make_shared<const std::string>(std::move(*bytes))};
  } else {
    return errors::missing_file(in.name);
  }
  in.cancel_token = base::async::CancellationToken();
  return in;
}

}  // namespace desktop_core::args
