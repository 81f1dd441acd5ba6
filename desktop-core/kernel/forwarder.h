#pragma once
// The UI event forwarder: one task per window listener. It gathers items into
// batches (512 entries, or 50 ms after the first), keeps the newest item per
// (topic, kind), orders the batch by revision, drops items of a scope that has
// closed, puts `resync_required` first when items were lost, and hands each
// item to the listener as one JSON text.
//
// Lost items are never skipped silently: those the channel overwrote and those
// the listener's queue refused while full are counted together, and the next
// delivered batch starts with `resync_required` carrying the total. When no
// item follows within a batch window, the notice is offered alone, once a
// window until the listener takes it: a window that fell behind at the end of
// a burst is told so without waiting for the next event.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "desktop-core/kernel/revisions.h"
#include "desktop-core/kernel/ui_channel.h"

namespace desktop_core::ui_events {

enum class ListenerAnswer : uint8_t {
  kQueued,   // the text will reach the window
  kClosing,  // the listener is gone: the forwarder ends
  kFull,     // its queue is full: the text is lost and counted
};

// What a window listener is to the core. Called from the forwarder's task, one
// text at a time; must not block.
class UiListener {
 public:
  virtual ~UiListener() = default;
  virtual ListenerAnswer deliver(std::string text) = 0;
};

struct ForwarderLimits {
  size_t batch_entries = 512;
  base::Clock::Duration batch_window = std::chrono::milliseconds(50);
};

// Runs until the channel closes (after delivering what it held), the listener
// answers closing, or the task is aborted.
boost::asio::awaitable<void> run_forwarder(UiReceiver rx, std::shared_ptr<UiListener> listener,
                                           std::shared_ptr<const UiRevisions> revisions,
                                           std::shared_ptr<base::Clock> clock, ForwarderLimits limits = {});

}  // namespace desktop_core::ui_events
