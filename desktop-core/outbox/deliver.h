#pragma once
// Delivery of a conversation's outbox: one loop per conversation posts its
// unsent entries in queue order and settles each (sent, failed, found on the
// server), then tells the windows.
//
// Before every POST the entry is marked `post_started` in the store; an entry
// that carries the mark may already be on the server (the last POST was cut
// short, or the app died while it ran), so it is looked up in the newest page
// first and never posted twice once found; one not found is looked up again
// once the server can no longer store that POST, before it is posted again.
//
// `run_delivery` works on a `Delivery` of function objects, so tests drive it
// without a network; `deliver_outbox` makes that from an account scope.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "desktop-core/kernel/error.h"
#include "desktop-core/outbox/outbox.h"

namespace desktop_core::scope {
class AccountScope;
}

namespace desktop_core::outbox {

struct PostRequest {
  std::string path;
  nlohmann::json body;
};

// What one conversation's delivery uses.
struct Delivery {
  std::shared_ptr<outbox::Outbox> outbox;
  std::string workspace_id;
  std::string conv_stream_id;
  // The POST of an entry, or the error (a validation one) when none can be made.
  std::function<boost::asio::awaitable<Result<PostRequest>>(const outbox::OutboxEntry&)> build;
  std::function<boost::asio::awaitable<Result<nlohmann::json>>(PostRequest)> post;
  // The viewer's messages of the conversation's newest page, or the fetch's error.
  std::function<boost::asio::awaitable<Result<std::vector<outbox::PageMessage>>>()> newest_page;
  // Whether a window shows the conversation now.
  std::function<bool()> shown;
  // Asks a shown conversation for a read of its newest page soon, which settles
  // its answered items (a thread has no hint of its own to ask for it).
  std::function<void()> read_shown;
  std::function<void()> outbox_changed;
  std::function<void()> inbox_updated;
  // Analytics: `error` none for a sent message.
  std::function<void(const outbox::OutboxEntry&, const std::optional<Error>& error)> report;
  std::function<void(std::string reason)> refused_for_credits;
  std::function<void(std::string session_id, base::Clock::TimePoint started)> start_turn_stream;
  // Waits before a POST is repeated (none: at once).
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> pause;
  // The server's clock now (ms since the epoch) and a POST's own time limit:
  // a POST whose answer never came may still be stored until that limit has
  // passed at the server, so it is looked up again then before it is posted
  // again. None: no waiting.
  std::function<int64_t()> server_now;
  std::chrono::milliseconds post_limit{0};
};

// A POST that failed in passing (a retryable network or server error) is
// checked and repeated this many times, after these waits, before its item
// fails: a short run of server errors does not let later messages overtake it.
inline constexpr int kPostRepeats = 3;
std::chrono::milliseconds repeat_delay(int repeat);

enum class CheckResult { kFound, kNotFound };

// Looks for the entry in the newest page; found completes (removes) it.
boost::asio::awaitable<Result<CheckResult>> check_send(Delivery& d, const outbox::OutboxEntry& entry);
// `check_send` for an entry whose last POST (started at `posted_server_ms` on
// the server's clock) was never answered: not found, it waits until the server
// can no longer store that POST and looks again, so a repost never lands
// beside (or after a later message than) a first one still on its way.
boost::asio::awaitable<Result<CheckResult>> check_in_doubt(Delivery& d, const outbox::OutboxEntry& entry,
                                                           std::optional<int64_t> posted_server_ms);

// Posts until the conversation has nothing to send, the account's token is
// refused, the conversation is gone, or the store cannot keep a change.
boost::asio::awaitable<void> run_delivery(Delivery d);

// The server message id of a POST answer: `id`, else `message.id`, when a text.
std::optional<std::string> answered_id(const nlohmann::json& answer);

// `reason` of a failed send's report.
std::string failure_reason(const Error& e);
// The analytics properties of a send's report.
nlohmann::json report_properties(const outbox::OutboxEntry& e, const std::string& workspace_id,
                                 const std::optional<Error>& error, int64_t elapsed_ms);

// The delivery's notices to the windows, each at a new revision of the scope.
void notify_outbox_changed(const std::shared_ptr<scope::AccountScope>& s, const std::string& conv_stream_id);
void notify_inbox_updated(const std::shared_ptr<scope::AccountScope>& s, const std::string& workspace_id);

// The account's outbox, made (and loaded in the background of its first
// change) on first use.
std::shared_ptr<outbox::Outbox> account_outbox(const std::shared_ptr<scope::AccountScope>& s);

// The delivery of one conversation of the account scope.
boost::asio::awaitable<void> deliver_outbox(std::shared_ptr<scope::AccountScope> s, std::string workspace_id,
                                            std::string conv_stream_id);

}  // namespace desktop_core::outbox
