#pragma once
// One bounded parse of JSON from outside (see depth.h): none when the text is
// not JSON or nests deeper than `levels`. No state; any thread.
#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace base::json {

std::optional<nlohmann::json> parse_within(std::string_view text, size_t levels);

}  // namespace base::json
