// The sender that the outbox crash test kills: opens the account's store (a
// file) and outbox, queues the plan's messages it has not queued yet, retries
// what failed (as the user would), delivers every conversation over HTTPS to
// the fake API, settles what the newest pages show, and prints "left N".
//
//   outbox_crash_child DIR ORIGIN CA_FILE PLAN_FILE
//
// The token comes from the file vault in DIR/vault. OUTBOX_DIE_BEFORE_POST=n
// and OUTBOX_DIE_AFTER_ANSWER=n kill the process (SIGKILL) at the n-th POST of
// the run, before it leaves or once its answer is read.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/clock.h"
#include "base/json/json.h"
#include "desktop-core/messages/send.h"
#include "desktop-core/net/http_client.h"
#include "desktop-core/net/request.h"
#include "desktop-core/outbox/outbox.h"
#include "desktop-core/sync/deliver.h"
#include "platform/file_vault.h"

namespace asio = boost::asio;
using nlohmann::json;
using namespace desktop_core;

namespace {

constexpr const char* kUser = "u_1";

// The agent of the session and the peer of the direct conversation, as the store would know them.
class PlanFacts final : public messages::LocalFacts {
 public:
  asio::awaitable<std::optional<json>> conversation_meta(std::string conv) override {
    if (conv.rfind("session:", 0) == 0) co_return json{{"agent", {{"id", "agent_1"}}}};
    if (conv.rfind("direct:", 0) == 0) co_return json{{"peer", {{"user_id", conv.substr(7)}}}};
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<json>> inbox_row(std::string, std::string) override { co_return std::nullopt; }
  asio::awaitable<std::optional<std::vector<json>>> inbox_rows(std::string) override { co_return std::nullopt; }
  asio::awaitable<std::optional<json>> cached_list(std::string, std::string) override { co_return std::nullopt; }
};

int env_int(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : 0;
}

struct Http {
  std::shared_ptr<net::http::Client> client;
  std::string origin;
  std::string token;

  asio::awaitable<Result<json>> call(std::string method, std::string path, std::optional<std::string> body) {
    net::http::Request r;
    r.method = method;
    r.url = origin + path;
    r.headers = {{"authorization", "Bearer " + token}, {"accept", "application/json"}};
    if (body) {
      r.headers.emplace_back("content-type", "application/json");
      r.body = std::move(body);
    }
    r.timeout = std::chrono::seconds(20);
    auto sent = co_await client->send(std::move(r));
    if (!sent) co_return Error::with_category(ErrorCategory::kNetwork, "connect_failed", sent.failure().message, true);
    auto response = std::move(sent).value();
    auto text = co_await response.read_all(8 << 20);
    if (!text) co_return Error::with_category(ErrorCategory::kNetwork, "read_failed", text.failure().message, true);
    if (response.status() >= 400)
      co_return net::request::decode_error_body(response.status(), response.headers(), text.value(), "crash-child");
    if (text.value().empty()) co_return json(nullptr);
    auto v = base::json::parse_value(text.value());
    if (!v) co_return Error::with_category(ErrorCategory::kInternal, "bad_json", "the answer is not JSON", false);
    co_return std::move(*v);
  }
};

std::string page_path(const std::string& conv) {
  if (conv.rfind("session:", 0) == 0) return "/api/app/sessions/" + conv.substr(8) + "/messages";
  if (conv.rfind("direct:", 0) == 0) return "/api/app/direct-conversations/" + conv.substr(7) + "/messages";
  if (conv.rfind("thread:", 0) == 0) {
    auto rest = conv.substr(7);
    auto at = rest.find(':');
    return "/api/app/groups/" + rest.substr(0, at) + "/messages?thread=" + rest.substr(at + 1);
  }
  return "/api/app/views/group/" + conv.substr(6);
}

asio::awaitable<Result<std::vector<outbox::PageMessage>>> newest_page(std::shared_ptr<Http> http, std::string conv) {
  auto answer = co_await http->call("GET", page_path(conv), std::nullopt);
  if (!answer) co_return std::move(answer).error();
  const json* list = nullptr;
  if (answer->is_object() && answer->contains("messages")) {
    const json& m = (*answer)["messages"];
    list = m.is_object() ? (m.contains("messages") ? &m["messages"] : nullptr) : &m;
  }
  if (!list) co_return std::vector<outbox::PageMessage>{};
  bool timeline = conv.rfind("session:", 0) == 0 || conv.rfind("direct:", 0) == 0;
  co_return outbox::page_messages(*list, timeline, kUser);
}

struct Run {
  std::filesystem::path dir;
  std::shared_ptr<Http> http;
  json plan;
  int posts = 0;
  int die_before = env_int("OUTBOX_DIE_BEFORE_POST");
  int die_after = env_int("OUTBOX_DIE_AFTER_ANSWER");
};

asio::awaitable<int> run(std::shared_ptr<Run> r, std::shared_ptr<base::async::BlockingPool> pool) {
  auto rev = std::make_shared<std::atomic<uint64_t>>(0);
  auto store = storage::Store::open(r->dir / "db.sqlite", rev, pool);
  if (!store) {
    std::cerr << store.error().to_string() << "\n";
    co_return 3;
  }
  auto clock = std::make_shared<base::SystemClock>();
  auto box = std::make_shared<outbox::Outbox>(*store, clock);
  if (auto l = co_await box->load(); !l) co_return 4;

  // Queue what is not queued yet; the count is written once each enqueue returned.
  auto marker = r->dir / "queued";
  size_t queued = 0;
  {
    std::ifstream in(marker);
    in >> queued;
  }
  for (size_t i = queued; i < r->plan.size(); ++i) {
    outbox::NewMessage m;
    m.workspace_id = "ws_1";
    m.conv_stream_id = r->plan[i]["conv"];
    m.content = r->plan[i]["content"];
    auto item = co_await box->enqueue(std::move(m), false);
    if (!item) co_return 5;
    {
      std::ofstream out(marker.string() + ".tmp");
      out << (i + 1) << "\n";
    }
    std::filesystem::rename(marker.string() + ".tmp", marker);
    std::cout << "queued " << i << "\n" << std::flush;
  }

  for (const auto& item : box->list(std::nullopt))
    if (item.status == "failed")
      if (auto again = co_await box->retry(item.local_id); !again) co_return 6;

  auto facts = std::make_shared<PlanFacts>();
  for (const auto& p : box->pending_conversations()) {
    sync::Delivery d;
    d.outbox = box;
    d.workspace_id = p.first;
    d.conv_stream_id = p.second;
    d.build = [facts](const outbox::OutboxEntry& e) -> asio::awaitable<Result<sync::PostRequest>> {
      messages::MessageToSend m;
      m.conv_stream_id = e.item.conv_stream_id;
      m.content = e.item.content;
      auto req = co_await messages::message_request(m, *facts, e.item.workspace_id);
      if (!req) co_return std::move(req).error();
      co_return sync::PostRequest{req->path, req->body};
    };
    d.post = [r](sync::PostRequest p) -> asio::awaitable<Result<json>> {
      int n = ++r->posts;
      if (n == r->die_before) ::kill(::getpid(), SIGKILL);
      auto answer = co_await r->http->call("POST", p.path, base::json::dump_compact(p.body));
      if (n == r->die_after) ::kill(::getpid(), SIGKILL);
      co_return answer;
    };
    auto http = r->http;
    auto conv = p.second;
    d.newest_page = [http, conv]() { return newest_page(http, conv); };
    d.pause = [clock](std::chrono::milliseconds ms) { return clock->sleep(ms); };
    co_await sync::run_delivery(std::move(d));
  }

  // The follow-up's part: sent messages that the newest page shows leave the outbox.
  std::set<std::string> convs;
  for (const auto& item : box->list(std::nullopt)) convs.insert(item.conv_stream_id);
  for (const auto& conv : convs) {
    auto page = co_await newest_page(r->http, conv);
    if (!page) continue;
    if (auto s = co_await box->settle_sent(conv, std::move(*page), false, clock->wall_ms()); !s) co_return 7;
  }
  std::cout << "left " << box->size() << "\n" << std::flush;
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: outbox_crash_child DIR ORIGIN CA_FILE PLAN_FILE\n";
    return 2;
  }
  auto r = std::make_shared<Run>();
  r->dir = argv[1];
  std::ifstream plan(argv[4]);
  r->plan = json::parse(plan);
  platform::FileVault vault(r->dir / "vault");
  auto token = vault.read_token(argv[2], kUser);
  if (!token || !*token) {
    std::cerr << "no token in the vault\n";
    return 2;
  }
  asio::io_context io;
  net::http::ClientOptions options;
  options.extra_ca_file = std::filesystem::path(argv[3]);
  r->http = std::make_shared<Http>();
  r->http->client = net::http::Client::make(io.get_executor(), options);
  r->http->origin = argv[2];
  r->http->token = std::string((*token)->reveal());
  auto pool = std::make_shared<base::async::BlockingPool>(2);
  int rc = 1;
  asio::co_spawn(io, run(r, pool), [&](std::exception_ptr e, int v) {
    rc = e ? 8 : v;
    io.stop();
  });
  io.run();
  return rc;
}
