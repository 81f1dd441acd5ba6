/*
 * Keeps the state of one signed-in account and moves the kernel between accounts. Entering an
 * account either refreshes the open scope or closes it and opens another, and the caller passes in
 * the account-switch permit throughout. Windows take counted holds on workspaces; the last hold to
 * go tears down that workspace's staged files, outbox and turn streams. Work runs under
 * cancellation tokens that descend from the scope's own, and UI events carry the scope's
 * generation, so both stop counting once the scope closes. Mutexes are held briefly, one at a time
 * within this code, and cancellation or teardown happens after they are released.
 */
#include "desktop-core/kernel/scope.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "base/async/channel.h"
#include "base/async/timeout.h"
#include "base/files/env.h"
#include "desktop-core/kernel/account_tasks.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/kernel/request.h"
#include "desktop-core/kernel/standing_tasks.h"

namespace desktop_core::scope {

namespace asio = boost::asio;
using base::async::CancellationToken;

namespace {
constexpr std::string_view kTarget = "desktop_core::scope";
// 3600 seconds in nanoseconds, so one hour. refresh_identity compares a token's absence with it to
// decide whether queued messages are kept or dropped.
constexpr WallNanos kBriefAbsence = 3600LL * 1'000'000'000LL;

// Milliseconds to nanoseconds: a wall reading of 5 ms becomes 5,000,000, the unit kBriefAbsence is
// in.
WallNanos wall_nanos(const base::Clock& clock) { return clock.wall_ms() * 1'000'000; }
}  // namespace

// ---- registries ----

Result<StagedAttachment> StagedRegistry::stage_file(std::string conv_stream_id, std::string name,
                                                    std::string mime_type, uint64_t size_bytes, StagedSource source) {
  // Checked before the lock because it depends on nothing shared. A file of exactly kMaxFileBytes
  // passes.
  if (size_bytes > kMaxFileBytes)
    return Error::validation("attachment_too_large", "attachment `" + name + "` exceeds 400 MB limit (" +
                                                         std::to_string(size_bytes) + " bytes)");
  std::lock_guard lk(m_);
  // Counting and appending happen in one hold of the lock, so two calls at once cannot both take
  // the last place. Entries of every status count, so a failed upload keeps its place until it is
  // cancelled or the registry is cleared.
  size_t here = 0;
  for (const auto& it : items_)
    if (it.entry.conv_stream_id == conv_stream_id) ++here;
  if (here >= kMaxFilesPerConversation)
    return Error::validation("too_many_attachments", "cannot attach more than " +
                                                         std::to_string(kMaxFilesPerConversation) +
                                                         " files to a message");
  StagedAttachment entry;
  std::string uuid = new_uuid_string();
  std::string hex;
  for (char c : uuid)
    if (c != '-') hex.push_back(c);
  // The UUID without its dashes, so "1b4e-28ba" would give "stg_1b4e28ba". This id is how the
  // upload methods find the entry; the server's attachment id comes only with mark_uploaded.
  entry.local_id = "stg_" + hex;
  entry.conv_stream_id = std::move(conv_stream_id);
  entry.name = std::move(name);
  entry.mime_type = std::move(mime_type);
  entry.size_bytes = size_bytes;
  entry.progress = 0;
  entry.status = "uploading";
  // The entry is copied here because it is also returned. Each item gets a child token: cancelling
  // one file leaves its neighbours running, while cancelling the registry's token reaches them
  // all.
  items_.push_back(Item{entry, token_.child(), std::move(source)});
  return entry;
}

std::vector<StagedAttachment> StagedRegistry::staged_for(const std::string& conv_stream_id) const {
  std::lock_guard lk(m_);
  std::vector<StagedAttachment> out;
  for (const auto& it : items_)
    if (it.entry.conv_stream_id == conv_stream_id) out.push_back(it.entry);
  return out;
}

// Hands an uploader what it needs, or nothing when the entry has been cancelled or taken
// meanwhile. The upload runs under a child of the item's token, so cancel_staged and clear end it.
std::optional<StagedUpload> StagedRegistry::begin_upload(const std::string& local_id) {
  std::lock_guard lk(m_);
  for (auto& it : items_) {
    if (it.entry.local_id != local_id) continue;
    // Must be read before the status is overwritten. The first call after stage_file finds
    // "uploading" and reports false; a call after mark_upload_failed finds "failed" and reports
    // true.
    bool restarted = it.entry.status != "uploading";
    it.entry.status = "uploading";
    it.entry.error_message.reset();
    return StagedUpload{it.entry.local_id, it.entry.name, it.entry.mime_type, it.source, it.token.child(),
                        it.entry.size_bytes, restarted};
  }
  return std::nullopt;
}

// Returns the updated entry for the caller to show. Nothing comes back when the entry was removed
// while its upload ran, so a late finish does not bring a cancelled file back.
std::optional<StagedAttachment> StagedRegistry::mark_uploaded(const std::string& local_id,
                                                              std::optional<std::string> attachment_id,
                                                              std::optional<std::string> preview_url) {
  std::lock_guard lk(m_);
  for (auto& it : items_) {
    if (it.entry.local_id != local_id) continue;
    it.entry.progress = 100;
    it.entry.status = "uploaded";
    it.entry.attachment_id = std::move(attachment_id);
    it.entry.preview_url = std::move(preview_url);
    it.entry.error_message.reset();
    return it.entry;
  }
  return std::nullopt;
}

std::optional<StagedAttachment> StagedRegistry::mark_upload_failed(const std::string& local_id,
                                                                   std::string error_message) {
  std::lock_guard lk(m_);
  for (auto& it : items_) {
    if (it.entry.local_id != local_id) continue;
    // The entry stays in the list with its source, which lets begin_upload start it again under
    // the same local id.
    it.entry.status = "failed";
    it.entry.error_message = std::move(error_message);
    return it.entry;
  }
  return std::nullopt;
}

bool StagedRegistry::cancel_staged(const std::string& local_id) {
  std::optional<CancellationToken> gone;
  {
    std::lock_guard lk(m_);
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->entry.local_id != local_id) continue;
      // The token is copied out and cancelled after the lock is released, so whatever the
      // cancellation sets off does not run while m_ is held.
      gone = it->token;
      items_.erase(it);
      break;
    }
  }
  if (gone) gone->cancel();
  return gone.has_value();
}

namespace {
// The one rule for the previews a message gets of its staged files: the named
// uploaded entries (a later one with the same id replaces an earlier one), one
// preview per id in the message's order, an id named twice giving one.
std::vector<AttachmentPreview> previews_of(std::map<std::string, StagedAttachment> named,
                                           const std::vector<std::string>& attachment_ids) {
  std::vector<AttachmentPreview> out;
  for (const auto& id : attachment_ids) {
    auto it = named.find(id);
    if (it == named.end()) continue;
    AttachmentPreview p;
    p.id = id;
    p.name = it->second.name;
    p.mime_type = it->second.mime_type;
    p.size_bytes = it->second.size_bytes;
    p.url = it->second.preview_url.value_or("");
    out.push_back(std::move(p));
    // Erasing makes a repeated id miss on its second turn. With ids a, b, a and only a and c in
    // the map, a gives a preview, b is skipped, the second a finds nothing, and c is never asked
    // for.
    named.erase(it);
  }
  return out;
}
// An entry that has no attachment id yet never matches, so a message cannot pick up a file whose
// first upload has not finished.
bool named_by(const StagedAttachment& entry, const std::string& conv_stream_id, const std::set<std::string>& ids) {
  return entry.conv_stream_id == conv_stream_id && entry.attachment_id && ids.count(*entry.attachment_id);
}
}  // namespace

// Copies the matching entries and leaves the registry as it was; take_staged_for_send makes the
// same choice but removes them. The previews are built after the lock is released.
std::vector<AttachmentPreview> StagedRegistry::previews_for(const std::string& conv_stream_id,
                                                            const std::vector<std::string>& attachment_ids) const {
  std::set<std::string> ids(attachment_ids.begin(), attachment_ids.end());
  std::map<std::string, StagedAttachment> named;
  {
    std::lock_guard lk(m_);
    for (const auto& it : items_)
      if (named_by(it.entry, conv_stream_id, ids)) named.insert_or_assign(*it.entry.attachment_id, it.entry);
  }
  return previews_of(std::move(named), attachment_ids);
}

// Choosing and removing happen in one hold of the lock, so two sends at once cannot both take the
// same staged file. Every match is removed, even where two entries share an attachment id and
// yield one preview. Taken items are dropped without cancelling their tokens.
std::vector<AttachmentPreview> StagedRegistry::take_staged_for_send(const std::string& conv_stream_id,
                                                                    const std::vector<std::string>& attachment_ids) {
  std::set<std::string> ids(attachment_ids.begin(), attachment_ids.end());
  std::map<std::string, StagedAttachment> taken;
  {
    std::lock_guard lk(m_);
    std::vector<Item> kept;
    for (auto& it : items_) {
      if (named_by(it.entry, conv_stream_id, ids)) {
        std::string id = *it.entry.attachment_id;
        taken.insert_or_assign(std::move(id), std::move(it.entry));
      } else {
        // Unmatched items keep their relative order, including those of other conversations.
        kept.push_back(std::move(it));
      }
    }
    items_.swap(kept);
  }
  return previews_of(std::move(taken), attachment_ids);
}

void StagedRegistry::add(std::string local_id, CancellationToken token) {
  StagedAttachment entry;
  entry.local_id = std::move(local_id);
  add(std::move(entry), std::move(token));
}
void StagedRegistry::add(StagedAttachment entry, CancellationToken token) {
  std::lock_guard lk(m_);
  items_.push_back(Item{std::move(entry), std::move(token)});
}
std::optional<StagedAttachment> StagedRegistry::find(const std::string& local_id) const {
  std::lock_guard lk(m_);
  for (const auto& it : items_)
    if (it.entry.local_id == local_id) return it.entry;
  return std::nullopt;
}
void StagedRegistry::clear() {
  std::vector<Item> gone;
  {
    std::lock_guard lk(m_);
    // Empties the list under the lock and cancels outside it, as cancel_staged does for a single
    // item.
    gone.swap(items_);
  }
  for (auto& it : gone) it.token.cancel();
}
size_t StagedRegistry::size() const {
  std::lock_guard lk(m_);
  return items_.size();
}

void OutboxRegistry::add(OutboxItem item) {
  std::lock_guard lk(m_);
  // The key is copied first because the item is moved into the queue on the next line.
  auto key = item.conv_stream_id;
  by_conversation_[key].push_back(std::move(item));
}
// Returns copies of everything not yet "sent" and leaves the queues unchanged; within a
// conversation the order of adding is kept. The time argument has no effect on the choice.
std::vector<OutboxItem> OutboxRegistry::collect_entries(WallNanos) const {
  std::lock_guard lk(m_);
  std::vector<OutboxItem> out;
  for (const auto& [conv, items] : by_conversation_)
    for (const auto& it : items)
      if (it.status != "sent") out.push_back(it);
  return out;
}
void OutboxRegistry::clear() {
  std::lock_guard lk(m_);
  by_conversation_.clear();
}
size_t OutboxRegistry::size() const {
  std::lock_guard lk(m_);
  size_t n = 0;
  for (const auto& [c, items] : by_conversation_) n += items.size();
  return n;
}

std::shared_ptr<EnteredWorkspace> EnteredWorkspace::make(std::string workspace_id, CancellationToken token) {
  auto ws = std::make_shared<EnteredWorkspace>();
  ws->workspace_id = std::move(workspace_id);
  // Both children must be taken before the token itself is moved into cancel_token below.
  // Cancelling the workspace then reaches its uploads and its turn streams.
  ws->staged = std::make_shared<StagedRegistry>(token.child());
  ws->turn_streams = std::make_shared<TurnStreams>(token.child());
  ws->cancel_token = std::move(token);
  return ws;
}

void EnteredWorkspace::shut_down() {
  // Cancelled first, so work running under the workspace's token is told to stop before its
  // registries are emptied. Callers in this code run it with workspaces_m_ released.
  cancel_token.cancel();
  staged->clear();
  outbox->clear();
  turn_streams->cancel_all();
}

// ---- key claims ----

KeyClaim::~KeyClaim() {
  // A claim that was moved from has nothing to release. claim_key depends on this: the temporary
  // it returns from is destroyed while the set's mutex is still held, and going on to lock it
  // again would deadlock.
  if (!set_) return;
  std::lock_guard lk(set_->m);
  set_->keys.erase(key_);
}

// At most one live claim per key. A second caller gets nothing instead of waiting, and the key
// becomes free when the holder's claim is destroyed.
std::optional<KeyClaim> claim_key(const std::shared_ptr<KeyClaim::Set>& set, std::string key) {
  std::lock_guard lk(set->m);
  if (!set->keys.insert(key).second) return std::nullopt;
  return KeyClaim(std::move(key), set);
}

// ---- the scope ----

AccountScope::AccountScope(std::shared_ptr<KernelShared> kernel, ShellIdentity identity, TokenState token,
                           std::filesystem::path dir_, std::shared_ptr<ports::AccountStore> store, RevCounter ui_rev,
                           uint64_t generation_, CancellationToken cancel_token)
    : account_key(identity.account_key),
      dir(std::move(dir_)),
      generation(generation_),
      kernel_(std::move(kernel)),
      services_{kernel_->deps.ex, kernel_->deps.clock, kernel_->revisions},
      ui_rev_(std::move(ui_rev)),
      store_(std::move(store)),
      cancel_token_(std::move(cancel_token)),
      tasks_(kernel_->deps.ex),
      bus_(generation_, std::shared_ptr<const std::atomic<uint64_t>>(kernel_->revisions,
                                                                    &kernel_->revisions->generation_counter())),
      identity_(std::move(identity)),
      token_(std::move(token)),
      identity_token_(cancel_token_.child()),
      active_workspace_(identity_.last_workspace_id) {}

AccountScope::~AccountScope() = default;

// Turns false as soon as close_account_scope advances the counter, which is before any of the
// scope's tasks are cancelled.
bool AccountScope::is_current() const { return services_.revisions->generation() == generation; }

uint64_t AccountScope::emit_next(const std::function<ui_events::UiEventItem(uint64_t rev)>& make) const {
  return emit_next_all([&](uint64_t rev) { return std::vector<ui_events::UiEventItem>{make(rev)}; });
}

uint64_t AccountScope::emit_next_all(
    const std::function<std::vector<ui_events::UiEventItem>(uint64_t rev)>& make) const {
  // A closed scope still advances its own counter and returns a revision, but make is not called
  // and nothing reaches the UI.
  if (!is_current()) return next_rev();
  return kernel_->ui->send_next_all(*ui_rev_, [&](uint64_t rev) {
    auto items = make(rev);
    // Stamped here so that callers cannot forget it. UiRevisions::is_live compares this number to
    // tell items of a closed scope from current ones.
    for (auto& item : items) item.generation = generation;
    return items;
  });
}

bool AccountScope::has_token() const {
  std::lock_guard lk(token_m_);
  return std::holds_alternative<TokenHeld>(token_);
}

// False both for a verified token and for no token, so it does not by itself say that a token is
// held.
bool AccountScope::has_unverified_token() const {
  std::lock_guard lk(token_m_);
  auto* h = std::get_if<TokenHeld>(&token_);
  return h && !h->verified;
}

void AccountScope::set_known_workspaces(std::set<std::string> ids) {
  std::lock_guard lk(known_m_);
  known_workspaces_ = std::move(ids);
}

std::vector<std::string> AccountScope::known_workspaces() const {
  std::lock_guard lk(known_m_);
  return {known_workspaces_.begin(), known_workspaces_.end()};
}

bool AccountScope::knows_workspace(const std::string& workspace_id) const {
  std::lock_guard lk(known_m_);
  return known_workspaces_.count(workspace_id) > 0;
}

void AccountScope::mark_token_verified() {
  std::lock_guard lk(token_m_);
  if (auto* h = std::get_if<TokenHeld>(&token_)) h->verified = true;
}

// Takes the token away while the scope stays open: only identity_token_ is cancelled, so work
// under the scope's other tokens goes on. A repeated call returns false and leaves the first
// absence time, from which refresh_identity measures.
bool AccountScope::drop_token(WallNanos now) {
  {
    std::lock_guard lk(token_m_);
    if (!std::holds_alternative<TokenHeld>(token_)) return false;
    token_ = TokenAbsent{now};  // the held token is wiped by its destructor
  }
  std::lock_guard lk(identity_token_m_);
  identity_token_.cancel();
  return true;
}

// Returns the token current at the time of the call. refresh_identity installs a new one, so work
// started after a renewed sign-in must ask again instead of reusing an older copy.
CancellationToken AccountScope::identity_token() const {
  std::lock_guard lk(identity_token_m_);
  return identity_token_;
}

ShellIdentity AccountScope::identity() const {
  std::lock_guard lk(identity_m_);
  return identity_;
}

std::string AccountScope::user_id() const {
  std::lock_guard lk(identity_m_);
  return identity_.user_id;
}

void AccountScope::replace_identity(ShellIdentity identity) {
  std::lock_guard lk(identity_m_);
  identity_ = std::move(identity);
}

namespace {
// Both parameters are taken by value because they must live in the coroutine's frame, which goes
// on after spawn has returned. Whichever side finishes first makes the operator cancel the other.
asio::awaitable<void> race_cancel(CancellationToken token, asio::awaitable<void> work) {
  using namespace asio::experimental::awaitable_operators;
  try {
    auto cancelled = token.cancelled();
    co_await (std::move(cancelled) || std::move(work));
  } catch (const std::exception&) {
    // The work reports its own failures; the wrapper only ends the task.
  }
}
}  // namespace

// Returns false and destroys the work unstarted when refused. Both tokens are checked because the
// given one need not descend from the scope's own.
bool AccountScope::spawn(const CancellationToken& token, asio::awaitable<void> work) {
  // A closing scope starts nothing: work begun under a cancelled token runs up to
  // its first wait before the cancellation reaches it, and that may be a request
  // sent with the account's token after sign-out began.
  if (token.is_cancelled() || cancel_token_.is_cancelled()) return false;
  tasks_.spawn(race_cancel(token, std::move(work)));
  return true;
}

// The caller must hold workspaces_m_. Returns the workspace only when the last hold goes, and the
// caller shuts it down after unlocking. With two windows inside, the first release takes holds
// from 2 to 1 and returns null; the second reaches 0, erases the entry and returns it.
std::shared_ptr<EnteredWorkspace> AccountScope::release_locked(const std::string& workspace_id) {
  auto it = entered_.find(workspace_id);
  if (it == entered_.end()) return nullptr;
  if (it->second.holds > 0) --it->second.holds;
  if (it->second.holds > 0) return nullptr;
  auto ws = std::move(it->second.ws);
  entered_.erase(it);
  return ws;
}

Result<std::shared_ptr<EnteredWorkspace>> AccountScope::activate_workspace(const std::string& window_id,
                                                                           const std::string& workspace_id) {
  std::shared_ptr<EnteredWorkspace> entry;
  std::shared_ptr<EnteredWorkspace> shut;
  bool had_previous = false;
  {
    std::lock_guard lk(workspaces_m_);
    // Without this, an activation arriving after forget_window would take a hold that no later
    // close of the window gives back.
    if (closed_windows_.count(window_id)) return errors::window_closed();
    auto cur = window_workspace_.find(window_id);
    // Activating the same workspace again must not add a hold, since the window will release only
    // one. It also publishes no event.
    if (cur != window_workspace_.end() && cur->second == workspace_id) return entered_.at(workspace_id).ws;
    auto& e = entered_[workspace_id];
    if (!e.ws) e.ws = EnteredWorkspace::make(workspace_id, cancel_token_.child());
    // If main and a second window share A and main moves to B, B goes to 1 hold and A from 2 to 1,
    // so A stays alive. Had main been alone in A, A would reach 0 and be shut down below.
    ++e.holds;
    entry = e.ws;
    std::optional<std::string> previous;
    if (cur != window_workspace_.end()) {
      previous = std::move(cur->second);
      cur->second = workspace_id;
    } else {
      window_workspace_.emplace(window_id, workspace_id);
    }
    if (previous) {
      had_previous = true;
      // The main window's staged files and queued messages of the workspace it leaves
      // go with it only when no other window still works there; a second window keeps
      // what it queued.
      shut = release_locked(*previous);
    }
  }
  // Runs after the lock is released, since the teardown takes the registries' own locks and
  // cancels work.
  if (shut) shut->shut_down();
  if (shut) spawn_outbox_settle(shared_from_this(), ports::OutboxSettle::kTearDown, shut->workspace_id);
  if (had_previous) forget_panes(window_id);  // its panes showed the old space
  // Only the main window decides the account's active workspace; other windows can work elsewhere
  // without changing it.
  if (window_id == "main") set_active_workspace(workspace_id);
  bus_.publish(new_uuid_string(), bus::WorkspaceEntered{workspace_id});
  return entry;
}

void AccountScope::forget_window(const std::string& window_id) {
  std::shared_ptr<EnteredWorkspace> shut;
  {
    std::lock_guard lk(workspaces_m_);
    // Any other window id is refused by activate_workspace from here on, even if it never entered
    // a workspace. The main window is exempt and can activate again.
    if (window_id != "main") closed_windows_.insert(window_id);
    auto it = window_workspace_.find(window_id);
    if (it != window_workspace_.end()) {
      std::string ws = std::move(it->second);
      window_workspace_.erase(it);
      shut = release_locked(ws);
    }
  }
  if (shut) shut->shut_down();
  if (shut) spawn_outbox_settle(shared_from_this(), ports::OutboxSettle::kTearDown, shut->workspace_id);
  forget_panes(window_id);
}

std::optional<std::string> AccountScope::workspace_of_window(const std::string& window_id) const {
  std::lock_guard lk(workspaces_m_);
  auto it = window_workspace_.find(window_id);
  if (it == window_workspace_.end()) return std::nullopt;
  return it->second;
}

// The shared pointer keeps the object alive but not active: the last window may leave right after
// this returns, and the workspace is then already shut down.
std::shared_ptr<EnteredWorkspace> AccountScope::entered_workspace(const std::string& workspace_id) const {
  std::lock_guard lk(workspaces_m_);
  auto it = entered_.find(workspace_id);
  return it == entered_.end() ? nullptr : it->second.ws;
}

// A snapshot, so callers can go through the workspaces and take their locks without holding
// workspaces_m_.
std::vector<std::shared_ptr<EnteredWorkspace>> AccountScope::live_entries() const {
  std::lock_guard lk(workspaces_m_);
  std::vector<std::shared_ptr<EnteredWorkspace>> out;
  out.reserve(std::max<size_t>(4, entered_.size()));
  for (const auto& [id, e] : entered_) out.push_back(e.ws);
  return out;
}

uint64_t AccountScope::hold_count(const std::string& workspace_id) const {
  std::lock_guard lk(workspaces_m_);
  auto it = entered_.find(workspace_id);
  return it == entered_.end() ? 0 : it->second.holds;
}

// The choice is kept twice: for active_workspace() and inside the identity as the last workspace.
// The two locks are taken in turn, so a reader in between can see one updated and the other not
// yet.
void AccountScope::set_active_workspace(const std::string& workspace_id) {
  {
    std::lock_guard lk(active_m_);
    active_workspace_ = workspace_id;
  }
  std::lock_guard lk(identity_m_);
  identity_.last_workspace_id = workspace_id;
}

std::optional<std::string> AccountScope::active_workspace() const {
  std::lock_guard lk(active_m_);
  return active_workspace_;
}

// Renews the token of a scope that stays open. After a brief absence it returns copies of the
// unsent messages for the caller to resend; after a long one it empties the outboxes and returns
// nothing.
std::vector<OutboxItem> AccountScope::refresh_identity(platform::SecretText token, int64_t expires_at,
                                                       WallNanos now) {
  bool brief = true;
  {
    std::lock_guard lk(token_m_);
    // A token that was still held counts as brief. Absent for exactly 3600 s is brief, one
    // nanosecond more is long. A start later than now, as after the clock was set back, is also
    // brief, which avoids a negative difference.
    if (auto* a = std::get_if<TokenAbsent>(&token_)) brief = a->since > now || now - a->since <= kBriefAbsence;
    token_ = TokenHeld{std::move(token), true};
  }
  {
    std::lock_guard lk(identity_m_);
    identity_.expires_at = expires_at;
  }
  {
    std::lock_guard lk(identity_token_m_);
    // Replaced after token_ is set, so work that picks up the new identity token does not start
    // ahead of the account token it needs.
    identity_token_ = cancel_token_.child();  // the old one is released, not cancelled
  }
  std::vector<OutboxItem> resend;
  for (const auto& ws : live_entries()) {
    if (brief) {
      auto items = ws->outbox->collect_entries(now);
      resend.insert(resend.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    } else {
      ws->outbox->clear();
    }
  }
  // Tells the stored outbox the same verdict, so the store and the in-memory queues treat the
  // absence alike.
  spawn_outbox_settle(shared_from_this(), brief ? ports::OutboxSettle::kBriefAbsence : ports::OutboxSettle::kLongAbsence);
  emit_next([](uint64_t rev) { return ui_events::UiEventItem::auth_state_changed(rev, "signed_in"); });
  return resend;
}

// Finds the one state object of a type, making it on first use. Callers share ownership of the
// result with the table.
std::shared_ptr<void> AccountScope::state_slot(std::type_index type, const std::function<MadeState()>& make) const {
  {
    std::lock_guard lk(states_m_);
    if (auto it = states_.find(type); it != states_.end()) return it->second;
  }
  // Runs without the lock, so make may itself ask for another state. Two threads can therefore
  // both get here for one type.
  MadeState made = make();
  std::lock_guard lk(states_m_);
  // The first to insert wins; the other caller's object is dropped and it gets the stored one.
  // Only the winner's window hook is registered, otherwise forget_panes would hold a pointer into
  // a discarded state.
  auto [it, kept] = states_.try_emplace(type, std::move(made.state));
  if (kept && made.windows) window_states_.push_back(made.windows);
  return it->second;
}

void AccountScope::forget_panes(const std::string& window_id) {
  std::vector<WindowState*> states;
  {
    std::lock_guard lk(states_m_);
    // The list is copied so that the forget_window calls run without states_m_. The raw pointers
    // rely on their states staying in the table.
    states = window_states_;
  }
  for (auto* s : states) s->forget_window(window_id);
}

// ---- lifecycle ----

std::filesystem::path preferences_path(const std::filesystem::path& v2) { return v2 / "preferences.json"; }
std::filesystem::path host_preferences_path(const std::filesystem::path& v2) { return v2 / "host_preferences.json"; }
std::filesystem::path accounts_index_path(const std::filesystem::path& v2) { return v2 / "accounts_index.json"; }
std::filesystem::path migration_marker_path(const std::filesystem::path& v2) { return v2 / "migration_v2.json"; }
std::filesystem::path account_dir(const std::filesystem::path& v2, const std::string& account_key) {
  return v2 / "accounts" / account_key;
}

// The permit must be held for a whole switch, from closing one account to opening the next.
// enter_account and close_account_scope take it by reference as proof that the caller has it.
asio::awaitable<base::async::Permit> lock_account_switch(std::shared_ptr<KernelShared> kernel) {
  co_return co_await kernel->account_lock.acquire(1);
}

asio::awaitable<Result<std::shared_ptr<AccountScope>>> open_account_scope(std::shared_ptr<KernelShared> kernel,
                                                                          ShellIdentity identity, TokenState token) {
  auto dir = account_dir(kernel->v2_dir, identity.account_key);
  // Starts from the signed-out value so revisions never step back on sign-in: with that counter at
  // 7, the scope's begins at 7 and not at 1.
  auto ui_rev = std::make_shared<std::atomic<uint64_t>>(kernel->revisions->signed_out_rev());
  std::shared_ptr<ports::AccountStore> store;
  if (!kernel->in_memory) {
    auto opener = kernel->deps.stores;
    Result<std::shared_ptr<ports::AccountStore>> opened = errors::storage_panicked("no store");
    auto open_file = [&]() -> Result<std::shared_ptr<ports::AccountStore>> {
      (void)base::files::make_dirs(dir / "media_cache");  // a failure shows at the open
      return opener->open_file(dir / "db.sqlite", ui_rev);
    };
    try {
      // Opening files blocks, so it runs on the pool. The lambda captures this frame by reference,
      // which holds because the coroutine stays suspended here until it is done.
      opened = co_await kernel->deps.pool->run(open_file);
    } catch (const std::exception& e) {
      opened = errors::storage_panicked(e.what());
    }
    if (opened) {
      store = std::move(*opened);
    } else {
      warn(kTarget, "the message store cannot open ({} {}): kept in memory this run", opened.error().code,
           opened.error().message);
    }
  }
  if (!store) {
    // Reached in in-memory mode or after a failed file open. Only a failure here ends the call
    // with an error, and at that point no generation has been used and no scope installed.
    auto mem = kernel->deps.stores->open_in_memory(ui_rev);
    if (!mem) co_return std::move(mem).error();
    store = std::move(*mem);
  }

  // Both this and the user id are read now because token and identity are moved into the scope
  // below.
  const bool held = std::holds_alternative<TokenHeld>(token);
  std::string user_id = identity.user_id;
  // The scope takes the value the counter has just reached, which makes it current. Starting at 0,
  // the first open gives 1, its close moves to 2, and the next open gives 3, so no two scopes
  // share a number.
  uint64_t generation = kernel->revisions->generation_counter().fetch_add(1) + 1;
  auto scope = std::make_shared<AccountScope>(kernel, std::move(identity), std::move(token), dir, store, ui_rev,
                                              generation, kernel->root_token.child());
  kernel->install_scope(scope);
  start_standing_tasks(scope);

  // Known workspaces from the cached shell, and each one's stored inbox for the listeners.
  std::vector<std::string> ids;
  // A failed read is not an error for the open: the scope goes on with no known workspaces and
  // publishes no stored inboxes.
  auto cached = co_await store->cached_workspaces();
  if (cached) {
    for (const auto& w : *cached)
      if (w.is_object())
        if (auto id = w.find("id"); id != w.end() && id->is_string()) ids.push_back(id->get<std::string>());
    scope->set_known_workspaces({ids.begin(), ids.end()});
  }
  for (const auto& id : ids) {
    auto rows = co_await store->inbox_rows(id);
    // A workspace whose rows cannot be read, or that has none, is passed over without stopping the
    // others.
    if (!rows || rows->empty()) continue;
    auto shared_rows = std::make_shared<const std::vector<nlohmann::json>>(std::move(*rows));
    scope->bus().publish(new_uuid_string(), bus::InboxChanged{id, shared_rows, nullptr});
  }
  spawn_eviction(scope);
  spawn_outbox_settle(scope, ports::OutboxSettle::kOpen);
  if (kernel->deps.telemetry) kernel->deps.telemetry->set_user(user_id);
  scope->emit_next([&](uint64_t rev) {
    return ui_events::UiEventItem::auth_state_changed(rev, held ? "signed_in" : "reauth_required");
  });
  co_return scope;
}

namespace {
// Closes the store on a task of its own, so a close that never returns cannot hold
// the caller past the bound.
asio::awaitable<bool> close_store_bounded(std::shared_ptr<KernelShared> kernel,
                                          std::shared_ptr<ports::AccountStore> store) {
  auto pair = base::async::oneshot<bool>();
  auto tx = std::move(pair.first);
  auto rx = std::move(pair.second);
  // A close still stuck when the kernel shuts down is abandoned then, so its frame
  // does not stay parked for the life of the process. On a strand of its own: the
  // race's two sides and its cancellation must not run at once.
  auto closer = [](std::shared_ptr<ports::AccountStore> s, CancellationToken root,
                   base::async::OneshotSender<bool> done) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    bool closed = false;
    try {
      auto shutdown = root.cancelled();
      auto closing = s->close();
      // The result's index names the winner: 0 for the kernel's shutdown, 1 for the finished
      // close. Only the second counts as closed.
      auto won = co_await (std::move(shutdown) || std::move(closing));
      closed = won.index() == 1;
    } catch (const std::exception&) {
      closed = true;  // the close ended, if badly
    }
    done.send(closed);
  };
  // Detached, so it may go on after the caller has stopped waiting. Its frame owns the store
  // pointer, which keeps the store alive until the close ends or is abandoned.
  asio::co_spawn(asio::make_strand(kernel->deps.ex), closer(std::move(store), kernel->root_token, std::move(tx)),
                 asio::detached);
  auto waited = co_await base::async::with_timeout(*kernel->deps.clock, kStoreCloseBound, rx.wait());
  // False when the bound passed, when no value arrived, or when the closer itself reported false.
  co_return waited.has_value() && waited->value_or(false);
}
}  // namespace

asio::awaitable<std::shared_ptr<AccountScope>> close_account_scope(std::shared_ptr<KernelShared> kernel,
                                                                   const base::async::Permit& guard,
                                                                   LastRequest last_request) {
  (void)guard;
  // Taking the scope out of the kernel comes first, so a second close finds none and returns null.
  auto scope = kernel->take_scope();
  if (!scope) co_return nullptr;
  // Advanced before the cancellation, so events that dying tasks still emit are already those of a
  // closed scope and are not sent.
  kernel->revisions->generation_counter().fetch_add(1);
  scope->cancel_token_.cancel();
  scope->tasks_.close();
  // Tasks get a bounded time to finish before the store is closed, since they may still be using
  // it.
  bool drained = co_await scope->tasks_.wait_for(*kernel->deps.clock, kTaskCloseBound);
  if (!drained) {
    warn(kTarget, "account tasks still running after {}s; closing anyway", kTaskCloseBound.count());
    // A work parked on a wait its token does not reach (another token, a peer that
    // never answers) would outlive the account: end it at the wait it is in.
    scope->tasks_.abort_all();
  }

  // A store stuck in a query must not hang sign-out and quit.
  bool closed = co_await close_store_bounded(kernel, scope->store_);
  if (!closed)
    warn(kTarget, "the message store did not close within {}s; closing the account anyway", kStoreCloseBound.count());

  std::vector<std::shared_ptr<EnteredWorkspace>> entries;
  {
    std::lock_guard lk(scope->workspaces_m_);
    scope->window_workspace_.clear();
    for (auto& kv : scope->entered_) entries.push_back(std::move(kv.second.ws));
    scope->entered_.clear();
  }
  for (auto& e : entries) e->shut_down();
  // Runs while the token is still held, so a final request can use it; the token is replaced just
  // below. It is awaited directly because spawn refuses work once the scope is cancelled.
  if (last_request) co_await last_request(scope);
  {
    std::lock_guard lk(scope->token_m_);
    scope->token_ = TokenAbsent{wall_nanos(*kernel->deps.clock)};
  }
  // Must come before the two events. If the scope reached 42 while the signed-out counter stood at
  // 7, that counter is raised to 42 and later revisions go on from there.
  kernel->revisions->raise_signed_out_to(scope->current_rev());
  kernel->emit_next([&](uint64_t rev) { return ui_events::UiEventItem::auth_state_changed(rev, "signed_out"); });
  kernel->emit_next([&](uint64_t rev) { return ui_events::UiEventItem::badge_changed(rev, 0); });
  co_return scope;
}

asio::awaitable<Result<EnterResult>> enter_account(std::shared_ptr<KernelShared> kernel, ShellIdentity identity,
                                                   TokenState token, WallNanos now,
                                                   const base::async::Permit& guard) {
  auto current = kernel->current_scope();
  // The same account keeps its scope, with its workspaces, store and generation. A state without a
  // held token replaces only the identity, leaves the scope's token as it was, and gives nothing
  // to resend.
  if (current && current->account_key == identity.account_key) {
    int64_t expires_at = identity.expires_at;
    std::string user_id = identity.user_id;
    current->replace_identity(std::move(identity));
    std::vector<OutboxItem> items;
    if (auto* held = std::get_if<TokenHeld>(&token))
      items = current->refresh_identity(std::move(held->token), expires_at, now);
    if (kernel->deps.telemetry) kernel->deps.telemetry->set_user(user_id);
    co_return EnterResult{current, std::move(items)};
  }
  if (current) {
    // Dropped so that this frame does not keep the old scope alive through the opening of the next
    // one.
    current.reset();
    auto closed = co_await close_account_scope(kernel, guard);
    (void)closed;
  }
  auto opened = co_await open_account_scope(kernel, std::move(identity), std::move(token));
  // The previous account is already closed by now, so a failed open leaves no account open.
  if (!opened) co_return std::move(opened).error();
  co_return EnterResult{std::move(*opened), {}};
}

}  // namespace desktop_core::scope
