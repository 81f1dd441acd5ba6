#include "tavik/computer/x11_desktop.h"

namespace tavik::computer {

std::shared_ptr<Desktop> make_x11_desktop() { return nullptr; }

std::string x11_unavailable() { return "computer use needs an X11 desktop, and this build has none yet"; }

}  // namespace tavik::computer
