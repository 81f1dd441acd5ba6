#include "desktop-core/outbox/send.h"

#include "desktop-core/outbox/work.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/outbox/deliver.h"

namespace desktop_core::outbox {

namespace asio = boost::asio;

messages::MessageToSend to_send(const NewMessage& msg) {
  messages::MessageToSend m;
  m.conv_stream_id = msg.conv_stream_id;
  m.content = msg.content;
  m.entities = msg.entities;
  m.attachment_ids = msg.attachment_ids;
  if (msg.reply_to) m.reply_to_id = msg.reply_to->message_id;
  return m;
}

void take_prepared(NewMessage& msg, messages::MessageToSend prepared) {
  msg.content = std::move(prepared.content);
  msg.entities = std::move(prepared.entities);
  msg.attachment_ids = std::move(prepared.attachment_ids);
}

Prepare prepare_with(messages::SendDeps deps, std::string workspace_id) {
  return [deps = std::move(deps), workspace_id = std::move(workspace_id)](
             messages::MessageToSend m) -> asio::awaitable<Result<messages::Prepared>> {
    co_return co_await messages::send_message(deps, std::move(m), workspace_id);
  };
}

asio::awaitable<Result<OutboxItem>> queue_message(std::shared_ptr<scope::AccountScope> s, NewMessage msg,
                                                  bool clear_draft, Prepare prepare) {
  if (prepare) {
    auto prepared = co_await prepare(to_send(msg));
    if (!prepared) co_return std::move(prepared).error();
    take_prepared(msg, std::move(prepared->message));
    if (prepared->preview) msg.attachments_preview.push_back(std::move(*prepared->preview));
  }
  auto box = sync::account_outbox(s);
  std::string ws = msg.workspace_id;
  std::string conv = msg.conv_stream_id;
  auto item = co_await box->enqueue(std::move(msg), clear_draft);
  if (!item) co_return std::move(item).error();
  uint64_t rev = s->next_rev();
  if (clear_draft)
    s->emit(ui_events::UiEventItem::for_conversation(rev, conv, ui_events::UiEventKind::kDraftChanged));
  s->emit(ui_events::UiEventItem::for_conversation(rev, conv, ui_events::UiEventKind::kOutboxChanged));
  start_delivery(s, ws, conv);
  co_return std::move(*item);
}

}  // namespace desktop_core::outbox
