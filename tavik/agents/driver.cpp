#include "tavik/agents/driver.h"

namespace tavik::agents {

std::optional<Decision> parse_decision(std::string_view w) {
  if (w == "yes" || w == "allow" || w == "accept" || w == "allow_once") return Decision::Allow;
  if (w == "always" || w == "allow_always" || w == "allow_session") return Decision::AllowSession;
  if (w == "no" || w == "deny" || w == "reject" || w == "decline") return Decision::Deny;
  return std::nullopt;
}

std::uint32_t DriverMsg::kind() const {
  if (auto* e = std::get_if<Event>(&v)) return static_cast<std::uint32_t>(e->event.kind());
  return static_cast<std::uint32_t>(19 + v.index());
}

std::pair<DriverSender, DriverReceiver> driver_channel() { return base::async::channel<DriverItem>(); }

boost::asio::awaitable<base::Result<void>> DriverImpl::steer(std::string) {
  co_return base::Error("steering is not supported by this agent");
}

boost::asio::awaitable<void> Driver::close() {
  auto impl = std::move(impl_);
  if (impl) co_await impl->close();
}

}  // namespace tavik::agents
