#pragma once
// A page of a session's stored history, read for `history` and drawn through a
// Renderer exactly as its envelopes read by the full reader would be.
//
// The daemon writes every envelope in one form (members in their declared
// order, compact, the writer's escapes); the kinds a long history is made of
// are read in that form straight from the page's bytes, with no event built.
// Any envelope in another form goes through the full reader alone, and a page
// with a fault anywhere is read again whole by it, so its error is the one the
// full reader gives.
//
// A page is read on any thread and drawn on another; it keeps its own bytes.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "runner/cli/render.h"
#include "runner/protocol/event.h"

namespace runner::cli {

class ReplayPage {
 public:
  // `text`'s bytes from `at`, `size` long, are a JSON array of envelopes. With
  // `json` the page draws one JSON line per envelope, else the rendered form.
  static base::Result<ReplayPage> read(std::string text, size_t at, size_t size, bool json);
  ReplayPage();
  ReplayPage(ReplayPage&&) noexcept;
  ReplayPage& operator=(ReplayPage&&) noexcept;
  ~ReplayPage();

  // Draws every envelope in order, user messages shown.
  void draw(Renderer& r) const;
  // The page's text, for another use once it is drawn; the page is empty after.
  std::string take_text();

  // How many envelopes were read straight from the bytes, and how many by the
  // full reader (for tests).
  size_t scanned() const;
  size_t read_whole() const;

  struct Data;

 private:
  std::unique_ptr<Data> d_;
};

}  // namespace runner::cli
