#pragma once
// The HTTP long-poll transport of a hub link: pairing by one POST, then a poll
// loop and a send loop over the hub's `/machine/*` routes.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "runner/hub_link/link.h"

namespace runner::hub_link {

// The state one link task keeps across its attempts.
std::shared_ptr<State> make_state();

boost::asio::awaitable<hub_link::Attempt> run(hub_link::AttemptContext ctx);

}  // namespace runner::hub_link
