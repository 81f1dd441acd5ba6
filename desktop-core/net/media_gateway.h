#pragma once
// The media cache's file write: a reader of the cache sees no file or a whole one.
#include <filesystem>
#include <string_view>
#include <system_error>

namespace desktop_core::net::media_gateway {

// Writes `content` to a temporary name beside `dest` ("k3.<n>.tmp") and renames
// it over `dest`. Blocking. A failed write or rename leaves no temporary file:
// the cache trim never deletes ".tmp" files, so one left behind would stay.
std::error_code write_cache_file(const std::filesystem::path& dir, const std::filesystem::path& dest,
                                 std::string_view content);

// The temporary name for `dest` and the number `n`.
std::filesystem::path temp_path_for(const std::filesystem::path& dest, uint32_t n);

}  // namespace desktop_core::net::media_gateway
