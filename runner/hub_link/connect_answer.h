#pragma once
// An HTTP proxy's answer to CONNECT, as it comes from the network: a status
// line and headers up to the empty line. Taken one byte at a time, so that
// nothing the tunnel carries after the head is consumed, and bounded in size.
// Lines may end in CRLF or a bare LF; empty lines before the status line are
// passed over. One reader per answer; not shared between threads.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace runner::hub_link {

class ConnectAnswer {
 public:
  // Far above any proxy's answer to CONNECT.
  static constexpr std::size_t kMaxHeadBytes = 16384;
  // The most of the status line a refusal repeats.
  static constexpr std::size_t kMaxShownBytes = 200;

  enum class Step { more, done, too_long };
  // The byte after the last one taken. After `done` or `too_long` nothing more is taken.
  Step take(char c);
  // The bytes taken so far (the whole head once `done`).
  const std::string& head() const { return head_; }

  // Once `done`: the tunnel is open when the status line is "HTTP/<version>
  // 2xx ...". Error: "proxy {address} refused the tunnel: {status line}", the
  // line made printable and cut to `kMaxShownBytes`.
  base::Result<void> verdict(std::string_view address) const;

 private:
  std::string head_;
  std::size_t line_start_ = 0;     // where the line being read began
  std::size_t status_start_ = 0;   // where the status line began
  std::size_t status_end_ = 0;     // its end, without CR LF
  bool have_status_ = false;
  Step step_ = Step::more;
};

}  // namespace runner::hub_link
