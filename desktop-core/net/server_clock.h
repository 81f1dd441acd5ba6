#pragma once
// The product server's clock as seen from here: how far it runs from the
// machine's wall clock, learnt from the `Date` headers of its answers.
//
// Every reading is a lower bound of the true offset (the server wrote it before
// the answer arrived, and `Date` is cut to the second), so a match window built
// on the latest one may start a little early, never late; the latest, not the
// largest, so a step of either clock counts from the next answer on. Thread
// safety: every member may be called from any thread.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace desktop_core::net {

class ServerClock {
 public:
  // A server stamp (ms since the epoch) read in an answer that arrived at the
  // machine's `local_ms`.
  void observe(int64_t server_ms, int64_t local_ms);
  // Server time minus machine time, none before the first reading.
  std::optional<int64_t> offset_ms() const;
  // The machine's `local_ms` on the server's clock (unchanged before any reading).
  int64_t to_server(int64_t local_ms) const;

 private:
  mutable std::mutex m_;
  std::optional<int64_t> latest_;
};

// An IMF-fixdate (`Sun, 06 Nov 1994 08:49:37 GMT`) as ms since the epoch; none
// for any other form.
std::optional<int64_t> parse_http_date(std::string_view text);

}  // namespace desktop_core::net
