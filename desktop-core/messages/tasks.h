#pragma once
// The messages module's background work as the kernel's ports take it: the
// conversation follow-up and publish, the inbox prefetch, read marks,
// reactions, the store budget and the topics watcher. The outbox's part of the
// follow-up comes in through `OutboxSettlement`; the works of other modules
// (sending, preferences, the account shell, uploads) go to `rest`.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop-core/kernel/account_tasks.h"
#include "desktop-core/kernel/conversation_tasks.h"
#include "desktop-core/kernel/ports/conversation_work.h"
#include "desktop-core/messages/context.h"
#include "desktop-core/messages/conversation.h"

namespace desktop_core::messages {

// The outbox as the follow-up settles it (the persisted outbox's adapter is
// `account_outbox_settlement`, outbox_settlement.h).
class OutboxSettlement {
 public:
  virtual ~OutboxSettlement() = default;
  virtual bool has_sent(const std::shared_ptr<scope::AccountScope>& scope, const std::string& stream_id) = 0;
  // Takes out the sent items `page` shows; unless the conversation streams, also
  // those sent a minute ago or more, or with `final_follow_up` all of them. True
  // when any went.
  virtual boost::asio::awaitable<bool> settle_sent(std::shared_ptr<scope::AccountScope> scope, std::string stream_id,
                                                   std::vector<OwnPageMessage> page, bool final_follow_up) = 0;
  // The conversation is gone on the server: its unsent items fail with
  // `error` and stay for the person to retry or delete. True when any changed.
  virtual boost::asio::awaitable<bool> fail_conversation(std::shared_ptr<scope::AccountScope> scope,
                                                         std::string stream_id, Error error) = 0;
};

class MessageWork final : public ports::ConversationWork, public ports::AccountWork {
 public:
  MessageWork(net::request::Env env, std::shared_ptr<OutboxSettlement> outbox,
              std::shared_ptr<ports::AccountWork> rest)
      : env_(std::move(env)), outbox_(std::move(outbox)), rest_(std::move(rest)) {}

  // ConversationWork
  boost::asio::awaitable<void> follow_up(std::shared_ptr<scope::AccountScope> scope,
                                         std::shared_ptr<conversations::ConversationEntry> entry,
                                         conversations::FollowUpFlags flags) override;
  boost::asio::awaitable<void> publish_from_store(std::shared_ptr<scope::AccountScope> scope,
                                                  std::shared_ptr<conversations::ConversationEntry> entry) override;

  // AccountWork: this module's own.
  boost::asio::awaitable<void> prefetch_history(std::shared_ptr<scope::AccountScope> s,
                                                std::string workspace_id) override;
  // `texts`: workspace id, stream id, trace id.
  boost::asio::awaitable<void> mark_read(std::shared_ptr<scope::AccountScope> s,
                                         std::vector<std::string> texts) override;
  // `texts`: workspace id, stream id, message id, emoji; `surface` is the source.
  boost::asio::awaitable<void> react(std::shared_ptr<scope::AccountScope> s, std::array<std::string, 4> texts,
                                     std::string surface) override;
  boost::asio::awaitable<void> evict_messages(std::shared_ptr<scope::AccountScope> s) override;
  boost::asio::awaitable<void> message_topics(std::shared_ptr<scope::AccountScope> s, bus::Receiver listener) override;

  // AccountWork: handed to `rest` (nothing when there is none).
  boost::asio::awaitable<void> settle_outbox(std::shared_ptr<scope::AccountScope> s, ports::OutboxSettle why,
                                             std::optional<std::string> workspace_id) override;
  boost::asio::awaitable<void> send_outbox(std::shared_ptr<scope::AccountScope> s, std::string workspace_id,
                                           std::string stream_key) override;
  boost::asio::awaitable<void> set_preference(std::shared_ptr<scope::AccountScope> s, std::string workspace_id,
                                              nlohmann::json body) override;
  boost::asio::awaitable<void> account_shell(std::shared_ptr<scope::AccountScope> s, bus::Receiver listener,
                                             base::async::WatchReceiver<uint64_t> read_state) override;
  boost::asio::awaitable<void> upload(std::shared_ptr<KernelShared> kernel, std::shared_ptr<scope::AccountScope> s,
                                      std::shared_ptr<scope::StagedRegistry> area, std::string stream_key,
                                      std::string text, nlohmann::json value,
                                      std::vector<std::pair<std::string, StagedAttachment>> found) override;

  const net::request::Env& env() const { return env_; }

 private:
  Messages messages(std::shared_ptr<scope::AccountScope> s) const { return Messages{std::move(s), env_}; }

  net::request::Env env_;
  std::shared_ptr<OutboxSettlement> outbox_;
  std::shared_ptr<ports::AccountWork> rest_;
};

// The streams the prefetch looks at: the first 10 rows by their kind
// ("direct", "session", "group" with a text id); other rows still count.
std::vector<std::string> prefetch_streams(const std::vector<nlohmann::json>& rows);

}  // namespace desktop_core::messages
