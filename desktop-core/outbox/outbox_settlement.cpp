#include "desktop-core/outbox/outbox_settlement.h"

#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/outbox/outbox.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/outbox/deliver.h"
#include "desktop-core/kernel/time.h"

namespace desktop_core::messages {

namespace asio = boost::asio;

namespace {

class AccountOutbox final : public OutboxSettlement {
 public:
  bool has_sent(const std::shared_ptr<scope::AccountScope>& scope, const std::string& stream_id) override {
    auto box = sync::account_outbox(scope);
    return box && box->has_sent(stream_id);
  }

  asio::awaitable<bool> settle_sent(std::shared_ptr<scope::AccountScope> scope, std::string stream_id,
                                    std::vector<OwnPageMessage> page, bool final_follow_up) override {
    auto box = sync::account_outbox(scope);
    if (!box) co_return false;
    std::vector<outbox::PageMessage> messages;
    messages.reserve(page.size());
    for (auto& p : page) messages.push_back(outbox::PageMessage{std::move(p.id), std::move(p.text), p.created_at_ms});
    int64_t now = now_ms(*scope->kernel()->deps.clock);
    auto settled = co_await box->settle_sent(stream_id, std::move(messages), final_follow_up, now);
    if (!settled) {
      warn("desktop_core::messages", "settling the outbox of {} failed: {}", stream_id, settled.error().message);
      co_return false;
    }
    co_return *settled;
  }

  asio::awaitable<bool> fail_conversation(std::shared_ptr<scope::AccountScope> scope, std::string stream_id,
                                          Error error) override {
    auto box = sync::account_outbox(scope);
    if (!box) co_return false;
    bool shown = scope->views().shown_streams().count(stream_id) != 0;
    auto failed = co_await box->fail_conversation(stream_id, std::move(error), shown);
    if (!failed) {
      warn("desktop_core::messages", "failing the outbox of {} failed: {}", stream_id, failed.error().message);
      co_return false;
    }
    co_return *failed > 0;
  }
};

}  // namespace

std::shared_ptr<OutboxSettlement> account_outbox_settlement() { return std::make_shared<AccountOutbox>(); }

}  // namespace desktop_core::messages
