/*
 * Shows which app is in use and remembers, per session, that the person pressed Stop. `busy` notes
 * the current turn and shows the status; `stop_pressed` turns that note into a stored record,
 * which `stop_recorded` later checks and drops once it no longer applies. The turn and the table
 * have separate mutexes, never held together here.
 */
#include "runner/computer/ui.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "runner/config/home.h"

namespace runner::computer::ui {

namespace {

struct Turn {
  std::string session;
  std::optional<std::string> turn;
};

std::mutex g_turn_m;
std::optional<Turn> g_turn;
// Raised by each `busy` and each Stop, so a hide timer can tell whether its status is still the
// latest.
std::atomic<std::uint64_t> g_generation{0};

std::mutex g_stop_m;
bool g_loaded = false;
std::map<std::string, Stop> g_stops;

std::filesystem::path stops_path() { return config::home() / "computer-stops.json"; }

// The caller holds `g_stop_m`. The file is read once per process; afterwards the table in memory
// is what counts.
void load_locked() {
  if (g_loaded) return;
  g_stops = config::read_computer_stops(stops_path());
  g_loaded = true;
}

}  // namespace

bool is_chinese() { return desktop().chinese(); }

void busy(const std::string& operator_name, const std::string& app, const std::string& session,
          const std::optional<std::string>& turn, const std::optional<std::string>& description) {
  {
    std::lock_guard l(g_turn_m);
    g_turn = Turn{session, turn};
  }
  std::uint64_t gen = ++g_generation;
  bool zh = is_chinese();
  std::string text = zh ? fmt::format("{} 正在操作 {}", operator_name, app) : fmt::format("{} is using {}", operator_name, app);
  if (description) text += " · " + *description;
  desktop().show_status(text, zh ? "停止" : "Stop");
  try {
    std::thread([gen] {
      base::Clock::system()->block_for(std::chrono::seconds(6));
      // With updates at 0 s and 4 s, the first timer wakes at 6 s, finds a newer generation and
      // leaves the status up until about 10 s.
      if (g_generation.load() == gen) desktop().hide_status();
    }).detach();
  } catch (const std::system_error&) {
    // No timer: the next update or Stop hides the overlay.
  }
}

void show_highlight(const Rect& r) { desktop().show_highlight(r); }
void hide_highlight() { desktop().hide_highlight(); }

void write_stops(const std::map<std::string, Stop>& table) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [session, s] : table)
    j[session] = {{"at", s.at}, {"turn", s.turn ? nlohmann::json(*s.turn) : nlohmann::json(nullptr)}};
  // `replace` keeps `dump` from throwing on invalid UTF-8 in an id.
  auto r = config::write_private(stops_path(), j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!r) std::fputs(fmt::format("tavik computer use: could not keep Stop: {:#}\n", r.error()).c_str(), stderr);
}

void stop_pressed() {
  std::optional<Turn> cur;
  {
    std::lock_guard l(g_turn_m);
    cur = g_turn;
  }
  if (cur) {
    std::lock_guard l(g_stop_m);
    load_locked();
    if (g_stops.size() > kMaxStops) g_stops.clear();
    g_stops[cur->session] = Stop{cur->turn, desktop().unix_seconds()};
    write_stops(g_stops);
  }
  ++g_generation;
  desktop().hide_status();
}

bool stop_recorded(const std::string& session, const std::optional<std::string>& turn) {
  std::lock_guard l(g_stop_m);
  load_locked();
  auto it = g_stops.find(session);
  if (it == g_stops.end()) return false;
  // A different turn lifts the Stop; if either side has no turn, age decides instead.
  if (turn && it->second.turn) {
    if (*turn == *it->second.turn) return true;
    g_stops.erase(it);
    write_stops(g_stops);
    return false;
  }
  std::uint64_t now = desktop().unix_seconds();
  // A clock set back gives age 0 rather than wrapping around, so the Stop holds. Age 599 still
  // stops; 600 drops the record.
  std::uint64_t age = now > it->second.at ? now - it->second.at : 0;
  if (age < kStopUnturnedSecs) return true;
  g_stops.erase(it);
  write_stops(g_stops);
  return false;
}

void attach() { desktop().on_stop([] { stop_pressed(); }); }

}  // namespace runner::computer::ui
