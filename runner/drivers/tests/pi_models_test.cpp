// Pi's model lists: RPC replies and the printed table into model entries.
#include "runner/drivers/pi_models.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace runner::drivers::oneshot {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(PiModels, QualifiedIds) {
  struct Case {
    json record;
    std::optional<std::string> want;
  };
  // Both parts are trimmed. A blank provider, or one with a space inside, is merely left out, so
  // "two words" with "m1" gives "m1". An id that is blank, has an inner space or is no string
  // rejects the whole record.
  const Case cases[] = {
      {{{"provider", "anthropic"}, {"id", "claude-x"}}, "anthropic/claude-x"},
      {{{"provider", "  "}, {"id", " m1 "}}, "m1"},
      {{{"provider", "two words"}, {"id", "m1"}}, "m1"},
      {{{"provider", "p"}, {"modelId", "m2"}}, "p/m2"},
      {{{"id", "has space"}}, std::nullopt},
      {{{"id", "   "}}, std::nullopt},
      {{{"id", 7}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pi_model_qualified_id(c.record), c.want) << c.record.dump();
}

TEST(PiModels, RpcReplies) {
  auto reply = json::parse(R"({"type":"response","data":{"models":[
      {"provider":"a","id":"one","name":" One "},
      {"provider":"a","id":"one"},
      {"provider":"b","id":"two"},
      {"id":"three","name":""},
      {"id":"bad id"}]}})");
  auto models = parse_pi_rpc_models(reply, std::string("three"));
  ASSERT_TRUE(models);
  // Five records become three: the second "a/one" is a duplicate and "bad id" is not a usable id.
  ASSERT_EQ(models->size(), 3u);
  // The current model moves to the front and is marked as default. It has no provider, hence no
  // description, and its empty name falls back to the id.
  EXPECT_EQ((*models)[0], (json{{"default", true}, {"id", "three"}, {"name", "three"}}));
  EXPECT_EQ((*models)[1], (json{{"description", "a"}, {"id", "a/one"}, {"name", "One"}}));
  EXPECT_EQ((*models)[2]["id"], "b/two");
  EXPECT_EQ((*models)[0].dump(), R"({"default":true,"id":"three","name":"three"})");
  auto by_qualified = parse_pi_rpc_models(reply, std::string("b/two"));
  EXPECT_EQ((*by_qualified)[0]["id"], "b/two");
  // An explicit success of false refuses the reply, whereas a missing field, as in the replies
  // above and below, does not.
  EXPECT_FALSE(parse_pi_rpc_models(json::parse(R"({"success":false,"data":[]})"), std::nullopt));
  EXPECT_FALSE(parse_pi_rpc_models(json::parse(R"({"data":{"models":"no"}})"), std::nullopt));
  // The list may also stand directly under "data".
  auto bare = parse_pi_rpc_models(json::parse(R"({"data":[{"id":"x"}]})"), std::nullopt);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->size(), 1u);
}

TEST(PiModels, PrintedTable) {
  const std::string table =
      "\x1b[1mprovider   model            context  max-out  thinking  images\x1b[0m\r\n"
      "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80 --- ===\n"
      "anthropic  \x1b[32mclaude-sonnet\x1b[0m  200K     64K      yes       yes\n"
      "openai     gpt-5            400K     128K     yes       maybe\n"
      "openai     gpt-5            400K     128K     yes       no\n"
      "google     gemini:          1M       64K      no        no\n"
      "-bad       model            1M       64K      no        no\n"
      "local      llama3.1\n"
      "one-word\n";
  auto models = parse_pi_list_models(table);
  // Three rows survive: claude-sonnet without its colour codes, gpt-5 once although listed twice,
  // and the two-word llama3.1 row. The ids "gemini:" and the provider "-bad" fail the check for
  // names, and one word is no row.
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0], (json{{"id", "anthropic/claude-sonnet"}, {"name", "claude-sonnet"}, {"description", "anthropic"}}));
  EXPECT_EQ(models[1]["id"], "openai/gpt-5");
  EXPECT_EQ(models[2]["id"], "local/llama3.1");
  EXPECT_TRUE(parse_pi_list_models("local llama3.1\n").empty()) << "two words count only after a header";
  for (const char* good : {"gpt-5", "a/b:c@d_e+f.g"}) EXPECT_TRUE(looks_like_model_id(good)) << good;
  for (const char* bad : {"", "-x", "x.", "x:", "---", "a b", "caf\xC3\xA9"}) EXPECT_FALSE(looks_like_model_id(bad)) << bad;
}

TEST(PiModels, ProbeReaderKeepsTheModelAndHandsOverOneReply) {
  boost::asio::io_context io;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto sh = std::make_shared<PiProbeShared>();
  auto [tx, rx] = base::async::oneshot<json>();
  // The sending half can be used once, so the reader has to cope with a second reply arriving
  // after it is spent.
  sh->models_reply.emplace(std::move(tx));
  // In order: a line to skip, the current model, a failed state reply that must not replace that
  // model, and two model lists of which only the first counts.
  std::string lines =
      "noise\n"
      R"({"type":"response","id":"tavik-state","data":{"model":{"provider":"p","id":"m"}}})" "\n"
      R"({"type":"response","command":"get_state","success":false,"data":{"model":{"id":"ignored"}}})" "\n"
      R"({"type":"response","id":"tavik-models","data":{"models":[{"id":"first"}]}})" "\n"
      R"({"type":"response","id":"tavik-models","data":{"models":[{"id":"second"}]}})" "\n";
  // The few hundred bytes fit into the pipe, so this write completes before anyone reads. Closing
  // the write end afterwards gives the reader the end of input that lets it finish.
  ASSERT_EQ(::write(fds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::close(fds[1]);
  bool ended = false;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    co_await pi_probe_reader(base::process::Pipe(io, fds[0]), sh);
    ended = true;
  }, boost::asio::detached);
  // Returns as soon as the reader is done; the five seconds are only an upper bound.
  io.run_for(5s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(sh->current(), "p/m");
  std::optional<json> got;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    auto v = co_await rx.wait();
    if (v) got = *v;
  }, boost::asio::detached);
  // The run above ended for lack of work, which leaves the context stopped; without a restart the
  // waiting coroutine would never run.
  io.restart();
  io.run_for(1s);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["data"]["models"][0]["id"], "first");
}

}  // namespace
}  // namespace runner::drivers::oneshot
