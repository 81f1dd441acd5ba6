#pragma once
// Tool results of every protocol -> the text and images of one tool_end event.
// Pure functions, apart from the file read of `read_image_file`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner/protocol/records.h"

namespace runner::drivers {

inline constexpr std::uint64_t kMaxImageFileBytes = 3145728;

struct ToolOutput {
  std::string text;
  std::vector<protocol::ToolImage> images;
};

// Walks a tool result: text pieces joined with "\n" and cut to `limit` bytes,
// images in the order met (oversized data left out and marked omitted).
ToolOutput tool_output(const nlohmann::json& content, std::uint64_t limit);

// `text` when it fits in `limit` bytes, else cut on a character boundary and
// marked "… [N bytes truncated]".
std::string truncate(std::string_view text, std::uint64_t limit);

// A png/jpeg/gif/webp file as an image; nothing for other types or unreadable files.
std::optional<protocol::ToolImage> read_image_file(const std::filesystem::path& path);

}  // namespace runner::drivers
