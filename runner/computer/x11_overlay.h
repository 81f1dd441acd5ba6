#pragma once
// The overlay of the X11 desktop: a panel at the screen's bottom right that
// says who uses which app, with a Stop button for the person, and a
// highlight frame around the target. Its own X connection and thread, made
// at the first show.
//
// Thread safety: any thread may call; `on_stop`'s callback runs on the
// overlay's thread.
#include <X11/Xlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "runner/computer/desktop.h"

namespace runner::computer {

class X11Overlay {
 public:
  explicit X11Overlay(bool chinese) : chinese_(chinese) {}
  ~X11Overlay();
  X11Overlay(const X11Overlay&) = delete;
  X11Overlay& operator=(const X11Overlay&) = delete;

  void show_status(const std::string& text, const std::string& button);
  void hide_status();
  // A frame 3 pixels wide just outside the target, which takes no input, so
  // that input aimed at the target still reaches it. Returns once the frame
  // is on screen.
  void show_highlight(const Rect& r);
  void hide_highlight();
  void on_stop(std::function<void()> pressed);
  // While true the panel lets the pointer through (an empty input shape).
  // Returns once the server has it.
  void passes_input(bool through);

 private:
  void start();
  void loop();
  static void pass_input(Display* od, Window w, bool through);

  const bool chinese_;
  std::mutex ov_m_;
  std::once_flag ov_once_;
  std::thread overlay_thread_;
  std::atomic<bool> overlay_stop_{false};
  std::string ov_text_, ov_button_;
  bool ov_show_ = false, ov_dirty_ = false;
  std::condition_variable hl_cv_;
  Rect hl_rect_;
  bool hl_show_ = false, overlay_gone_ = false;
  bool ov_started_ = false, pass_ = false;  // pass_: the panel lets the pointer through
  std::uint64_t hl_asked_ = 0, hl_done_ = 0;
  std::function<void()> stop_;
};

}  // namespace runner::computer
