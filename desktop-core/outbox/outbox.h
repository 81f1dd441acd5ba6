#pragma once
// The outbox of messages to send; for now the one piece the store's callers use.
#include <cstdint>

#include "desktop-core/storage/store.h"

namespace desktop_core::outbox {

struct Outbox {
  // The store's revision counter now, read without a transaction and unchanged.
  static uint64_t rev(const storage::Store& store) { return store.current_rev(); }
};

}  // namespace desktop_core::outbox
