#pragma once
// The computer-use helper process: one JSON request per line on standard
// input, one reply line per request on standard output, in order.
#include <cstdio>
#include <functional>
#include <istream>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "runner/computer/state.h"

namespace runner::computer {

inline constexpr int kIdleEndSecs = 600;
// Longest request line the helper takes.
inline constexpr std::size_t kMaxRequestLine = 16 * 1024 * 1024;

base::Result<nlohmann::json> handle_request(StateTable& t, const nlohmann::json& request);

namespace helper {
// Reads `in` and writes `out` until the end of input, a write failure or
// 600 seconds without a line.
void serve(std::FILE* in, std::FILE* out);
}  // namespace helper

// A desktop other than the screen's, for test executables only: they set it
// before `main`; the shipped executable never does. `chosen` says whether this
// run uses it (computer use then counts as possible without a display).
class Desktop;
struct StandInDesktop {
  std::function<bool()> chosen;
  std::function<base::Result<std::shared_ptr<Desktop>>()> make;
};
void set_stand_in_desktop(StandInDesktop s);
StandInDesktop& stand_in_desktop();
// True when a stand-in is set and chosen for this run.
bool stand_in_desktop_chosen();

// The `__computer` mode: picks the desktop, then serves standard input.
int helper_main();

// The executable that serves the `__computer` mode itself: `helper_main`, set
// before `main` by the helper executable and by test executables. Others leave
// it unset and hand the mode to the helper executable `kHelperFile` beside
// them, which alone links the desktop's libraries (X11, AT-SPI, glib).
void set_helper_in_process(int (*main)());
int (*helper_in_process())();
inline constexpr const char* kHelperFile = TAVIK_COMPUTER_HELPER_FILE;

}  // namespace runner::computer
