/*
 * Starts one child process per turn and turns the JSON lines it prints into driver messages. The
 * child goes into the driver's slot, then two detached tasks serve it: one writes the prompt to
 * stdin, the other reads the output, waits for the exit and sends the turn's end. Those tasks
 * share a box that belongs to the one turn, while the session slot lasts across turns and supplies
 * the id for the next command line. The slot also settles how a turn ends: a reader that still
 * finds its own child there reports success or failure, and one that does not reports an abort.
 */
#include "base/json/member.h"
#include "runner/drivers/oneshot.h"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "runner/agents/command.h"
#include "runner/drivers/output_loop.h"
#include "runner/drivers/line_writer.h"
#include "runner/agents/processes.h"
#include "runner/agents/registry.h"
#include "runner/drivers/tool_output.h"
#include "runner/config/shared_helpers.h"

namespace runner::drivers::oneshot {

using base::process::Child;
using base::process::Command;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using protocol::AgentEvent;

namespace {

using base::json::member;
// A reference to the function, because a using-declaration could not give it this shorter name.
constexpr auto& text = base::json::text_member;
using base::json::text_or;
using base::json::copy_or_null;
// Text reaches the user by one of two routes: as deltas while the turn runs, or once at its end
// from `turn.text`. `turn.streamed` picks the route, so each branch that holds a whole answer
// checks it first, or the answer would be sent twice.
std::vector<DriverMsg> map_cursor(const json& line, Turn& turn, std::uint64_t limit) {
  std::vector<DriverMsg> out;
  std::string type = text_or(line, "type", "");
  auto* subtype = text(line, "subtype");
  if (type == "system") {
    if (auto* sid = text(line, "session_id")) {
      out.emplace_back(DriverMsg::NativeId{*sid});
      AgentEvent::Info info;
      info.native_id = *sid;
      if (auto* m = text(line, "model")) info.model = *m;
      out.emplace_back(std::move(info));
    }
  } else if (type == "result") {
    turn.usage = copy_or_null(line, "usage");
    auto* err = member(line, "is_error");
    // Only a boolean true counts as an error; a missing or differently typed flag is treated as
    // success.
    if (err && err->is_boolean() && err->get<bool>()) {
      turn.error = text_or(line, "result", "error");
    } else if (!turn.streamed) {
      auto* r = text(line, "result");
      turn.text = r ? std::optional<std::string>(*r) : std::nullopt;
    }
  } else if (type == "thinking" && subtype && *subtype == "delta") {
    out.emplace_back(AgentEvent::Reasoning{text_or(line, "text", "")});
  } else if (type == "assistant") {
    auto* msg = member(line, "message");
    std::string joined = msg ? config::collect_text_parts(member(*msg, "content")) : std::string();
    if (joined.empty()) return out;
    // A line with a time stamp is passed on at once as a piece of the answer. After the first such
    // piece, whole messages without a stamp are ignored. Without any pieces, each whole message
    // replaces the one before, so the last one stands, unless the result line brings its own text.
    if (member(line, "timestamp_ms")) {
      turn.streamed = true;
      out.emplace_back(AgentEvent::TextDelta{std::move(joined), std::nullopt});
    } else if (!turn.streamed) {
      turn.text = std::move(joined);
    }
  } else if (type == "tool_call" && subtype && (*subtype == "started" || *subtype == "completed")) {
    std::string key;
    json call = nullptr;
    // The tool's name is the key of the nested object: {"readToolCall": {"args": {}}} gives the
    // key "readToolCall", reported as "read". A json object keeps its keys sorted, so if there
    // were several, the alphabetically first would be used.
    if (auto* tc = member(line, "tool_call"); tc && tc->is_object() && !tc->empty()) {
      key = tc->begin().key();
      call = tc->begin().value();
    }
    std::string id = text_or(line, "call_id", "");
    if (*subtype == "started") {
      out.emplace_back(AgentEvent::ToolStart{id, find_tool_call_marker(key), copy_or_null(call, "args")});
    } else {
      auto* result = member(call, "result");
      // A missing result counts as success, with the output "null"; only an "error" or "failure"
      // member inside the result marks the call as failed.
      bool ok = !(result && (member(*result, "error") || member(*result, "failure")));
      std::string output = result ? result->dump() : std::string("null");
      out.emplace_back(AgentEvent::ToolEnd{id, ok, truncate(output, limit), {}});
    }
  }
  return out;
}

// Follows the same two text routes as `map_cursor`, but takes the session id, the final text and
// the usage from different line types.
std::vector<DriverMsg> map_pi(const json& line, Turn& turn, std::uint64_t limit) {
  std::vector<DriverMsg> out;
  std::string type = text_or(line, "type", "");
  if (type == "session") {
    if (auto* id = text(line, "id")) {
      out.emplace_back(DriverMsg::NativeId{*id});
      AgentEvent::Info info;
      info.native_id = *id;
      out.emplace_back(std::move(info));
    }
  } else if (type == "turn_end") {
    auto* msg = member(line, "message");
    auto* stop = msg ? text(*msg, "stopReason") : nullptr;
    // This error outlives the line: `read_and_wait` reports the turn as failed even if the process
    // later exits with status 0.
    if (stop && *stop == "error") turn.error = text_or(*msg, "errorMessage", "model request failed");
  } else if (type == "message_end") {
    auto* msg = member(line, "message");
    auto* role = msg ? text(*msg, "role") : nullptr;
    if (role && *role == "assistant") {
      auto joined = config::collect_text_parts(member(*msg, "content"));
      // A turn can hold several assistant messages. The last one with text wins, and one without
      // text leaves the earlier answer in place, whereas the usage is overwritten by each of them.
      if (!joined.empty()) turn.text = std::move(joined);
      turn.usage = copy_or_null(*msg, "usage");
    }
  } else if (type == "message_update") {
    auto* ev = member(line, "assistantMessageEvent");
    std::string et = ev ? text_or(*ev, "type", "") : std::string();
    if (et == "thinking_delta") {
      out.emplace_back(AgentEvent::Reasoning{text_or(*ev, "delta", "")});
    } else if (et == "text_delta") {
      turn.streamed = true;
      out.emplace_back(AgentEvent::TextDelta{text_or(*ev, "delta", ""), std::nullopt});
    }
  } else if (type == "tool_execution_start") {
    out.emplace_back(AgentEvent::ToolStart{text_or(line, "toolCallId", ""), text_or(line, "toolName", "tool"),
                                           copy_or_null(line, "args")});
  } else if (type == "tool_execution_end") {
    auto* is_error = member(line, "isError");
    bool ok = !(is_error && is_error->is_boolean() && is_error->get<bool>());
    ToolOutput o = tool_output(copy_or_null(line, "result"), limit);
    out.emplace_back(AgentEvent::ToolEnd{text_or(line, "toolCallId", ""), ok, std::move(o.text), std::move(o.images)});
  }
  return out;
}

// The process of the running turn. The lock is only ever held briefly: the
// wait task waits for the exit outside it, so a kill never waits behind a
// child that closed its output and runs on.
struct ChildSlot {
  std::mutex m;
  std::shared_ptr<Child> child;

  // Empties the slot, which is what marks the turn as aborted for its reader; a second caller gets
  // null and has nothing to kill.
  std::shared_ptr<Child> take() {
    std::lock_guard lk(m);
    return std::exchange(child, nullptr);
  }
  // Takes the slot's child only when it is still `mine`.
  bool take_if(const std::shared_ptr<Child>& mine) {
    // Comparing and clearing under one lock matters: between a separate `holds` and `take`, a new
    // turn could put its own child here and lose it.
    std::lock_guard lk(m);
    if (child != mine) return false;
    child.reset();
    return true;
  }
  bool holds(const std::shared_ptr<Child>& mine) {
    std::lock_guard lk(m);
    return child == mine;
  }
};

// Shared by all turns of a driver: the reader stores the id the agent reports, and the next turn
// reads it.
struct SessionSlot {
  std::mutex m;
  std::optional<std::string> id;
};

// Made anew for each turn, so a task left over from an earlier turn cannot write its text or error
// into the current one.
struct TurnBox {
  std::mutex m;
  Turn turn;
};

// Hands the prompt to the child's stdin. A write that fails while the child is
// still the turn's (not taken by an abort) ends the run; the turn then fails
// with the write's error.
asio::awaitable<void> write_prompt(std::shared_ptr<LineWriter> in, std::string prompt, std::shared_ptr<Child> mine,
                                   std::shared_ptr<ChildSlot> slot, std::shared_ptr<TurnBox> box) {
  auto w = co_await in->write(std::move(prompt));
  // Closed after a failed write as well, so that the child is not left waiting for more input.
  in->close();
  if (w || !slot->holds(mine)) co_return;
  {
    // The error is stored before the kill, because the kill ends the output and the reader then
    // collects the box. The child stays in the slot, so the turn counts as failed and not as
    // aborted.
    std::lock_guard lk(box->m);
    box->turn.error = fmt::format("write the prompt: {}", w.error().chain());
  }
  (void)mine->signal_group(SIGKILL);
}

// What a one-shot CLI prints during its run, mapped by its protocol.
class OneShotOutput final : public OutputProtocol {
 public:
  OneShotOutput(std::shared_ptr<SessionSlot> session, DriverSender tx, std::uint64_t gen, Protocol protocol,
                std::uint64_t limit, std::shared_ptr<TurnBox> box)
      : session_(std::move(session)), tx_(std::move(tx)), gen_(gen), protocol_(protocol), limit_(limit),
        box_(std::move(box)) {}

  bool take(json& v) override {
    // Held for the whole line, since `map` changes the turn while `write_prompt` may set its
    // error. The session lock is taken inside this one; code that needs both must keep that order.
    std::lock_guard lk(box_->m);
    for (auto& msg : map(protocol_, v, box_->turn, limit_)) {
      // The id is copied out before the message is moved into the channel.
      if (auto* n = msg.get<DriverMsg::NativeId>()) {
        std::lock_guard sl(session_->m);
        session_->id = n->native_id;
      }
      tx_.send(DriverItem{gen_, std::move(msg)});
    }
    return true;
  }

 private:
  std::shared_ptr<SessionSlot> session_;
  DriverSender tx_;
  std::uint64_t gen_;
  Protocol protocol_;
  std::uint64_t limit_;
  std::shared_ptr<TurnBox> box_;
};

// The reader task and, when the output has ended, the wait task.
asio::awaitable<void> read_and_wait(std::optional<Pipe> out, std::shared_ptr<Child> mine,
                                    std::shared_ptr<ChildSlot> slot, std::shared_ptr<SessionSlot> session,
                                    std::shared_ptr<agents::StderrTail> tail, DriverSender tx, std::uint64_t gen,
                                    Protocol protocol, std::uint64_t limit, std::shared_ptr<TurnBox> box) {
  if (out) {
    OneShotOutput output(session, tx, gen, protocol, limit, box);
    co_await read_output(*out, output);
  }
  out.reset();

  bool waited = false;
  std::optional<base::process::ExitStatus> status;
  // If an abort or a newer turn has already taken the child, there is nothing to wait for here and
  // the turn ends as aborted.
  if (slot->holds(mine)) {
    // Untracked before the wait, because once the process has been reaped the system may give its
    // number to another one.
    if (auto pid = mine->id()) agents::untrack(static_cast<std::uint32_t>(*pid));
    try {
      auto r = co_await mine->wait();
      // A kill may have taken the child meanwhile: then the turn was aborted.
      if (slot->take_if(mine) && r) {
        waited = true;
        status = *r;
      }
    } catch (...) {
    }
  }
  // The turn is moved out under the lock, so a prompt writer that fails late changes only the
  // emptied box.
  Turn t;
  {
    std::lock_guard lk(box->m);
    t = std::exchange(box->turn, Turn{});
  }
  // An answer that was not streamed goes out as a single delta, before the end message and
  // whatever the outcome.
  if (!t.streamed && t.text && !t.text->empty()) tx.send(DriverItem{gen, DriverMsg(AgentEvent::TextDelta{*t.text, std::nullopt})});
  DriverMsg::TurnDone done;
  // `waited` stays false when the child was taken, the wait failed or it threw, and `status` is
  // then empty, so this case must be tested first. An exit status of 0 is not enough for
  // "completed": a stored error still makes the turn fail. The error text comes from the turn,
  // else from standard error, else from the exit status.
  if (!waited) {
    done.outcome = "aborted";
  } else if (status->success() && !t.error) {
    done.outcome = "completed";
  } else {
    done.outcome = "failed";
    if (t.error) done.error = std::move(t.error);
    else if (auto tl = tail->joined(); !tl.empty()) done.error = std::move(tl);
    else done.error = fmt::format("exited with {}", status->to_string());
  }
  done.usage = std::move(t.usage);
  tx.send(DriverItem{gen, DriverMsg(std::move(done))});
}

// Holds what outlives a turn: the launch settings, the session id and the slot. The tasks get
// shared pointers and copies and never `this`, so they may run on after the driver is gone.
class OneShotDriver final : public DriverImpl {
 public:
  OneShotDriver(fs::path exe, LaunchSpec spec, DriverSender tx)
      : exe_(std::move(exe)), spec_(std::move(spec)), tx_(std::move(tx)), session_(std::make_shared<SessionSlot>()),
        slot_(std::make_shared<ChildSlot>()) {
    // A resumed conversation starts from the given id, until the agent's output reports another.
    session_->id = spec_.resume;
  }

  DriverKind kind() const override { return DriverKind::OneShot; }

  asio::awaitable<base::Result<void>> turn(std::string prompt) override {
    auto ex = co_await asio::this_coro::executor;
    // Checked before anything is started, as the system would refuse to run a program with a
    // longer argument: 131071 bytes pass, 131072 do not. Other protocols get the prompt through
    // stdin and have no such limit here.
    if (spec_.def.protocol == Protocol::Cursor && prompt.size() > kMaxArgumentBytes)
      co_return base::make_error(
          "prompt too long: cursor-agent takes the prompt as one command-line argument of at most {} bytes, "
          "and this one has {}",
          kMaxArgumentBytes, prompt.size());
    Command cmd = agents::base_command(exe_, spec_);
    std::optional<std::string> sid;
    {
      // Copied under the lock, since the reader of an earlier turn may still be storing an id.
      std::lock_guard lk(session_->m);
      sid = session_->id;
    }
    cmd.args(turn_args(spec_, sid, prompt));
    auto spawned = base::process::spawn(ex, cmd);
    // Returning here leaves the slot and the tracked processes as they were, so an earlier child
    // is not disturbed by a failed start.
    if (!spawned) co_return base::Error(fmt::format("spawn {}", exe_.string()), spawned.error());
    auto child = std::make_shared<Child>(std::move(*spawned));
    if (auto pid = child->id()) agents::track(static_cast<std::uint32_t>(*pid));
    // In the slot before the prompt is written, and the prompt written apart:
    // an agent that does not read its stdin must not hold up the turn's start,
    // and an abort must find it.
    std::shared_ptr<Child> previous;
    {
      std::lock_guard lk(slot_->m);
      previous = std::exchange(slot_->child, child);
    }
    // Killed outside the lock. The earlier turn's reader finds a different child in the slot and
    // reports its own turn as aborted.
    if (previous) (void)previous->signal_group(SIGKILL);
    auto box = std::make_shared<TurnBox>();
    auto in = std::make_shared<LineWriter>(child->take_stdin());
    // The prompt is already on the command line, so stdin is closed at once and the agent sees end
    // of input.
    if (spec_.def.protocol == Protocol::Cursor) {
      in->close();
    } else {
      asio::co_spawn(ex, write_prompt(in, std::move(prompt), child, slot_, box), asio::detached);
    }
    auto tail = agents::spawn_stderr_tail(child->take_stderr());
    auto out = child->take_stdout();
    asio::co_spawn(ex,
                   read_and_wait(std::move(out), child, slot_, session_, tail, tx_, spec_.generation,
                                 spec_.def.protocol, spec_.tool_output_limit, box),
                   asio::detached);
    // Success means only that the process has started; the outcome follows as `TurnDone` from the
    // reader task.
    co_return base::ok();
  }

  asio::awaitable<base::Result<void>> interrupt() override {
    co_await kill_step();
    co_return base::ok();
  }
  // Neither mapper produces an approval request or a question, so there is nothing to answer and
  // both calls just succeed.
  asio::awaitable<base::Result<void>> approve(std::string, Decision) override { co_return base::ok(); }
  asio::awaitable<base::Result<void>> answer_question(std::string, std::optional<Answers>) override {
    co_return base::ok();
  }
  asio::awaitable<void> close() override { co_await kill_step(); }

 private:
  // The slot is emptied before the kill, so the reader that wakes when the output ends already
  // sees an abort. Without a running child this does nothing.
  asio::awaitable<void> kill_step() {
    if (auto child = slot_->take()) co_await agents::kill_tree(*child);
  }

  fs::path exe_;
  LaunchSpec spec_;
  DriverSender tx_;
  std::shared_ptr<SessionSlot> session_;
  std::shared_ptr<ChildSlot> slot_;
};

}  // namespace

// "readToolCallToolCall" becomes "read", "ToolCall" alone becomes an empty string, and a marker
// elsewhere in the text stays.
std::string find_tool_call_marker(std::string_view t) {
  constexpr std::string_view marker = "ToolCall";
  while (t.ends_with(marker)) t.remove_suffix(marker.size());
  return std::string(t);
}

std::vector<std::string> turn_args(const LaunchSpec& spec, const std::optional<std::string>& sid,
                                   const std::string& prompt) {
  std::vector<std::string> a;
  if (spec.def.protocol == Protocol::Cursor) {
    a = {"--print", "--output-format", "stream-json", "--stream-partial-output", "--trust", "--approve-mcps"};
    // Any other access value adds neither flag and leaves the agent's default.
    if (spec.access == "read_only") a.insert(a.end(), {"--mode", "ask"});
    else if (spec.access == "full") a.push_back("--force");
    if (sid) a.insert(a.end(), {"--resume", *sid});
    if (spec.model) a.insert(a.end(), {"--model", *spec.model});
    a.insert(a.end(), spec.extra_args.begin(), spec.extra_args.end());
    // The "--" ends the options, so a prompt that begins with a dash is not read as one. Extra
    // arguments must therefore stay in front of it.
    a.insert(a.end(), {"--", prompt});
    return a;
  }
  // The prompt is not among these arguments; `write_prompt` sends it through stdin.
  a = {"--mode", "json"};
  if (sid) a.insert(a.end(), {"--session", *sid});
  if (spec.instructions && agents::family(spec.def) == agents::Family::Pi) a.insert(a.end(), {"--append-system-prompt", *spec.instructions});
  if (spec.model) a.insert(a.end(), {"--model", *spec.model});
  a.insert(a.end(), spec.extra_args.begin(), spec.extra_args.end());
  return a;
}

std::vector<DriverMsg> map(Protocol protocol, const json& line, Turn& turn, std::uint64_t limit) {
  // Every protocol other than Cursor is read as pi's.
  if (protocol == Protocol::Cursor) return map_cursor(line, turn, limit);
  return map_pi(line, turn, limit);
}

std::unique_ptr<DriverImpl> make_driver(fs::path exe, LaunchSpec spec, DriverSender tx) {
  return std::make_unique<OneShotDriver>(std::move(exe), std::move(spec), std::move(tx));
}

}  // namespace runner::drivers::oneshot
