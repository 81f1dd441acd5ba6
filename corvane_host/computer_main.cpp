// corvane-computer: the computer-use helper the daemon starts (through
// `corvane-host __computer`). It links the desktop's libraries (X11, AT-SPI,
// glib), which corvane-host leaves out, and nothing of the command line.
#include <cstdio>
#include <string_view>

#include "corvane_host/entry.h"
#include "runner/app/hold.h"
#include "runner/computer/helper.h"

int main(int argc, char** argv) {
  runner::computer::set_helper_in_process(&runner::computer::helper_main);
  (void)corvane_host::set_up_identity();
  if (argc >= 2 && std::string_view(argv[1]) == "__computer")
    if (auto code = runner::app::hold_from_args(argc, argv)) return *code;
  std::fputs("corvane-computer: only corvane-host starts this\n", stderr);
  return 2;
}
