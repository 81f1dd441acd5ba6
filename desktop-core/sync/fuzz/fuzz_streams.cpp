// Any bytes through the event decoder, in any chunking, give the same frames
// and never a crash; every event of them through the turn state keeps its
// invariants (at most four screen steps, the sequence never falls, the last
// preview is the one returned).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-core/sync/sse_decoder.h"
#include "desktop-core/sync/turn_event.h"

using namespace desktop_core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks the chunk size; the rest is the stream.
  size_t step = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  sync::SseDecoder whole;
  auto frames = sync::copy_frames(whole.push(input));
  sync::SseDecoder chunked;
  std::vector<sync::SseFrame> pieces;
  for (size_t at = 0; at < input.size(); at += step)
    for (auto& f : chunked.push(input.substr(at, step))) pieces.push_back(std::move(f));
  if (pieces != frames || whole.overflowed() != chunked.overflowed()) std::abort();

  sync::TurnState st;
  sync::Instant now{};
  std::optional<uint64_t> seq;
  for (const auto& f : frames) {
    auto* ev = std::get_if<sync::SseEvent>(&f);
    if (!ev) continue;
    now += std::chrono::milliseconds(data[0] % 150);
    auto up = sync::apply_turn_event(st, ev->event, ev->id, ev->data, now);
    if (st.screen.size() > sync::kScreenSteps) std::abort();
    if (seq && (!st.last_seq || *st.last_seq < *seq)) std::abort();
    seq = st.last_seq;
    if (auto* p = std::get_if<sync::turn_update::Preview>(&up)) {
      if (!st.last_preview || !(*st.last_preview == p->preview)) std::abort();
    }
    if (auto flushed = sync::flush_turn_preview(st, now)) {
      if (!st.last_preview || !(*st.last_preview == *flushed)) std::abort();
    }
    if (st.pending_message_id) std::abort();  // the flush took it
  }
  return 0;
}
