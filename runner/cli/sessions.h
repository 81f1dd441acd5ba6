#pragma once
// `sessions`: every record the daemon holds, however many. One reply holds a
// bounded part; past that the daemon says so (`"truncated": true`, `next`),
// and the rest is read page by page.
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace runner::cli {

// One `session.list` call with its parameters.
using ListCall = std::function<boost::asio::awaitable<base::Result<nlohmann::json>>(nlohmann::json params)>;

// The array of every record, through `call`.
boost::asio::awaitable<base::Result<nlohmann::json>> all_sessions(ListCall call);

}  // namespace runner::cli
