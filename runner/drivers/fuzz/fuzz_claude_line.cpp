// Any byte string read as a line of claude's output: the fast readers of stream event
// lines (the direct scan of a text delta, then the typed record) either decline or
// give exactly the events the general reader gives; never a crash, a hang or
// unbounded memory.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/depth.h"
#include "runner/drivers/claude_map.h"

using namespace runner::drivers;
using runner::protocol::AgentEvent;

namespace {

std::vector<DriverMsg> general(claude::State& st, std::string_view line) {
  auto v = nlohmann::json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return {};
  return st.map(v);
}

bool same(const std::vector<DriverMsg>& a, const std::vector<DriverMsg>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto* x = a[i].get<DriverMsg::Event>();
    auto* y = b[i].get<DriverMsg::Event>();
    if (!x || !y || !(x->event == y->event)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  // The output loop hands on single lines, their nesting bounded before any parse.
  if (line.find('\n') != std::string_view::npos || !base::json::nesting_within(line, 64)) return 0;

  if (auto text = claude::read_text_delta(line)) {
    claude::State st;
    std::vector<DriverMsg> want;
    want.emplace_back(AgentEvent::TextDelta{*text, std::nullopt});
    if (!same(general(st, line), want) || !st.text_streamed()) std::abort();
  }
  // Both after a text block, so a paragraph break would show too.
  claude::State fast, slow;
  fast.map_stream_text(R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}}})");
  (void)general(slow, R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}}})");
  auto got = fast.map_stream_text(line);
  if (got) {
    if (!same(*got, general(slow, line)) || fast.text_streamed() != slow.text_streamed()) std::abort();
  }
  return 0;
}
