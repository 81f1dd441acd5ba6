#include "tavik/link/http_transport.h"

namespace tavik::link_http {

struct State {};

std::shared_ptr<State> make_state() { return std::make_shared<State>(); }

boost::asio::awaitable<link::Attempt> run(link::AttemptContext) {
  co_return link::LinkError(base::make_error("the HTTP transport is not available in this build"));
}

}  // namespace tavik::link_http
