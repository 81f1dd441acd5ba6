#pragma once
// The link access check of execution and file methods: the one place where a
// hub link's access level decides what a hub may call. Keeps no state.
#include <string_view>

#include "base/error.h"
#include "tavik/config/access.h"

namespace tavik::machine {

// A local origin passes. A hub origin, by its link's level ("ask" without a
// link): "fs.read" and "fs.stat" at every level, "fs.write" and "fs.edit" from
// "edit" up, every other method only at "full". The refusal names the method
// and the link's access word as configured.
base::Result<void> allowed(const config::Config& cfg, const config::Origin& origin, std::string_view method);

}  // namespace tavik::machine
