// The direct conversation's peer and the conversation's agent from local reads:
// the order of the lookups, how few reads each takes, and the SQLite store's facts.
#include "desktop-core/messages/local_facts.h"

#include "desktop-core/messages/tests/fixture.h"
#include "desktop-core/storage/operations.h"
#include "desktop-core/storage/tests/fixture.h"

namespace desktop_core::messages {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::MemoryFacts;

// Runs the lookup to its end on a one-thread pool and hands back the result. The lambda captures
// nothing and takes the conversation by value, so the id lives in the coroutine frame and does not
// depend on the closure.
std::optional<std::string> peer_of(MemoryFacts& f, const std::string& conv) {
  boost::asio::thread_pool pool(1);
  auto body = [](MemoryFacts& f, std::string conv) -> asio::awaitable<std::optional<std::string>> {
    auto r = co_await resolve_direct_peers(f, "ws_1", conv);
    co_return r;
  };
  return store_test::run(pool, body(f, conv));
}

// The lookup goes through stored meta, the conversation's own row, all inbox rows and then the
// members list, and stops at the first answer. The read counts pin this down: an answer from meta
// must cost one read, one from the members list four.
TEST(DirectPeer, LookupsInOrderAndOnlyAsManyAsNeeded) {
  struct Case {
    const char* what;
    std::string conv;
    std::function<void(MemoryFacts&)> setup;
    std::optional<std::string> want;
    std::map<std::string, int> reads;
  };
  auto direct_row = [](std::string peer) { return json{{"kind", "direct"}, {"peer", {{"user_id", peer}}}}; };
  // An empty user id is still text, so it ends the search at the first step. For other kinds than
  // direct the search ends after the conversation's own row: "group:g2" finds nothing, although
  // the inbox holds a direct row whose peer is "g2".
  std::vector<Case> cases = {
      {"stored meta, whatever the stream", "group:g1",
       [](MemoryFacts& f) { f.meta["group:g1"] = json{{"peer", {{"user_id", "u_m"}}}}; }, "u_m", {{"meta", 1}}},
      {"an empty user id counts", "direct:d1", [](MemoryFacts& f) { f.meta["direct:d1"] = json{{"peer", {{"user_id", ""}}}}; },
       "", {{"meta", 1}}},
      {"the conversation's own inbox row", "direct:d1",
       [&](MemoryFacts& f) { f.rows_by_conv["direct:d1"] = direct_row("u_r"); }, "u_r", {{"meta", 1}, {"row", 1}}},
      {"a peer id that is no text is skipped", "direct:u_x",
       [&](MemoryFacts& f) {
         // The number 5 is no usable id, so the search moves on and accepts "u_x" from the
         // conversation id, because a direct row names that peer.
         f.meta["direct:u_x"] = json{{"peer", {{"user_id", 5}}}};
         f.rows = std::vector<json>{direct_row("u_x")};
       },
       "u_x", {{"meta", 1}, {"row", 1}, {"rows", 1}}},
      {"the id part is a known direct peer", "direct:u_k",
       [&](MemoryFacts& f) {
         f.rows = std::vector<json>{json{{"kind", "group"}, {"peer", {{"user_id", "u_k"}}}}, direct_row("u_k")};
       },
       "u_k", {{"meta", 1}, {"row", 1}, {"rows", 1}}},
      {"the id part is a cached member", "direct:u_mem",
       [](MemoryFacts& f) {
         // Entries without a text user_id are passed over and do not stop the scan before "u_mem".
         f.lists["/api/app/members"] = json::parse(R"({"members":[{"user_id":7},"x",{"user_id":"u_mem"}]})");
       },
       "u_mem", {{"meta", 1}, {"row", 1}, {"rows", 1}, {"list", 1}}},
      {"an unreadable inbox still reaches the members", "direct:u_mem",
       [](MemoryFacts& f) {
         // An inbox that cannot be read is an absent value, not an empty list, and must not end
         // the lookup early.
         f.rows.reset();
         f.lists["/api/app/members"] = json::parse(R"({"members":[{"user_id":"u_mem"}]})");
       },
       "u_mem", {{"meta", 1}, {"row", 1}, {"rows", 1}, {"list", 1}}},
      {"no members list", "direct:u_none", [](MemoryFacts&) {}, std::nullopt,
       {{"meta", 1}, {"row", 1}, {"rows", 1}, {"list", 1}}},
      {"members not an array", "direct:u_none",
       [](MemoryFacts& f) { f.lists["/api/app/members"] = json::parse(R"({"members":{"user_id":"u_none"}})"); },
       std::nullopt, {{"meta", 1}, {"row", 1}, {"rows", 1}, {"list", 1}}},
      {"other kinds never read rows or members", "group:g2",
       [&](MemoryFacts& f) { f.rows = std::vector<json>{direct_row("g2")}; }, std::nullopt, {{"meta", 1}, {"row", 1}}},
  };
  for (auto& c : cases) {
    // Each case gets fresh facts, so its counters start from nothing.
    MemoryFacts f;
    c.setup(f);
    EXPECT_EQ(peer_of(f, c.conv), c.want) << c.what;
    // The whole map is compared, so an extra read fails the case just as a missing one does.
    EXPECT_EQ(f.reads, c.reads) << c.what;
  }
}

// Here the same lookups run against the SQLite store. "s1" has its agent only in the stored meta
// and "s2" only in its inbox row, so each source is tested by itself.
TEST(StoreFacts, ReadWhatTheStoreHoldsAndCountBrokenJsonAsAbsent) {
  store_test::StoreEnv env;
  auto s = env.memory();
  using storage::inbox::replace_rows;
  ASSERT_TRUE(env.run(storage::upsert_conversation(s, "session:s1", "ws_1", std::nullopt,
                                                   json{{"agent", {{"id", "ag_meta"}}}}, std::nullopt, false))
                  .ok());
  // The direct row's own id "d9" differs from its peer "u_9", which lets one row serve two
  // different lookups below.
  std::vector<json> rows = {json::parse(R"({"kind":"session","agent":{"id":"ag_row"},"session_id":"s2"})"),
                            json::parse(R"({"kind":"direct","direct_id":"d9","peer":{"user_id":"u_9"}})")};
  ASSERT_TRUE(env.run(replace_rows(s, "ws_1", rows)).ok());
  ASSERT_TRUE(env.run(storage::list_cache::put(s, "ws_1", "/api/app/members", R"({"members":[{"user_id":"u_m"}]})")).ok());
  // The broken text is stored without complaint; it matters only when the list is read back.
  ASSERT_TRUE(env.run(storage::list_cache::put(s, "ws_2", "/api/app/members", "{broken")).ok());

  auto facts = store_facts(s);
  auto agent = [&](std::string conv) {
    // The shared pointer and the id are passed by value, so the coroutine holds its own copies
    // across suspension.
    auto body = [](std::shared_ptr<LocalFacts> f, std::string conv) -> asio::awaitable<std::optional<json>> {
      auto r = co_await conversation_agent(*f, "ws_1", conv);
      co_return r;
    };
    return env.run(body(facts, conv));
  };
  auto peer = [&](std::string ws, std::string conv) {
    auto body = [](std::shared_ptr<LocalFacts> f, std::string ws, std::string conv) -> asio::awaitable<std::optional<std::string>> {
      auto r = co_await resolve_direct_peers(*f, ws, conv);
      co_return r;
    };
    return env.run(body(facts, ws, conv));
  };
  EXPECT_EQ(agent("session:s1"), (json{{"id", "ag_meta"}}));
  EXPECT_EQ(agent("session:s2"), (json{{"id", "ag_row"}}));
  // No meta and no row exist for "s3", so there is no agent.
  EXPECT_EQ(agent("session:s3"), std::nullopt);
  // "d9" is answered by the conversation's own row. "u_9" has no such row, but is found as the
  // peer of a known direct row, and "u_m" only through the members list.
  EXPECT_EQ(peer("ws_1", "direct:d9"), "u_9");
  EXPECT_EQ(peer("ws_1", "direct:u_9"), "u_9");
  EXPECT_EQ(peer("ws_1", "direct:u_m"), "u_m");
  // "ws_2" has only the unparsable list, which counts as absent, and the member cached for "ws_1"
  // does not leak into it.
  EXPECT_EQ(peer("ws_2", "direct:u_m"), std::nullopt);
}

}  // namespace
}  // namespace desktop_core::messages
