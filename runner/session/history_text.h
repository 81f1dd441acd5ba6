#pragma once
// The text of a session's history file as last saved, kept so that the next
// save encodes only the envelopes that changed or came since.
//
// An envelope is known by its `seq`. Between saves a history only drops
// envelopes from its front, appends envelopes numbered above all it holds, and
// renumbers its last envelope when a text delta merges into it: all three show
// in the numbers. Any other change in place (an image dropped past the cap) must
// be told through `changed` before the next save.
//
// Thread safety: none. Every call runs under the session's emit mutex; the text
// `text` returns is the caller's until its next call (the save mutex).
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "runner/protocol/event.h"

namespace runner::session {

class HistoryText {
 public:
  // The envelope numbered `seq` (and so every later one) was changed in place.
  void changed(uint64_t seq) { dirty_ = std::min(dirty_, seq); }
  // The history was replaced wholesale (read from its file): the next save
  // encodes it all.
  void reset();
  // The history file's text for `history` as it is now.
  const std::string& text(const std::deque<protocol::EventEnvelope>& history);
  // Appends envelopes `first` .. `last` - 1 of the history last given to `text`
  // as one JSON array, the bytes `protocol::write_history` makes of them; false
  // (and nothing appended) when that text keeps no offsets.
  bool slice(size_t first, size_t last, std::string& out) const;
  // Bytes `slice` leaves free past the page for what wraps it (a reply's frame).
  static constexpr size_t kWrapRoom = 128;
  // Heap bytes kept from one save to the next.
  size_t bytes_kept() const;

 private:
  std::string text_;
  // Per envelope of `text_`, in order: its number and the offset just past its
  // text; empty when the numbers did not rise all along.
  std::vector<uint64_t> seqs_;
  std::vector<size_t> ends_;
  uint64_t dirty_ = std::numeric_limits<uint64_t>::max();
};

}  // namespace runner::session
