#pragma once
// The routes of machines that link over HTTP: pairing with a code, sending
// messages, and the long poll that takes what the hub holds for them.
#include <boost/asio/awaitable.hpp>

#include "runner/hub/hub.h"
#include "runner/hub/route_pieces.h"

namespace runner::hub {

// POST /machine/pair: a one-time code for a machine token.
boost::asio::awaitable<Out> pair_machine(Hub& hub, const Request& req);
// POST /machine/send: a machine's messages for the hub.
Out machine_send(Hub& hub, const Request& req);
// POST /machine/poll: waits for what the hub holds for the machine, acknowledging what it took.
boost::asio::awaitable<Out> machine_poll(Hub& hub, const Request& req);

}  // namespace runner::hub
