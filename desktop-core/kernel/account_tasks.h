#pragma once
// Start operations of the account's write and transfer tasks: what each checks
// or claims before its task starts and which token ends it. The works (sending,
// marking, prefetching...) are later steps' and come in through `ports::AccountWork`.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop-core/kernel/bus.h"
#include "desktop-core/kernel/scope.h"

namespace desktop_core::ports {
// When the outbox is settled: at the scope's open (resume what is unsent),
// after the token came back from a brief or a long absence, and when a
// workspace's context is torn down while the account stays.
enum class OutboxSettle { kOpen, kBriefAbsence, kLongAbsence, kTearDown };

class AccountWork {
 public:
  virtual ~AccountWork() = default;
  // `workspace_id` only with kTearDown. Nothing by default: a core without an outbox.
  virtual boost::asio::awaitable<void> settle_outbox(std::shared_ptr<scope::AccountScope> s, OutboxSettle why,
                                                     std::optional<std::string> workspace_id) {
    co_return;
  }
  // Sends the conversation's queued items; the claim is released when this returns.
  virtual boost::asio::awaitable<void> send_outbox(std::shared_ptr<scope::AccountScope> s, std::string workspace_id,
                                                   std::string stream_key) = 0;
  virtual boost::asio::awaitable<void> prefetch_history(std::shared_ptr<scope::AccountScope> s,
                                                        std::string workspace_id) = 0;
  virtual boost::asio::awaitable<void> mark_read(std::shared_ptr<scope::AccountScope> s,
                                                 std::vector<std::string> texts) = 0;
  virtual boost::asio::awaitable<void> set_preference(std::shared_ptr<scope::AccountScope> s,
                                                      std::string workspace_id, nlohmann::json body) = 0;
  virtual boost::asio::awaitable<void> account_shell(std::shared_ptr<scope::AccountScope> s, bus::Receiver listener,
                                                     base::async::WatchReceiver<uint64_t> read_state) = 0;
  // Adds or removes a reaction on the server; `surface` says where it was made.
  virtual boost::asio::awaitable<void> react(std::shared_ptr<scope::AccountScope> s, std::array<std::string, 4> texts,
                                             std::string surface) = 0;
  // Uploads the staged files found, as (id, a copy of its staged entry).
  virtual boost::asio::awaitable<void> upload(std::shared_ptr<KernelShared> kernel, std::shared_ptr<scope::AccountScope> s,
                                              std::shared_ptr<scope::StagedRegistry> area, std::string stream_key,
                                              std::string text, nlohmann::json value,
                                              std::vector<std::pair<std::string, StagedAttachment>> found) = 0;
  // The store's budget clean-up loop.
  virtual boost::asio::awaitable<void> evict_messages(std::shared_ptr<scope::AccountScope> s) = 0;
  // The message topics task: watches the bus for topic lists to refresh.
  virtual boost::asio::awaitable<void> message_topics(std::shared_ptr<scope::AccountScope> s,
                                                      bus::Receiver listener) = 0;
};
}  // namespace desktop_core::ports

namespace desktop_core::scope {

void spawn_outbox_sender(const std::shared_ptr<AccountScope>& s, std::string workspace_id,
                         const std::string& stream_key);
void spawn_outbox_settle(const std::shared_ptr<AccountScope>& s, ports::OutboxSettle why,
                         std::optional<std::string> workspace_id = std::nullopt);
void spawn_history_load(const std::shared_ptr<AccountScope>& s, const std::string& workspace_id);
void spawn_mark_read(const std::shared_ptr<AccountScope>& s, std::vector<std::string> texts);
// The body of the preference change, or none for a row key of another kind.
std::optional<nlohmann::json> preference_body(std::string_view row_key, std::optional<bool> pinned,
                                              std::optional<bool> muted);
void spawn_set_preference(const std::shared_ptr<AccountScope>& s, std::string workspace_id,
                          std::string_view row_key, std::optional<bool> pinned, std::optional<bool> muted);
void spawn_account_shell(const std::shared_ptr<AccountScope>& s);
// Where a reaction was made: "chip" or "panel" when the command's source says so, else "bar".
std::string reaction_surface(const std::optional<std::string>& source);
void spawn_reaction(const std::shared_ptr<AccountScope>& s, std::array<std::string, 4> texts, std::string surface);
// Uploads the ids still staged in `area`, under the area's token; nothing when none is.
void spawn_upload(const std::shared_ptr<AccountScope>& s, const std::shared_ptr<StagedRegistry>& area,
                  std::string stream_key, std::string text, nlohmann::json value, const std::vector<std::string>& ids);
void spawn_eviction(const std::shared_ptr<AccountScope>& s);
void spawn_message_topics(const std::shared_ptr<AccountScope>& s);

}  // namespace desktop_core::scope
