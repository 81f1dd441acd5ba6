#pragma once
// One signed-in account while it is the core's account: its store, token and
// identity, its tasks and their cancellation, its bus, its revision counter and
// the workspaces windows have entered. At most one scope is the kernel's; a
// closed scope stays in memory while references remain but is stale: what it
// would still announce is dropped, and its work fails with "account_changed".
//
// Each module keeps what it holds for the account in a state of its own type on
// the scope (`state<T>()`): the kernel keeps the runtime, not the modules' tables.
//
// Lock order: the kernel's account lock (held across an account change) before
// everything; then, each briefly and never across a wait: the kernel's scope
// slot, `workspaces`, then the token, identity and identity-token locks. A
// registry's own lock may be taken inside `workspaces`. The states' lock is
// never held while a state is made or used.
//
// Thread safety: every member function may be called from any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <typeindex>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/cancel.h"
#include "base/async/sync.h"
#include "base/async/task.h"
#include "base/async/watch.h"
#include "desktop-core/kernel/bus.h"
#include "desktop-core/kernel/error.h"
#include "desktop-core/kernel/model/conversation.h"
#include "desktop-core/kernel/model/shell.h"
#include "desktop-core/kernel/ports/store_port.h"
#include "desktop-core/kernel/resource_state.h"
#include "desktop-core/kernel/turn_streams.h"
#include "desktop-core/kernel/revisions.h"
#include "desktop-core/kernel/ui_event.h"
#include "platform/secret_text.h"

namespace desktop_core {
class KernelShared;
}

namespace desktop_core::scope {

// Wall time in nanoseconds since the epoch: the token slot compares absences to the nanosecond.
using WallNanos = int64_t;

struct TokenHeld {
  platform::SecretText token;
  bool verified = false;
};
struct TokenAbsent {
  WallNanos since = 0;
};
using TokenState = std::variant<TokenHeld, TokenAbsent>;

class AccountScope;
// What a closing scope sends last, with its token, after its work has stopped.
using LastRequest = std::function<boost::asio::awaitable<void>(std::shared_ptr<AccountScope>)>;

// Files staged in a workspace's composer, each with its own cancellation, under
// the area's token (a child of the workspace's): cancelling it stops every
// upload of the area.
// The file of a staged entry: a local path (opened only when it uploads) or
// bytes held in memory and shared with the upload.
struct StagedSource {
  std::optional<std::filesystem::path> path;
  std::shared_ptr<const std::string> bytes;
};
// What an upload of a staged entry needs, copied out under the lock.
struct StagedUpload {
  std::string local_id;
  std::string name;
  std::string mime_type;
  StagedSource source;
  base::async::CancellationToken cancel;  // a child of the entry's token
  uint64_t size = 0;
  bool restarted = false;  // it was not uploading (a retry of a failed upload)
};

class StagedRegistry {
 public:
  static constexpr uint64_t kMaxFileBytes = 419430400;  // 400 MiB
  static constexpr size_t kMaxFilesPerConversation = 100;

  StagedRegistry() = default;
  explicit StagedRegistry(base::async::CancellationToken area_token) : token_(std::move(area_token)) {}
  void add(std::string local_id, base::async::CancellationToken token);
  void add(StagedAttachment entry, base::async::CancellationToken token);
  // A copy of the staged entry, while it is staged.
  std::optional<StagedAttachment> find(const std::string& local_id) const;
  const base::async::CancellationToken& token() const { return token_; }
  // Cancels and drops every staged item.
  void clear();
  size_t size() const;

  // A new "uploading" entry under a "stg_" id. Errors: attachment_too_large,
  // too_many_attachments (100 per conversation, whatever their status).
  Result<StagedAttachment> stage_file(std::string conv_stream_id, std::string name, std::string mime_type,
                                      uint64_t size_bytes, StagedSource source);
  // The conversation's entries in staging order.
  std::vector<StagedAttachment> staged_for(const std::string& conv_stream_id) const;
  // Marks the entry uploading (its error cleared) and hands out its upload; none when not staged.
  std::optional<StagedUpload> begin_upload(const std::string& local_id);
  // The updated entry, or none when it is no longer staged. The ids are the
  // slot's `id` and the media form of its `file_url`, each when it was text.
  std::optional<StagedAttachment> mark_uploaded(const std::string& local_id, std::optional<std::string> attachment_id,
                                                std::optional<std::string> preview_url);
  std::optional<StagedAttachment> mark_upload_failed(const std::string& local_id, std::string error_message);
  // Removes the entry, wherever its conversation, and cancels its upload.
  bool cancel_staged(const std::string& local_id);
  // The previews of the uploaded entries the message names, in the message's
  // order, left staged: what `take_staged_for_send` will answer if nothing changes.
  std::vector<AttachmentPreview> previews_for(const std::string& conv_stream_id,
                                              const std::vector<std::string>& attachment_ids) const;
  // Takes out the uploaded entries the message names; the previews in the message's order.
  std::vector<AttachmentPreview> take_staged_for_send(const std::string& conv_stream_id,
                                                      const std::vector<std::string>& attachment_ids);

 private:
  struct Item {
    StagedAttachment entry;
    base::async::CancellationToken token;
    StagedSource source;
  };
  base::async::CancellationToken token_;
  mutable std::mutex m_;
  std::vector<Item> items_;
};

// Stream keys with a live turn stream in the workspace.
struct LiveStreams {
  mutable std::mutex m;
  std::set<std::string> keys;
  bool contains(const std::string& key) const {
    std::lock_guard lk(m);
    return keys.count(key) != 0;
  }
};

// The workspace's queued messages, per conversation.
class OutboxRegistry {
 public:
  void add(OutboxItem item);
  // The items to send again after a brief absence of the token.
  std::vector<OutboxItem> collect_entries(WallNanos now) const;
  void clear();
  size_t size() const;

 private:
  mutable std::mutex m_;
  std::map<std::string, std::vector<OutboxItem>> by_conversation_;
};

struct EnteredWorkspace {
  std::string workspace_id;
  base::async::CancellationToken cancel_token;  // child of the scope's token
  std::shared_ptr<StagedRegistry> staged = std::make_shared<StagedRegistry>();
  std::shared_ptr<OutboxRegistry> outbox = std::make_shared<OutboxRegistry>();
  std::shared_ptr<TurnStreams> turn_streams = std::make_shared<TurnStreams>();
  std::shared_ptr<LiveStreams> live_streams = std::make_shared<LiveStreams>();

  // An entry whose staging area and turn streams end with its token.
  static std::shared_ptr<EnteredWorkspace> make(std::string workspace_id, base::async::CancellationToken token);
  // Cancels the workspace's tasks and empties its registries (staged, outbox, turn streams).
  void shut_down();
};

// A key held in a set for as long as the claim lives.
class KeyClaim {
 public:
  struct Set {
    std::mutex m;
    std::set<std::string> keys;
  };
  KeyClaim(std::string key, std::shared_ptr<Set> set) : key_(std::move(key)), set_(std::move(set)) {}
  KeyClaim(KeyClaim&&) noexcept = default;
  KeyClaim& operator=(KeyClaim&&) = delete;
  KeyClaim(const KeyClaim&) = delete;
  ~KeyClaim();
  const std::string& key() const { return key_; }

 private:
  std::string key_;
  std::shared_ptr<Set> set_;
};
// A claim on `key`, or none when someone holds it.
std::optional<KeyClaim> claim_key(const std::shared_ptr<KeyClaim::Set>& set, std::string key);

// A module's state that keeps something per window: the scope tells it when a
// window's panes no longer show what they showed (the window left, or entered
// another space). Called on any thread with none of the scope's locks held.
class WindowState {
 public:
  virtual ~WindowState() = default;
  virtual void forget_window(const std::string& window_id) = 0;
};

// Everything a scope uses of the kernel and the runtime.
struct ScopeServices {
  boost::asio::any_io_executor ex;
  std::shared_ptr<base::Clock> clock;
  std::shared_ptr<UiRevisions> revisions;
};

class AccountScope : public std::enable_shared_from_this<AccountScope> {
 public:
  AccountScope(std::shared_ptr<KernelShared> kernel, ShellIdentity identity, TokenState token,
               std::filesystem::path dir, std::shared_ptr<ports::AccountStore> store, RevCounter ui_rev,
               uint64_t generation, base::async::CancellationToken cancel_token);
  ~AccountScope();

  const std::string account_key;
  const std::filesystem::path dir;
  const uint64_t generation;

  bool is_current() const;
  // Takes the next revision and sends the item `make` builds with it on the
  // kernel's UI channel, stamped with this scope's generation, as one step: the
  // windows see the notices in revision order. Dropped when the scope is stale or
  // nobody listens. The revision taken.
  uint64_t emit_next(const std::function<ui_events::UiEventItem(uint64_t rev)>& make) const;
  // The same for items that share one revision.
  uint64_t emit_next_all(const std::function<std::vector<ui_events::UiEventItem>(uint64_t rev)>& make) const;
  uint64_t current_rev() const { return ui_rev_->load(); }
  uint64_t next_rev() const { return ui_rev_->fetch_add(1) + 1; }
  const RevCounter& ui_rev() const { return ui_rev_; }

  bool has_token() const;
  bool has_unverified_token() const;
  void mark_token_verified();
  // Runs `f(token view)` with the held token, if any; the view must not escape.
  template <class F>
  bool with_token(F&& f) const {
    std::lock_guard lk(token_m_);
    auto* held = std::get_if<TokenHeld>(&token_);
    if (!held) return false;
    f(held->token.reveal());
    return true;
  }
  // Drops a refused token: the slot becomes absent now and the identity token is cancelled.
  // False (and nothing changed) when no token was held: another caller dropped it.
  bool drop_token(WallNanos now);
  base::async::CancellationToken identity_token() const;
  ShellIdentity identity() const;
  std::string user_id() const;

  const base::async::CancellationToken& cancel_token() const { return cancel_token_; }
  const std::shared_ptr<ports::AccountStore>& store() const { return store_; }
  const bus::Bus& bus() const { return bus_; }
  resource::ResourceState& resources() { return resources_; }
  std::filesystem::path media_cache_dir() const { return dir / "media_cache"; }
  std::shared_ptr<KernelShared> kernel() const { return kernel_; }

  // The one start operation of scoped work: counted by the tracker (even while
  // the scope closes) and ended when `token` is cancelled, at the work's next
  // suspension point. Nothing starts once `token` or the scope is cancelled
  // (false then).
  bool spawn(const base::async::CancellationToken& token, boost::asio::awaitable<void> work);
  size_t running_tasks() const { return tasks_.active(); }

  // Windows and workspaces.
  Result<std::shared_ptr<EnteredWorkspace>> activate_workspace(const std::string& window_id,
                                                               const std::string& workspace_id);
  void forget_window(const std::string& window_id);
  std::optional<std::string> workspace_of_window(const std::string& window_id) const;
  std::shared_ptr<EnteredWorkspace> entered_workspace(const std::string& workspace_id) const;
  std::vector<std::shared_ptr<EnteredWorkspace>> live_entries() const;
  // The workspaces the account's shell names: the stored shell's at the open, then each answer's.
  void set_known_workspaces(std::set<std::string> ids);
  std::vector<std::string> known_workspaces() const;
  bool knows_workspace(const std::string& workspace_id) const;
  uint64_t hold_count(const std::string& workspace_id) const;
  void set_active_workspace(const std::string& workspace_id);
  std::optional<std::string> active_workspace() const;

  // Same account signed in again: new token (verified), new expiry, new identity token
  // (the old one is released, not cancelled). Outbox items to send again when the
  // token was gone at most an hour; otherwise the outboxes are emptied.
  std::vector<OutboxItem> refresh_identity(platform::SecretText token, int64_t expires_at, WallNanos now);
  void replace_identity(ShellIdentity identity);

  // What a module keeps for the account: one state of each type `T` (the
  // module's own), made by `make` on first use and dropped with the scope. `make`
  // runs outside the scope's locks, so it may use other states; two first uses at
  // once may both make one, and every caller gets the one kept first.
  // A state that derives from `WindowState` hears of every window the scope forgets.
  template <class T, class Make>
  std::shared_ptr<T> state(Make&& make) const {
    return std::static_pointer_cast<T>(state_slot(typeid(T), [&]() -> MadeState {
      std::shared_ptr<T> made = std::forward<Make>(make)();
      WindowState* windows = nullptr;
      if constexpr (std::is_base_of_v<WindowState, T>) windows = made.get();
      return {std::move(made), windows};
    }));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return state<T>([] { return std::make_shared<T>(); });
  }

 private:
  friend boost::asio::awaitable<std::shared_ptr<AccountScope>> close_account_scope(
      std::shared_ptr<KernelShared> kernel, const base::async::Permit& guard, LastRequest last_request);

  // Releases the window's hold on `workspace_id`; the entry is shut down at zero.
  // Called with `workspaces_m_` held; the entry to shut down is returned.
  std::shared_ptr<EnteredWorkspace> release_locked(const std::string& workspace_id);
  struct MadeState {
    std::shared_ptr<void> state;
    WindowState* windows = nullptr;
  };
  std::shared_ptr<void> state_slot(std::type_index type, const std::function<MadeState()>& make) const;
  // Tells every window state, outside the scope's locks.
  void forget_panes(const std::string& window_id);

  std::shared_ptr<KernelShared> kernel_;
  ScopeServices services_;
  RevCounter ui_rev_;
  std::shared_ptr<ports::AccountStore> store_;
  base::async::CancellationToken cancel_token_;
  base::async::TaskTracker tasks_;
  bus::Bus bus_;
  resource::ResourceState resources_;

  mutable std::mutex identity_m_;
  ShellIdentity identity_;
  mutable std::mutex token_m_;
  TokenState token_;
  mutable std::mutex identity_token_m_;
  base::async::CancellationToken identity_token_;

  struct Entry {
    std::shared_ptr<EnteredWorkspace> ws;
    uint64_t holds = 0;
  };
  mutable std::mutex workspaces_m_;
  std::map<std::string, Entry> entered_;
  std::map<std::string, std::string> window_workspace_;
  std::set<std::string> closed_windows_;

  mutable std::mutex active_m_;
  std::optional<std::string> active_workspace_;

  mutable std::mutex known_m_;
  std::set<std::string> known_workspaces_;

  mutable std::mutex states_m_;
  mutable std::map<std::type_index, std::shared_ptr<void>> states_;
  mutable std::vector<WindowState*> window_states_;  // of `states_`, which keeps them
};

inline constexpr std::chrono::seconds kTaskCloseBound{3};
inline constexpr std::chrono::seconds kStoreCloseBound{5};

// Opens the account's scope, installs it as the kernel's and announces it. The
// caller holds the account lock and has closed any open scope.
boost::asio::awaitable<Result<std::shared_ptr<AccountScope>>> open_account_scope(
    std::shared_ptr<KernelShared> kernel, ShellIdentity identity, TokenState token);
// Takes the scope out of the kernel, stops its tasks (3 s), closes its store
// (5 s), shuts its workspaces, runs `last_request` (when given) while the token is
// still held, then forgets the token and announces "signed_out" and badge 0. None
// when no scope was open. The account's work has ended before `last_request` runs,
// so nothing of the account reaches the server after it (a revoked token).
boost::asio::awaitable<std::shared_ptr<AccountScope>> close_account_scope(std::shared_ptr<KernelShared> kernel,
                                                                          const base::async::Permit& guard,
                                                                          LastRequest last_request = {});
struct EnterResult {
  std::shared_ptr<AccountScope> scope;
  std::vector<OutboxItem> resend;
};
boost::asio::awaitable<Result<EnterResult>> enter_account(std::shared_ptr<KernelShared> kernel, ShellIdentity identity,
                                                          TokenState token, WallNanos now,
                                                          const base::async::Permit& guard);
// Waits its turn for the account lock.
boost::asio::awaitable<base::async::Permit> lock_account_switch(std::shared_ptr<KernelShared> kernel);

// Paths inside the data folder.
std::filesystem::path preferences_path(const std::filesystem::path& v2);
std::filesystem::path host_preferences_path(const std::filesystem::path& v2);
std::filesystem::path accounts_index_path(const std::filesystem::path& v2);
std::filesystem::path migration_marker_path(const std::filesystem::path& v2);
std::filesystem::path account_dir(const std::filesystem::path& v2, const std::string& account_key);

}  // namespace desktop_core::scope
