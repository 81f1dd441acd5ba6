#include "desktop-core/messages/local_facts.h"

#include "base/json/read.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/storage/account_store.h"
#include "desktop-core/storage/operations.h"

namespace desktop_core::messages {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

class StoreFacts final : public LocalFacts {
 public:
  explicit StoreFacts(storage::Store store) : store_(std::move(store)) {}

  asio::awaitable<std::optional<json>> conversation_meta(std::string conv_stream_id) override {
    auto r = co_await storage::read_conversation(store_, std::move(conv_stream_id));
    if (!r || !r->value) co_return std::nullopt;
    co_return r->value->meta;
  }
  asio::awaitable<std::optional<json>> inbox_row(std::string workspace_id, std::string conv_stream_id) override {
    auto r = co_await storage::inbox::row(store_, std::move(workspace_id), std::move(conv_stream_id));
    if (!r) co_return std::nullopt;
    co_return r->value;
  }
  asio::awaitable<std::optional<std::vector<json>>> inbox_rows(std::string workspace_id) override {
    auto r = co_await storage::inbox::rows(store_, std::move(workspace_id));
    if (!r) co_return std::nullopt;
    co_return std::move(r->value);
  }
  asio::awaitable<std::optional<json>> cached_list(std::string workspace_id, std::string path_key) override {
    auto r = co_await storage::list_cache::get(store_, std::move(workspace_id), std::move(path_key));
    if (!r || !r->value) co_return std::nullopt;
    auto v = base::json::parse_value(r->value->body_json);
    if (!v) co_return std::nullopt;
    co_return std::move(*v);
  }

 private:
  storage::Store store_;
};

class NoFacts final : public LocalFacts {
 public:
  asio::awaitable<std::optional<json>> conversation_meta(std::string) override { co_return std::nullopt; }
  asio::awaitable<std::optional<json>> inbox_row(std::string, std::string) override { co_return std::nullopt; }
  asio::awaitable<std::optional<std::vector<json>>> inbox_rows(std::string) override { co_return std::nullopt; }
  asio::awaitable<std::optional<json>> cached_list(std::string, std::string) override { co_return std::nullopt; }
};

// The peer user id of an object: `peer.user_id` when it is text (empty counts).
std::optional<std::string> peer_user_id(const std::optional<json>& v) {
  if (!v || !v->is_object()) return std::nullopt;
  auto peer = v->find("peer");
  if (peer == v->end() || !peer->is_object()) return std::nullopt;
  auto id = peer->find("user_id");
  if (id == peer->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

std::optional<json> agent_of(const std::optional<json>& v) {
  if (!v || !v->is_object()) return std::nullopt;
  auto a = v->find("agent");
  if (a == v->end() || !a->is_object()) return std::nullopt;
  return *a;
}

}  // namespace

std::shared_ptr<LocalFacts> store_facts(storage::Store store) { return std::make_shared<StoreFacts>(std::move(store)); }

std::shared_ptr<LocalFacts> scope_facts(const std::shared_ptr<scope::AccountScope>& scope) {
  if (scope)
    if (auto* sql = dynamic_cast<storage::SqliteAccountStore*>(scope->store().get())) return store_facts(sql->store());
  return std::make_shared<NoFacts>();
}

asio::awaitable<std::optional<json>> conversation_agent(LocalFacts& facts, std::string workspace_id,
                                                        std::string conv_stream_id) {
  auto meta = co_await facts.conversation_meta(conv_stream_id);
  if (auto a = agent_of(meta)) co_return a;
  auto row = co_await facts.inbox_row(std::move(workspace_id), std::move(conv_stream_id));
  co_return agent_of(row);
}

asio::awaitable<std::optional<std::string>> resolve_direct_peers(LocalFacts& facts, std::string workspace_id,
                                                                 std::string conv_stream_id) {
  auto meta = co_await facts.conversation_meta(conv_stream_id);
  if (auto id = peer_user_id(meta)) co_return id;
  auto row = co_await facts.inbox_row(workspace_id, conv_stream_id);
  if (auto id = peer_user_id(row)) co_return id;
  constexpr std::string_view kDirect = "direct:";
  if (conv_stream_id.rfind(kDirect, 0) != 0) co_return std::nullopt;
  const std::string x = conv_stream_id.substr(kDirect.size());
  auto rows = co_await facts.inbox_rows(workspace_id);
  if (rows)
    for (const auto& r : *rows) {
      if (!r.is_object() || r.value("kind", json()) != "direct") continue;
      std::optional<json> one = r;
      if (peer_user_id(one) == x) co_return x;
    }
  auto members = co_await facts.cached_list(workspace_id, "/api/app/members");
  if (members && members->is_object())
    if (auto list = members->find("members"); list != members->end() && list->is_array())
      for (const auto& m : *list)
        if (m.is_object())
          if (auto id = m.find("user_id"); id != m.end() && id->is_string() && id->get<std::string>() == x) co_return x;
  co_return std::nullopt;
}

}  // namespace desktop_core::messages
