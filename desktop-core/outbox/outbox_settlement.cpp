/*
 * Settles the account's outbox against what the server is known to hold, behind the interface the
 * messages code calls. A settling pass takes the viewer's messages from a fetched page, adds sent
 * entries whose answered ids are already in the store, and hands both to the outbox, which decides
 * what leaves. Failing a conversation goes straight to the outbox. An account without an outbox,
 * or a failed outbox write, answers false, so callers see "nothing changed" rather than an error.
 */
#include "desktop-core/outbox/outbox_settlement.h"

#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/messages/window_views.h"
#include "desktop-core/outbox/outbox.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/outbox/deliver.h"
#include "desktop-core/kernel/time.h"
#include "desktop-core/messages/context.h"
#include "desktop-core/storage/operations.h"

namespace desktop_core::outbox {

namespace asio = boost::asio;
using messages::OutboxSettlement;
using messages::OwnPageMessage;
using messages::store_of;

namespace {

// The conversation's sent entries whose answered id the store holds, as page messages.
asio::awaitable<std::vector<outbox::PageMessage>> stored_answered(const std::shared_ptr<scope::AccountScope>& scope,
                                                                 const outbox::Outbox& box, const std::string& conv) {
  std::vector<outbox::PageMessage> out;
  std::vector<std::pair<std::string, std::string>> wanted;  // id, text
  // An entry counts only once the server has answered with an id; one sent without an id has
  // nothing to look up and can settle only through the page.
  for (const auto& e : box.entries_for(conv))
    if (e.sent_at_ms && e.server_message_id) wanted.emplace_back(*e.server_message_id, e.item.content);
  if (wanted.empty()) co_return out;
  auto store = store_of(*scope);
  if (!store) co_return out;
  // Named, not a temporary of the co_await: g++ 12 frees those twice.
  auto look_up = [conv, wanted](storage::Connection& c) {
    std::vector<outbox::PageMessage> found;
    // Ids the store lacks are skipped: with m1 and m2 wanted and only m1 stored, just m1 is
    // returned. The time is 0 because none is looked up here.
    for (const auto& [id, text] : wanted)
      if (storage::read_message(c, conv, id)) found.push_back(outbox::PageMessage{id, text, 0});
    return found;
  };
  auto read = store->read(std::move(look_up));
  auto held = co_await std::move(read);
  // A failed read costs only these extra matches; settling goes on with the page alone.
  if (!held) {
    warn("desktop_core::messages", "looking up the sent messages of {} failed: {}", conv, held.error().message);
    co_return out;
  }
  co_return std::move(held->value);
}

class AccountOutbox final : public OutboxSettlement {
 public:
  bool has_sent(const std::shared_ptr<scope::AccountScope>& scope, const std::string& stream_id) override {
    auto box = outbox::account_outbox(scope);
    return box && box->has_sent(stream_id);
  }

  // The arguments are taken by value because the coroutine suspends: its own scope pointer keeps
  // the account alive until it ends.
  asio::awaitable<bool> settle_sent(std::shared_ptr<scope::AccountScope> scope, std::string stream_id,
                                    std::vector<OwnPageMessage> page, bool final_follow_up) override {
    auto box = outbox::account_outbox(scope);
    if (!box) co_return false;
    std::vector<outbox::PageMessage> messages;
    messages.reserve(page.size());
    for (auto& p : page) messages.push_back(outbox::PageMessage{std::move(p.id), std::move(p.text), p.created_at_ms});
    // Many sent at once push the first ones out of the newest page before a
    // read shows them: an answered one settles once the store holds its id.
    auto answered = co_await stored_answered(scope, *box, stream_id);
    for (auto& m : answered) messages.push_back(std::move(m));
    // Read after the look-up, so time spent waiting there counts towards the grace: an unmatched
    // entry sent 70 s before this moment is past the 60 s of `kSentGraceMs`, one sent 10 s before
    // is not.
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
    auto box = outbox::account_outbox(scope);
    if (!box) co_return false;
    // A conversation on show has its failures marked seen at once, which keeps them out of the
    // unseen ones.
    bool shown = messages::window_views(*scope).shown_streams().count(stream_id) != 0;
    auto failed = co_await box->fail_conversation(stream_id, std::move(error), shown);
    if (!failed) {
      warn("desktop_core::messages", "failing the outbox of {} failed: {}", stream_id, failed.error().message);
      co_return false;
    }
    // False covers both no unsent entries and a failed write; only the log tells them apart.
    co_return *failed > 0;
  }
};

}  // namespace

std::shared_ptr<OutboxSettlement> account_outbox_settlement() { return std::make_shared<AccountOutbox>(); }

}  // namespace desktop_core::outbox
