#pragma once
// Where the preview copy of an attachment goes: a folder per account and media
// file under the previews folder, named after the attachment's last name part.
// Pure; any thread.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop-core/kernel/error.h"

namespace desktop_core::net::media_gateway {

// The preview copy's path for an attachment of `account_key`; `wall_seconds`
// dates the media path as `resolve_media_path` does. Errors: quick_look_unsupported
// for a URL that is no media file or a file that is no office document.
Result<std::filesystem::path> preview_path(const std::filesystem::path& previews_dir, const std::string& account_key,
                                           std::string_view url, std::string_view name, int64_t wall_seconds);
bool is_office_document(std::string_view extension);

}  // namespace desktop_core::net::media_gateway
