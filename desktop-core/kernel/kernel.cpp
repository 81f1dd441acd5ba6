/*
 * Builds the core at launch, holds the state its parts share, and turns system and window events
 * into UI events, bus messages and background work. `Kernel::start` settles the folders and client
 * context, creates `KernelShared`, restores the stored account, then loads the language settings
 * and starts analytics. Work for an account runs on the current `AccountScope`, which
 * `install_scope` and `take_scope` swap together with the revision counter. `shutdown` undoes this
 * in a fixed order: scope, root token, UI channel, then the in-memory folder.
 */
#include "desktop-core/kernel/kernel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/crypto.h"
#include "base/files/atomic_write.h"
#include "base/files/env.h"
#include "base/files/read_file.h"
#include "base/utf8.h"
#include "desktop-core/kernel/app_started.h"
#include "desktop-core/kernel/install_id.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/kernel/model/files.h"
#include "desktop-core/kernel/request.h"
#include "desktop-core/kernel/time.h"
#include "platform/app_folders.h"
#include "platform/file_vault.h"

namespace desktop_core {

namespace asio = boost::asio;

// ---- KernelShared ----

KernelShared::KernelShared(KernelDeps d, std::filesystem::path data, std::filesystem::path v2, std::string ver,
                           uint64_t b, ClientStage st, bool mem)
    : deps(std::move(d)),
      data_dir(std::move(data)),
      v2_dir(std::move(v2)),
      version(std::move(ver)),
      build(b),
      stage(st),
      in_memory(mem) {}

// Returns its own reference, so the scope outlives a sign-out that happens while the caller still
// uses it; it may by then no longer be the current one.
std::shared_ptr<scope::AccountScope> KernelShared::current_scope() const {
  std::lock_guard lk(scope_m_);
  return scope_;
}

// No key means whichever account is open. A key of another account gives null, so a late call from
// a window of the previous account cannot act on the new one.
std::shared_ptr<scope::AccountScope> KernelShared::scope_for_account(const std::optional<std::string>& key) const {
  auto s = current_scope();
  if (!s) return nullptr;
  if (key && *key != s->account_key) return nullptr;
  return s;
}

Result<std::shared_ptr<scope::AccountScope>> KernelShared::require_scope(const CallerContext& caller) const {
  auto s = scope_for_account(caller.accountKey);
  if (!s) return errors::not_signed_in();
  return s;
}

std::optional<std::string> KernelShared::current_account_key() const {
  auto s = current_scope();
  if (!s) return std::nullopt;
  return s->account_key;
}

std::vector<ShellIdentity> KernelShared::shell_snapshot() const {
  auto s = current_scope();
  if (!s) return {};
  return {s->identity()};
}

uint64_t KernelShared::emit_next(const std::function<ui_events::UiEventItem(uint64_t rev)>& make) const {
  return ui->send_next(*revisions->counter(), make);
}

void KernelShared::install_scope(std::shared_ptr<scope::AccountScope> s) {
  // Declared before the lock so that it is destroyed after the unlock: if this was the last
  // reference, the old scope's destructor runs without `scope_m_` held and may itself ask for the
  // current scope.
  std::shared_ptr<scope::AccountScope> old;
  std::lock_guard lk(scope_m_);
  // Counter and scope change within one hold of the lock, here and in `take_scope`, so an install
  // and a take cannot interleave and leave the counter of one scope with another.
  revisions->install_scope_counter(s->ui_rev());
  old = std::move(scope_);
  scope_ = std::move(s);
}

std::shared_ptr<scope::AccountScope> KernelShared::take_scope() {
  std::lock_guard lk(scope_m_);
  if (scope_) {
    // Revisions taken between here and the close's announcements must not go back.
    revisions->raise_signed_out_to(scope_->current_rev());
    revisions->clear_scope_counter();
  }
  // The move leaves `scope_` null before the lock is released, so of two concurrent calls only one
  // gets the scope; the other gets null and leaves the counters alone.
  return std::move(scope_);
}

ClientContext KernelShared::client_context() const {
  std::lock_guard lk(ctx_m_);
  return client_;
}
void KernelShared::set_locale(const std::string& locale) {
  std::lock_guard lk(ctx_m_);
  client_.locale = locale;
}
// Replaces everything, the locale included, so a `set_locale` made earlier is lost.
void KernelShared::set_client_context(ClientContext c) {
  std::lock_guard lk(ctx_m_);
  client_ = std::move(c);
}
std::optional<std::string> KernelShared::focused_window() const {
  std::lock_guard lk(focus_m_);
  return focused_;
}
void KernelShared::set_focused_window(std::optional<std::string> w) {
  std::lock_guard lk(focus_m_);
  focused_ = std::move(w);
}

// ---- languages ----

namespace {
// `negotiate_locale` spells out its own results, so a language added here alone can be chosen by
// hand but is not picked from the system's list.
constexpr std::string_view kLocales[] = {"en", "zh-CN", "zh-HK", "ja", "ko", "th", "es", "pt"};
}

// "system" is a valid preference but no locale, which is why `supported_locale` rules it out
// separately. The match is exact: "zh-cn" is refused.
bool is_supported_language(std::string_view v) {
  if (v == "system") return true;
  return std::find(std::begin(kLocales), std::end(kLocales), v) != std::end(kLocales);
}

// The first tag with a supported language wins, in the user's order: "fr-FR", "pt-BR" gives "pt".
// "zh_TW" becomes "zh-tw", splits into "zh" and "tw", and gives "zh-HK". An empty list or one
// without a match gives "en".
std::string negotiate_locale(const std::vector<std::string>& tags) {
  for (const auto& raw : tags) {
    std::string t(base::utf8::trim(raw));
    for (auto& c : t) {
      if (c == '_') c = '-';
      // The cast matters: `std::tolower` is undefined for a negative `char`, which any non-ASCII
      // byte can be.
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // The parts are views into `t`, which must not change while they are used. Even an empty tag
    // yields one part, so `front()` below has an element.
    std::vector<std::string_view> parts;
    std::string_view rest = t;
    for (;;) {
      size_t dash = rest.find('-');
      parts.push_back(rest.substr(0, dash));
      if (dash == std::string_view::npos) break;
      rest.remove_prefix(dash + 1);
    }
    std::string_view primary = parts.front();
    for (std::string_view p : {"en", "ja", "ko", "th", "es", "pt"})
      if (primary == p) return std::string(p);
    if (primary == "zh") {
      bool hans = false, hant = false;
      for (size_t i = 1; i < parts.size(); ++i) {
        hans |= parts[i] == "hans";
        hant |= parts[i] == "hant" || parts[i] == "hk" || parts[i] == "tw" || parts[i] == "mo";
      }
      // A written script outranks the region: "zh-Hans-HK" is "zh-CN". Plain "zh" is too.
      if (hans) return "zh-CN";
      return hant ? "zh-HK" : "zh-CN";
    }
  }
  return "en";
}

// A supported explicit choice wins; "system" or an unknown value falls through to the system's
// list.
std::string supported_locale(const Preferences& p, const std::vector<std::string>& system_languages) {
  if (p.locale != "system" && is_supported_language(p.locale)) return p.locale;
  return negotiate_locale(system_languages);
}

// ---- account keys ----

std::string account_key(std::string_view origin, std::string_view user_id) {
  // The key is the first 8 bytes of the SHA-256 of "origin|user", as 16 hex digits. Both halves
  // are normalized first, so spelling variants of one origin share a key; changing either step
  // would give existing accounts new keys.
  std::string text = platform::normalize_origin(origin);
  text.push_back('|');
  text.append(base::utf8::trim(user_id));
  auto d = base::crypto::sha256(text);
  return base::crypto::to_hex(d.data(), 8);
}

// ---- folders ----

Result<std::filesystem::path> make_memory_base(uint64_t pid) {
  // Shared by the whole process, so several in-memory kernels with the same pid still get
  // different names.
  static std::atomic<uint64_t> counter{0};
  std::filesystem::path root;
  // Only absolute paths count; an empty or relative variable falls through to the next choice.
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x && x[0] == '/') root = x;
  else if (const char* t = std::getenv("TMPDIR"); t && t[0] == '/') root = t;
  else root = "/tmp";
  // Each attempt draws a new number, so a taken name is not tried twice; the bound ends the search
  // when every name is refused.
  for (int attempt = 0; attempt < 64; ++attempt) {
    uint64_t n = counter.fetch_add(1);
    auto dir = root / fmt::format("corvane-core-{}-{}", pid, n);
    if (base::files::current_env().mkdir(dir.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // someone else's (or an earlier run's): never reuse it
      return Error::with_category(ErrorCategory::kInternal, "memory_base_failed",
                                  fmt::format("cannot make {}: {}", dir.string(), std::strerror(errno)), false);
    }
    // `mkdir` applies the umask to the mode, so success alone does not prove the folder is usable:
    // a umask of 0277 would leave 0500. Anything but a directory of this user with exactly 0700 is
    // passed over.
    auto info = base::files::file_info(dir, false);
    if (!info.ok() || info->type != base::files::FileType::directory || info->uid != ::geteuid() ||
        (info->mode & 0777) != 0700)
      continue;
    return dir;
  }
  return Error::with_category(ErrorCategory::kInternal, "memory_base_failed",
                              "no private base folder could be made", false);
}

namespace {

// A missing, unreadable or over-long file gives the defaults. An unknown language alone falls back
// to "system" and keeps the stored theme.
Preferences load_preferences(const std::filesystem::path& file) {
  Preferences p;
  auto text = base::files::read_file(file.string(), 1 << 20);
  if (!text) return p;
  auto r = base::json::read_text<AppearancePrefs>(*text);
  if (!r) return p;  // a damaged file gives the defaults
  p.locale = is_supported_language(r->locale) ? r->locale : "system";
  p.theme = r->theme;
  return p;
}

// The development stage gets its own folder name, so its data stays apart from an installed
// release.
std::string bundle_folder(ClientStage stage) {
  return stage == ClientStage::kDev ? CORVANE_DESKTOP_DEV_BUNDLE_ID : CORVANE_DESKTOP_BUNDLE_ID;
}

}  // namespace

asio::awaitable<std::shared_ptr<Kernel>> Kernel::start(DesktopCoreOptions options, std::string version, uint64_t build,
                                                       ClientStage stage, KernelDeps deps) {
  std::string bundle = bundle_folder(stage);
  std::filesystem::path data_dir, cache_dir;
  std::optional<std::filesystem::path> memory_base;
  bool memory_base_made = false;
  if (options.inMemory) {
    auto base = make_memory_base(static_cast<uint64_t>(::getpid()));
    if (base) {
      memory_base = *base;
      // Set only for a folder made here: the fallback below the current folder is used but not
      // deleted at the end.
      memory_base_made = true;
    } else {
      warn("desktop_core", "the in-memory base folder cannot be made ({}): using the current folder",
           base.error().message);
      memory_base = std::filesystem::path(".") / bundle;
    }
    data_dir = *memory_base / "data";
    cache_dir = *memory_base / "cache";
  } else {
    auto folders = platform::app_folders(bundle);
    data_dir = folders.data;
    cache_dir = folders.cache;
  }
  // The overrides apply to an in-memory kernel too. Each comes before the paths derived from it:
  // `previews` needs the final cache folder, `v2` the final data folder.
  if (options.cacheDir) cache_dir = *options.cacheDir;
  auto previews = cache_dir / "previews";
  (void)base::files::remove_tree(previews);  // a link in its place goes, its target stays
  (void)base::files::remove_tree(cache_dir / "QuickLook");  // an older version's name of it
  if (options.legacyDataDir) data_dir = *options.legacyDataDir;
  std::filesystem::path v2 = options.v2DataDir ? std::filesystem::path(*options.v2DataDir) : data_dir / "v2";

  // An in-memory kernel gets a new id at each start and neither reads nor writes the id file.
  std::string install_id = options.inMemory ? new_uuid_string() : load_install_id(v2 / "install_id.txt");
  ClientContext ctx;
  ctx.version = version;
  ctx.channel = stage == ClientStage::kDev ? "local" : "website";
  ctx.install_id = install_id;
  if (deps.device) {
    auto d = deps.device->read();
    ctx.region = d.region;
    ctx.time_zone = d.time_zone;
    ctx.os_name = d.os_name;
    ctx.os_version = d.os_version;
    ctx.device_model = d.device_model;
    ctx.manufacturer = d.manufacturer;
  }
  ctx.build = build;
  ctx.stage = stage;

  // `deps` is moved from here on; later code must go through `shared->deps`.
  auto shared = std::make_shared<KernelShared>(std::move(deps), data_dir, v2, version, build, stage, options.inMemory);
  shared->set_client_context(ctx);
  std::shared_ptr<Kernel> k(new Kernel(shared));
  k->previews_dir_ = previews;
  k->memory_base_ = memory_base;
  k->memory_base_made_ = memory_base_made;

  co_await restore_account(shared);

  k->preferences_ = load_preferences(scope::preferences_path(v2));
  k->system_languages_ = options.systemLanguages;
  // Kept as it was at launch, so `language_state` can report both this and the locale now in
  // effect.
  k->launch_locale_ = supported_locale(k->preferences_, k->system_languages_);
  shared->set_locale(k->launch_locale_);

  // Analytics: never for an in-memory kernel, which leaves the user's folders alone.
  if (options.analytics && !options.inMemory && shared->deps.telemetry) {
    auto& telemetry = *shared->deps.telemetry;
    // Weak because `shared` owns the telemetry through its deps: a strong capture would form a
    // cycle and neither would be freed. Once the kernel is gone the callback gives an empty
    // context.
    std::weak_ptr<KernelShared> weak = shared;
    telemetry.enable(*options.analytics, [weak] {
      auto kernel = weak.lock();
      return kernel ? kernel->client_context() : ClientContext{};
    });
    // Detached, not a scoped task: it serves every account and ends with the root token.
    auto sender = [](std::shared_ptr<ports::Telemetry> t, base::async::CancellationToken token) -> asio::awaitable<void> {
      co_await t->send_loop(std::move(token));
    };
    // The lambda has no captures and takes its values as parameters: a coroutine's frame keeps its
    // parameters, but captures die with the lambda object when this function returns. The other
    // spawned lambdas here follow the same pattern.
    asio::co_spawn(shared->deps.ex, sender(shared->deps.telemetry, shared->root_token), asio::detached);
    bool index_exists = base::files::path_exists(scope::accounts_index_path(v2));
    app_started(telemetry, v2 / "last_run.json", version, build, index_exists);
  }
  co_return k;
}

// Holding the account switch lock keeps a sign-in from opening a new scope while this one closes.
asio::awaitable<void> Kernel::shutdown() {
  auto guard = co_await scope::lock_account_switch(shared_);
  auto closed = co_await scope::close_account_scope(shared_, guard);
  // Drops this function's hold on the closed scope before the in-memory folder that held its files
  // is removed.
  closed.reset();
  shared_->root_token.cancel();
  // After the last announcements: forwarders deliver what they hold, then end.
  shared_->ui->close();
  guard.release();
  remove_memory_base();
}

Kernel::~Kernel() { remove_memory_base(); }

// An in-memory core leaves nothing behind: its account store and caches lived in this folder.
void Kernel::remove_memory_base() {
  // Both `shutdown` and the destructor come here; the exchange lets only the first one delete. A
  // failed removal is logged and not tried again.
  if (!memory_base_ || !memory_base_made_.exchange(false)) return;
  if (auto gone = base::files::remove_tree(*memory_base_); !gone.ok())
    warn("desktop_core", "the in-memory base folder cannot be removed: {:#}", gone.error());
}

// ---- languages ----

Preferences Kernel::preferences() const {
  std::lock_guard lk(prefs_m_);
  return preferences_;
}

// Changes and returns the copy in memory; an absent argument leaves its field alone. The locale is
// not checked here, since `supported_locale` treats an unknown one like "system".
Preferences Kernel::update_preferences(std::optional<std::string> locale, std::optional<ThemeMode> theme) {
  std::lock_guard lk(prefs_m_);
  if (locale) preferences_.locale = std::move(*locale);
  if (theme) preferences_.theme = *theme;
  return preferences_;
}

LanguageState Kernel::language_state() const {
  LanguageState s;
  Preferences p = preferences();
  s.preference = p.locale;
  std::vector<std::string> langs;
  {
    // Taken after `preferences()` has released its own lock, so the two mutexes are not held
    // together and need no order.
    std::lock_guard lk(langs_m_);
    langs = system_languages_;
  }
  s.locale = supported_locale(p, langs);
  s.launch_locale = launch_locale_;
  return s;
}

void Kernel::set_system_languages(std::vector<std::string> tags) {
  // Compares the effective locale, not the lists: with the preference "ja", a system change from
  // English to Portuguese changes nothing and sends nothing.
  std::string before = language_state().locale;
  {
    std::lock_guard lk(langs_m_);
    system_languages_ = std::move(tags);
  }
  if (language_state().locale != before) sync_language(true);
}

void Kernel::sync_language(bool write_to_server) {
  LanguageState s = language_state();
  // Must precede the spawned work, which reads the locale back from the client context. Windows
  // are told even when no account is open or the server is not to be written.
  shared_->set_locale(s.locale);
  shared_->emit_next([&](uint64_t rev) { return ui_events::UiEventItem::language_changed(rev, s); });
  auto scope = shared_->current_scope();
  if (!scope || !write_to_server || !shared_->deps.requests) return;
  auto work = [](std::shared_ptr<KernelShared> k, std::shared_ptr<scope::AccountScope> sc,
                 std::shared_ptr<base::async::Mutex> lock) -> asio::awaitable<void> {
    auto held = co_await lock->lock();
    // Read only once the lock is held, so queued writes send the newest value: after quick changes
    // to "ja" and then "ko", the last request carries "ko". Reading it before the wait could let
    // the older one land last.
    std::string locale = k->client_context().locale;
    ApiRequest req = ApiRequest::make("PUT", "/api/app/me/locale");
    req.body = base::json::dump_compact(nlohmann::json{{"locale", locale}});
    auto r = co_await k->deps.requests->send(sc, req);
    if (!r) warn("desktop_core", "writing the account language failed: {}", r.error().code);
  };
  // Bound to the scope's token, so the write ends with the account. A failure is only logged and
  // the local language stays.
  scope->spawn(scope->cancel_token(), work(shared_, scope, language_lock_));
}

// ---- lifecycle entry points ----

void Kernel::power_changed(bool awake) {
  // Going to sleep leaves the epoch alone and publishes nothing; only a wake counts as a resume.
  if (!awake) {
    shared_->connectivity.modify([](Connectivity& c) {
      c.awake = false;
      return true;
    });
    return;
  }
  shared_->connectivity.modify([](Connectivity& c) {
    c.awake = true;
    ++c.epoch;
    return true;
  });
  publish_resumed();
}

void Kernel::network_changed(bool online) {
  // Telemetry hears every report, even one that repeats the known state.
  if (shared_->deps.telemetry_online) shared_->deps.telemetry_online(online);
  auto scope = shared_->current_scope();
  bool was_online = true;
  shared_->connectivity.modify([&](Connectivity& c) {
    was_online = c.online;
    c.online = online;
    // Rises for repeated reports too, although those stop at the comparison below and send no
    // event.
    ++c.epoch;
    return true;
  });
  if (was_online == online) return;
  shared_->emit_next([&](uint64_t rev) { return ui_events::UiEventItem::connectivity_changed(rev, online); });
  auto refresher = shared_->deps.shell;
  // The shell is rebuilt on going offline as well as on coming back. A failed rebuild sends
  // nothing, so windows keep what they had.
  if (scope && refresher) {
    auto refresh = [](std::shared_ptr<ShellRefresher> r,
                      std::shared_ptr<scope::AccountScope> s) -> asio::awaitable<void> {
      auto shell = co_await r->rebuild_shell(s);
      if (shell) {
        // Numbered through the scope the rebuild was made for, not the kernel's current one, which
        // may have changed during the wait.
        s->emit_next([&](uint64_t rev) {
          return ui_events::UiEventItem::shell_updated(rev, std::move(*shell));
        });
      }
    };
    scope->spawn(scope->cancel_token(), refresh(refresher, scope));
  }
  if (!online) return;
  publish_resumed();
  // Reached only on a change from offline to online, when a token that could not be checked before
  // has another chance.
  if (scope && refresher && scope->has_unverified_token()) {
    auto check = [](std::shared_ptr<ShellRefresher> r, std::shared_ptr<scope::AccountScope> s) -> asio::awaitable<void> {
      auto done = co_await r->refresh_shell(s);
      (void)done;
    };
    scope->spawn(scope->cancel_token(), check(refresher, scope));
  }
}

void Kernel::publish_resumed() {
  // The bus belongs to the account, so without one nobody is told, but the host check is requested
  // either way.
  if (auto s = shared_->current_scope()) s->bus().publish(new_uuid_string(), bus::Resumed{});
  if (shared_->deps.host) shared_->deps.host->request_check();
}

// Speech and the scope know the window only while an account is open; telemetry is told
// regardless.
void Kernel::window_closed(const std::string& window_id) {
  if (auto s = shared_->current_scope()) {
    if (shared_->deps.speech) shared_->deps.speech->window_closed(*s, window_id);
    s->forget_window(window_id);
  }
  if (shared_->deps.telemetry) shared_->deps.telemetry->forget_window(window_id);
}

void Kernel::push_audio(std::string_view stream_id, std::string_view bytes) {
  if (!shared_->deps.speech) return;
  if (auto s = shared_->current_scope()) shared_->deps.speech->push_audio(*s, stream_id, bytes);
}

void Kernel::window_focused(std::optional<std::string> window_id) { shared_->set_focused_window(std::move(window_id)); }

void Kernel::notification_opened(const std::optional<std::string>& payload) {
  std::string surface = "other";
  if (payload) {
    // Without a colon `find` gives npos and the whole text is the head. "direct:42" reports "dm",
    // an unknown head or an empty text "agent", and only an absent payload "other".
    std::string_view head = std::string_view(*payload).substr(0, payload->find(':'));
    surface = head == "thread" ? "thread" : head == "direct" ? "dm" : head == "group" ? "group" : "agent";
  }
  if (shared_->deps.telemetry)
    shared_->deps.telemetry->capture("push_opened", nlohmann::json{{"surface", surface}, {"cold_start", false}});
}

base::async::Task Kernel::add_listener(std::shared_ptr<ui_events::UiListener> listener,
                                       ui_events::ForwarderLimits limits) {
  // The subscription is taken during this call, not when the task first runs, so it does not
  // depend on how soon the forwarder is scheduled.
  return base::async::spawn(shared_->deps.ex, ui_events::run_forwarder(shared_->subscribe_ui(), std::move(listener),
                                                                       shared_->revisions, shared_->deps.clock, limits));
}

// ---- restore ----

asio::awaitable<void> restore_account(std::shared_ptr<KernelShared> kernel) {
  if (!kernel->deps.accounts) co_return;
  auto index = kernel->deps.accounts->load();
  // A failed save is only logged: this run goes on with the migrated index in memory.
  if (kernel->deps.accounts->migrate_origins(index)) {
    if (auto saved = kernel->deps.accounts->save(index); !saved)
      warn("desktop_core::auth", "saving the accounts moved to the product's web domain failed: {}",
           saved.error().message);
  }
  if (index.accounts.empty()) co_return;
  // The first account is the fallback when no active key is stored or the key names an account no
  // longer in the index.
  const ShellIdentity* chosen = &index.accounts.front();
  if (index.active_account_key)
    for (const auto& a : index.accounts)
      if (a.account_key == *index.active_account_key) {
        chosen = &a;
        break;
      }
  ShellIdentity identity = *chosen;
  int64_t now = now_ms(*kernel->deps.clock);
  // An expiry of 0 or less means none is known, so such a token is not treated as expired. The
  // exact millisecond of expiry already counts as expired.
  bool expired = identity.expires_at > 0 && now >= identity.expires_at;

  auto vault = kernel->deps.secrets;
  // Runs on the pool because reading a secret store can block. It captures copies, so it does not
  // depend on this coroutine's locals from another thread.
  auto read = [vault, origin = identity.origin, user = identity.user_id] { return vault->read_token(origin, user); };
  // Starts as an error, and an exception becomes one too, so every failure to read takes the same
  // branch below.
  base::Result<std::optional<platform::SecretText>> token = base::Error("no secret store");
  try {
    token = co_await kernel->deps.pool->run(read);
  } catch (const std::exception& e) {
    token = base::Error(e.what());
  }
  scope::WallNanos now_ns = now * 1'000'000;
  // The account opens in all three cases below. A failed read leaves the token absent but not
  // stale, so a store that is locked for now does not cost the user the token; a missing or
  // expired one is marked for deletion.
  scope::TokenState state = scope::TokenAbsent{now_ns};
  bool stale = false;
  if (!token) {
    warn("desktop_core::auth", "reading the stored token (Secret Service) failed: {}", token.error().message());
  } else if (!*token || expired) {
    stale = true;
  } else {
    state = scope::TokenHeld{std::move(**token), false};
  }

  std::shared_ptr<scope::AccountScope> opened;
  // Does not wait: if a sign-in or switch already holds the lock, the restore gives way. It also
  // returns before the deletion at the end.
  auto guard = kernel->account_lock.try_acquire(1);
  if (!guard) {
    auto e = errors::account_queue_busy();
    warn("desktop_core", "restoring the account failed: {} {}", e.code, e.message);
    co_return;
  }
  // An account may have been opened while the token was being read; that one stays and the
  // restored identity is not installed over it.
  if (auto cur = kernel->current_scope()) {
    opened = cur;
  } else {
    auto r = co_await scope::open_account_scope(kernel, identity, std::move(state));
    if (!r) {
      guard->release();
      warn("desktop_core", "restoring the account failed: {} {}", r.error().code, r.error().message);
      co_return;
    }
    opened = *r;
  }
  guard->release();
  if (stale) {
    // The stale token goes; the drafts stay: sign-out keeps them and the store stays on
    // disk, so wiping them would only lose the user's text.
    (void)vault->delete_token(identity.origin, identity.user_id);
  }
}

}  // namespace desktop_core
