#pragma once
// A conversation stream id: "kind:rest", where a thread's rest is
// "group:root" ("session:s1", "group:g1", "direct:d1", "thread:g1:m7").
// Every reader of a stream id takes it apart here, so an id without a colon
// is refused in one place instead of being read as a bare kind by some.
//
// The views point into the text given to `parse`; keep that text alive.
#include <optional>
#include <string_view>

namespace desktop_core {

struct StreamId {
  std::string_view kind;  // before the first colon
  std::string_view rest;  // after it, the whole remainder

  // `rest` up to a second colon (a thread's group), or all of it.
  std::string_view first() const { return rest.substr(0, rest.find(':')); }
  // After the second colon (a thread's root); none without one.
  std::optional<std::string_view> second() const {
    size_t at = rest.find(':');
    if (at == std::string_view::npos) return std::nullopt;
    return rest.substr(at + 1);
  }

  // None when the id has no colon.
  static std::optional<StreamId> parse(std::string_view id) {
    size_t colon = id.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return StreamId{id.substr(0, colon), id.substr(colon + 1)};
  }
};

}  // namespace desktop_core
