/*
 * Carries kernel events from publishers to the receivers of one bus and gives each event a text
 * form for debug lines. `publish` compares the bus's generation with the shared current one, wraps
 * the event in an immutable message and hands it to the broadcast channel. Tasks take messages out
 * through `Receiver`, which logs a warning when some were missed.
 */
#include "desktop-core/kernel/bus.h"

#include <fmt/format.h>

#include "base/json/json.h"
#include "desktop-core/kernel/log.h"

namespace desktop_core::bus {

namespace {
constexpr std::string_view kTarget = "desktop_core::bus";

// Printing through JSON adds quotes and escapes, so a quote or newline inside an id cannot break
// up the log line.
std::string q(std::string_view s) { return base::json::dump_compact(nlohmann::json(std::string(s))); }
// Keeps an absent value apart from an empty one: `None` against `Some("")`.
std::string opt(const std::optional<std::string>& s) { return s ? "Some(" + q(*s) + ")" : "None"; }
}  // namespace

// `{"type":"msg","stream_id":"s1","body":"hi"}` gives `HintReceived(stream_id="s1" type="msg")`:
// the body stays out of the log. A hint that is not an object gives `HintReceived()`.
std::string hint_description(const nlohmann::json& hint) {
  std::string parts;
  if (hint.is_object()) {
    for (const auto& [k, val] : hint.items()) {
      // The length test must come first: for a shorter key `k.size() - 3` would wrap around and
      // `compare` would throw.
      bool id = k.size() >= 3 && k.compare(k.size() - 3, 3, "_id") == 0;
      if (k != "type" && !id) continue;
      if (!parts.empty()) parts.push_back(' ');
      parts += k + "=" + base::json::dump_compact(val);
    }
  }
  return "HintReceived(" + parts + ")";
}

std::string describe(const KernelEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The final `else` stands for `LocalComputerChanged` alone. A new event type needs its own
        // branch before it, or it would fail to compile or be logged under that name.
        if constexpr (std::is_same_v<T, WorkspaceEntered>)
          return fmt::format("WorkspaceEntered {{ workspace_id: {} }}", q(v.workspace_id));
        else if constexpr (std::is_same_v<T, Resumed>) return "Resumed";
        else if constexpr (std::is_same_v<T, HintsConnected>) return "HintsConnected";
        else if constexpr (std::is_same_v<T, HintReceived>)
          return hint_description(v.hint);
        else if constexpr (std::is_same_v<T, WriteSucceeded>)
          return fmt::format("WriteSucceeded {{ path: {}, workspace_id: {} }}", q(v.path), opt(v.workspace_id));
        else if constexpr (std::is_same_v<T, TurnFinished>)
          return fmt::format("TurnFinished {{ workspace_id: {}, conv_stream_id: {} }}", q(v.workspace_id),
                             q(v.conv_stream_id));
        else if constexpr (std::is_same_v<T, SendRefusedForCredits>)
          return fmt::format("SendRefusedForCredits {{ workspace_id: {}, reason: {} }}", q(v.workspace_id),
                             q(v.reason));
        else if constexpr (std::is_same_v<T, SpeechRefusedForCredits>)
          return fmt::format("SpeechRefusedForCredits {{ workspace_id: {} }}", q(v.workspace_id));
        else if constexpr (std::is_same_v<T, InboxChanged>)
          return fmt::format("InboxChanged({}, {} rows, deliveries {})", v.workspace_id, v.rows ? v.rows->size() : 0,
                             v.read ? fmt::format("Some({})", v.read->size()) : std::string("None"));
        else if constexpr (std::is_same_v<T, ConversationReadMarked>)
          return fmt::format("ConversationReadMarked {{ workspace_id: {}, conv_stream_id: {} }}", q(v.workspace_id),
                             q(v.conv_stream_id));
        else if constexpr (std::is_same_v<T, ReadWriteFailed>)
          return fmt::format("ReadWriteFailed {{ workspace_id: {} }}", q(v.workspace_id));
        else
          return fmt::format("LocalComputerChanged {{ workspace_id: {} }}", q(v.workspace_id));
      },
      e);
}

void Bus::publish(std::string trace_id, KernelEvent event) const {
  uint64_t now = current_->load();
  // Each bus keeps the generation it was made with: one made for 3 drops its events once the
  // shared counter reads 4.
  if (now != generation_) return;
  // The level is tested first so that the event text is not built when debug logging is off. The
  // line has to precede the send, which moves `event` and `trace_id` away.
  if (logger()->enabled(LogLevel::kDebug, kTarget))
    log(LogLevel::kDebug, kTarget, "kernel event {} [{}]", describe(event), trace_id);
  tx_.send(std::make_shared<const BusMessage>(BusMessage{std::move(event), std::move(trace_id), now}));
}

boost::asio::awaitable<base::async::BroadcastRecv<MessagePtr>> Receiver::recv() {
  auto r = co_await rx_.recv();
  // The lagged result still goes back to the listener, which has to make up for the gap itself;
  // the warning only records it.
  if (r.lagged() > 0) warn(kTarget, "a kernel listener fell behind and missed {} events", r.lagged());
  co_return r;
}

std::optional<base::async::BroadcastRecv<MessagePtr>> Receiver::try_recv() {
  auto r = rx_.try_recv_or_closed();
  // Unlike in `recv`, `r` may be empty here, so it is tested before the lag count is read.
  if (r && r->lagged() > 0) warn(kTarget, "a kernel listener fell behind and missed {} events", r->lagged());
  return r;
}

}  // namespace desktop_core::bus
