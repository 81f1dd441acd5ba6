/*
 * Caches response bodies per workspace and path key, each with the time it was fetched. put stores
 * or refreshes an entry, invalidate zeroes its time but keeps the body readable through get, and
 * remove deletes it. The shell entry gets extra handling: cached_workspaces extracts its list, and
 * set_workspace_unread edits one mark inside the stored text. with_unread decides both whether
 * that edit is needed and what text it yields.
 */
#include <fmt/format.h>

#include "base/json/json.h"
#include "desktop-core/storage/operations.h"

namespace desktop_core::storage::list_cache {
namespace {

std::optional<ListCacheEntry> get_on(Connection& c, const std::string& ws, const std::string& key) {
  auto st = c.cached("SELECT fetched_at, body_json FROM list_cache WHERE workspace_id = ?1 AND path_key = ?2");
  st.bind(1, ws).bind(2, key);
  if (!st.step()) return std::nullopt;
  return ListCacheEntry{st.i64(0), st.text(1)};
}

std::optional<std::string> shell_body(Connection& c) {
  auto st = c.cached("SELECT body_json FROM list_cache WHERE workspace_id = '' AND path_key = ?1");
  st.bind(1, kShellPath);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

// The shell answer with `workspace_id`'s unread mark set, or none when it is
// missing, unreadable, has no such space, or already holds the mark.
std::optional<std::string> with_unread(const std::optional<std::string>& body, const std::string& ws, bool unread) {
  if (!body) return std::nullopt;
  auto v = base::json::parse_value(*body);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("workspaces");
  if (it == v->end() || !it->is_array() || it->empty()) return std::nullopt;
  for (auto& space : *it) {
    if (!space.is_object()) continue;
    auto id = space.find("id");
    if (id == space.end() || !id->is_string() || id->get_ref<const std::string&>() != ws) continue;
    auto mark = space.find("unread");
    // A space without a boolean mark does not count as up to date, so asking for false still adds
    // the member.
    if (mark != space.end() && mark->is_boolean() && mark->get<bool>() == unread) return std::nullopt;
    space["unread"] = unread;
    return base::json::dump_compact(*v);
  }
  return std::nullopt;
}

}  // namespace

Op<std::optional<ListCacheEntry>> get(Store store, std::string ws, std::string key) {
  auto body = [ws = std::move(ws), key = std::move(key)](Connection& c) { return get_on(c, ws, key); };
  co_return co_await store.read(std::move(body));
}

Op<bool> put(Store store, std::string ws, std::string key, std::string json) {
  // Taken before the wait, so the stored time is that of the call, not of the commit.
  int64_t fetched_at = store.wall_ms();
  auto body = [ws = std::move(ws), key = std::move(key), json = std::move(json), fetched_at](Connection& c) {
    std::optional<std::string> old;
    {
      // The old body has to be read before the upsert overwrites it, as the result depends on
      // comparing the two.
      auto st = c.cached("SELECT body_json FROM list_cache WHERE workspace_id = ?1 AND path_key = ?2");
      st.bind(1, ws).bind(2, key);
      if (st.step()) old = st.text(0);
    }
    auto st = c.cached(
        "INSERT INTO list_cache (workspace_id, path_key, fetched_at, body_json) VALUES (?1, ?2, ?3, ?4) ON "
        "CONFLICT(workspace_id, path_key) DO UPDATE SET fetched_at = excluded.fetched_at, body_json = "
        "excluded.body_json");
    st.bind(1, ws).bind(2, key).bind(3, fetched_at).bind(4, json);
    st.run();
    return !old || *old != json;
  };
  co_return co_await store.write(std::move(body));
}

Op<int64_t> remove(Store store, std::string ws, std::string key) {
  auto body = [ws = std::move(ws), key = std::move(key)](Connection& c) {
    auto st = c.cached("DELETE FROM list_cache WHERE workspace_id = ?1 AND path_key = ?2");
    st.bind(1, ws).bind(2, key);
    return st.run();
  };
  co_return co_await store.write(std::move(body));
}

// Comparing a prefix with substr rather than LIKE keeps % and _ in a path literal. For path `/a/b`
// it compares five characters with `/a/b?`, so `/a/b?x=1` matches and `/a/bc` does not. Without a
// workspace the last condition holds for all rows.
Op<int64_t> invalidate(Store store, std::string path, std::optional<std::string> ws) {
  auto body = [path = std::move(path), ws = std::move(ws)](Connection& c) {
    auto st = c.cached(
        "UPDATE list_cache SET fetched_at = 0 WHERE (path_key = ?1 OR substr(path_key, 1, length(?1) + 1) = ?1 || "
        "'?') AND (?2 IS NULL OR workspace_id = ?2)");
    st.bind(1, path).bind(2, ws);
    return st.run();
  };
  co_return co_await store.write(std::move(body));
}

// A missing, unparsable or differently shaped shell body yields an empty list at the read's
// revision, not an error.
Op<std::vector<nlohmann::json>> cached_workspaces(Store store) {
  auto r = co_await get(store, "", std::string(kShellPath));
  if (!r) co_return std::move(r).error();
  Revisioned<std::vector<nlohmann::json>> out{r->rev, {}};
  if (!r->value) co_return out;
  auto v = base::json::parse_value(r->value->body_json);
  if (!v || !v->is_object()) co_return out;
  auto it = v->find("workspaces");
  if (it == v->end() || !it->is_array()) co_return out;
  for (auto& w : *it) out.value.push_back(std::move(w));
  co_return out;
}

Op<bool> set_workspace_unread(Store store, std::string ws, bool unread) {
  auto pre = co_await get(store, "", std::string(kShellPath));
  if (!pre) co_return std::move(pre).error();
  std::optional<std::string> pre_body;
  if (pre->value) pre_body = pre->value->body_json;
  // A mark already set costs one read and no write.
  if (!with_unread(pre_body, ws, unread)) co_return Revisioned<bool>{pre->rev, false};
  auto body = [ws, unread](Connection& c) {
    // The body is read again inside the write because another write may have changed it since the
    // first read; if no edit is needed any more, the result is false.
    auto next = with_unread(shell_body(c), ws, unread);
    if (!next) return false;
    // fetched_at stays as it was, so setting a mark does not make the cached answer look newly
    // fetched.
    auto st = c.cached("UPDATE list_cache SET body_json = ?1 WHERE workspace_id = '' AND path_key = ?2");
    st.bind(1, *next).bind(2, kShellPath);
    st.run();
    return true;
  };
  co_return co_await store.write(std::move(body));
}

}  // namespace desktop_core::storage::list_cache
