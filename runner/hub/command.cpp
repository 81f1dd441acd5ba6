/*
 * Gathers the command's options into one `ServeOptions`, awaits `serve` with it and passes its
 * result back unchanged.
 */
#include "runner/hub/command.h"

#include "runner/hub/server.h"

namespace runner::hub {

// Parameters are taken by value so that the coroutine owns them; references could dangle if it is
// resumed after the caller's arguments are gone.
boost::asio::awaitable<base::Result<void>> run_hub_command(std::string listen, std::optional<std::string> public_url,
                                                           std::optional<std::string> token,
                                                           std::optional<std::filesystem::path> dist,
                                                           std::string release_url, std::optional<uint64_t> max_body) {
  ServeOptions o;
  o.listen = std::move(listen);
  o.public_url = std::move(public_url);
  o.token = std::move(token);
  o.dist = std::move(dist);
  o.release_url = std::move(release_url);
  o.max_body = max_body;
  co_return co_await serve(std::move(o));
}

}  // namespace runner::hub
