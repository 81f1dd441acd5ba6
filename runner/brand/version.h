#pragma once
// The running program's one version.
#include <string>

namespace runner::brand {

// The product's version (with its build stamp) when the installed brand names
// a product, else the runner's. `--version`, `status`, `/health`,
// `daemon.json` and the machine a hub shows all say this. Any thread.
std::string version();

}  // namespace runner::brand
