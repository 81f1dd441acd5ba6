// A proxy's answer to CONNECT comes from the network. For any bytes, the reader
// takes exactly the head a line-by-line reading finds (status line, headers, the
// empty line; blank lines before the status passed over; CRLF or LF), never a
// byte of the tunnel after it and never more than its bound; it opens the tunnel
// only for an HTTP success status, and a refusal repeats a bounded, printable,
// valid UTF-8 part of the status line. Never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "runner/hub_link/connect_answer.h"

namespace {

using runner::hub_link::ConnectAnswer;

struct Expected {
  std::optional<std::size_t> end;  // where the head ends, if it does
  std::string_view status;         // the status line, without its line end
};

// The head read line by line, apart from the byte-wise reader.
Expected read_lines(std::string_view bytes) {
  Expected e;
  bool have_status = false;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto lf = bytes.find('\n', pos);
    if (lf == std::string_view::npos) break;
    std::string_view line = bytes.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = lf + 1;
    if (!have_status) {
      if (!line.empty()) {
        have_status = true;
        e.status = line;
      }
    } else if (line.empty()) {
      e.end = pos;
      break;
    }
  }
  return e;
}

bool success_status(std::string_view line) {
  if (line.rfind("HTTP/", 0) != 0) return false;
  std::size_t i = line.find(' ');
  if (i == std::string_view::npos) return false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  std::string_view code = line.substr(i, 3);
  if (code.size() != 3 || code[0] != '2') return false;
  for (char c : code.substr(1))
    if (c < '0' || c > '9') return false;
  return i + 3 == line.size() || line[i + 3] == ' ' || line[i + 3] == '\t';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ConnectAnswer answer;
  std::size_t taken = 0;
  auto step = ConnectAnswer::Step::more;
  while (taken < bytes.size() && step == ConnectAnswer::Step::more) step = answer.take(bytes[taken++]);
  if (step == ConnectAnswer::Step::too_long) --taken;  // the refused byte is not kept

  if (answer.head() != bytes.substr(0, taken)) std::abort();
  if (answer.head().size() > ConnectAnswer::kMaxHeadBytes) std::abort();
  const Expected e = read_lines(bytes);
  switch (step) {
    case ConnectAnswer::Step::done:
      if (!e.end || *e.end != taken) std::abort();
      break;
    case ConnectAnswer::Step::too_long:
      if (taken != ConnectAnswer::kMaxHeadBytes || (e.end && *e.end <= taken)) std::abort();
      break;
    case ConnectAnswer::Step::more:
      if (taken != bytes.size() || (e.end && *e.end <= taken)) std::abort();
      break;
  }
  // A finished reader takes nothing more.
  if (step != ConnectAnswer::Step::more && (answer.take('\n') != step || answer.head().size() != taken)) std::abort();

  auto v = answer.verdict("proxy:1");
  if (v) {
    if (step != ConnectAnswer::Step::done || !success_status(e.status)) std::abort();
    return 0;
  }
  if (step == ConnectAnswer::Step::done && success_status(e.status)) std::abort();
  const std::string message = v.error().message();
  const std::string prefix = "proxy proxy:1 refused the tunnel: ";
  if (message.rfind(prefix, 0) != 0) std::abort();
  std::string_view shown = std::string_view(message).substr(prefix.size());
  // Lossy decoding may widen a bad byte to three; the cut comes before it.
  if (shown.size() > 3 * ConnectAnswer::kMaxShownBytes || !base::utf8::valid(shown)) std::abort();
  for (char c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
  return 0;
}
