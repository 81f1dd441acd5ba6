// Any byte string fed to the WebSocket frame reader gives messages and at most one
// fault: never a crash, a hang or memory past its limits. The same bytes fed in
// pieces of any size give the same messages and the same fault, and whatever comes
// out keeps the rules a connection relies on (text is UTF-8, control frames are
// small, a close body is empty or a code a peer may send).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "runner/protocol/ws_frame.h"

namespace ws = runner::protocol::ws;

namespace {

constexpr ws::Limits kLimits{4096, 8192};

struct Outcome {
  std::vector<std::pair<ws::Opcode, std::string>> messages;
  std::uint16_t close_code = 0;
};

// Feeds `data` in pieces whose sizes cycle through `sizes` (all of it at once when empty).
Outcome read_all(const std::uint8_t* data, std::size_t size, const std::vector<std::size_t>& sizes) {
  ws::MessageReader r(kLimits);
  Outcome out;
  std::size_t pos = 0, k = 0;
  while (pos < size) {
    std::size_t n = sizes.empty() ? size - pos : std::min(sizes[k++ % sizes.size()], size - pos);
    r.feed(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
    while (auto m = r.next()) out.messages.emplace_back(m->opcode, std::move(m->payload));
  }
  if (r.failed() != (r.close_code() != 0) || (r.failed() && r.error().empty())) std::abort();
  out.close_code = r.close_code();
  if (out.close_code != 0) {
    // A failed reader stays failed, whatever comes next.
    const char more[] = "\x81\x80\0\0\0\0";
    r.feed(more, sizeof more - 1);
    if (r.next() || r.close_code() != out.close_code) std::abort();
    if (out.close_code != 1002 && out.close_code != 1007 && out.close_code != 1009) std::abort();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece sizes; the rest is what the client sent.
  std::vector<std::size_t> sizes;
  for (unsigned b = data[0] | 0x100; b > 1; b >>= 2) sizes.push_back(1 + (b & 3) * 5);
  ++data;
  --size;

  Outcome whole = read_all(data, size, {});
  Outcome pieces = read_all(data, size, sizes);
  Outcome bytes = read_all(data, size, {1});
  if (whole.messages != pieces.messages || whole.close_code != pieces.close_code) std::abort();
  if (whole.messages != bytes.messages || whole.close_code != bytes.close_code) std::abort();

  for (const auto& [op, payload] : whole.messages) {
    switch (op) {
      case ws::Opcode::text:
        if (!base::utf8::valid(payload)) std::abort();
        [[fallthrough]];
      case ws::Opcode::binary:
        if (payload.size() > kLimits.max_message) std::abort();
        break;
      case ws::Opcode::close:
        if (payload.size() == 1) std::abort();
        if (payload.size() >= 2) {
          auto code = static_cast<std::uint16_t>((std::uint8_t(payload[0]) << 8) | std::uint8_t(payload[1]));
          if (!ws::close_code_allowed(code) || !base::utf8::valid(std::string_view(payload).substr(2))) std::abort();
        }
        [[fallthrough]];
      case ws::Opcode::ping:
      case ws::Opcode::pong:
        if (payload.size() > 125) std::abort();
        break;
      default:
        std::abort();  // continuations never come out on their own
    }
  }

  // The streaming UTF-8 check agrees with the whole-text check at any split.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t cut = sizes.front() % (size + 1);
  ws::Utf8Stream u;
  bool ok = u.feed(data, cut);
  ok = u.feed(data + cut, size - cut) && ok;
  if ((ok && u.complete()) != base::utf8::valid(text)) std::abort();
  return 0;
}
