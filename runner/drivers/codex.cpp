/*
 * Runs an app-server child process and talks JSON-RPC with it over its pipes. `spawn` starts the
 * child, puts a detached reader on its stdout and completes the handshake and `open_thread` before
 * the caller gets a driver. After that two sides work on one `Shared`: the reader turns incoming
 * lines into `DriverItem`s for the sender, while the driver's methods send requests and answer
 * what the reader has parked. A parked request is taken out once, by an answer or by the server's
 * withdrawal, whichever comes first. Each part of `Shared` has its own mutex, and none is held
 * across a `co_await`.
 */
#include "base/json/member.h"
#include "runner/drivers/codex.h"

#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/sync.h"
#include "runner/brand/version.h"
#include "runner/drivers/codex_map.h"
#include "runner/agents/command.h"
#include "runner/drivers/line_writer.h"
#include "runner/agents/processes.h"

namespace runner::drivers::codex {

using base::process::Child;
using base::process::Command;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One handshake at a time in the whole process: the app server's start-up is
// the expensive part, and parallel ones only slow each other down.
base::async::Semaphore& handshake_permit() {
  // Built on first use and shared by every caller of `initialize`, whichever session it belongs
  // to.
  static base::async::Semaphore permit(1);
  return permit;
}

using base::json::member;
// What the driver shares with its reader task.
struct Shared {
  // Guards `turn`: the reader changes it through the mapping functions, the driver resets it
  // before a prompt and reads the turn id from it.
  std::mutex turn_lock;
  TurnState turn;
  std::mutex approvals_lock;
  // Keyed by `request_key`. The value keeps the request id as JSON too, since the reply must carry
  // the id itself and not its key.
  std::map<std::string, Approval> approvals;
  std::mutex questions_lock;
  // The value is just the request id; answering needs nothing else of the question.
  std::map<std::string, json> questions;
  // The paths of the file changes last announced, by item id: a patch's
  // approval names only its item, and what it writes decides its answer.
  std::mutex changes_lock;
  std::map<std::string, json> changes;

  // Keeps only the path of each change, as [{"path": "a.c"}], and drops the rest of the item.
  // Anything but a "fileChange" with a string id and an array of changes is ignored.
  void note_item(const json& params) {
    auto* item = member(params, "item");
    auto* type = item ? member(*item, "type") : nullptr;
    auto* id = item ? member(*item, "id") : nullptr;
    auto* ch = item ? member(*item, "changes") : nullptr;
    if (!type || *type != "fileChange" || !id || !id->is_string() || !ch || !ch->is_array()) return;
    json paths = json::array();
    for (const auto& c : *ch)
      if (auto* p = member(c, "path"); p && p->is_string()) paths.push_back({{"path", *p}});
    std::lock_guard lk(changes_lock);
    // At 64 entries the one whose id sorts first is dropped before the insert, so the map stays
    // bounded over a long session.
    if (changes.size() >= kMostChanges) changes.erase(changes.begin());
    changes[id->get<std::string>()] = std::move(paths);
  }
  // The request's parameters with the changes of the item it names.
  json with_changes(const json& params) {
    // A request without a string "itemId", or with an item that is not in the map, comes back as
    // it was, so the ask still goes out, only without the noted paths.
    auto* item = member(params, "itemId");
    if (!item || !item->is_string()) return params;
    std::lock_guard lk(changes_lock);
    auto it = changes.find(item->get<std::string>());
    if (it == changes.end()) return params;
    json out = params;
    out["changes"] = it->second;
    return out;
  }
  static constexpr std::size_t kMostChanges = 64;

  // Looks up and erases under one lock, so when an answer and a withdrawal race for the same key
  // only one of them gets the approval and the other sees nullopt.
  std::optional<Approval> take_approval(const std::string& key) {
    std::lock_guard lk(approvals_lock);
    auto it = approvals.find(key);
    if (it == approvals.end()) return std::nullopt;
    Approval a = std::move(it->second);
    approvals.erase(it);
    return a;
  }
  std::optional<json> take_question(const std::string& key) {
    std::lock_guard lk(questions_lock);
    auto it = questions.find(key);
    if (it == questions.end()) return std::nullopt;
    json id = std::move(it->second);
    questions.erase(it);
    return id;
  }
};

// Replies that need no person go out from their own task, so the reader never
// waits on the server's stdin.
void reply_detached(const asio::any_io_executor& ex, rpc::Peer peer, json id, json result) {
  // The task outlives this call, so the lambda owns the peer, the id and the result. The outcome
  // of the write is dropped because no caller is left to hear of it.
  asio::co_spawn(
      ex,
      [peer, id = std::move(id), result = std::move(result)]() mutable -> asio::awaitable<void> {
        (void)co_await peer.respond(std::move(id), std::move(result));
      },
      asio::detached);
}

void refuse_detached(const asio::any_io_executor& ex, rpc::Peer peer, json id, std::int64_t code, std::string message) {
  asio::co_spawn(
      ex,
      [peer, id = std::move(id), code, message = std::move(message)]() mutable -> asio::awaitable<void> {
        (void)co_await peer.respond_error(std::move(id), code, std::move(message));
      },
      asio::detached);
}

// Whole seconds, the unit `classify_request` puts in its "currentTime/read" reply: 1999 ms gives
// 1.
std::int64_t now_seconds() { return base::Clock::system()->wall_ms() / 1000; }

// Sorts one server request into four outcomes: an approval or a question is parked and passed on
// to a person, a direct reply or an error goes straight back and touches neither map.
void server_request(const asio::any_io_executor& ex, const rpc::Peer& peer, Shared& sh, const DriverSender& tx,
                    std::uint64_t gen, const json& id, std::string_view method, const json& params) {
  std::string key = request_key(id);
  auto what = classify_request(method, params, now_seconds());
  if (auto* ask = std::get_if<PermissionAsk>(&what)) {
    // The classifier sees only the method and parameters and leaves this null; `approve` and
    // `deny` reply to the id stored here.
    ask->approval.request_id = id;
    {
      // Parked before the ask is sent. An answer that found no entry would return ok without
      // replying, and the server would go on waiting.
      std::lock_guard lk(sh.approvals_lock);
      sh.approvals[key] = std::move(ask->approval);
    }
    // Only an edit gets the noted paths merged in; other asks pass their parameters on unchanged.
    json input = ask->tool == "edit" ? sh.with_changes(params) : params;
    tx.send(DriverItem{gen, DriverMsg::Permission{key, ask->tool, ask->title, {"allow", "allow_session", "deny"},
                                                  std::move(input)}});
  } else if (auto* q = std::get_if<QuestionAsk>(&what)) {
    // `question_items` leaves out questions it cannot present, so the list may be empty even if
    // the server sent some. An empty set of answers goes back at once, as no person would ever be
    // asked.
    if (q->questions.empty()) {
      reply_detached(ex, peer, id, {{"answers", json::object()}});
      return;
    }
    {
      std::lock_guard lk(sh.questions_lock);
      sh.questions[key] = id;
    }
    tx.send(DriverItem{gen, DriverMsg::Question{key, std::move(q->questions)}});
  } else if (auto* r = std::get_if<DirectReply>(&what)) {
    reply_detached(ex, peer, id, std::move(r->result));
  } else if (auto* e = std::get_if<ErrorReply>(&what)) {
    refuse_detached(ex, peer, id, e->code, std::move(e->message));
  }
}

// What the app server sends: its requests (approvals, questions, automatic
// replies), withdrawn requests, and notifications mapped to events.
class CodexOutput final : public rpc::PeerOutput {
 public:
  CodexOutput(asio::any_io_executor ex, rpc::Peer peer, std::shared_ptr<Shared> sh, DriverSender tx,
              std::uint64_t gen)
      : PeerOutput(std::move(peer)), ex_(std::move(ex)), sh_(std::move(sh)), tx_(std::move(tx)), gen_(gen) {}

  // A quick path for streamed text, tried on the unparsed line. False means the line is not such a
  // delta; true means it was dealt with, even when nothing is sent because the delta belongs to
  // another thread.
  bool take_raw(std::string_view line) override {
    // A `unique_lock`, so that it can be released before sending: the mapping needs the turn
    // state, the sends do not.
    std::unique_lock lk(sh_->turn_lock);
    auto msgs = map_delta_text(line, sh_->turn);
    if (!msgs) return false;
    lk.unlock();
    for (auto& msg : *msgs) tx_.send(DriverItem{gen_, std::move(msg)});
    return true;
  }

 private:
  void incoming(const rpc::Incoming& in) override {
    // An id marks a request that expects a reply; without one the message is a notification.
    if (in.id) {
      server_request(ex_, peer_, *sh_, tx_, gen_, *in.id, in.method, in.params);
    } else if (in.method == "serverRequest/resolved") {
      auto* rid = member(in.params, "requestId");
      std::string key = request_key(rid ? *rid : json(nullptr));
      // The notification does not tell an approval from a question, so both maps are tried. If the
      // person has already answered, the entry is gone and no cancellation is sent.
      if (sh_->take_approval(key)) tx_.send(DriverItem{gen_, DriverMsg::PermissionCancelled{key}});
      if (sh_->take_question(key)) tx_.send(DriverItem{gen_, DriverMsg::QuestionCancelled{key}});
    } else {
      // Noted as the item starts, so that the paths are there when an approval request names this
      // item.
      if (in.method == "item/started") sh_->note_item(in.params);
      std::vector<DriverMsg> msgs;
      {
        std::lock_guard lk(sh_->turn_lock);
        msgs = map_notification(in.method, in.params, sh_->turn);
      }
      for (auto& msg : msgs) tx_.send(DriverItem{gen_, std::move(msg)});
    }
  }

  asio::any_io_executor ex_;
  // Shared ownership, because the detached reader and the driver end at different times and both
  // use this state.
  std::shared_ptr<Shared> sh_;
  DriverSender tx_;
  std::uint64_t gen_;
};

// Wraps the text as the single element of an input array: "hi" becomes [{"type": "text", "text":
// "hi", "text_elements": []}]. New turns and steering both use it.
json text_input(const std::string& text) {
  return json::array({{{"type", "text"}, {"text", text}, {"text_elements", json::array()}}});
}

// The runner's side of the session. The ids given to `approve`, `deny` and `answer_question` are
// the keys `server_request` sent out; one that is no longer parked yields ok, since there is
// nothing left to reply to.
class CodexDriver final : public DriverImpl {
 public:
  CodexDriver(Child child, rpc::Peer peer, std::shared_ptr<LineWriter> writer, std::shared_ptr<Shared> sh)
      : child_(std::move(child)), peer_(std::move(peer)), writer_(std::move(writer)), sh_(std::move(sh)) {}

  DriverKind kind() const override { return DriverKind::Codex; }
  void set_thread(std::string id) { thread_id_ = std::move(id); }
  Child& child() { return child_; }
  rpc::Peer& peer() { return peer_; }

  asio::awaitable<base::Result<void>> turn(std::string prompt) override {
    {
      // Reset before the request goes out, because notifications of the new turn may be read
      // before the reply arrives. Clearing `streamed` also keeps the first message of the turn
      // from being preceded by a blank line.
      std::lock_guard lk(sh_->turn_lock);
      sh_->turn.last_error.reset();
      sh_->turn.streamed = false;
      sh_->turn.final_texts.clear();
    }
    json params = {{"threadId", thread_id_}, {"input", text_input(prompt)}};
    auto r = co_await peer_.request("turn/start", std::move(params), kRequestLimit);
    if (!r) co_return r.error();
    // "turn/started" sets the same id from the reader's side. Taking it from the reply as well
    // lets `steer` and `interrupt` work without waiting for that notification.
    if (auto* turn = member(*r, "turn")) {
      if (auto* id = member(*turn, "id"); id && id->is_string()) {
        std::lock_guard lk(sh_->turn_lock);
        sh_->turn.turn_id = id->get<std::string>();
      }
    }
    co_return base::ok();
  }

  asio::awaitable<base::Result<void>> steer(std::string text) override {
    auto turn = current_turn();
    if (!turn) co_return base::Error("no active turn");
    // The turn may end after its id was read, so the request names the turn the text was meant
    // for.
    json params = {{"threadId", thread_id_}, {"expectedTurnId", *turn}, {"input", text_input(text)}};
    auto r = co_await peer_.request("turn/steer", std::move(params), kRequestLimit);
    if (!r) co_return r.error();
    co_return base::ok();
  }

  asio::awaitable<base::Result<void>> interrupt() override {
    auto turn = current_turn();
    if (!turn) co_return base::Error("no active turn");
    json params = {{"threadId", thread_id_}, {"turnId", *turn}};
    auto r = co_await peer_.request("turn/interrupt", std::move(params), kRequestLimit);
    if (!r) co_return r.error();
    co_return base::ok();
  }

  asio::awaitable<base::Result<void>> approve(std::string id, Decision d) override {
    auto a = sh_->take_approval(id);
    if (!a) co_return base::ok();
    co_return co_await peer_.respond(a->request_id, approval_result(*a, d));
  }

  // Its answer to an approval carries no text: the reason follows as a line of the running turn.
  asio::awaitable<base::Result<void>> deny(std::string id, std::string reason) override {
    auto a = sh_->take_approval(id);
    if (!a) co_return base::ok();
    auto r = co_await peer_.respond(a->request_id, approval_result(*a, Decision::Deny));
    // Only a failed refusal is reported. The steering text is an extra: if it fails, for instance
    // because no turn is active, the refusal has already been delivered.
    if (!r) co_return r;
    (void)co_await steer("The edit was refused: " + reason);
    co_return base::ok();
  }

  asio::awaitable<base::Result<void>> answer_question(std::string id, std::optional<Answers> answers) override {
    auto rid = sh_->take_question(id);
    if (!rid) co_return base::ok();
    // No answers at all still sends a reply, {"answers": {}}, so the server is not left waiting on
    // the question.
    co_return co_await peer_.respond(*rid, answers_result(answers.value_or(Answers{})));
  }

  asio::awaitable<void> close() override {
    co_await agents::kill_tree(child_);
    writer_->close();
  }

 private:
  // Returns a copy, so callers hold no lock while they await their request.
  std::optional<std::string> current_turn() {
    std::lock_guard lk(sh_->turn_lock);
    return sh_->turn.turn_id;
  }

  Child child_;
  rpc::Peer peer_;
  std::shared_ptr<LineWriter> writer_;
  std::shared_ptr<Shared> sh_;
  // Empty until `open_thread` calls `set_thread`; turns, steering and interrupts all send it.
  std::string thread_id_;
};

// "thread/resume", retried while another process still holds the thread's rollout.
asio::awaitable<base::Result<json>> resume_thread(rpc::Peer& peer, json params, const std::string& native) {
  // At most four attempts, with waits of 500, 1000 and 1500 ms between them, so a thread that
  // stays busy costs three seconds of waiting before the error.
  for (int retry = 0;; ++retry) {
    // `params` is copied here rather than moved, as a retry needs it again.
    auto r = co_await peer.request("thread/resume", params, kRequestLimit);
    if (r) co_return r;
    // A busy thread is recognised only by these words somewhere in the error chain; any other
    // error ends the loop at once.
    bool busy = r.error().chain().find("active writer") != std::string::npos;
    if (!busy || retry >= 3) co_return base::Error("resume codex thread " + native, std::move(r).error());
    co_await base::Clock::system()->sleep(std::chrono::milliseconds(500) * (retry + 1));
  }
}

asio::awaitable<base::Result<void>> open_thread(CodexDriver& d, const LaunchSpec& spec, Shared& sh,
                                                const DriverSender& tx) {
  // The handshake comes before any thread request. A failure here or below leaves the child
  // running, and `spawn` then kills it.
  auto init = co_await initialize(d.peer());
  if (!init) co_return init.error();
  json params = thread_params(spec);
  json result;
  std::string thread_id;
  if (spec.resume) {
    params["threadId"] = *spec.resume;
    params["excludeTurns"] = true;
    auto r = co_await resume_thread(d.peer(), std::move(params), *spec.resume);
    if (!r) co_return r.error();
    result = std::move(*r);
    auto* thread = member(result, "thread");
    auto* id = thread ? member(*thread, "id") : nullptr;
    // A mismatch is an error, as later prompts would otherwise continue a conversation the caller
    // did not ask for.
    if (!id || !id->is_string() || id->get_ref<const std::string&>() != *spec.resume)
      co_return base::Error("codex resumed a different thread than " + *spec.resume);
    thread_id = *spec.resume;
  } else {
    // Applies to new threads only; a resume does not look at the flag.
    if (spec.ephemeral) params["ephemeral"] = true;
    auto r = co_await d.peer().request("thread/start", std::move(params), kRequestLimit);
    if (!r) co_return r.error();
    result = std::move(*r);
    auto* thread = member(result, "thread");
    auto* id = thread ? member(*thread, "id") : nullptr;
    if (!id || !id->is_string()) co_return base::Error("codex returned no thread id");
    thread_id = id->get<std::string>();
  }
  {
    // From here on the mapping drops notifications that name another thread. While the id is
    // unset, it lets them all through.
    std::lock_guard lk(sh.turn_lock);
    sh.turn.thread_id = thread_id;
  }
  d.set_thread(thread_id);
  // Sent before `spawn` returns the driver, so the thread id is in the channel ahead of anything a
  // first prompt brings.
  tx.send(DriverItem{spec.generation, DriverMsg::NativeId{thread_id}});
  protocol::AgentEvent::Info info;
  info.native_id = thread_id;
  // The model the server says it uses, not the one asked for in the spec, which may name none.
  if (auto* model = member(result, "model"); model && model->is_string()) info.model = model->get<std::string>();
  tx.send(DriverItem{spec.generation, DriverMsg(std::move(info))});
  co_return base::ok();
}

}  // namespace

base::process::Command app_server(const fs::path& exe, const LaunchSpec& spec) {
  Command cmd = agents::base_command(exe, spec);
  cmd.args({"app-server", "-c", "notify=[]", "--listen", "stdio://"});
  // Added after the fixed arguments, so they belong to the "app-server" subcommand.
  cmd.args(spec.extra_args);
  return cmd;
}

asio::awaitable<base::Result<void>> initialize(rpc::Peer& peer) {
  // Held until this coroutine returns, so it covers both messages and is released on failure too.
  // The wait for it does not count against the request's 60 seconds.
  auto permit = co_await handshake_permit().acquire();
  json params = {{"clientInfo", {{"name", "tavik"}, {"title", "tavik"}, {"version", runner::brand::version()}}},
                 {"capabilities", {{"experimentalApi", true}}}};
  auto r = co_await peer.request("initialize", std::move(params), kRequestLimit);
  if (!r) co_return r.error();
  co_return co_await peer.notify("initialized", json::object());
}

asio::awaitable<base::Result<std::unique_ptr<DriverImpl>>> spawn(fs::path exe, LaunchSpec spec, DriverSender tx) {
  auto ex = co_await asio::this_coro::executor;
  auto cmd = app_server(exe, spec);
  auto child = base::process::spawn(ex, cmd);
  if (!child) co_return base::Error(fmt::format("spawn {}", exe.string()), child.error());
  // Registered before the first suspension that follows, so a child in the middle of its handshake
  // is already tracked.
  if (auto pid = child->id()) agents::track(static_cast<std::uint32_t>(*pid));
  auto writer = std::make_shared<LineWriter>(child->take_stdin());
  rpc::Peer peer(writer, "codex");
  auto tail = agents::spawn_stderr_tail(child->take_stderr());
  auto sh = std::make_shared<Shared>();
  // Set before the reader starts, so no lock is needed yet.
  sh->turn.output_limit = spec.tool_output_limit;
  auto output = std::make_shared<CodexOutput>(ex, peer, sh, tx, spec.generation);
  // The reader must run before `open_thread`, because the replies to the handshake arrive on this
  // stdout. The pipes and the exit watch are taken here, before the child is moved into the
  // driver.
  asio::co_spawn(ex, read_output_then_report_exit(child->take_stdout(), output, tail, tx, spec.generation,
                                                  child->exit_watch()),
                 asio::detached);
  auto driver = std::make_unique<CodexDriver>(std::move(*child), peer, writer, sh);
  auto opened = co_await open_thread(*driver, spec, *sh, tx);
  if (!opened) {
    // The npm launcher runs the real server as its child: stop the whole tree.
    co_await agents::kill_tree(driver->child());
    co_return opened.error();
  }
  co_return std::unique_ptr<DriverImpl>(std::move(driver));
}

}  // namespace runner::drivers::codex
