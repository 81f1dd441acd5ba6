#pragma once
// The account's outbox: every message the user sent until the server holds it.
//
// Entries live in the store's `outbox` table (claimed server ids in
// `outbox_claimed`), and every change is committed before the call returns:
// what a caller answers or announces has reached the disk, so a message whose
// enqueue returned survives a crash. The memory copy is what reads see; it is
// changed only after its commit succeeded, so a failed write changes nothing.
//
// Changes run one at a time (an async mutex held across the commit); reads
// take a short lock and hand out copies. Nothing here waits on the network.
//
// An entry whose `post_started` is set may have reached the server: the
// delivery looks for it in the newest page before posting it again.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/sync.h"
#include "base/clock.h"
#include "desktop-core/kernel/error.h"
#include "desktop-core/kernel/model/conversation.h"
#include "desktop-core/net/server_clock.h"
#include "desktop-core/storage/store.h"

namespace desktop_core::outbox {

inline constexpr std::string_view kSending = "sending";
inline constexpr std::string_view kSent = "sent";
inline constexpr std::string_view kFailed = "failed";

// How long an unsent message may wait before it counts as failed, and how
// early a server message may be dated against the first attempt on the
// server's clock (the estimate of that clock and the server's own stamps are
// a little apart).
inline constexpr int64_t kDueMs = 3600 * 1000;
inline constexpr int64_t kMatchSlackMs = 2000;
// A sent entry not seen in a page is let go this long after it was sent.
inline constexpr int64_t kSentGraceMs = 60 * 1000;

// A message the viewer wrote, as a fetched page shows it.
struct PageMessage {
  std::string id;
  std::string text;
  int64_t created_ms = 0;
  bool operator==(const PageMessage&) const = default;
};
// The viewer's own messages of a page answer's `messages` array, in page order.
// Session timelines (`session` true) hold entries with `blocks` and `author`.
std::vector<PageMessage> page_messages(const nlohmann::json& messages, bool session, const std::string& viewer_id);

struct OutboxEntry {
  OutboxItem item;
  std::optional<std::string> server_message_id;
  int64_t queued_at_ms = 0;                  // first enqueue; a retry keeps it
  base::Clock::TimePoint attempt_started{};  // latest enqueue or retry (not stored: a load sets it to then)
  std::optional<int64_t> sent_at_ms;
  int64_t match_from_ms = 0;
  // `match_from_ms` on the server's clock, when it was known at the first POST.
  std::optional<int64_t> match_from_server_ms;
  uint32_t attempts = 1;
  bool failure_seen = false;
  bool post_started = false;
  // When the latest POST left, on the server's clock (the machine's before any reading).
  std::optional<int64_t> posted_server_ms;
  int64_t queue_pos = 0;  // order across the whole outbox; a retry takes a new one
};

// The entry's stored form (everything but `attempt_started` and `queue_pos`):
// compact JSON text, members in byte order of their names; and as a value.
std::string entry_text(const OutboxEntry& e);
nlohmann::json entry_to_json(const OutboxEntry& e);
// None for a stored form that does not read back.
std::optional<OutboxEntry> entry_from_json(const nlohmann::json& j);

// The error an unsent message gets when the outbox lets go of it unsent.
Error interrupted_error();

class Outbox {
 public:
  // The store's revision counter now, read without a transaction and unchanged.
  static uint64_t rev(const storage::Store& store) { return store.current_rev(); }

  // `store` none keeps the outbox in memory only (a core without a store).
  // Server times of pages are compared on `server_clock` (none: the machine's).
  Outbox(std::optional<storage::Store> store, std::shared_ptr<base::Clock> clock,
         std::shared_ptr<const net::ServerClock> server_clock = nullptr);

  // Reads the stored entries once; every change waits for it. A failed load
  // is answered again by later calls (and retried by the next one).
  boost::asio::awaitable<Result<void>> load();
  bool loaded() const;

  // Appends the message as a new "sending" item: its local id, status, error
  // and `created_at` are set here, the rest is kept as given. With
  // `clear_draft` the conversation's draft is deleted in the same transaction.
  boost::asio::awaitable<Result<OutboxItem>> enqueue(OutboxItem msg, bool clear_draft);
  boost::asio::awaitable<Result<OutboxEntry>> retry(std::string local_id);
  boost::asio::awaitable<Result<std::optional<OutboxEntry>>> remove(std::string local_id);
  // Before each POST: stamps the first attempt and this POST's start, and
  // marks the entry posted-maybe.
  boost::asio::awaitable<Result<void>> note_post_started(std::string local_id);
  boost::asio::awaitable<Result<void>> mark_sent(std::string local_id, std::optional<std::string> server_message_id);
  // `answered`: the server answered the last POST, which is in doubt no more.
  boost::asio::awaitable<Result<void>> mark_failed(std::string local_id, Error error, bool seen,
                                                   bool answered = false);
  // Every unsent entry of the conversation becomes failed with `error`; the count changed.
  boost::asio::awaitable<Result<size_t>> fail_conversation(std::string conv_stream_id, Error error, bool seen);
  // The page message that completes the entry, which leaves the outbox; none leaves it as it is.
  boost::asio::awaitable<Result<std::optional<PageMessage>>> claim_delivered(std::string local_id,
                                                                             std::vector<PageMessage> page);
  // Lets go of "sent" entries older than an hour; older unsent ones become
  // failed (retryable), never dropped. Answers the entries still to send.
  boost::asio::awaitable<Result<std::vector<OutboxEntry>>> sweep_due(int64_t now_ms);
  // What a long absence or a tear-down does (to one workspace's entries, or
  // all): every "sent" entry goes, every unsent one becomes failed; failed ones stay.
  boost::asio::awaitable<Result<void>> clear(std::optional<std::string> workspace_id = std::nullopt);
  // The follow-up's settling of sent entries against a fetched page: removes
  // the matched ones, the answered ones queued before one a page showed, and
  // (unless the conversation streams) the unmatched ones sent `kSentGraceMs`
  // ago or, with `final_pass`, all. True when any went.
  boost::asio::awaitable<Result<bool>> settle_sent(std::string conv_stream_id, std::vector<PageMessage> page,
                                                   bool final_pass, int64_t now_ms);
  // Sets `failure_seen` on the conversation's failed, unseen entries; true when any changed.
  boost::asio::awaitable<Result<bool>> mark_seen(std::string conv_stream_id);

  // Reads (copies).
  std::vector<OutboxItem> list(const std::optional<std::string>& conv_stream_id) const;
  std::optional<OutboxEntry> next_to_send(const std::string& conv_stream_id) const;
  std::optional<OutboxEntry> find(const std::string& local_id) const;
  std::vector<OutboxEntry> entries_for(const std::string& conv_stream_id) const;
  bool has_sent(const std::string& conv_stream_id) const;
  std::vector<OutboxItem> unseen_failures() const;
  // (workspace id, conversation) of every conversation with an entry to send.
  std::vector<std::pair<std::string, std::string>> pending_conversations() const;
  size_t size() const;
  std::set<std::string> claimed_ids() const;
  // The matching rule, against the claimed ids now; claims nothing.
  std::optional<PageMessage> match_in_page(const std::vector<PageMessage>& page, const OutboxEntry& entry) const;

  void set_streaming(const std::string& key, bool on);
  bool is_streaming(const std::string& key) const;

 private:
  struct Change;
  boost::asio::awaitable<Result<void>> ensure_loaded();
  // Commits `change` (rows to write, rows to delete, claims, draft) and then applies it.
  boost::asio::awaitable<Result<void>> commit(Change change);
  std::optional<PageMessage> match_locked(const std::vector<PageMessage>& page, const OutboxEntry& entry,
                                          const std::set<std::string>& claimed) const;
  OutboxEntry* find_locked(const std::string& local_id);
  // A copy of the entry as it stands, taken under the entries' lock.
  std::optional<OutboxEntry> copy_of(const std::string& local_id);
  int64_t wall_ms() const;

  std::optional<storage::Store> store_;
  std::shared_ptr<base::Clock> clock_;
  std::shared_ptr<const net::ServerClock> server_clock_;
  base::async::Mutex write_m_;

  mutable std::mutex m_;
  bool loaded_ = false;
  int64_t next_pos_ = 1;
  std::map<std::string, std::vector<OutboxEntry>> queues_;
  std::set<std::string> claimed_;
  // Per conversation: the latest queue position a settling page showed.
  std::map<std::string, int64_t> shown_upto_;

  mutable std::mutex streaming_m_;
  std::set<std::string> streaming_;
};

}  // namespace desktop_core::outbox
