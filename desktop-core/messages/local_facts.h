#pragma once
// What the send path reads of the account's local store: a conversation's
// stored meta, the space's inbox rows and one cached list. A failed read or
// stored JSON that does not parse counts as absent; nothing here goes to the
// server or writes.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop-core/storage/store.h"

namespace desktop_core::scope {
class AccountScope;
}

namespace desktop_core::messages {

class LocalFacts {
 public:
  virtual ~LocalFacts() = default;
  virtual boost::asio::awaitable<std::optional<nlohmann::json>> conversation_meta(std::string conv_stream_id) = 0;
  virtual boost::asio::awaitable<std::optional<nlohmann::json>> inbox_row(std::string workspace_id,
                                                                          std::string conv_stream_id) = 0;
  // In list order; none when the read failed.
  virtual boost::asio::awaitable<std::optional<std::vector<nlohmann::json>>> inbox_rows(std::string workspace_id) = 0;
  // The cached answer of `path_key`, parsed.
  virtual boost::asio::awaitable<std::optional<nlohmann::json>> cached_list(std::string workspace_id,
                                                                            std::string path_key) = 0;
};

// The facts of an SQLite store.
std::shared_ptr<LocalFacts> store_facts(storage::Store store);
// The facts of the scope's store; a store of another kind knows nothing.
std::shared_ptr<LocalFacts> scope_facts(const std::shared_ptr<scope::AccountScope>& scope);

// The conversation's agent object: the stored meta's `agent`, else the inbox row's.
boost::asio::awaitable<std::optional<nlohmann::json>> conversation_agent(LocalFacts& facts, std::string workspace_id,
                                                                         std::string conv_stream_id);
// The other person's user id of a direct conversation, from local reads only.
boost::asio::awaitable<std::optional<std::string>> resolve_direct_peers(LocalFacts& facts, std::string workspace_id,
                                                                        std::string conv_stream_id);

}  // namespace desktop_core::messages
