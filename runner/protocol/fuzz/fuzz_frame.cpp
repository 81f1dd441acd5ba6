// Any byte string fed to the frame readers gives a message or an error: never a crash, a hang
// or unbounded memory. A message that reads is written back, and that text reads back to the
// same message, through the text and the value readers alike.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json/read.h"
#include "runner/protocol/protocol.h"

using namespace runner::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto msg = read_wire_msg_from_bytes(input);
  // Reading straight from the text and through the buffered copy agree, errors included.
  auto reference = base::json::detail::read_text_buffered<WireMsg>(input);
  if (msg.ok() != reference.ok()) std::abort();
  if (msg ? serialize_wire_msg(*msg) != serialize_wire_msg(*reference)
          : msg.error().message() != reference.error().message())
    std::abort();
  if (msg) {
    std::string text = serialize_wire_msg(*msg);
    auto again = parse_wire_msg(text);
    if (!again || serialize_wire_msg(*again) != text) std::abort();
    auto from_value = read_wire_msg_from_value(nlohmann::json::parse(text));
    if (!from_value || serialize_wire_msg(*from_value) != text) std::abort();
    (void)pretty_value(msg->get<WireMsg::Request>() ? msg->get<WireMsg::Request>()->params : nlohmann::json());
  } else {
    (void)msg.error().message();
  }

  // The history reader and the value reader over the same bytes.
  auto history = read_history(input);
  if (history) {
    std::string text;
    write_history(*history, text);
    if (!read_history(text)) std::abort();
  }
  auto parsed = nlohmann::json::parse(input, nullptr, false);
  if (!parsed.is_discarded()) {
    (void)read_wire_msg_from_value(parsed);
    (void)read_event_envelope_list(parsed);
    (void)MachineInfo::from_value(parsed);
  }

  // A part stream: every message that reads goes through a joiner.
  PartJoiner joiner;
  if (msg) (void)joiner.accept(std::move(*msg), 0);
  return 0;
}
