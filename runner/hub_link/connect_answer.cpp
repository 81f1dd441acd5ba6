#include "runner/hub_link/connect_answer.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace runner::hub_link {

ConnectAnswer::Step ConnectAnswer::take(char c) {
  if (step_ != Step::more) return step_;
  if (head_.size() >= kMaxHeadBytes) return step_ = Step::too_long;
  head_.push_back(c);
  if (c != '\n') return step_;
  std::size_t end = head_.size() - 1;
  if (end > line_start_ && head_[end - 1] == '\r') --end;
  bool empty = end == line_start_;
  if (!have_status_) {
    // Blank lines before the status line are noise, not the end of the head.
    if (!empty) {
      have_status_ = true;
      status_start_ = line_start_;
      status_end_ = end;
    }
  } else if (empty) {
    step_ = Step::done;
  }
  line_start_ = head_.size();
  return step_;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/x.y 2xx" and anything after a space: only a success status opens a tunnel.
bool opens_tunnel(std::string_view line) {
  if (line.substr(0, 5) != "HTTP/") return false;
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view rest = line.substr(sp);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (rest.size() < 3 || rest[0] != '2' || !is_digit(rest[1]) || !is_digit(rest[2])) return false;
  return rest.size() == 3 || rest[3] == ' ' || rest[3] == '\t';
}

// The line as a message may show it: valid UTF-8, no control characters, bounded.
std::string shown(std::string_view line) {
  std::string text = base::utf8::decode_lossy(base::utf8::truncate_bytes(line, ConnectAnswer::kMaxShownBytes));
  for (char& ch : text)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  return text;
}

}  // namespace

base::Result<void> ConnectAnswer::verdict(std::string_view address) const {
  std::string_view line;
  if (have_status_) line = std::string_view(head_).substr(status_start_, status_end_ - status_start_);
  if (step_ == Step::done && opens_tunnel(line)) return {};
  return base::make_error("proxy {} refused the tunnel: {}", address, shown(line));
}

}  // namespace runner::hub_link
