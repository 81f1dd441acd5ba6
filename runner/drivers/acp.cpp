#include "base/json/member.h"
#include "runner/drivers/acp.h"

#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "runner/brand/version.h"
#include "runner/drivers/acp_map.h"
#include "runner/agents/command.h"
#include "runner/agents/isolation.h"
#include "runner/drivers/line_writer.h"
#include "runner/agents/processes.h"
#include "runner/agents/registry.h"
#include "runner/drivers/rpc_peer.h"

namespace runner::drivers::acp {

using base::process::Child;
using base::process::Command;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using protocol::AgentEvent;

namespace {

using base::json::member;
struct PendingPermission {
  json id;
  json options;
};

// What the driver shares with its reader and prompt tasks. The two locks are
// never held together.
struct Shared {
  std::mutex state_lock;
  State state;
  std::mutex pending_lock;
  std::map<std::string, PendingPermission> pending;
};

void refuse_detached(const asio::any_io_executor& ex, rpc::Peer peer, json id) {
  asio::co_spawn(
      ex,
      [peer, id = std::move(id)]() mutable -> asio::awaitable<void> {
        (void)co_await peer.respond_error(std::move(id), -32601, "not supported by tavik");
      },
      asio::detached);
}

void permission_request(Shared& sh, const DriverSender& tx, std::uint64_t gen, const json& id, const json& params) {
  std::string key = id.dump();
  json tool_call = member(params, "toolCall") ? params["toolCall"] : json(nullptr);
  auto* opts = member(params, "options");
  json options = (opts && opts->is_array()) ? *opts : json::array();
  auto words = decision_words(options);
  {
    std::lock_guard lk(sh.pending_lock);
    sh.pending[key] = PendingPermission{id, options};
  }
  auto* kind = member(tool_call, "kind");
  auto* title = member(tool_call, "title");
  std::string tool = (kind && kind->is_string()) ? kind->get<std::string>()
                     : (title && title->is_string()) ? title->get<std::string>()
                                                     : std::string("tool");
  std::string t = (title && title->is_string()) ? title->get<std::string>() : std::string();
  auto* raw = member(tool_call, "rawInput");
  json input = raw ? *raw : tool_call;
  tx.send(DriverItem{gen, DriverMsg::Permission{key, std::move(tool), std::move(t), std::move(words), std::move(input)}});
}

// What an ACP agent sends: permission requests held for a person, its other
// requests refused, session updates mapped to events.
class AcpOutput final : public rpc::PeerOutput {
 public:
  AcpOutput(asio::any_io_executor ex, rpc::Peer peer, std::shared_ptr<Shared> sh, DriverSender tx, std::uint64_t gen)
      : PeerOutput(std::move(peer)), ex_(std::move(ex)), sh_(std::move(sh)), tx_(std::move(tx)), gen_(gen) {}

  bool take_raw(std::string_view line) override {
    std::unique_lock lk(sh_->state_lock);
    auto msgs = map_chunk_text(line, sh_->state);
    if (!msgs) return false;
    lk.unlock();
    for (auto& msg : *msgs) tx_.send(DriverItem{gen_, std::move(msg)});
    return true;
  }

 private:
  void incoming(const rpc::Incoming& in) override {
    if (in.id) {
      if (in.method == "session/request_permission") permission_request(*sh_, tx_, gen_, *in.id, in.params);
      else refuse_detached(ex_, peer_, *in.id);
    } else if (in.method == "session/update") {
      auto* u = member(in.params, "update");
      std::vector<DriverMsg> msgs;
      {
        std::lock_guard lk(sh_->state_lock);
        msgs = map_update(u ? *u : json(nullptr), sh_->state);
      }
      for (auto& msg : msgs) tx_.send(DriverItem{gen_, std::move(msg)});
    }
  }

  asio::any_io_executor ex_;
  std::shared_ptr<Shared> sh_;
  DriverSender tx_;
  std::uint64_t gen_;
};

asio::awaitable<void> prompt_task(rpc::Peer peer, json params, std::shared_ptr<Shared> sh, DriverSender tx,
                                  std::uint64_t gen) {
  auto r = co_await peer.request("session/prompt", std::move(params), kPromptLimit);
  std::optional<std::string> held;
  std::optional<json> usage;
  std::vector<DriverMsg> released;
  {
    std::lock_guard lk(sh->state_lock);
    if (sh->state.held_error) held = std::move(sh->state.held_error->second);
    sh->state.held_error.reset();
    usage = std::exchange(sh->state.last_usage, std::nullopt);
    released = release_held(sh->state);
  }
  auto done = finish_prompt(r, std::move(held), std::move(usage));
  if (!done) co_return;
  for (auto& m : released) tx.send(DriverItem{gen, std::move(m)});
  tx.send(DriverItem{gen, DriverMsg(std::move(*done))});
}

class AcpDriver final : public DriverImpl {
 public:
  AcpDriver(Child child, rpc::Peer peer, std::shared_ptr<LineWriter> writer, std::shared_ptr<Shared> sh,
            DriverSender tx, LaunchSpec spec)
      : child_(std::move(child)), peer_(std::move(peer)), writer_(std::move(writer)), sh_(std::move(sh)),
        tx_(std::move(tx)), spec_(std::move(spec)) {}

  DriverKind kind() const override { return DriverKind::Acp; }
  Child& child() { return child_; }

  asio::awaitable<base::Result<void>> open_session();

  asio::awaitable<base::Result<void>> turn(std::string prompt) override {
    {
      std::lock_guard lk(sh_->state_lock);
      sh_->state.text_emitted = false;
      sh_->state.held_error.reset();
      sh_->state.last_usage.reset();
    }
    json params = {{"sessionId", session_id_}, {"prompt", json::array({{{"type", "text"}, {"text", prompt}}})}};
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, prompt_task(peer_, std::move(params), sh_, tx_, spec_.generation), asio::detached);
    co_return base::ok();
  }

  asio::awaitable<base::Result<void>> interrupt() override {
    std::map<std::string, PendingPermission> taken;
    {
      std::lock_guard lk(sh_->pending_lock);
      taken.swap(sh_->pending);
    }
    for (auto& [key, p] : taken) {
      (void)co_await peer_.respond(p.id, cancelled_reply());
      tx_.send(DriverItem{spec_.generation, DriverMsg::PermissionCancelled{key}});
    }
    json params = {{"sessionId", session_id_}};
    co_return co_await peer_.notify("session/cancel", std::move(params));
  }

  asio::awaitable<base::Result<void>> approve(std::string id, Decision d) override {
    std::optional<PendingPermission> p;
    {
      std::lock_guard lk(sh_->pending_lock);
      auto it = sh_->pending.find(id);
      if (it == sh_->pending.end()) co_return base::ok();
      p = std::move(it->second);
      sh_->pending.erase(it);
    }
    // A full session's policy allows everything, standing grants included.
    auto reply = permission_reply(p->options, d, spec_.access == "full");
    if (!reply) {
      std::lock_guard lk(sh_->pending_lock);
      sh_->pending.emplace(id, std::move(*p));
      co_return reply.error();
    }
    co_return co_await peer_.respond(p->id, std::move(*reply));
  }

  asio::awaitable<base::Result<void>> answer_question(std::string, std::optional<Answers>) override {
    co_return base::ok();
  }

  asio::awaitable<void> close() override {
    co_await agents::kill_tree(child_);
    writer_->close();
  }

 private:
  asio::awaitable<base::Result<json>> set_model(const std::optional<std::string>& setter, const std::string& model) {
    if (!setter) {
      json params = {{"sessionId", session_id_}, {"modelId", model}};
      co_return co_await peer_.request("session/set_model", std::move(params), kRequestLimit);
    }
    json params = {{"sessionId", session_id_}, {"configId", *setter}, {"value", model}};
    co_return co_await peer_.request("session/set_config_option", std::move(params), kRequestLimit);
  }

  Child child_;
  rpc::Peer peer_;
  std::shared_ptr<LineWriter> writer_;
  std::shared_ptr<Shared> sh_;
  DriverSender tx_;
  LaunchSpec spec_;
  std::string session_id_;
};

asio::awaitable<base::Result<void>> AcpDriver::open_session() {
  const std::string& agent = spec_.def.id;
  json init = {{"protocolVersion", 1},
               {"clientCapabilities", {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
               {"clientInfo", {{"name", "tavik"}, {"version", runner::brand::version()}}}};
  auto ir = co_await peer_.request("initialize", std::move(init), kRequestLimit);
  if (!ir) co_return std::move(ir).error().context(fmt::format("{} ACP initialize", agent));
  json caps = member(*ir, "agentCapabilities") ? (*ir)["agentCapabilities"] : json(nullptr);

  std::optional<json> meta;
  auto fam = agents::family(spec_.def);
  if (spec_.instructions && fam == agents::Family::Grok) meta = json{{"rules", *spec_.instructions}};
  if (spec_.instructions && fam == agents::Family::Antigravity)
    meta = json{{"antigravity", {{"systemPrompt", {{"append", *spec_.instructions}}}}}};

  json reply;
  bool established = false;
  if (spec_.resume) {
    json params = with_meta({{"sessionId", *spec_.resume}, {"cwd", spec_.cwd}, {"mcpServers", json::array()}}, meta);
    auto* sc = member(caps, "sessionCapabilities");
    auto* res = sc ? member(*sc, "resume") : nullptr;
    auto* load = member(caps, "loadSession");
    base::Result<json> r = base::Error("agent cannot resume sessions");
    if (res && !res->is_null()) r = co_await peer_.request("session/resume", std::move(params), kRequestLimit);
    else if (load && load->is_boolean() && load->get<bool>())
      r = co_await peer_.request("session/load", std::move(params), kRequestLimit);
    if (r) {
      session_id_ = *spec_.resume;
      reply = std::move(*r);
      established = true;
    } else {
      auto msg = fmt::format("could not resume {} ({}); started a new conversation", *spec_.resume, r.error().chain());
      tx_.send(DriverItem{spec_.generation, DriverMsg(AgentEvent::Error{std::move(msg)})});
    }
  }
  if (!established) {
    json params = with_meta({{"cwd", spec_.cwd}, {"mcpServers", json::array()}}, meta);
    auto r = co_await peer_.request("session/new", std::move(params), kRequestLimit);
    if (!r) co_return r.error();
    auto* sid = member(*r, "sessionId");
    if (!sid || !sid->is_string()) co_return base::make_error("{} returned no sessionId", agent);
    session_id_ = sid->get<std::string>();
    reply = std::move(*r);
  }
  {
    std::lock_guard lk(sh_->state_lock);
    sh_->state.ready = true;
  }
  tx_.send(DriverItem{spec_.generation, DriverMsg::NativeId{session_id_}});

  if (auto mode = mode_to_set(reply, spec_.access)) {
    json params = {{"sessionId", session_id_}, {"modeId", *mode}};
    (void)co_await peer_.request("session/set_mode", std::move(params), kRequestLimit);
  }

  auto current = current_model(reply);
  if (spec_.model) {
    bool same = current && *current == *spec_.model;
    current = spec_.model;
    if (!same) {
      auto setter = preferred_model_setter(reply);
      auto* models = member(reply, "models");
      bool fallback = (models && models->is_object()) || spec_.resume.has_value();
      auto first = co_await set_model(setter, *spec_.model);
      if (!first) {
        if (!fallback)
          co_return base::make_error("{} rejected model `{}`: {}", agent, *spec_.model, first.error().chain());
        std::optional<std::string> other;
        if (!setter) other = "model";
        auto second = co_await set_model(other, *spec_.model);
        if (!second)
          co_return base::make_error("{} rejected model `{}`: {} (after {})", agent, *spec_.model,
                                     second.error().chain(), first.error().chain());
      }
    }
  }
  if (spec_.effort) {
    if (auto level = thought_level(reply, *spec_.effort); level && !level->current) {
      json params = {{"sessionId", session_id_}, {"configId", level->config_id}, {"value", level->value}};
      auto r = co_await peer_.request("session/set_config_option", std::move(params), kRequestLimit);
      if (!r) co_return base::make_error("{} rejected effort `{}`: {}", agent, *spec_.effort, r.error().chain());
    }
  }
  AgentEvent::Info info;
  info.native_id = session_id_;
  info.model = current;
  tx_.send(DriverItem{spec_.generation, DriverMsg(std::move(info))});
  co_return base::ok();
}

}  // namespace

base::process::Command command(const fs::path& exe, const LaunchSpec& spec) {
  Command cmd = agents::base_command(exe, spec);
  cmd.args(spec.def.args);
  if (spec.agent_home) cmd.args(agents::isolation::args(spec.def, *spec.agent_home));
  if (spec.instructions && agents::family(spec.def) == agents::Family::Pi) cmd.args({"--append-system-prompt", *spec.instructions});
  cmd.args(spec.extra_args);
  return cmd;
}

asio::awaitable<base::Result<std::unique_ptr<DriverImpl>>> spawn(fs::path exe, LaunchSpec spec, DriverSender tx) {
  auto ex = co_await asio::this_coro::executor;
  auto cmd = command(exe, spec);
  auto child = base::process::spawn(ex, cmd);
  if (!child) co_return base::Error(fmt::format("spawn {}", exe.string()), child.error());
  if (auto pid = child->id()) agents::track(static_cast<std::uint32_t>(*pid));
  auto writer = std::make_shared<LineWriter>(child->take_stdin());
  rpc::Peer peer(writer, "acp");
  auto tail = agents::spawn_stderr_tail(child->take_stderr());
  auto sh = std::make_shared<Shared>();
  sh->state.antigravity = spec.def.id == "antigravity";
  sh->state.tool_output_limit = spec.tool_output_limit;
  auto output = std::make_shared<AcpOutput>(ex, peer, sh, tx, spec.generation);
  asio::co_spawn(ex, read_output_then_report_exit(child->take_stdout(), output, tail, tx, spec.generation,
                                                  child->exit_watch()),
                 asio::detached);
  auto driver = std::make_unique<AcpDriver>(std::move(*child), peer, writer, sh, tx, spec);
  auto opened = co_await driver->open_session();
  if (!opened) {
    co_await agents::kill_tree(driver->child());
    co_return opened.error();
  }
  co_return std::unique_ptr<DriverImpl>(std::move(driver));
}

}  // namespace runner::drivers::acp
