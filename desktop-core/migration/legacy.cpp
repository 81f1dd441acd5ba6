/*
 * Runs the carry-over as a resumable sequence: load the marker, do the steps it does not record as
 * settled, write it back once at the end. Sessions come first, each checked with a shell request
 * and turned into an account through the host; the legacy files follow. A flight shared by the
 * whole process serialises runs, and a caller that waited is handed the result of the run it
 * waited for. A failed import step is noted in the marker instead of ending the run, so the run's
 * own error comes from writing the marker.
 */
#include "desktop-core/migration/legacy.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "base/async/sync.h"
#include "base/crypto.h"
#include "base/files/env.h"
#include "base/files/read_file.h"
#include "base/json/json.h"
#include "base/utf8.h"
#include "desktop-core/auth/accounts_index.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/migration/marker.h"
#include "desktop-core/kernel/scope.h"

namespace desktop_core::migration {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "desktop_core::migration";
// A step that fails this many starts in a row is not tried again.
constexpr uint32_t kStepTries = 3;
constexpr size_t kLegacyFileLimit = 4 << 20;

// The result points into `v`, so it is good only while `v` lives unchanged. A non-object, a
// missing key and a value of another type all give null: {"id": 5} has no text under "id".
const std::string* text_member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// True even for a null or a value of the wrong type, unlike `text_member`; `confirmed_identity`
// uses the difference to decide whether a fallback key may count.
bool has(const nlohmann::json& v, const char* key) { return v.is_object() && v.contains(key); }

std::optional<std::string> read_legacy_file(const LegacyPaths& paths, const char* name) {
  // Without this test an empty folder joined with the name would be a relative path, read from the
  // working directory.
  if (paths.legacy_data_dir.empty()) return std::nullopt;
  fs::path p = fs::path(paths.legacy_data_dir) / name;
  auto text = base::files::read_stored_file(p, kLegacyFileLimit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The https origin a token may go to (http only to loopback in dev), or none.
bool origin_allowed(std::string_view origin, bool dev) {
  // Eight characters are the bare scheme, so at least one more must follow.
  if (origin.rfind("https://", 0) == 0) return origin.size() > 8;
  if (!dev || origin.rfind("http://", 0) != 0) return false;
  std::string_view host = origin.substr(7);
  host = host.substr(0, host.find_first_of("/:"));
  return host == "127.0.0.1" || host == "localhost";
}

std::optional<std::string> shell_url(std::string_view origin) {
  std::string o(origin);
  while (!o.empty() && o.back() == '/') o.pop_back();
  size_t scheme = o.find("://");
  if (scheme == std::string::npos || o.size() == scheme + 3) return std::nullopt;
  std::string_view host = std::string_view(o).substr(scheme + 3);
  if (host.find_first_of("/?#@ ") != std::string_view::npos) return std::nullopt;
  return o + "/api/app/views/shell";
}

// `m` is held for a whole run, `state_m` only for moments around `finished` and `last`. They are
// separate because a caller has to read the count while a run may be in progress, before it queues
// on `m`.
struct Flight {
  base::async::Mutex m;
  std::mutex state_m;
  uint64_t finished = 0;
  std::optional<Result<MigrationMarkerV2>> last;
};
Flight& flight() {
  static Flight f;
  return f;
}

asio::awaitable<Result<MigrationMarkerV2>> run_once(MigrationHost& host, const LegacyPaths& paths);

}  // namespace

LegacyPaths legacy_paths(const std::string& legacy_data_dir) {
  LegacyPaths p;
  if (const char* h = std::getenv("HOME"); h && *h) {
    p.home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    p.home = pw->pw_dir;
  } else {
    p.home = ".";
  }
  p.legacy_data_dir = legacy_data_dir;
  return p;
}

std::vector<platform::LegacySession> dedupe_legacy_sessions(std::vector<platform::LegacySession> sessions) {
  // Must come before the loop rewrites the origins, after which an alias and a canonical origin
  // look alike. For an alias of A, then A, then B, the canonical A moves ahead and its token is
  // the one kept.
  std::stable_partition(sessions.begin(), sessions.end(), [](const platform::LegacySession& s) {
    return auth::canonical_origin(s.origin) == s.origin;
  });
  std::vector<platform::LegacySession> out;
  for (auto& s : sessions) {
    s.origin = auth::canonical_origin(s.origin);
    bool seen = std::any_of(out.begin(), out.end(), [&](const auto& o) { return o.origin == s.origin; });
    if (!seen) out.push_back(std::move(s));
  }
  return out;
}

ShellIdentity confirmed_identity(const std::string& origin, const nlohmann::json& body, int64_t now) {
  // The `contains` test is needed: operator[] on a const json is undefined for a missing key. With
  // no `me` the value is null and the lookups on it find nothing.
  nlohmann::json me = body.is_object() && body.contains("me") ? body["me"] : nlohmann::json(nullptr);
  ShellIdentity id;
  // Presence of `id`, not its type, picks the branch: {"id": 5, "user_id": "x9"} gives
  // `kMigratedUser`, not x9.
  if (has(me, "id")) {
    const std::string* v = text_member(me, "id");
    id.user_id = v && !v->empty() ? *v : std::string(kMigratedUser);
  } else {
    const std::string* v = text_member(me, "user_id");
    id.user_id = v && !v->empty() ? *v : std::string(kMigratedUser);
  }
  const std::string* name = text_member(me, "name");
  // An empty name is text and stays empty; only a missing or non-text one takes the default.
  id.name = name ? *name : std::string(kDefaultName);
  if (const std::string* e = text_member(me, "email")) id.email = *e;
  // As with `id`, an image of the wrong type still blocks `avatar_url`, and the avatar stays
  // unset.
  if (has(me, "image")) {
    if (const std::string* a = text_member(me, "image")) id.avatar_url = *a;
  } else if (const std::string* a = text_member(me, "avatar_url")) {
    id.avatar_url = *a;
  }
  if (const std::string* w = text_member(me, "last_workspace_id")) {
    id.last_workspace_id = *w;
  } else if (body.is_object() && body.contains("workspaces") && body["workspaces"].is_array() &&
             !body["workspaces"].empty()) {
    if (const std::string* w = text_member(body["workspaces"][0], "id")) id.last_workspace_id = *w;
  }
  id.origin = origin;
  id.account_key = desktop_core::account_key(origin, id.user_id);
  // 2,592,000,000 ms are 30 days, counted from the caller's clock.
  id.expires_at = now + kCarriedLifetimeMs;
  return id;
}

// The fixed user id gives an origin the same placeholder key at each start, so a later confirmed
// run can work the key out again and remove the placeholder.
ShellIdentity provisional_identity(const std::string& origin, int64_t now) {
  ShellIdentity id;
  id.origin = origin;
  id.user_id = std::string(kPendingUser);
  id.name = std::string(kDefaultName);
  id.account_key = desktop_core::account_key(origin, kPendingUser);
  id.expires_at = now + kCarriedLifetimeMs;
  return id;
}

bool launch_at_login_value(std::string_view text) {
  std::string t(base::utf8::trim(text));
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return t.empty() || t == "1" || t == "true";
}

// `paths` is taken by value so that it lives in the coroutine frame across suspensions; `host` is
// a reference and must outlive the run.
asio::awaitable<Result<MigrationMarkerV2>> run_startup_migration(MigrationHost& host, LegacyPaths paths) {
  Flight& f = flight();
  uint64_t seen;
  {
    std::lock_guard lk(f.state_m);
    // Read before waiting and compared after. A caller that reads 0 and finds 1 once it holds the
    // lock knows a run ended meanwhile; one that arrives later reads 1 both times and starts its
    // own.
    seen = f.finished;
  }
  auto permit = co_await f.m.lock();
  {
    std::lock_guard lk(f.state_m);
    // Another run ended while this one waited: its result is this one's.
    if (f.finished != seen && f.last) co_return *f.last;
  }
  Result<MigrationMarkerV2> r = co_await run_once(host, paths);
  {
    std::lock_guard lk(f.state_m);
    // Count and result change under one lock, so a waiter that sees the new count also sees its
    // result, an error included.
    ++f.finished;
    f.last = r;
  }
  co_return r;
}

namespace {

// Builds a new pending list from this pass. A 200 with a usable body gives a confirmed account; no
// answer or another status gives a provisional, pending one; a 401 gives none. Failures to save,
// store or enter an account do not stop the loop.
asio::awaitable<void> sign_in_step(MigrationHost& host, MigrationMarkerV2& marker, bool rerun) {
  std::vector<platform::LegacySession> gathered;
  if (auto s = host.legacy_sessions()) gathered = std::move(*s);
  // Looks up the two web origins directly when the listing lacks them or failed. The match is on
  // exact text, so an alias may still be doubled here; the dedupe below folds it.
  for (const std::string& origin : {host.web_origin(), host.former_web_origin()}) {
    bool present = std::any_of(gathered.begin(), gathered.end(), [&](const auto& s) { return s.origin == origin; });
    if (present) continue;
    auto t = host.legacy_token(origin);
    if (t && *t)
      gathered.push_back(platform::LegacySession{origin, platform::legacy_account_name(origin), std::move(**t)});
  }
  auto sessions = dedupe_legacy_sessions(std::move(gathered));
  const std::vector<std::string> was_pending = marker.pending_offline_origins;
  std::vector<std::string> pending;
  for (auto& s : sessions) {
    // A rerun looks only at what is still pending: the others were settled.
    if (rerun && std::find(was_pending.begin(), was_pending.end(), s.origin) == was_pending.end()) continue;
    if (!origin_allowed(s.origin, host.dev_build())) {
      log(LogLevel::kInfo, kTarget, "migration: session for {} skipped: not an https origin", s.origin);
      // Skipped before a request is built, and not pending, so this origin does not hold the step
      // open.
      continue;
    }
    auto url = shell_url(s.origin);
    if (!url) continue;
    std::string token(s.token.reveal());
    std::string request_id = base::crypto::uuid_v4();
    ShellAnswer answer = co_await host.fetch_shell(*url, request_id, token);
    auto now = static_cast<int64_t>(host.clock().epoch_ms());
    std::optional<ShellIdentity> identity;
    std::optional<std::string> body;
    bool confirmed = false;
    // A status such as 503 says nothing about the token, so the origin is kept for another start.
    if (!answer.status || (*answer.status != 200 && *answer.status != 401)) {
      identity = provisional_identity(s.origin, now);
      pending.push_back(s.origin);
    } else if (*answer.status == 401) {
      // A refused token is settled: no account is made and the origin is not pending.
      continue;
    } else {
      if (answer.body.size() > kShellBodyLimit) continue;
      auto parsed = base::json::parse_value(answer.body);
      if (!parsed) continue;
      identity = confirmed_identity(s.origin, *parsed, now);
      body = base::json::dump_compact(*parsed);
      confirmed = true;
    }
    // A token the vault holds already is newer than the legacy one: keep it.
    auto held = host.stored_token(identity->origin, identity->user_id);
    // `held` is tested first because a failed read has no value to look into.
    bool vault_has = held && *held;
    if (!vault_has) (void)host.save_session(identity->origin, identity->user_id, s.token);
    std::string use_token = vault_has ? std::string((*held)->reveal()) : token;
    // A confirmed current account stays current; another is only recorded.
    bool keep_current = host.current_account_confirmed();
    (void)host.store_account(*identity, !keep_current);
    if (confirmed) {
      ShellIdentity stale = provisional_identity(s.origin, now);
      // The confirmed account is stored by now, so the placeholder can go. With equal keys this
      // would forget the account just recorded.
      if (stale.account_key != identity->account_key) {
        host.forget_account(stale.account_key);
        (void)host.delete_session(stale.origin, stale.user_id);
      }
    }
    // Uses the answer taken before the account was stored, so recording and entering follow one
    // decision.
    if (!keep_current) (void)co_await host.enter_account(*identity, use_token, confirmed, body);
  }
  marker.pending_offline_origins = std::move(pending);
  // Also true when there were no sessions at all.
  marker.auth_inherited = marker.pending_offline_origins.empty();
}

asio::awaitable<Result<MigrationMarkerV2>> run_once(MigrationHost& host, const LegacyPaths& paths) {
  fs::path marker_path = scope::migration_marker_path(host.data_dir());
  auto existing = read_marker(marker_path);
  // `completed` alone is not enough: it covers the file steps, and an origin that answered 503 may
  // still be pending beside it.
  if (existing && existing->completed && existing->pending_offline_origins.empty()) co_return *existing;
  MigrationMarkerV2 marker = existing ? *existing : MigrationMarkerV2{};

  if (!(marker.auth_inherited && marker.pending_offline_origins.empty())) {
    // A new marker names no pending origins, so the first run looks at every session.
    bool rerun = existing.has_value() && !marker.pending_offline_origins.empty();
    co_await sign_in_step(host, marker, rerun);
  }

  // A step whose work failed is recorded with the reason and stays undone;
  // one that failed at every one of its tries (a folder that can never be
  // written) is not tried again, its reason kept.
  auto settle = [&marker](const char* step, bool& done, const base::Result<void>& r) {
    done = static_cast<bool>(r);
    if (r) {
      // A success clears the count, so `tries` holds failures in a row.
      marker.not_done.erase(step);
      marker.tries.erase(step);
      return;
    }
    marker.not_done[step] = r.error().message();
    // A missing count starts at 0: the first failure makes it 1, the third reaches `kStepTries`.
    uint32_t tries = ++marker.tries[step];
    if (tries >= kStepTries)
      warn(kTarget, "migration: {} not done after {} tries, not tried again: {}", step, tries, r.error().message());
    else
      warn(kTarget, "migration: {} not done: {}", step, r.error().message());
  };
  auto given_up = [&marker](const char* step) {
    // `find` rather than operator[], which would add a zero count to the marker.
    auto it = marker.tries.find(step);
    return it != marker.tries.end() && it->second >= kStepTries;
  };

  if (!marker.local_computer_imported && !given_up("local_computer")) {
    // Starts as success: no file, or one that does not parse, leaves nothing to import and settles
    // the step.
    base::Result<void> imported = base::ok();
    if (auto text = read_legacy_file(paths, "local-computer.json")) {
      if (auto file = base::json::read_text<LegacyLocalComputerFile>(*text)) imported = host.import_legacy_computers(*file);
    }
    settle("local_computer", marker.local_computer_imported, imported);
  }

  marker.host_checked = true;

  // The older app's web view data lived in macOS folders; a Linux home's
  // ~/Library is the person's own. The step stays recorded as done.
  marker.legacy_webkit_cleaned = true;

  if (!marker.misc_settings_imported && !given_up("launch_at_login")) {
    base::Result<void> applied = base::ok();
    if (auto text = read_legacy_file(paths, ".window-state.json")) {
      if (auto v = base::json::parse_value(*text)) marker.imported_window_state = std::move(*v);
    }
    if (!paths.legacy_data_dir.empty()) {
      fs::path p = fs::path(paths.legacy_data_dir) / "launch-at-login-default";
      // The file's presence triggers the setting and its text picks the value; text that cannot be
      // read or is not UTF-8 stays empty, which counts as on.
      if (base::files::path_exists(p)) {
        std::string text;
        if (auto t = read_legacy_file(paths, "launch-at-login-default"); t && base::utf8::valid(*t)) text = *t;
        bool on = launch_at_login_value(text);
        applied = host.set_launch_at_login(on);
        if (applied) marker.imported_launch_at_login = on;
      }
    }
    settle("launch_at_login", marker.misc_settings_imported, applied);
  }

  // Complete once nothing is left to try: a step given up stays undone, with its reason.
  marker.completed = (marker.local_computer_imported || given_up("local_computer")) && marker.host_checked &&
                     marker.legacy_webkit_cleaned && (marker.misc_settings_imported || given_up("launch_at_login"));
  // Whole seconds: 1,750,000,000,123 ms becomes 1,750,000,000.
  marker.updated_at = host.clock().epoch_ms() / 1000;
  auto w = write_marker(marker_path, marker);
  if (!w) co_return w.error();
  co_return marker;
}

}  // namespace

}  // namespace desktop_core::migration
