/*
 * Serves API lists through the account store's cache. `get` answers from a cached row, renewing an
 * expired one in the background, and waits for the server when the row is missing or marked stale.
 * Server requests go through `load`, where callers with the same key meet in one slot and share
 * its result. Invalidation drops those slots and raises a version counter before it marks rows
 * stale, so a load under way can tell that its answer is outdated and leave the cache alone.
 */
#include "desktop-core/kernel/resource.h"
#include "base/percent.h"
#include "base/query.h"

#include <algorithm>

#include "base/json/json.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/kernel/request.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/kernel/time.h"

namespace desktop_core::resource {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "desktop_core::resource";

// "/a" matches "/a" and "/a?x=1", but not "/ab" or "/a/b". The size check comes first so that the
// index of the '?' is in range.
bool has_query_prefix(const std::string& path_key, const std::string& path) {
  if (path_key == path) return true;
  return path_key.size() > path.size() && path_key.compare(0, path.size(), path) == 0 && path_key[path.size()] == '?';
}

void form_encode(std::string& out, std::string_view s) { out += base::percent::encode_form(s); }

Result<nlohmann::json> parse_body(std::string_view text) {
  auto v = base::json::parse_value(text);
  if (!v) return from_base(v.error(), ErrorCategory::kInternal, "invalid_json_response");
  return std::move(*v);
}

// The notice takes its revision as it is sent, after the write's own.
void announce(const scope::AccountScope& s, const ListKey& k, const ResourceSpec& spec) {
  s.emit_next([&](uint64_t rev) {
    return ui_events::UiEventItem::for_resource(rev, spec.module, k.workspace_id, k.path);
  });
}
}  // namespace

// Sums the path's count for all workspaces and its count for this one: one global and two local
// bumps give 3. Both only grow, so a bump of either changes the sum.
uint64_t ResourceState::version(const std::string& workspace_id, const std::string& path) {
  std::lock_guard lk(versions_m);
  auto get = [&](std::optional<std::string> ws) {
    auto it = versions.find({std::move(ws), path});
    return it == versions.end() ? uint64_t{0} : it->second;
  };
  return get(std::nullopt) + get(workspace_id);
}

// Erasing a slot does not stop its load, whose holder keeps its own reference; it makes later
// callers start a new request instead of joining one sent before the change. The two locks are
// taken one after the other, never nested.
void ResourceState::bump_versions(const std::string& path, const std::optional<std::string>& workspace_id) {
  std::vector<std::shared_ptr<LoadSlot>> dropped;  // released outside the lock
  {
    std::lock_guard lk(loads_m);
    for (auto it = loads.begin(); it != loads.end();) {
      bool ws_ok = !workspace_id || it->first.first == *workspace_id;
      if (ws_ok && has_query_prefix(it->first.second, path)) {
        dropped.push_back(std::move(it->second));
        it = loads.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::lock_guard lk(versions_m);
  ++versions[{workspace_id, path}];
}

ListKey ListKey::make(std::string workspace_id, std::string path) {
  ListKey k;
  k.workspace_id = std::move(workspace_id);
  k.request_path = path;
  k.path = std::move(path);
  return k;
}

std::string ListKey::path_key() const {
  // Decoded as the server will read them, so that "q=a%20b" in the path and
  // {q: "a b"} in the parameters share one key; bytes, since a key that lost
  // bad UTF-8 could name another query's cache row.
  std::vector<std::pair<std::string, std::string>> pairs;
  if (auto q = request_path.find('?'); q != std::string::npos) pairs = base::query::parse(std::string_view(request_path).substr(q + 1));
  pairs.insert(pairs.end(), params.begin(), params.end());
  std::string out = path;
  if (pairs.empty()) return out;
  // Sorting makes the order of parameters irrelevant: "b=2" in the path and a=1 in `params` give
  // "?a=1&b=2". Repeated pairs are kept.
  std::sort(pairs.begin(), pairs.end());
  out.push_back('?');
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out.push_back('&');
    form_encode(out, pairs[i].first);
    out.push_back('=');
    form_encode(out, pairs[i].second);
  }
  return out;
}

// `key` and `spec` are used by reference across suspensions, so the caller must keep both alive
// until the load ends.
asio::awaitable<Result<Loaded>> load(std::shared_ptr<scope::AccountScope> scope, const ListKey& key,
                                     const ResourceSpec& spec) {
  auto& st = scope->resources();
  CacheKey ck{key.workspace_id, key.path_key()};
  std::shared_ptr<LoadSlot> slot;
  {
    std::lock_guard lk(st.loads_m);
    auto& s = st.loads[ck];
    if (!s) s = std::make_shared<LoadSlot>();
    slot = s;
  }
  auto settled = [&]() -> std::optional<Result<Loaded>> {
    std::lock_guard lk(slot->m);
    return slot->result;
  };
  if (auto r = settled()) co_return std::move(*r);
  auto permit = co_await slot->permit.acquire(1);
  if (auto r = settled()) co_return std::move(*r);  // the holder before us fetched

  // Revision and version are read before the request goes out. A version that differs on return
  // reveals an invalidation in between, and the unstored answer then carries this older revision.
  uint64_t start_rev = scope->current_rev();
  uint64_t start_version = st.version(key.workspace_id, key.path);
  auto requests = scope->kernel()->deps.requests;
  // Placeholder only; each branch below assigns `out`.
  Result<Loaded> out = errors::account_changed();
  if (!requests) {
    out = Error::with_category(ErrorCategory::kNetwork, "offline", "no request layer", true);
  } else {
    ApiRequest req = ApiRequest::get(key.request_path);
    req.query = key.params;
    if (!key.workspace_id.empty()) req.workspace_id = key.workspace_id;
    if (!key.request_id.empty()) req.header("x-request-id", key.request_id);
    auto answer = co_await requests->send(scope, req);
    if (!answer) {
      Error e = std::move(answer).error();
      out = e;
      // The server no longer grants or knows this list, so its cached copy goes too. After other
      // errors the row stays, which lets `get` fall back on it. A failed delete replaces the
      // server's error.
      if (e.category == ErrorCategory::kPermission || e.category == ErrorCategory::kNotFound) {
        auto del = co_await scope->store()->list_cache_delete(ck.first, ck.second);
        if (!del) out = std::move(del).error();
        else if (del->changed > 0) announce(*scope, key, spec);
      }
    } else if (st.version(key.workspace_id, key.path) != start_version) {
      out = Loaded{start_rev, std::move(*answer)};  // invalidated meanwhile: neither stored nor announced
    } else {
      std::string body = base::json::dump_compact(*answer);
      auto put = co_await scope->store()->list_cache_put(ck.first, ck.second, body);
      if (!put) {
        out = std::move(put).error();
      } else {
        // An unchanged body still renews the row but sends no notice.
        if (put->changed) announce(*scope, key, spec);
        out = Loaded{put->rev, std::move(*answer)};
      }
    }
  }
  {
    // After an invalidation the map may hold a newer slot under the same key, so only our own is
    // removed. Callers arriving from here on start a new load; those already holding this slot
    // still read its result.
    std::lock_guard lk(st.loads_m);
    auto it = st.loads.find(ck);
    if (it != st.loads.end() && it->second == slot) st.loads.erase(it);
  }
  {
    std::lock_guard lk(slot->m);
    slot->result = out;
  }
  permit.release();  // each waiter takes the permit in turn and finds the result
  co_return out;
}

asio::awaitable<Result<Loaded>> get(ListKey key, std::shared_ptr<scope::AccountScope> scope, const ResourceSpec& spec) {
  std::string path_key = key.path_key();  // named: no temporaries inside a co_await (g++ 12)
  auto read = co_await scope->store()->list_cache_get(key.workspace_id, path_key);
  if (!read) co_return std::move(read).error();
  auto row = read->row;
  int64_t now = now_ms(*scope->kernel()->deps.clock);
  // With a ttl of 60000 ms, a row 30000 ms old is returned as it is, and one exactly 60000 ms old
  // is returned too but also refreshed. A `fetched_at` of 0 skips this branch and waits for the
  // server.
  if (row && row->fetched_at > 0) {
    bool fresh = now - row->fetched_at < static_cast<int64_t>(spec.ttl.count());
    if (!fresh) {
      // Scope and key are parameters, not captures, because a coroutine's frame keeps copies of
      // its parameters but not of the lambda's captures. `sp` is a bare pointer, so the spec must
      // outlive the background load.
      auto refresh = [](std::shared_ptr<scope::AccountScope> s, ListKey k, const ResourceSpec* sp) -> asio::awaitable<void> {
        auto r = co_await load(s, k, *sp);
        (void)r;
      };
      scope->spawn(scope->cancel_token(), refresh(scope, key, &spec));
    }
    auto doc = parse_body(row->body_json);
    if (!doc) co_return std::move(doc).error();
    co_return Loaded{read->rev, std::move(*doc)};
  }
  auto loaded = co_await load(scope, key, spec);
  // Only a network failure falls back on the stale row, returned with the revision of its read.
  // Other errors reach the caller even when a row exists.
  if (loaded || !row || loaded.error().category != ErrorCategory::kNetwork) co_return loaded;
  auto doc = parse_body(row->body_json);
  if (!doc) co_return std::move(doc).error();
  co_return Loaded{read->rev, std::move(*doc)};
}

// Versions are raised before the rows are marked, so a load whose answer arrives during the
// marking sees the change and does not store it. A store failure is only logged.
asio::awaitable<void> invalidate(std::shared_ptr<scope::AccountScope> scope, std::string path,
                                 std::optional<std::string> workspace_id) {
  scope->resources().bump_versions(path, workspace_id);
  auto r = co_await scope->store()->list_cache_mark_stale(path, workspace_id);
  if (!r) warn(kTarget, "resource: could not invalidate {}: {}", path, r.error().message);
}

// Requests for a key already waiting are merged: calls at 0, 100 and 200 ms lead to one check at
// 250 ms.
void spawn_resource_load(std::shared_ptr<scope::AccountScope> scope, ListKey key, const ResourceSpec& spec) {
  CacheKey ck{key.workspace_id, key.path_key()};
  {
    auto& st = scope->resources();
    std::lock_guard lk(st.pending_m);
    if (!st.pending_loads.insert(ck).second) return;
  }
  auto work = [](std::shared_ptr<scope::AccountScope> s, ListKey k, CacheKey ck, const ResourceSpec* sp) -> asio::awaitable<void> {
    co_await s->kernel()->deps.clock->sleep(std::chrono::milliseconds(250));
    {
      auto& st = s->resources();
      std::lock_guard lk(st.pending_m);
      // The key is freed before the cache is read, so a request made during the load schedules
      // another pass instead of being swallowed.
      st.pending_loads.erase(ck);
    }
    auto read = co_await s->store()->list_cache_get(ck.first, ck.second);
    if (!read) co_return;
    int64_t now = now_ms(*s->kernel()->deps.clock);
    // Another load may have renewed the row during the wait; then no request is sent. A missing or
    // stale row goes on to the server.
    if (read->row && read->row->fetched_at > 0 && now - read->row->fetched_at < static_cast<int64_t>(sp->ttl.count()))
      co_return;
    auto r = co_await load(s, k, *sp);
    if (!r) log(LogLevel::kInfo, kTarget, "resource {}: {}", k.path, r.error().message);
  };
  // Argument evaluation order is unspecified, so `scope` may be moved from before the token is
  // read; `s2` keeps a reference of its own.
  auto s2 = scope;
  s2->spawn(s2->cancel_token(), work(std::move(scope), std::move(key), std::move(ck), &spec));
}

}  // namespace desktop_core::resource
