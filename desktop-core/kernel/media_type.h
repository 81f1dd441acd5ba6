#pragma once
// The media type grammar of HTTP (`type "/" subtype *( OWS ";" OWS parameter )`,
// tokens and quoted strings of visible ASCII): a type that passes can be put
// into a Content-Type header as it is.
#include <cstddef>
#include <string_view>

namespace desktop_core {

inline constexpr size_t kMaxMediaTypeBytes = 255;

bool valid_media_type(std::string_view text);

}  // namespace desktop_core
