#pragma once
// Hub URLs: the WebSocket URL of a hub route and the HTTP base of the long-poll
// routes. Query values are percent-encoded with `runner::client::urlencode`.
#include <string>
#include <string_view>

#include "base/error.h"
#include "runner/client/client.h"

namespace runner::hub_link {

using runner::client::urlencode;

// "https://h//" + "/ws/machine" -> "wss://h/ws/machine"; ws:// and wss:// stay.
// Schemes compare exactly (lower case). Error: "hub url must start with
// http(s):// or ws(s)://: {url}".
base::Result<std::string> ws_url(std::string_view url, std::string_view path);

}  // namespace runner::hub_link

namespace runner::hub_link {

// "wss://h//" -> "https://h"; http:// and https:// stay (trailing "/" dropped).
base::Result<std::string> http_url(std::string_view url);

}  // namespace runner::hub_link
