#pragma once
// The account's write and transfer works (`KernelDeps::account_work`), filled by
// the rooms that send, mark, prefetch and upload, and started by the kernel's
// account tasks.
#include <array>
#include <optional>
#include <string>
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
