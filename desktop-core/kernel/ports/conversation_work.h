#pragma once
// The messages module's conversation works (`KernelDeps::conversations`), started
// by the kernel's conversation tasks.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "desktop-core/kernel/conversation_tasks.h"

namespace desktop_core::ports {
// The messages module's conversation works, started by the conversation tasks.
class ConversationWork {
 public:
  virtual ~ConversationWork() = default;
  // One follow-up pass with the flags the worker took.
  virtual boost::asio::awaitable<void> follow_up(std::shared_ptr<scope::AccountScope> scope,
                                                 std::shared_ptr<conversations::ConversationEntry> entry,
                                                 conversations::FollowUpFlags flags) = 0;
  // Re-reads the conversation window from the store and publishes it.
  virtual boost::asio::awaitable<void> publish_from_store(std::shared_ptr<scope::AccountScope> scope,
                                                          std::shared_ptr<conversations::ConversationEntry> entry) = 0;
};
}  // namespace desktop_core::ports
