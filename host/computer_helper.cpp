// Makes this executable serve the `__computer` mode itself: the helper links
// the desktop's libraries (X11, AT-SPI, glib), which corvane-host leaves out.
#include "tavik/computer/helper.h"

namespace {
const bool kServes = (tavik::computer::set_helper_in_process(&tavik::computer::helper_main), true);
}  // namespace
