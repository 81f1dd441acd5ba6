#pragma once
// What the facade's handlers use beyond the kernel: services that other parts of
// the core fill in. Each member may be empty; a call that needs an empty one
// answers that service's error. Grows by adding members only.
#include <memory>

namespace desktop_core::facade {

struct Services {};

}  // namespace desktop_core::facade
