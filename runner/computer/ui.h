#pragma once
// The overlay that tells the person who is using which app, its Stop button,
// and the Stop records in `computer-stops.json` that outlive a helper.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "runner/computer/desktop.h"
#include "runner/config/cache_files.h"

namespace runner::computer::ui {

using Stop = config::Stop;

inline constexpr std::size_t kMaxStops = 1024;
inline constexpr std::uint64_t kStopUnturnedSecs = 600;

bool is_chinese();
void busy(const std::string& operator_name, const std::string& app, const std::string& session,
          const std::optional<std::string>& turn, const std::optional<std::string>& description);
void show_highlight(const Rect& r);
void hide_highlight();
bool stop_recorded(const std::string& session, const std::optional<std::string>& turn);
// The Stop button's action.
void stop_pressed();
void write_stops(const std::map<std::string, Stop>& table);
// Hooks the Stop button of the process's desktop to `stop_pressed`.
void attach();

}  // namespace runner::computer::ui
