#pragma once
// Media URLs of the app ("app://corvane/_media/..."): which API path they stand
// for, their cache name and the extension the cache uses. Pure.
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop-core/kernel/error.h"

namespace desktop_core::net::media_gateway {

struct MediaTarget {
  std::string api_path;
  std::string cache_key;  // 64 lower-case hex digits
  std::string extension;  // lower case, at most 10 characters, "bin" when unknown
};

// `wall_seconds` dates the weekly renewal of connector avatars.
Result<MediaTarget> resolve_media_path(std::string_view url, int64_t wall_seconds);

}  // namespace desktop_core::net::media_gateway
