/*
 * Finds the function for a query name, runs it and answers with JSON data plus a revision.
 * `dispatch_query` searches `kQueries` and awaits the handler it finds; `query_now` searches the
 * smaller `kQueriesNow` and hands back a plain function. Queries in both tables share one
 * implementation through `run_now`, so both routes give the same answer. Handlers that need an
 * account first resolve the caller's scope, then workspace, parameters and store as required, and
 * the first step that fails ends the call with its own error.
 */
#include <algorithm>

#include "base/json/write.h"
#include "base/utf8.h"
#include "desktop-core/computer/host_port.h"
#include "desktop-core/kernel/args.h"
#include "desktop-core/facade/conversation_view.h"
#include "desktop-core/facade/dispatch.h"
#include "desktop-core/facade/helpers.h"
#include "desktop-core/facade/services.h"
#include "desktop-core/facade/shell_state.h"
#include "desktop-core/messages/inbox_state.h"
#include "desktop-core/messages/inbox_tasks.h"
#include "desktop-core/net/gateway.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/storage/account_store.h"
#include "desktop-core/storage/operations.h"

namespace desktop_core::facade {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

using Handler = asio::awaitable<CallOutcome> (*)(std::shared_ptr<Core>, const CallerContext&, const json&);

// Holds at most one entry, the identity of the open scope; signed out, the list is empty rather
// than an error.
std::vector<ShellIdentity> signed_in_accounts(const KernelShared& k) {
  auto s = k.current_scope();
  if (!s) return {};
  return {s->identity()};
}

// Must answer when signed out too: without a scope the shell and rebuild parts stay unset and the
// call still succeeds. With a scope, a failed shell read fails the whole bootstrap.
asio::awaitable<CallOutcome> get_bootstrap(std::shared_ptr<Core> core, const CallerContext&, const json&) {
  auto k = core->shared();
  AppBootstrapSnapshot b;
  b.theme = core->kernel()->preferences().theme;
  b.accounts = signed_in_accounts(*k);
  b.active_account_key = k->current_account_key();
  if (auto s = k->current_scope()) {
    auto shell = co_await shell_state(k, s);
    if (!shell.ok()) co_return std::move(shell).error();
    b.shell = std::move(*shell);
    // The store sits behind an interface, and only the SQLite one can report what a rebuild
    // carried over. With another store, or with nothing carried over, `store_rebuilt` stays unset.
    if (auto* sq = dynamic_cast<storage::SqliteAccountStore*>(s->store().get()))
      if (const auto& c = sq->store().carried_over())
        b.store_rebuilt = StoreCarriedOver{c->outbox_carried, c->outbox_lost, c->drafts_carried, c->drafts_lost, c->complete};
  }
  b.stage = k->stage;
  b.version = k->version;
  b.build = k->build;
  b.locale = core->kernel()->language_state().locale;
  // The sign-in service may be empty, in which case no invite code is reported.
  if (auto& si = core->services()->sign_in) b.pending_invite_code = si->pending_invite_code();
  uint64_t rev = k->current_rev();
  co_return CallResult{rev, facade::value_or_null(b)};
}

// The queries below never wait: they run as plain functions, so the core can
// answer them where the call arrives (`answer_now`).
CallOutcome accounts_now(const Core& core, const CallerContext&, const json&) {
  auto k = core.shared();
  auto accounts = signed_in_accounts(*k);
  uint64_t rev = k->current_rev();
  json list = json::array();
  for (const auto& a : accounts) list.push_back(facade::value_or_null(a));
  return CallResult{rev, std::move(list)};
}

CallOutcome language_now(const Core& core, const CallerContext&, const json&) {
  uint64_t rev = core.shared()->current_rev();
  return CallResult{rev, facade::value_or_null(core.kernel()->language_state())};
}

CallOutcome app_info_now(const Core& core, const CallerContext&, const json&) {
  auto k = core.shared();
  uint64_t rev = k->current_rev();
  json data = json::object();
  data["stage"] = base::json::to_value(k->stage);
  data["version"] = k->version;
  data["build"] = k->build;
  data["platform"] = k->client_context().platform;
  return CallResult{rev, std::move(data)};
}

struct NowEntry {
  std::string_view name;
  QueryNow handler;
};
// A name listed here also needs its entry in `kQueries`, built with `run_now` from the same
// function; otherwise the immediate and the awaited call could answer differently.
constexpr NowEntry kQueriesNow[] = {
    {"auth.getAccounts", &accounts_now},
    {"system.getAppInfo", &app_info_now},
    {"settings.getLanguage", &language_now},
};

// Gives a plain query the coroutine shape of `Handler`. The function is a template argument, so
// each one yields its own address, usable in a constexpr table. `core` is held by value in the
// coroutine, but `caller` and `params` are references that have to outlive it.
template <QueryNow F>
asio::awaitable<CallOutcome> run_now(std::shared_ptr<Core> core, const CallerContext& caller, const json& params) {
  co_return F(*core, caller, params);
}
constexpr Handler get_accounts = &run_now<&accounts_now>;
constexpr Handler get_app_info = &run_now<&app_info_now>;
constexpr Handler get_language = &run_now<&language_now>;

asio::awaitable<CallOutcome> workspace_list(std::shared_ptr<Core> core, const CallerContext& caller, const json&) {
  auto s = core->shared()->require_scope(caller);
  if (!s.ok()) co_return std::move(s).error();
  auto store = facade::store_of(**s);
  if (!store.ok()) co_return std::move(store).error();
  auto r = co_await storage::list_cache::cached_workspaces(*store);
  if (!r.ok()) co_return std::move(r).error();
  json list = json::array();
  for (auto& w : r->value) list.push_back(std::move(w));
  // The revision comes from the read that produced the rows, not from a later look at the scope,
  // so the two belong together.
  co_return CallResult{r->rev, std::move(list)};
}

asio::awaitable<CallOutcome> workspace_get_shell(std::shared_ptr<Core> core, const CallerContext& caller,
                                                 const json& params) {
  auto s = core->shared()->require_scope(caller);
  if (!s.ok()) co_return std::move(s).error();
  auto scope = *s;
  // Naming a workspace enters it for this window before the shell is built, because `shell_state`
  // reads the scope's active workspace. Without the parameter nothing is entered. A refused
  // workspace ends the call here.
  if (auto ws = args::optional_str(params, "workspaceId", "workspace_id")) {
    auto entered = scope->activate_workspace(caller.windowId, *ws);
    if (!entered.ok()) co_return std::move(entered).error();
  }
  auto shell = co_await shell_state(core->shared(), scope);
  if (!shell.ok()) co_return std::move(shell).error();
  uint64_t rev = scope->current_rev();
  co_return CallResult{rev, facade::value_or_null(*shell)};
}

// The catalog has `api.request` both as a query and as a command; this is the query side.
asio::awaitable<CallOutcome> api_request_query(std::shared_ptr<Core> core, const CallerContext& caller,
                                               const json& params) {
  co_return co_await facade::api_request(core, caller, params);
}

asio::awaitable<CallOutcome> inbox_open(std::shared_ptr<Core> core, const CallerContext& caller, const json& params) {
  auto s = core->shared()->require_scope(caller);
  if (!s.ok()) co_return std::move(s).error();
  auto scope = *s;
  auto ws = args::workspace_id(caller, params, scope.get());
  if (!ws.ok()) co_return std::move(ws).error();
  auto entered = scope->activate_workspace(caller.windowId, *ws);
  if (!entered.ok()) co_return std::move(entered).error();
  // Comes after the workspace has been entered, so a workspace that cannot be entered never has
  // its inbox opened.
  messages::open_inbox(scope, *ws);
  auto store = facade::store_of(*scope);
  if (!store.ok()) co_return std::move(store).error();
  auto rows = co_await storage::inbox::rows(*store, *ws);
  if (!rows.ok()) co_return std::move(rows).error();
  // A second, separate read: drafts may already include a change made after the rows were read.
  // The reply carries the revision of the rows.
  auto drafts = co_await storage::draft_previews(*store, *ws);
  if (!drafts.ok()) co_return std::move(drafts).error();
  json data = json::object();
  json row_list = json::array();
  for (auto& r : rows->value) row_list.push_back(std::move(r));
  data["rows"] = std::move(row_list);
  json previews = json::object();
  for (auto& [k, v] : drafts->value) previews[k] = v;
  data["draft_previews"] = std::move(previews);
  data["unsent_previews"] = co_await facade::unsent_previews(scope, *ws, *entered);
  // Taken after the last wait, so it reflects the page state at the time of the reply rather than
  // at the start of the call.
  data["has_more"] = messages::inbox_state(*scope).inbox_page_depth(*ws).second;
  co_return CallResult{rows->rev, std::move(data)};
}

asio::awaitable<CallOutcome> conv_get_draft(std::shared_ptr<Core> core, const CallerContext& caller,
                                            const json& params) {
  auto s = core->shared()->require_scope(caller);
  if (!s.ok()) co_return std::move(s).error();
  auto scope = *s;
  // Checked before the stream, so a call that lacks both is told about the workspace first.
  auto ws = args::workspace_id(caller, params, scope.get());
  if (!ws.ok()) co_return std::move(ws).error();
  auto stream = args::required_str(params, "convStreamId", "conv_stream_id");
  if (!stream.ok()) co_return std::move(stream).error();
  auto store = facade::store_of(*scope);
  if (!store.ok()) co_return std::move(store).error();
  auto draft = co_await storage::read_draft(*store, *stream);
  if (!draft.ok()) co_return std::move(draft).error();
  // Entered only once the draft has been read, so a missing stream or a failed read leaves the
  // window's workspace as it was. The draft is looked up by stream alone; the entered workspace is
  // needed for the staged items.
  auto entered = scope->activate_workspace(caller.windowId, *ws);
  if (!entered.ok()) co_return std::move(entered).error();
  json data = json::object();
  // A conversation without a draft is a success with `"draft": null`, not an error.
  data["draft"] = draft->value ? facade::value_or_null(*draft->value) : json(nullptr);
  json staged = json::array();
  for (const auto& a : facade::staged_for(**entered, *stream)) staged.push_back(facade::value_or_null(a));
  data["staged"] = std::move(staged);
  co_return CallResult{draft->rev, std::move(data)};
}

asio::awaitable<CallOutcome> conv_list_outbox(std::shared_ptr<Core> core, const CallerContext& caller,
                                              const json& params) {
  auto s = core->shared()->require_scope(caller);
  if (!s.ok()) co_return std::move(s).error();
  auto scope = *s;
  auto ws = args::workspace_id(caller, params, scope.get());
  if (!ws.ok()) co_return std::move(ws).error();
  // Without a stream the empty optional goes on to `outbox_list`; unlike in `conv_get_draft`,
  // leaving it out is not an error.
  auto stream = args::optional_str(params, "convStreamId", "conv_stream_id");
  auto entered = scope->activate_workspace(caller.windowId, *ws);
  if (!entered.ok()) co_return std::move(entered).error();
  auto items = facade::outbox_list(scope, *ws, stream);
  uint64_t rev = scope->current_rev();
  json list = json::array();
  for (const auto& i : items) list.push_back(facade::value_or_null(i));
  co_return CallResult{rev, std::move(list)};
}

// A non-negative integer limit, else 30; kept within 1..100.
size_t search_limit(const json& params) {
  size_t limit = 30;
  const json* v = facade::param(params, "limit");
  // Parsed JSON stores non-negative integers as unsigned; the second branch catches those built
  // from signed C++ values. Anything else keeps the default: -5, 2.5 and "20" all give 30.
  if (v && v->is_number_unsigned()) {
    // The cap is applied in 64 bits before the cast. With a 32-bit `size_t`, casting 4294967297
    // first would turn it into 1 instead of 100.
    limit = static_cast<size_t>(std::min<uint64_t>(v->get<uint64_t>(), 100));
  } else if (v && v->is_number_integer() && v->get<int64_t>() >= 0) {
    limit = static_cast<size_t>(std::min<int64_t>(v->get<int64_t>(), 100));
  }
  // Raises an explicit 0 to 1; 500 has already come down to 100 above.
  return std::clamp<size_t>(limit, 1, 100);
}

asio::awaitable<CallOutcome> search_query_local(std::shared_ptr<Core> core, const CallerContext& caller,
                                                const json& params) {
  auto s = core->shared()->require_scope(caller);
  if (!s.ok()) co_return std::move(s).error();
  auto scope = *s;
  auto ws = args::workspace_id(caller, params, scope.get());
  if (!ws.ok()) co_return std::move(ws).error();
  std::string text = facade::plain_text(params, "query");
  auto stream = args::optional_str(params, "convStreamId", "conv_stream_id");
  size_t limit = search_limit(params);
  std::string trimmed(base::utf8::trim(text));
  // A blank query answers an empty list before the store is touched. Trimming first also keeps
  // surrounding spaces from counting towards the length limit.
  if (trimmed.empty()) co_return CallResult{scope->current_rev(), json::array()};
  size_t chars = base::utf8::char_count(trimmed);
  // A query of exactly the maximum length still passes.
  if (chars > storage::kSearchQueryMaxChars)
    co_return Error::validation(
        "query_too_long", fmt::format("a search query has at most {} characters", storage::kSearchQueryMaxChars));
  auto store = facade::store_of(*scope);
  if (!store.ok()) co_return std::move(store).error();
  storage::LocalSearchQuery q;
  q.query = trimmed;
  q.workspace_id = *ws;
  q.conv_stream_id = stream;
  q.query_chars = chars;
  q.limit = limit;
  // The query is captured by value, so the read owns its copy and does not depend on this
  // function's locals.
  auto body = [q](storage::Connection& c) { return storage::search_local(c, q); };
  auto read = store->read(body);
  auto hits = co_await std::move(read);
  if (!hits.ok()) co_return std::move(hits).error();
  json list = json::array();
  for (const auto& h : hits->value) list.push_back(storage::to_value(h));
  co_return CallResult{hits->rev, std::move(list)};
}

asio::awaitable<CallOutcome> conv_open(std::shared_ptr<Core> core, const CallerContext& caller, const json& params) {
  co_return co_await facade::conversation_open(core, caller, params);
}

// Does not require a signed-in caller: the origin falls back to a default when there is no scope
// to take it from.
asio::awaitable<CallOutcome> host_get_status(std::shared_ptr<Core> core, const CallerContext& caller,
                                             const json& params) {
  auto* port = computer::host_port(*core->shared());
  if (!port) co_return facade::unavailable("the host controller");
  // The parameter wins over the caller's own workspace; with neither, the controller gets an empty
  // string.
  std::string ws = args::optional_str(params, "workspaceId", "workspace_id").value_or(caller.workspaceId.value_or(""));
  std::string origin = origin_or_default(scope_origin(core->shared()->current_scope()));
  // Each lookup is guarded by `contains` because `[]` on a const JSON object must not be used with
  // a missing key. The camelCase spelling wins when both are present.
  const json* wp = params.is_object() && params.contains("withPermissions") ? &params["withPermissions"]
                   : params.is_object() && params.contains("with_permissions") ? &params["with_permissions"]
                                                                                : nullptr;
  // On by default: only a literal `false` turns permissions off, while a missing value, null, 0 or
  // the string "false" leaves them on.
  bool with_permissions = !(wp && wp->is_boolean() && !wp->get<bool>());
  auto snap = co_await port->controller()->refresh_status(origin, ws, with_permissions);
  co_return CallResult{core->shared()->current_rev(), host_control::snapshot_json(snap)};
}
asio::awaitable<CallOutcome> computer_get_status(std::shared_ptr<Core> core, const CallerContext& caller,
                                                 const json&) {
  // Unlike `host_get_status` this needs the caller's account, since the state is kept per scope. A
  // signed-out caller gets the scope error even when there is no port.
  auto sr = core->shared()->require_scope(caller);
  if (!sr.ok()) co_return std::move(sr).error();
  auto* port = computer::host_port(*core->shared());
  if (!port) co_return facade::unavailable("the computer worker");
  auto status = computer::status(*port->state_of(*sr));
  co_return CallResult{(*sr)->current_rev(), base::json::to_value(status)};
}
asio::awaitable<CallOutcome> host_get_connect_prompt(std::shared_ptr<Core> core, const CallerContext& caller,
                                                     const json& params) {
  auto sr = core->shared()->require_scope(caller);
  if (!sr.ok()) co_return std::move(sr).error();
  // The workspace has to be in the params; the caller's own one is not used as a fallback here.
  auto ws = args::required_str(params, "workspaceId", "workspace_id");
  if (!ws.ok()) co_return std::move(ws).error();
  auto* port = computer::host_port(*core->shared());
  if (!port) co_return facade::unavailable("the host controller");
  auto r = co_await port->controller()->connect_prompt(*sr, *ws);
  if (!r.ok()) co_return std::move(r).error();
  co_return CallResult{core->shared()->current_rev(), std::move(*r)};
}

struct Entry {
  std::string_view name;
  Handler handler;
};
// The entries without `&` are the `run_now` constants above, which are already function pointers.
constexpr Entry kQueries[] = {
    {"conv.open", &conv_open},
    {"inbox.open", &inbox_open},
    {"api.request", &api_request_query},
    {"conv.getDraft", &conv_get_draft},
    {"workspace.list", &workspace_list},
    {"host.getStatus", &host_get_status},
    {"conv.listOutbox", &conv_list_outbox},
    {"auth.getAccounts", get_accounts},
    {"auth.getBootstrap", &get_bootstrap},
    {"search.queryLocal", &search_query_local},
    {"system.getAppInfo", get_app_info},
    {"workspace.getShell", &workspace_get_shell},
    {"computer.getStatus", &computer_get_status},
    {"settings.getLanguage", get_language},
    {"host.getConnectPrompt", &host_get_connect_prompt},
};

}  // namespace

// `caller` and `params` pass by reference through the wait, so whoever starts this must keep them
// alive until it finishes. Names match exactly: `Conv.open` and `conv.open ` with a trailing space
// are both unknown queries.
asio::awaitable<CallOutcome> dispatch_query(std::shared_ptr<Core> core, const std::string& method,
                                            const CallerContext& caller, const json& params) {
  for (const auto& e : kQueries)
    if (e.name == method) co_return co_await e.handler(std::move(core), caller, params);
  co_return facade::errors::unknown_method(MethodKind::kQuery, method);
}

// Null means only that the name cannot be answered at once, not that it is unknown: `conv.open`
// gives null here yet has a handler in `kQueries`.
QueryNow query_now(std::string_view method) {
  for (const auto& e : kQueriesNow)
    if (e.name == method) return e.handler;
  return nullptr;
}

}  // namespace desktop_core::facade
