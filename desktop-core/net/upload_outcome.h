#pragma once
// The one result a caller keeps of an upload set's outcomes. A failure is
// never hidden by a file that finished later: the first failure wins; with
// none, the last uploaded slot; with no outcomes at all, none (the caller
// answers "upload_failed" / "no upload result").
#include <optional>
#include <vector>

#include "desktop-core/kernel/error.h"
#include "desktop-core/net/storage.h"

namespace desktop_core::net::storage {

// `outcomes` in the order they arrived; cancelled files are left out by the caller.
inline std::optional<SlotResult> kept_outcome(const std::vector<SlotResult>& outcomes) {
  std::optional<SlotResult> kept;
  for (const auto& o : outcomes) {
    if (!o.ok()) return o;
    kept = o;
  }
  return kept;
}

}  // namespace desktop_core::net::storage
