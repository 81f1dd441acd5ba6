#include "runner/computer/tests/fake_switch.h"

#include <cstdlib>

#include "runner/computer/helper.h"
#include "runner/computer/tests/fake_desktop.h"

namespace runner::computer::testing {

namespace {
const char* script() {
  const char* s = std::getenv("TAVIK_COMPUTER_FAKE");
  return s && *s ? s : nullptr;
}
}  // namespace

void use_fake_desktop_switch() {
  set_stand_in_desktop({[] { return script() != nullptr; },
                        []() -> base::Result<std::shared_ptr<Desktop>> {
                          auto fake = FakeDesktop::from_file(script());
                          if (!fake) return std::move(fake).error();
                          return std::shared_ptr<Desktop>(*fake);
                        }});
  // Test executables carry the whole helper and serve the mode themselves.
  set_helper_in_process(&helper_main);
}

namespace {
// Linked as an object into an executable, the switch is on before `main`.
const bool kSet = (use_fake_desktop_switch(), true);
}  // namespace

}  // namespace runner::computer::testing
