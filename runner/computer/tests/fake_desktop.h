#pragma once
// A scripted desktop for tests: apps, windows, accessibility trees with
// settable values and actions, injected faults, virtual time and a journal of
// what was done to it (one JSON object per line in the script's "journal").
//
// Script (JSON): {"apps": [{pid, bundle_id, names, front}], "windows": [{owner_pid,
// number, owner_name, bounds: [x,y,w,h], layer, name}], "elements": {"id": {role,
// subrole, title, description, value, placeholder, enabled, focused, selected,
// frame, children, parent, window_number, actions, settable, attrs, gone}},
// "ax_windows": {"pid": [ids]}, "focused_window", "focused_element", "menu_bar":
// {"pid": id}, "idle": seconds, "trusted", "capture_allowed", "exit_on_tool",
// "no_background_input": why (no background keys, as on X11),
// "installed": [{bundle_id, name, stem}], "journal": path}.
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "runner/computer/desktop.h"

namespace runner::computer {

class FakeDesktop final : public Desktop {
 public:
  static base::Result<std::shared_ptr<FakeDesktop>> from_file(const std::string& path);
  static base::Result<std::shared_ptr<FakeDesktop>> from_json(nlohmann::json script);

  bool accessibility_trusted() override;
  bool screen_capture_allowed() override;
  std::vector<ElemId> ax_windows(std::int32_t pid) override;
  ElemId focused_window(std::int32_t pid) override;
  ElemId main_window(std::int32_t pid) override { return 0; }
  ElemId focused_element(std::int32_t pid) override;
  ElemId menu_bar(std::int32_t pid) override;
  std::optional<std::uint32_t> window_number(ElemId e) override;
  std::optional<Attrs> attributes(ElemId e) override;
  ElemId parent(ElemId e) override;
  std::optional<nlohmann::json> get(ElemId e, const std::string& attr) override;
  bool settable(ElemId e, const std::string& attr) override;
  int set(ElemId e, const std::string& attr, const nlohmann::json& value) override;
  int action_names(ElemId e, std::vector<std::string>& out) override;
  int perform(ElemId e, const std::string& action) override;
  ElemId element_at_point(std::int32_t pid, double x, double y) override;
  std::vector<WindowInfo> on_screen_windows() override;
  std::optional<BundleInfo> app_info_of_pid(std::int32_t pid) override;
  std::vector<InstalledApp> installed_apps() override;
  base::Result<void> open_app(const std::string& bundle_id) override;
  std::int32_t frontmost_pid() override;
  void activate(std::int32_t pid, ElemId window) override;
  std::int32_t own_pid() override { return 1; }
  base::Result<Shot> capture(std::uint32_t window) override;
  void post(const Event& ev, std::int32_t pid, bool foreground) override;
  double idle_seconds() override;
  void show_status(const std::string& text, const std::string& button) override;
  void hide_status() override;
  void show_highlight(const Rect& r) override;
  void hide_highlight() override;
  void on_stop(std::function<void()> pressed) override { stop_ = std::move(pressed); }
  void overlay_passes_input(bool through) override { note({{"overlay_passes_input", through}}); }
  std::optional<std::string> no_background_input() override;
  std::chrono::steady_clock::time_point now() override;
  void sleep(std::chrono::milliseconds d) override;
  std::uint64_t unix_seconds() override;

  // Test hooks.
  void press_stop() { if (stop_) stop_(); }
  nlohmann::json& script() { return s_; }
  std::vector<nlohmann::json> journal() const;
  std::chrono::milliseconds slept() const { return slept_; }

 private:
  nlohmann::json* elem(ElemId e);
  void note(nlohmann::json entry);

  std::mutex m_;
  nlohmann::json s_;
  std::vector<nlohmann::json> journal_;
  std::function<void()> stop_;
  std::chrono::milliseconds slept_{0};
};

}  // namespace runner::computer
