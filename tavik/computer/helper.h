#pragma once
// The computer-use helper process: one JSON request per line on standard
// input, one reply line per request on standard output, in order.
#include <cstdio>
#include <functional>
#include <istream>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "tavik/computer/state.h"

namespace tavik::computer {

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
// True when a stand-in is set and chosen for this run.
bool stand_in_desktop_chosen();

// The `__computer` mode: picks the desktop, then serves standard input.
int helper_main();

}  // namespace tavik::computer
