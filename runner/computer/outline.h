#pragma once
// The numbered text outline of a window's accessibility tree, the element
// references behind its numbers, and the window lists of the app listing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner/computer/state.h"

namespace runner::computer {

inline constexpr std::size_t kMaxVisited = 20000;
inline constexpr int kMaxDepth = 60;
inline constexpr std::size_t kMaxOutlineBytes = 98304;

struct OutlineWalk {
  ElemId focused = 0;
  std::optional<Rect> window_frame;
  std::string text;
  std::vector<Elem> elems;
  std::size_t visited = 0;
  std::size_t limit = 1500;
  bool truncated = false;
};

void walk_element(Desktop& d, OutlineWalk& w, ElemId e, int depth, int indent);

std::string short_role(std::string_view role, const std::optional<std::string>& subrole);
std::string quote_text(std::string_view text);
std::string compact_multiline(std::string_view text);

struct ElemRef {
  ElemId element = 0;
  std::optional<Rect> frame;
};
base::Result<ElemRef> element_at(const StateTable& t, const std::string& session, const AppInfo& app,
                                 std::int64_t number);
std::optional<Rect> target_rect(const StateTable& t, const std::string& session, const AppInfo& app,
                                const nlohmann::json& args);

// Normal-layer windows with alpha above 0 and at least 40 by 40, front to back.
std::vector<WindowInfo> on_screen_windows();
nlohmann::json ax_window_entries(const std::vector<ElemId>& windows, const std::vector<WindowInfo>& on_screen,
                                 std::optional<std::uint32_t> focused);
nlohmann::json cg_window_entries(const std::vector<WindowInfo>& on_screen, std::int32_t pid);

std::string shorten_caption(std::string_view text);
std::string quote_caption(std::string_view text, bool chinese);

// A non-negative integer member, else none.
std::optional<std::int64_t> uint_member(const nlohmann::json& args, const char* name);

}  // namespace runner::computer
