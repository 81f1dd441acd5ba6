#include "desktop-core/args.h"
#include "desktop-core/facade/commands.h"
#include "desktop-core/facade/helpers.h"
#include "desktop-core/kernel.h"
#include "desktop-core/scope.h"
#include "desktop-core/storage/operations.h"
#include "desktop-core/time.h"

namespace desktop_core::facade::commands {

using ui_events::UiEventItem;
using ui_events::UiEventKind;

Outcome save_draft(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  auto sr = core->shared()->require_scope(caller);
  if (!sr.ok()) co_return std::move(sr).error();
  auto s = *sr;
  auto ws = args::workspace_id(caller, params, s.get());
  if (!ws.ok()) co_return std::move(ws).error();
  auto stream = args::required_str(params, "convStreamId", "conv_stream_id");
  if (!stream.ok()) co_return std::move(stream).error();
  DraftRecord d;
  d.conv_stream_id = *stream;
  d.workspace_id = *ws;
  d.text = plain_text(params, "text");
  d.entities = read_entities(param(params, "entities")).value_or(std::vector<MentionEntity>{});
  d.quote = any_string(params, "quote");
  d.reply_to = read_reply_to(param(params, "replyTo", "reply_to"));
  d.updated_at = now_ms(*core->shared()->deps.clock);
  auto store = store_of(*s);
  if (!store.ok()) co_return std::move(store).error();
  auto saved = co_await storage::save_draft(*store, std::move(d));
  if (!saved.ok()) co_return std::move(saved).error();
  uint64_t rev = saved->rev;
  s->emit(UiEventItem::for_conversation(rev, *stream, UiEventKind::kDraftChanged));
  s->emit(UiEventItem::inbox_updated(rev, *ws));
  Json data = saved->value ? value_or_null(*saved->value) : Json(nullptr);
  co_return CallResult{rev, std::move(data)};
}

Outcome stage_attachment(std::shared_ptr<Core>, const CallerContext&, const Json&) {
  co_return unavailable("attachment staging");
}
Outcome retry_staged_attachment(std::shared_ptr<Core>, const CallerContext&, const Json&) {
  co_return unavailable("attachment staging");
}
Outcome cancel_staged_attachment(std::shared_ptr<Core>, const CallerContext&, const Json&) {
  co_return unavailable("attachment staging");
}
Outcome send_message(std::shared_ptr<Core>, const CallerContext&, const Json&) {
  co_return unavailable("the outbox");
}
Outcome retry_outbox(std::shared_ptr<Core>, const CallerContext&, const Json&) { co_return unavailable("the outbox"); }
Outcome delete_outbox(std::shared_ptr<Core>, const CallerContext&, const Json&) { co_return unavailable("the outbox"); }
Outcome load_older(std::shared_ptr<Core>, const CallerContext&, const Json&) {
  co_return unavailable("history loading");
}

}  // namespace desktop_core::facade::commands
