#pragma once
// Test executables only: `TAVIK_COMPUTER_FAKE=desk.json` points the computer-use
// helper at the scripted desktop (fake_desktop.h) instead of the screen.
namespace runner::computer::testing {
// Sets the stand-in; safe to call more than once.
void use_fake_desktop_switch();
}  // namespace runner::computer::testing
