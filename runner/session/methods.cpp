/*
 * Turns one `session.*` request into work on the manager and the outcome into a JSON reply.
 * `call_method` picks the branch by name and parses the parameters; it then calls the manager
 * directly, hands a store write to `off_runtime`, or, for approvals and answers, sends a command
 * to the session's runner through `exchange` and waits for its reply. A hub's right to decide or
 * answer is checked before that command goes out. Single session records leave through
 * `for_caller`. No state is kept here between calls.
 */
#include "runner/session/methods.h"

#include "base/async/channel.h"
#include "base/json/json.h"
#include "runner/config/access.h"

namespace runner::session {

using base::Error;
using base::Result;
using nlohmann::json;

Result<json> for_caller(const SessionMeta& m, const Origin& origin) {
  if (origin.is_local()) return m.to_value();
  // The fields are hidden in a copy, as `hide_from_hub` changes what it is given and `m` belongs
  // to the caller.
  SessionMeta v = m;
  hide_from_hub(v);
  return v.to_value();
}

// A value of the wrong type counts as absent: `"request_id": 7` is later refused as a missing
// parameter, and `"mode": 3` is passed on as no mode.
static std::optional<std::string> opt_str(const json& p, const char* k) {
  if (!p.is_object()) return std::nullopt;
  auto it = p.find(k);
  if (it == p.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A hub answers the requests (`what`) only of the sessions it created: an
// answer reaches a turn that may run with more access than the hub's link.
// At `full` the person gave the hub their trust, and it answers the shared
// local sessions it sees too.
static Result<void> hub_may_answer(Manager& mgr, const std::string& sid, const Origin& origin, const char* what) {
  // A local caller passes without a lookup, so for it an unknown session is first reported by
  // `exchange`.
  if (origin.is_local()) return base::ok();
  BASE_ASSIGN_OR_RETURN(auto m, mgr.get(sid));
  // All three must hold: a local session, visible to this hub, over a link at `full`. Another
  // hub's session fails the first test and then the URL comparison below, so even `full` does not
  // open it.
  if (m.origin == "local" && can_see(origin, m) && config::link_access(mgr.cfg(), origin) == config::Access::Full)
    return base::ok();
  if (m.origin != origin.url)
    return base::make_error("session `{}` was not started by this hub: its {} are answered on this computer", m.id,
                            what);
  return base::ok();
}

// Besides, a hub whose link may only read allows nothing.
static Result<void> hub_may_decide(Manager& mgr, const std::string& sid, const Origin& origin, drivers::Decision d) {
  BASE_TRY(hub_may_answer(mgr, sid, origin, "permission requests"));
  if (origin.is_local()) return base::ok();
  // One copy of the configuration serves both the test and the word in the error, so the two
  // cannot disagree if it changes in between. A denial passes at whatever access the link has.
  auto cfg = mgr.cfg();
  if (d != drivers::Decision::Deny && config::link_access(cfg, origin) < config::Access::Ask)
    return base::make_error("this hub's link has `{}` access: it may only deny", config::link_access_word(cfg, origin));
  return base::ok();
}

// Sends `cmd` to the session's runner and waits for the one answer it gives through the `Reply`
// inside the command. `reply` must be the caller's last share besides the command's own, and `rx`
// the other end of the same channel.
static boost::asio::awaitable<Result<json>> exchange(Manager& mgr, const std::string& sid, Cmd& cmd,
                                                     std::shared_ptr<Reply> reply,
                                                     base::async::OneshotReceiver<Result<void>> rx) {
  auto h = mgr.handle(sid);
  if (!h) co_return h.error();
  bool sent = h->second.tx.send(std::move(cmd));
  // Dropped before the wait: now only the command keeps the sender alive. If the runner ends with
  // the command still unread, the sender goes with it and the wait ends empty; a share kept here
  // would leave the wait hanging.
  reply.reset();
  if (!sent) co_return Error("session is closed");
  auto r = co_await rx.wait();
  // Two layers: an empty result means nobody answered, while an error inside it is the runner's
  // own refusal, such as a request no longer pending.
  if (!r) co_return Error("session is closed");
  if (!*r) co_return (*r).error();
  co_return json{{"ok", true}};
}

// The answers of `session.answer`: each question's one text or list of texts.
static std::optional<drivers::Answers> read_answers(const json& params) {
  // No `answers` object gives nullopt, not an empty map: the runner passes that on and reports the
  // question as "cancelled" rather than answered by the client.
  if (!(params.is_object() && params.contains("answers") && params["answers"].is_object())) return std::nullopt;
  drivers::Answers a;
  for (auto it = params["answers"].begin(); it != params["answers"].end(); ++it) {
    std::vector<std::string> list;
    // Anything but strings is dropped, yet the question keeps its key: {"a": "x", "b": ["y", 3],
    // "c": 5} becomes a: [x], b: [y], c: [].
    if (it->is_string()) list.push_back(it->get<std::string>());
    else if (it->is_array())
      for (const auto& e : *it)
        if (e.is_string()) list.push_back(e.get<std::string>());
    a[it.key()] = std::move(list);
  }
  return a;
}

// `session.history`: the events after `after_seq`, or one page of them.
static Result<json> history_call(Manager& mgr, const std::string& sid, const json& params) {
  uint64_t after_seq = 0;
  std::optional<uint64_t> limit, page;
  if (params.is_object()) {
    // Reads a non-negative integer; a fraction, a string or a negative number counts as not given,
    // so `after_seq` -5 reads from 0. The signed branch is needed because a json value built from
    // a signed C++ integer is stored as signed even when positive.
    auto count = [&](const char* k) -> std::optional<uint64_t> {
      auto it = params.find(k);
      if (it == params.end() || !it->is_number_integer()) return std::nullopt;
      if (it->is_number_unsigned()) return it->get<uint64_t>();
      auto v = it->get<int64_t>();
      return v < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(v));
    };
    after_seq = count("after_seq").value_or(0);
    limit = count("limit");
    page = count("page");
  }
  bool more = false;
  auto h = mgr.history(sid, after_seq, limit, page, &more);
  if (!h) return h.error();
  json out = json::array();
  for (const auto& e : *h) out.push_back(protocol::event_envelope_to_value(e));
  // Without `page` the reply is the bare array, and `more` is not reported.
  if (!page) return out;
  // A page: the same members as the text form of `Manager::history_text`.
  return json{{"events", std::move(out)}, {"last_seq", h->empty() ? after_seq : h->back().seq}, {"more", more}};
}

// The parameters taken by reference must outlive the whole await, since the coroutine reads them
// after it has been suspended.
boost::asio::awaitable<Result<json>> call_method(std::shared_ptr<Manager> mgr, const std::string& m,
                                                 const json& params, const std::string& sid, const Origin& origin,
                                                 std::function<void()>& after) {
  if (m == "session.list") {
    // The one writer of the reply; a caller that needs a value reads it back.
    auto q = read_list_query(params);
    if (!q) co_return q.error();
    std::string text;
    if (auto r = mgr->list_text(origin, *q, text); !r) co_return r.error();
    co_return base::json::parse_value(text);
  }
  if (m == "session.get") {
    auto g = mgr->get(sid);
    if (!g) co_return g.error();
    co_return for_caller(*g, origin);
  }
  if (m == "session.create") {
    auto p = config::CreateParams::from_value(params);
    if (!p) co_return Error("session.create params: " + p.error().message());
    // Set after parsing, so the origin is the connection's and not something the parameters could
    // claim.
    p->origin = origin;
    // Off the runtime, as every write of the store: its fsync would hold up
    // every session's events meanwhile.
    auto r = co_await mgr->off_runtime([&] { return mgr->create(std::move(*p)); });
    if (!r) co_return r.error();
    co_return for_caller(*r, origin);
  }
  if (m == "session.turn") {
    auto p = config::TurnParams::from_value(params);
    if (!p) co_return Error("session.turn params: " + p.error().message());
    p->create.origin = origin;
    auto r = co_await mgr->off_runtime([&] { return mgr->prepare_turn(std::move(*p)); });
    if (!r) co_return r.error();
    auto view = for_caller(r->first, origin);
    if (!view) co_return view.error();
    json out = {{"session", *view}, {"session_id", r->second.session_id}, {"turn_id", r->second.turn_id}};
    // std::function needs a copyable target, so the prepared prompt is held by a shared pointer.
    // It is moved out only after `out` has taken both ids from it; an error return above leaves
    // `after` unset and the turn unstarted.
    auto pp = std::make_shared<PreparedPrompt>(std::move(r->second));
    after = [pp] { std::move(*pp).start(); };
    co_return out;
  }
  if (m == "session.prompt") {
    auto text = opt_str(params, "text").value_or("");
    co_return mgr->prompt(sid, text, opt_str(params, "mode"), opt_str(params, "turn_id"), origin);
  }
  if (m == "session.warm" || m == "session.abort") {
    auto r = m == "session.warm" ? mgr->warm(sid) : mgr->abort(sid);
    if (!r) co_return r.error();
    co_return json{{"ok", true}};
  }
  if (m == "session.close") {
    if (auto may = mgr->hub_may_change(sid, origin); !may) co_return may.error();
    auto r = co_await mgr->close(sid);
    if (!r) co_return r.error();
    co_return json{{"ok", true}};
  }
  if (m == "session.approve") {
    auto rid = opt_str(params, "request_id");
    auto word = opt_str(params, "decision");
    if (!rid) co_return Error("missing parameter `request_id`");
    if (!word) co_return Error("missing parameter `decision`");
    auto d = drivers::parse_decision(*word);
    if (!d) co_return Error(config::kDecisionRefusal);
    // Checked once the decision is known, because a denial is allowed where an approval is not.
    if (auto r = hub_may_decide(*mgr, sid, origin, *d); !r) co_return r.error();
    auto chan = base::async::oneshot<Result<void>>();
    auto reply = std::make_shared<Reply>(std::move(chan.first));
    Cmd cmd = Cmd::Approve{*rid, *d, reply};
    co_return co_await exchange(*mgr, sid, cmd, std::move(reply), std::move(chan.second));
  }
  if (m == "session.answer") {
    auto rid = opt_str(params, "request_id");
    if (!rid) co_return Error("missing parameter `request_id`");
    if (auto r = hub_may_answer(*mgr, sid, origin, "questions"); !r) co_return r.error();
    std::optional<drivers::Answers> answers = read_answers(params);
    auto chan = base::async::oneshot<Result<void>>();
    auto reply = std::make_shared<Reply>(std::move(chan.first));
    Cmd cmd = Cmd::Answer{*rid, std::move(answers), reply};
    co_return co_await exchange(*mgr, sid, cmd, std::move(reply), std::move(chan.second));
  }
  if (m == "session.history") co_return history_call(*mgr, sid, params);
  if (m == "session.configure") {
    auto p = config::ConfigureParams::from_value(params);
    if (!p) co_return Error("session.configure params: " + p.error().message());
    auto r = co_await mgr->off_runtime([&] { return mgr->configure_as(sid, *p, origin); });
    if (!r) co_return r.error();
    co_return for_caller(*r, origin);
  }
  co_return base::make_error("unknown method `{}`", m);
}

}  // namespace runner::session
