#pragma once
// What the messages and sync operations of an account need besides their
// arguments: the scope (store, user, bus, UI channel) and the request layer.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop-core/kernel/error.h"
#include "desktop-core/net/request.h"
#include "desktop-core/storage/store.h"

namespace desktop_core::scope {
class AccountScope;
}

namespace desktop_core::messages {

struct Messages {
  std::shared_ptr<scope::AccountScope> scope;
  net::request::Env env;
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;  // = QueryParams

// The scope's context on its request layer, when that is the network one (the
// core's own; a test's stand-in layer has no `Env` to hand out).
std::optional<Messages> network_messages(const std::shared_ptr<scope::AccountScope>& scope);

// The scope's message store, or "account_changed" when it is not the SQLite one.
Result<storage::Store> store_of(const scope::AccountScope& scope);

// `get_with_query` (gateway_reads.h) with the scope and request layer of `m`.
boost::asio::awaitable<Result<nlohmann::json>> get_with_query(const Messages& m, std::string workspace_id,
                                                              std::string path, QueryPairs query);

// A JSON integer that fits a signed 64-bit value; floats, other types and
// unsigned values above the range count as absent.
std::optional<int64_t> json_i64(const nlohmann::json& v);
// The member of an object, or null.
const nlohmann::json& member(const nlohmann::json& v, const char* key);

// `resolve_direct_peers` (local_facts.h) on the scope's store.
boost::asio::awaitable<std::optional<std::string>> resolve_direct_peer(const Messages& m, std::string workspace_id,
                                                                       std::string stream_id);

}  // namespace desktop_core::messages
