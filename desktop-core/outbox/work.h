#pragma once
// The outbox's part of the account's write tasks: the delivery of a
// conversation and the settling of the outbox at open, after an absence and
// at a workspace's tear-down. Every other task goes to `others` (may be null:
// those tasks then do nothing).
#include <memory>
#include <optional>
#include <string>

#include "desktop-core/kernel/account_tasks.h"

namespace desktop_core::outbox {

class OutboxWork final : public ports::AccountWork {
 public:
  explicit OutboxWork(std::shared_ptr<ports::AccountWork> others = nullptr) : others_(std::move(others)) {}

  boost::asio::awaitable<void> send_outbox(std::shared_ptr<scope::AccountScope> s, std::string workspace_id,
                                           std::string stream_key) override;
  boost::asio::awaitable<void> settle_outbox(std::shared_ptr<scope::AccountScope> s, ports::OutboxSettle why,
                                             std::optional<std::string> workspace_id) override;

  boost::asio::awaitable<void> prefetch_history(std::shared_ptr<scope::AccountScope> s,
                                                std::string workspace_id) override;
  boost::asio::awaitable<void> mark_read(std::shared_ptr<scope::AccountScope> s, std::vector<std::string> texts) override;
  boost::asio::awaitable<void> set_preference(std::shared_ptr<scope::AccountScope> s, std::string workspace_id,
                                              nlohmann::json body) override;
  boost::asio::awaitable<void> account_shell(std::shared_ptr<scope::AccountScope> s, bus::Receiver listener,
                                             base::async::WatchReceiver<uint64_t> read_state) override;
  boost::asio::awaitable<void> react(std::shared_ptr<scope::AccountScope> s, std::array<std::string, 4> texts,
                                     std::string surface) override;
  boost::asio::awaitable<void> upload(std::shared_ptr<KernelShared> kernel, std::shared_ptr<scope::AccountScope> s,
                                      std::shared_ptr<scope::StagedRegistry> area, std::string stream_key,
                                      std::string text, nlohmann::json value,
                                      std::vector<std::pair<std::string, StagedAttachment>> found) override;
  boost::asio::awaitable<void> evict_messages(std::shared_ptr<scope::AccountScope> s) override;
  boost::asio::awaitable<void> message_topics(std::shared_ptr<scope::AccountScope> s, bus::Receiver listener) override;

 private:
  std::shared_ptr<ports::AccountWork> others_;
};

// Starts the conversation's delivery unless one runs: under the workspace's
// token when a window entered it, else under the scope's (what the last run
// left unsent goes out without waiting for a window).
void start_delivery(const std::shared_ptr<scope::AccountScope>& s, std::string workspace_id,
                    const std::string& conv_stream_id);

}  // namespace desktop_core::outbox
