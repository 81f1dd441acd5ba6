#pragma once
// The `hub` command's body: the parsed options handed to `serve`, run in the
// foreground on the caller's runtime until the hub fails.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace runner::hub {

boost::asio::awaitable<base::Result<void>> run_hub_command(std::string listen, std::optional<std::string> public_url,
                                                           std::optional<std::string> token,
                                                           std::optional<std::filesystem::path> dist,
                                                           std::string release_url, std::optional<uint64_t> max_body);

}  // namespace runner::hub
