#pragma once
// The host's small JSON state files: owner-only, replaced in one step, read with
// a missing file told apart from a broken one. Shared with the desktop core,
// which writes some of the same files (config.json, power.json).
//
// No state; any thread. Concurrent writers of one target never share a
// temporary file: each write takes a fresh name, created exclusively and never
// through a link, and removed again when the write fails.
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace product {

// Creates `dir` with its missing parents and restricts it to mode 0700.
// Errors: "create {dir}" / "restrict {dir}" with the system error.
base::Result<void> private_dir(const std::filesystem::path& dir);

// Replaces `target` with `value` as pretty JSON (two-space layout, members in
// byte order of their names, no final line feed), mode 0600. The parent is
// created when missing and narrowed to 0700 (a failure to narrow is ignored).
// A failed write leaves the target as it was. Errors: "no parent directory",
// or the system error of the failed step.
base::Result<void> write_private(const std::filesystem::path& target, const nlohmann::json& value);

// Files larger than this are refused when read: the host's state files are tiny.
inline constexpr std::size_t kMaxJsonFile = 16u << 20;

// The JSON value in `path`; nothing when the file does not exist. Errors:
// "read {path}" (unreadable, not a regular file, not UTF-8, larger than kMaxJsonFile)
// and "parse {path}" (not one JSON value, or nested deeper than the JSON
// kit allows), each with the underlying cause.
base::Result<std::optional<nlohmann::json>> read_json(const std::filesystem::path& path);

}  // namespace product
