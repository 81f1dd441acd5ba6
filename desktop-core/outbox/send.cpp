/*
 * Turns a caller's message into a queued outbox item: an optional preparation rewrites it, the
 * outbox stores it, and once the store has accepted it the change is announced and the delivery
 * started.
 */
#include "desktop-core/outbox/send.h"

#include "desktop-core/outbox/work.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/outbox/deliver.h"

namespace desktop_core::outbox {

namespace asio = boost::asio;

Prepare prepare_with(messages::SendDeps deps, std::string workspace_id) {
  // The captures live in the closure, not in the coroutine's frame, so a Prepare must outlive the
  // awaitable it returned; queue_message holds it by value across its co_await.
  return [deps = std::move(deps), workspace_id = std::move(workspace_id)](
             OutboxItem m) -> asio::awaitable<Result<messages::Prepared>> {
    co_return co_await messages::send_message(deps, std::move(m), workspace_id);
  };
}

asio::awaitable<Result<OutboxItem>> queue_message(std::shared_ptr<scope::AccountScope> s, OutboxItem msg,
                                                  bool clear_draft, Prepare prepare) {
  if (prepare) {
    auto prepared = co_await prepare(std::move(msg));
    if (!prepared) co_return std::move(prepared).error();
    msg = std::move(prepared->message);
    if (prepared->preview) msg.attachments_preview.push_back(std::move(*prepared->preview));
  }
  auto box = outbox::account_outbox(s);
  // Copied before the enqueue moves `msg` away; the announcement and the delivery still need both
  // ids.
  std::string ws = msg.workspace_id;
  std::string conv = msg.conv_stream_id;
  auto item = co_await box->enqueue(std::move(msg), clear_draft);
  if (!item) co_return std::move(item).error();
  s->emit_next_all([&](uint64_t rev) {
    std::vector<ui_events::UiEventItem> items;
    if (clear_draft) items.push_back(ui_events::UiEventItem::for_conversation(rev, conv, ui_events::UiEventKind::kDraftChanged));
    items.push_back(ui_events::UiEventItem::for_conversation(rev, conv, ui_events::UiEventKind::kOutboxChanged));
    return items;
  });
  start_delivery(s, ws, conv);
  co_return std::move(*item);
}

}  // namespace desktop_core::outbox
