// The sender that the outbox crash test kills: a desktop core with its file
// store and file vault, signed in to the fake API. It queues the plan's
// messages it has not queued yet through the send path (a long one becomes a
// preview and "message.md"; a plan entry with a "file" stages that text as a
// file, uploads it and sends it with the message, as a composer would),
// retries what failed (as the user would), lets the core deliver, settles
// what the newest pages show and prints "left N".
//
//   outbox_crash_child DIR ORIGIN CA_FILE PLAN_FILE
//
// OUTBOX_DIE_BEFORE_POST=n and OUTBOX_DIE_AFTER_ANSWER=n kill the process
// (SIGKILL) at the n-th message POST after everything is queued, before it
// leaves or once its answer is read.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.h"
#include "base/json/json.h"
#include "desktop-core/kernel/account_tasks.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/messages/local_facts.h"
#include "desktop-core/messages/send.h"
#include "desktop-core/messages/staged_upload.h"
#include "desktop-core/net/request.h"
#include "desktop-core/net/uploads.h"
#include "desktop-core/outbox/send.h"
#include "desktop-core/outbox/work.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/storage/account_store.h"
#include "desktop-core/storage/operations.h"
#include "desktop-core/outbox/deliver.h"
#include "platform/device_facts.h"
#include "platform/file_vault.h"

namespace asio = boost::asio;
using nlohmann::json;
using namespace desktop_core;

namespace {

constexpr const char* kUser = "u_1";
constexpr const char* kWorkspace = "ws_1";

int env_int(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : 0;
}

// The core's request layer, with the seeded deaths around message POSTs. It is
// the network layer itself, so a send's check merges its page as in the app.
class DyingRequests final : public net::request::NetRequestLayer {
 public:
  explicit DyingRequests(net::request::Env env) : NetRequestLayer(std::move(env)) {}
  bool armed = false;
  asio::awaitable<Result<json>> send(std::shared_ptr<scope::AccountScope> s, const ApiRequest& r) override {
    bool counted = armed && r.method == "POST" && r.path.size() > 9 &&
                   r.path.compare(r.path.size() - 9, 9, "/messages") == 0;
    int n = counted ? ++posts_ : 0;
    if (counted && n == before_) ::kill(::getpid(), SIGKILL);
    auto answer = co_await NetRequestLayer::send(std::move(s), r);
    if (counted && n == after_) ::kill(::getpid(), SIGKILL);
    co_return answer;
  }

 private:
  int posts_ = 0;
  int before_ = env_int("OUTBOX_DIE_BEFORE_POST");
  int after_ = env_int("OUTBOX_DIE_AFTER_ANSWER");
};

asio::awaitable<void> pause(std::chrono::milliseconds ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, ms);
  co_await t.async_wait(asio::use_awaitable);
}

// Stages `text` as a file of the conversation and uploads it; the attachment id
// the message names, or none when the upload did not end uploaded.
asio::awaitable<std::optional<std::string>> stage_and_upload(std::shared_ptr<scope::AccountScope> s,
                                                             std::shared_ptr<scope::StagedRegistry> area,
                                                             messages::UploadDeps deps, std::string conv,
                                                             std::string text) {
  auto bytes = std::make_shared<const std::string>(text);
  auto staged = area->stage_file(conv, "notes.txt", "text/plain", bytes->size(), scope::StagedSource{std::nullopt, bytes});
  if (!staged) co_return std::nullopt;
  auto facts = messages::scope_facts(s);
  auto target = co_await messages::resolve_upload_target(*facts, kWorkspace, conv);
  if (!target) co_return std::nullopt;
  std::vector<std::string> ids{staged->local_id};
  co_await messages::run_staged_upload(std::move(deps), s, area, kWorkspace, conv, std::move(*target), std::move(ids));
  auto done = area->find(staged->local_id);
  if (!done || done->status != "uploaded" || !done->attachment_id) co_return std::nullopt;
  co_return done->attachment_id;
}

struct Args {
  std::filesystem::path dir;
  std::string origin;
  std::filesystem::path ca;
  json plan;
};

asio::awaitable<int> run(Args a, asio::any_io_executor ex) {
  auto marker = a.dir / "queued";
  size_t queued = 0;
  {
    std::ifstream in(marker);
    in >> queued;
  }
  auto pool = std::make_shared<base::async::BlockingPool>(2);
  auto clock = std::make_shared<base::SystemClock>();
  auto vault = std::make_shared<platform::FileVault>(a.dir / "vault");
  auto token = vault->read_token(a.origin, kUser);
  if (!token || !*token) co_return 2;

  net::http::ClientOptions co;
  co.extra_ca_file = a.ca;
  net::request::Env env{std::make_shared<net::request::ClientSlot>(ex, co), clock};
  auto requests = std::make_shared<DyingRequests>(env);
  requests->armed = queued >= a.plan.size();  // what the open resumes may die too
  KernelDeps d;
  d.ex = ex;
  d.clock = clock;
  d.pool = pool;
  d.stores = std::make_shared<storage::SqliteStoreOpener>(pool, d.clock);
  d.secrets = vault;
  d.device = std::make_shared<platform::FixedDeviceFacts>(platform::DeviceInfo{});
  d.requests = requests;
  d.account_work = std::make_shared<outbox::OutboxWork>();
  DesktopCoreOptions o;
  o.v2DataDir = (a.dir / "v2").string();
  o.cacheDir = (a.dir / "cache").string();
  auto started = co_await Kernel::start(o, "1.0.0", 1, ClientStage::kProd, d);
  std::shared_ptr<Kernel> kernel = started;
  ShellIdentity id;
  id.origin = a.origin;
  id.user_id = kUser;
  id.name = "Ada";
  id.account_key = desktop_core::account_key(id.origin, id.user_id);
  auto k = kernel->shared();
  auto guard = co_await scope::lock_account_switch(k);
  scope::TokenState held = scope::TokenHeld{platform::SecretText::from_view((*token)->reveal()), true};
  auto entered = co_await scope::enter_account(k, id, std::move(held), clock->wall_ms() * 1'000'000, guard);
  guard.release();
  if (!entered) {
    std::cerr << entered.error().to_string() << "\n";
    co_return 3;
  }
  auto s = entered->scope;
  auto box = outbox::account_outbox(s);
  {
    auto l = co_await box->load();
    if (!l) co_return 4;
  }
  auto store = dynamic_cast<storage::SqliteAccountStore*>(s->store().get())->store();

  // What the store would know of the session's agent and the direct conversation's peer.
  for (const auto& p : a.plan) {
    std::string conv = p["conv"];
    json meta = json::object();
    if (conv.rfind("session:", 0) == 0) meta["agent"] = {{"id", "agent_1"}};
    if (conv.rfind("direct:", 0) == 0) meta["peer"] = {{"user_id", conv.substr(7)}};
    auto up = co_await storage::upsert_conversation(store, conv, kWorkspace, std::nullopt, meta, std::nullopt, false);
    if (!up) co_return 5;
  }

  auto uploads = std::make_shared<net::transfer::UploadContext>();
  net::http::ClientOptions uo;
  uo.extra_ca_file = a.ca;
  uo.https_only = true;
  uploads->client = net::http::Client::make(ex, uo);
  uploads->pool = pool;
  messages::SendDeps deps{messages::scope_facts(s), uploads, env, s};
  auto prepare = outbox::prepare_with(deps, kWorkspace);
  auto entered_ws = s->activate_workspace("main", kWorkspace);
  if (!entered_ws) co_return 10;
  auto staging = (*entered_ws)->staged;

  // Nothing is delivered while the plan is queued, so each kill lands after
  // the enqueues returned: the deliveries wait for the conversations' claims.
  std::vector<scope::KeyClaim> claims;
  if (queued < a.plan.size())
    for (const auto& p : a.plan)
      if (auto c = scope::claim_key(scope::task_state(*s).in_flight_sends, p["conv"].get<std::string>())) claims.push_back(std::move(*c));
  for (size_t i = queued; i < a.plan.size(); ++i) {
    OutboxItem m;
    m.workspace_id = kWorkspace;
    m.conv_stream_id = a.plan[i]["conv"];
    m.content = a.plan[i]["content"];
    if (a.plan[i].contains("file")) {
      messages::UploadDeps up{uploads, env};
      std::string file_text = a.plan[i]["file"].get<std::string>();
      auto id = co_await stage_and_upload(s, staging, up, m.conv_stream_id, file_text);
      if (!id) co_return 11;
      m.attachment_ids = {*id};
    }
    std::string conv = m.conv_stream_id;
    auto item = co_await outbox::queue_message(s, std::move(m), false, prepare);
    if (!item) {
      std::cerr << "queueing failed: " << item.error().to_string() << "\n";
      co_return 6;
    }
    (void)staging->take_staged_for_send(conv, item->attachment_ids);
    {
      std::ofstream out(marker.string() + ".tmp");
      out << (i + 1) << "\n";
    }
    std::filesystem::rename(marker.string() + ".tmp", marker);
    std::cout << "queued " << i << "\n" << std::flush;
  }
  claims.clear();
  requests->armed = true;
  for (const auto& p : box->pending_conversations()) outbox::start_delivery(s, p.first, p.second);
  std::cout << "ready 1\n" << std::flush;
  for (const auto& item : box->list(std::nullopt))
    if (item.status == "failed") {
      {
        auto again = co_await box->retry(item.local_id);
        if (!again) co_return 7;
      }
      outbox::start_delivery(s, item.workspace_id, item.conv_stream_id);
    }

  // The core delivers; wait until nothing is left to send (bounded).
  for (int i = 0; i < 600 && !box->pending_conversations().empty(); ++i) co_await pause(std::chrono::milliseconds(50));
  for (int i = 0; i < 100 && !scope::task_state(*s).in_flight_sends->keys.empty(); ++i) co_await pause(std::chrono::milliseconds(50));

  // The follow-up's part: sent messages that the newest page shows leave the outbox.
  std::set<std::string> convs;
  for (const auto& item : box->list(std::nullopt)) convs.insert(item.conv_stream_id);
  for (const auto& conv : convs) {
    std::string path;
    if (conv.rfind("session:", 0) == 0) path = "/api/app/sessions/" + conv.substr(8) + "/messages";
    if (conv.rfind("direct:", 0) == 0) path = "/api/app/direct-conversations/" + conv.substr(7) + "/messages";
    if (conv.rfind("group:", 0) == 0) path = "/api/app/views/group/" + conv.substr(6);
    ApiRequest r = ApiRequest::get(path);
    if (conv.rfind("thread:", 0) == 0) {
      auto rest = conv.substr(7);
      r = ApiRequest::get("/api/app/groups/" + rest.substr(0, rest.find(':')) + "/messages");
      r.query.emplace_back("thread", rest.substr(rest.find(':') + 1));
    }
    auto answer = co_await requests->send(s, r);
    if (!answer || !answer->is_object() || !answer->contains("messages")) continue;
    json list = (*answer)["messages"];
    if (list.is_object()) list = list.value("messages", json::array());
    bool timeline = conv.rfind("session:", 0) == 0 || conv.rfind("direct:", 0) == 0;
    auto settled = co_await box->settle_sent(conv, outbox::page_messages(list, timeline, kUser), false,
                                             clock->wall_ms());
    if (!settled) co_return 8;
  }
  std::cout << "left " << box->size() << "\n" << std::flush;
  ::_exit(0);  // what a kill would leave is the point; a clean shutdown is not under test
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: outbox_crash_child DIR ORIGIN CA_FILE PLAN_FILE\n";
    return 2;
  }
  Args a{argv[1], argv[2], argv[3], {}};
  std::ifstream plan(argv[4]);
  a.plan = json::parse(plan);
  asio::io_context io;
  int rc = 1;
  asio::co_spawn(io, run(std::move(a), io.get_executor()), [&](std::exception_ptr e, int v) {
    rc = e ? 9 : v;
    io.stop();
  });
  io.run();
  return rc;
}
