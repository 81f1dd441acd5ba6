/*
 * Asks an installed agent which models it offers by starting it briefly and reading its answer.
 * `probe_models` picks the probe by protocol. Most probes hold a conversation with a child: they
 * spawn it, start a reader task on its output, send requests, wait with a time limit and call
 * `end_probe` before using or returning the result. The pi probe falls back to a printed table,
 * and `probe_listing` reads only the printed lines of a `models` command. `codex_model_entry` and
 * `listing_entry` turn one reported item into a JSON entry, or none when it should not be listed.
 */
#include "base/json/member.h"
#include "runner/drivers/models_probe.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/channel.h"
#include "base/async/task.h"
#include "base/async/timeout.h"
#include "base/utf8.h"
#include "runner/brand/version.h"
#include "runner/drivers/acp_map.h"
#include "runner/drivers/claude.h"
#include "runner/drivers/codex.h"
#include "runner/agents/command.h"
#include "runner/drivers/output_loop.h"
#include "runner/agents/isolation.h"
#include "runner/drivers/line_writer.h"
#include "runner/agents/models_cache.h"
#include "runner/drivers/pi_models.h"
#include "runner/agents/processes.h"
#include "runner/agents/registry.h"
#include "runner/drivers/rpc_peer.h"

namespace runner::drivers {

using base::process::Child;
using base::process::Command;
using base::process::Stdio;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

using Models = base::Result<std::vector<json>>;

using base::json::member;
using base::json::copy_or_null;
// Replies go to the peer; the agent's own requests are refused; the rest is ignored.
class ReplyRouter final : public rpc::PeerOutput {
 public:
  ReplyRouter(asio::any_io_executor ex, rpc::Peer peer, bool refuse_requests)
      : PeerOutput(std::move(peer)), ex_(std::move(ex)), refuse_requests_(refuse_requests) {}

 private:
  void incoming(const rpc::Incoming& in) override {
    // A message without an id is a notification and expects no reply, so there is nothing to
    // refuse.
    if (!refuse_requests_ || !in.id || in.method.empty()) return;
    json id = *in.id;
    // `incoming` is not a coroutine and can't await the write, so the refusal runs on its own,
    // with copies of the peer and the id because `in` may be gone by then.
    asio::co_spawn(
        ex_,
        [peer = peer_, id]() mutable -> asio::awaitable<void> {
          (void)co_await peer.respond_error(id, -32601, "not supported");
        },
        asio::detached);
  }

  asio::any_io_executor ex_;
  bool refuse_requests_;
};

asio::awaitable<void> reply_router(Pipe out, rpc::Peer peer, bool refuse_requests) {
  ReplyRouter router(co_await asio::this_coro::executor, std::move(peer), refuse_requests);
  co_await read_output(out, router);
}

// Stops the reader, then the process tree.
asio::awaitable<void> end_probe(base::async::Task& reader, Child& child) {
  reader.abort();
  co_await agents::kill_tree(child);
}

// Hands over, once, the inner response of claude's reply to the initialize request.
class ClaudeInitReply final : public OutputProtocol {
 public:
  explicit ClaudeInitReply(base::async::OneshotSender<json> tx) : tx_(std::move(tx)) {}

  bool take(json& v) override {
    auto* t = member(v, "type");
    auto* resp = member(v, "response");
    auto* rid = resp ? member(*resp, "request_id") : nullptr;
    // Any other line returns true and leaves the sender unused; false is returned only once the
    // reply has been handed over.
    if (!(t && *t == "control_response" && rid && *rid == "tavik-init")) return true;
    // A reply without an inner response still sends null, so the waiting probe wakes at once
    // instead of sitting out its 20 seconds.
    tx_.send(resp->contains("response") ? (*resp)["response"] : json(nullptr));
    return false;
  }

 private:
  base::async::OneshotSender<json> tx_;
};

asio::awaitable<void> claude_init_reply(Pipe out, base::async::OneshotSender<json> tx) {
  ClaudeInitReply reply(std::move(tx));
  co_await read_output(out, reply);
}

// Never returns an error: a failed spawn, a timeout and a reply without usable entries all end in
// the default models.
asio::awaitable<Models> probe_claude(const fs::path& exe) {
  auto ex = co_await asio::this_coro::executor;
  auto spec = agents::probe_spec("claude", Protocol::Claude);
  Command cmd = agents::base_command(exe, spec);
  cmd.args({"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
            "--no-session-persistence"});
  auto child = base::process::spawn(ex, cmd);
  if (!child) co_return claude::default_models();
  LineWriter in(child->take_stdin());
  (void)co_await in.write_json(claude::initialize_line());
  auto ch = base::async::oneshot<json>();
  auto out = child->take_stdout();
  auto reader = base::async::spawn(ex, claude_init_reply(std::move(*out), std::move(ch.first)));
  // There are two layers to check: `got` is empty on a timeout, and `*got` when the wait ended
  // without a value.
  auto got = co_await base::async::with_timeout(*base::Clock::system(), 20s, ch.second.wait());
  co_await end_probe(reader, *child);
  std::vector<json> models;
  if (got && *got) {
    if (auto* ms = member(**got, "models"); ms && ms->is_array())
      for (const auto& e : *ms)
        if (auto m = claude::next_model_entry(e)) models.push_back(std::move(*m));
  }
  if (models.empty()) co_return claude::default_models();
  co_return models;
}

asio::awaitable<Models> probe_codex(const fs::path& exe) {
  auto ex = co_await asio::this_coro::executor;
  auto cmd = codex::app_server(exe, agents::probe_spec("codex", Protocol::Codex));
  auto child = base::process::spawn(ex, cmd);
  if (!child) co_return child.error();
  auto writer = std::make_shared<LineWriter>(child->take_stdin());
  rpc::Peer peer(writer, "codex");
  // False here: requests from the server are left unanswered, and only replies matter to this
  // probe.
  auto reader = base::async::spawn(ex, reply_router(std::move(*child->take_stdout()), peer, false));
  Models result = std::vector<json>{};
  // The handshake comes before the first "model/list"; if it fails, its error is the result and no
  // page is asked for.
  if (auto init = co_await codex::initialize(peer); !init) {
    result = init.error();
  } else {
    json cursor = nullptr;
    std::vector<json> all;
    // Bounds the paging at 20 requests of 100 models each, in case the server keeps returning new
    // cursors.
    for (int page = 0; page < 20; ++page) {
      json params = {{"limit", 100}, {"cursor", cursor}};
      auto r = co_await peer.request("model/list", std::move(params), 20s);
      if (!r) {
        // An error on a later page discards the models of the earlier ones; a partial list is not
        // returned as if it were whole.
        result = r.error();
        break;
      }
      if (auto* data = member(*r, "data"); data && data->is_array())
        for (const auto& m : *data)
          if (auto e = codex_model_entry(m)) all.push_back(std::move(*e));
      auto* next = member(*r, "nextCursor");
      // The last page has no string cursor. A cursor equal to the one just sent would fetch the
      // same page again, so it ends the paging too.
      if (!next || !next->is_string() || *next == cursor) {
        result = std::move(all);
        break;
      }
      cursor = *next;
      // When the last allowed page still names a next one, the models gathered so far are
      // returned; without this the result would stay the empty list.
      if (page == 19) result = std::move(all);
    }
  }
  co_await end_probe(reader, *child);
  co_return result;
}

asio::awaitable<Models> probe_acp(const fs::path& exe, const AgentDef& def) {
  auto ex = co_await asio::this_coro::executor;
  auto spec = agents::probe_spec(def.id, Protocol::Acp);
  // Replaces the definition before `base_command` sees the spec, so that the command is built from
  // the caller's `def`.
  spec.def = def;
  auto home = agents::isolation::probe_home(def);
  if (home) spec.agent_home = home->string();
  Command cmd = agents::base_command(exe, spec);
  cmd.args(def.args);
  // The isolation arguments follow the definition's own and are added only when there is a probe
  // home.
  if (home) cmd.args(agents::isolation::args(def, *home));
  auto child = base::process::spawn(ex, cmd);
  if (!child) co_return child.error();
  auto writer = std::make_shared<LineWriter>(child->take_stdin());
  rpc::Peer peer(writer, "acp");
  auto reader = base::async::spawn(ex, reply_router(std::move(*child->take_stdout()), peer, true));
  Models result = std::vector<json>{};
  json init = {{"protocolVersion", 1}, {"clientCapabilities", json::object()},
               {"clientInfo", {{"name", "tavik"}, {"version", runner::brand::version()}}}};
  auto ir = co_await peer.request("initialize", std::move(init), 30s);
  if (!ir) {
    result = ir.error();
  } else {
    json params = {{"cwd", spec.cwd}, {"mcpServers", json::array()}};
    // The models are read from the reply to "session/new", so a session has to be opened just to
    // list them.
    auto sr = co_await peer.request("session/new", std::move(params), 30s);
    if (!sr) {
      result = sr.error();
    } else {
      if (auto* sid = member(*sr, "sessionId"); sid && sid->is_string()) {
        auto* caps = member(*ir, "agentCapabilities");
        auto* sc = caps ? member(*caps, "sessionCapabilities") : nullptr;
        // Removes the session this probe opened, by the first method the agent advertises:
        // "delete" if present, otherwise "close", never both. The outcome is ignored, so a failed
        // cleanup costs at most its 5 seconds and not the models.
        for (const char* m : {"delete", "close"}) {
          if (!sc || !sc->is_object() || !sc->contains(m)) continue;
          json close = {{"sessionId", *sid}};
          (void)co_await peer.request(std::string("session/") + m, std::move(close), 5s);
          break;
        }
      }
      result = acp::models_of(*sr);
    }
  }
  co_await end_probe(reader, *child);
  co_return result;
}

// Tries the rpc mode first and the printed table second. A failed spawn, a timeout and an empty or
// unreadable model list all lead to the table run, and if that fails too the result is an empty
// list, not an error.
asio::awaitable<Models> probe_pi(const fs::path& exe, const AgentDef& def) {
  auto ex = co_await asio::this_coro::executor;
  auto spec = agents::probe_spec(def.id, Protocol::Pi);
  spec.def = def;
  {
    Command cmd = agents::base_command(exe, spec);
    cmd.args({"--mode", "rpc", "--no-session"});
    cmd.stderr_to(Stdio::kNull);
    auto child = base::process::spawn(ex, cmd);
    if (child) {
      auto in = std::make_shared<LineWriter>(child->take_stdin());
      // Both requests go out in a single write, one JSON line each, under separate request ids.
      std::string lines = json{{"id", oneshot::kPiStateRequestId}, {"type", "get_state"}}.dump() + "\n" +
                          json{{"id", oneshot::kPiModelsRequestId}, {"type", "get_available_models"}}.dump() + "\n";
      (void)co_await in->write(std::move(lines));
      auto sh = std::make_shared<oneshot::PiProbeShared>();
      auto ch = base::async::oneshot<json>();
      sh->models_reply.emplace(std::move(ch.first));
      auto reader = base::async::spawn(ex, oneshot::pi_probe_reader(std::move(*child->take_stdout()), sh));
      auto got = co_await base::async::with_timeout(*base::Clock::system(), 30s, ch.second.wait());
      in->close();
      co_await end_probe(reader, *child);
      if (got && *got) {
        auto list = oneshot::parse_pi_rpc_models(**got, sh->current());
        // An empty list counts as no answer, so the table run still gets its chance.
        if (list && !list->empty()) co_return std::move(*list);
      }
    }
  }
  // The table run, with the definition's environment like the first one:
  // output only, no colours, bounded.
  auto table_spec = agents::probe_spec(def.id, Protocol::Pi);
  table_spec.def = def;
  Command cmd = agents::base_command(exe, table_spec);
  cmd.arg("--list-models");
  cmd.env("NO_COLOR", "1").env("TERM", "dumb");
  auto r = co_await agents::run_command_with_timeout(std::move(cmd), 30s);
  if (!r) co_return std::vector<json>{};
  // The cut at 2097152 bytes may fall inside a UTF-8 character, which is why the text is decoded
  // lossily afterwards.
  std::string text = r->size() > 2097152 ? r->substr(0, 2097152) : *r;
  co_return oneshot::parse_pi_list_models(base::utf8::decode_lossy(text));
}

asio::awaitable<Models> probe_listing(const fs::path& exe, const AgentDef& def) {
  if (def.id != "cursor" && def.id != "opencode" && def.id != "grok") co_return std::vector<json>{};
  std::vector<std::string> args{"models"};
  auto r = co_await agents::run_with_timeout(exe.string(), args, 30s);
  if (!r) {
    // An authentication error is returned at once; any other failure gets one more try after a
    // short pause.
    if (agents::models_cache::is_auth_error(r.error().message())) co_return r.error();
    co_await base::Clock::system()->sleep(800ms);
    r = co_await agents::run_with_timeout(exe.string(), args, 30s);
    if (!r) co_return r.error();
  }
  std::vector<json> out;
  std::string_view text = *r;
  size_t start = 0;
  // Each step moves `start` past the line feed, or past the end on the last line: "a\nb" gives
  // starts 0 and 2, then 4, which ends the loop. After a final line feed one empty line is left,
  // which `listing_entry` rejects. The list stops at 300 entries.
  while (start <= text.size() && out.size() < 300) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    auto line = base::utf8::trim(text.substr(start, nl - start));
    start = nl + 1;
    if (auto e = listing_entry(def.id, line)) out.push_back(std::move(*e));
  }
  co_return out;
}


}  // namespace

std::optional<json> codex_model_entry(const json& m) {
  if (auto* h = member(m, "hidden"); h && h->is_boolean() && h->get<bool>()) return std::nullopt;
  // Stays null when neither "model" nor "id" is a string; the entry is still returned.
  json id = nullptr;
  if (auto* v = member(m, "model"); v && v->is_string()) id = *v;
  else if (auto* i = member(m, "id"); i && i->is_string()) id = *i;
  json efforts = json::array();
  // An effort may be an object or a plain value: {"reasoningEffort": "high"} and "high" both
  // become "high".
  if (auto* e = member(m, "supportedReasoningEfforts"); e && e->is_array())
    for (const auto& x : *e) efforts.push_back(x.is_object() && x.contains("reasoningEffort") ? x["reasoningEffort"] : x);
  return json{{"id", id},
              {"name", copy_or_null(m, "displayName")},
              {"description", copy_or_null(m, "description")},
              {"default", copy_or_null(m, "isDefault")},
              {"efforts", efforts},
              {"default_effort", copy_or_null(m, "defaultReasoningEffort")}};
}

std::optional<json> listing_entry(std::string_view agent, std::string_view line) {
  if (agent == "cursor") {
    // Splits at the first " - ", so "m1 - Model - One" gives the id "m1" and the name "Model -
    // One". A heading such as "Some models - all" is rejected, because its id would contain a
    // space.
    auto at = line.find(" - ");
    if (at == std::string_view::npos) return std::nullopt;
    auto id = base::utf8::trim(line.substr(0, at));
    if (id.empty() || id.find(' ') != std::string_view::npos) return std::nullopt;
    return json{{"id", std::string(id)}, {"name", std::string(base::utf8::trim(line.substr(at + 3)))}};
  }
  if (agent == "opencode") {
    // Only a single word with a slash counts, so headings and blank lines drop out; the whole word
    // is both id and name.
    if (line.find('/') == std::string_view::npos || base::utf8::has_white_space(line)) return std::nullopt;
    return json{{"id", std::string(line)}, {"name", std::string(line)}};
  }
  if (agent == "grok") {
    if (!line.starts_with("* ") && !line.starts_with("- ")) return std::nullopt;
    auto rest = base::utf8::trim_start(line.substr(2));
    // Finds the end of the first word: `end` advances until trimming the remainder would shorten
    // it, which means white space starts there. For "* m1 (default)", `rest` is "m1 (default)",
    // the scan stops at 2 and the word is "m1".
    size_t end = 0;
    while (end < rest.size() && base::utf8::trim_start(rest.substr(end)).size() == rest.size() - end) ++end;
    if (end == 0) return std::nullopt;
    std::string word(rest.substr(0, end));
    return json{{"id", word}, {"name", word}};
  }
  return std::nullopt;
}

// Takes `exe` and `def` by value: the probes hold references to them across their waits, and this
// coroutine's frame keeps them alive until the probe is done.
asio::awaitable<Models> probe_models(fs::path exe, AgentDef def) {
  switch (def.protocol) {
    case Protocol::Claude: co_return co_await probe_claude(exe);
    case Protocol::Codex: co_return co_await probe_codex(exe);
    case Protocol::Acp: co_return co_await probe_acp(exe, def);
    case Protocol::Pi: co_return co_await probe_pi(exe, def);
    case Protocol::Cursor: co_return co_await probe_listing(exe, def);
  }
  co_return std::vector<json>{};
}

}  // namespace runner::drivers
