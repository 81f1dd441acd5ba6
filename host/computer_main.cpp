// corvane-computer: the computer-use helper the daemon starts (through
// `corvane-host __computer`). It links the desktop's libraries (X11, AT-SPI,
// glib), which corvane-host leaves out, and nothing of the command line.
#include <cstdio>
#include <string_view>

#include "host/entry.h"
#include "tavik/app/hold.h"
#include "tavik/computer/helper.h"

int main(int argc, char** argv) {
  tavik::computer::set_helper_in_process(&tavik::computer::helper_main);
  (void)corvane_host::set_up_identity();
  if (argc >= 2 && std::string_view(argv[1]) == "__computer")
    if (auto code = tavik::app::hold_from_args(argc, argv)) return *code;
  std::fputs("corvane-computer: only corvane-host starts this\n", stderr);
  return 2;
}
