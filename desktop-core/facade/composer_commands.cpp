#include "desktop-core/kernel/args.h"
#include "desktop-core/facade/conversation_view.h"
#include "desktop-core/facade/services.h"
#include "desktop-core/kernel/conversation_tasks.h"
#include "desktop-core/messages/conversation.h"
#include "desktop-core/messages/history.h"
#include "desktop-core/messages/local_facts.h"
#include "desktop-core/messages/send.h"
#include "desktop-core/messages/staged_upload.h"
#include "desktop-core/messages/window_views.h"
#include "desktop-core/outbox/outbox.h"
#include "desktop-core/outbox/send.h"
#include "desktop-core/outbox/work.h"
#include "desktop-core/outbox/deliver.h"
#include "desktop-core/facade/commands.h"
#include "desktop-core/facade/helpers.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/storage/operations.h"
#include "desktop-core/kernel/time.h"

namespace desktop_core::facade::commands {

using ui_events::UiEventItem;
using ui_events::UiEventKind;

uint64_t draft_changed(const scope::AccountScope& s, const std::string& stream) {
  return s.emit_next([&](uint64_t rev) {
    return UiEventItem::for_conversation(rev, stream, UiEventKind::kDraftChanged);
  });
}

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
  d.entities = read_or_default<std::vector<MentionEntity>>(params, "entities");
  d.quote = any_string(params, "quote");
  d.reply_to = read_or_default<std::optional<ReplyQuoteRef>>(params, "replyTo", "reply_to");
  d.updated_at = now_ms(*core->shared()->deps.clock);
  auto store = store_of(*s);
  if (!store.ok()) co_return std::move(store).error();
  auto saved = co_await storage::save_draft(*store, std::move(d));
  if (!saved.ok()) co_return std::move(saved).error();
  // The write's revision was taken on the store's thread: the notices take theirs as they are sent.
  draft_changed(*s, *stream);
  uint64_t rev = s->emit_next([&](uint64_t r) { return UiEventItem::inbox_updated(r, *ws); });
  Json data = saved->value ? value_or_null(*saved->value) : Json(nullptr);
  co_return CallResult{rev, std::move(data)};
}

namespace {

using Area = std::shared_ptr<scope::StagedRegistry>;

struct Composer {
  std::shared_ptr<scope::AccountScope> scope;
  std::string workspace;
  std::shared_ptr<scope::EnteredWorkspace> entered;
};

// The scope, the space and the space's context entered from the calling window.
Result<Composer> composer(Core& core, const CallerContext& caller, const Json& params) {
  auto sr = core.shared()->require_scope(caller);
  if (!sr.ok()) return std::move(sr).error();
  auto ws = args::workspace_id(caller, params, sr->get());
  if (!ws.ok()) return std::move(ws).error();
  return Composer{*sr, *ws, nullptr};
}
Result<void> enter(Composer& c, const CallerContext& caller) {
  auto entered = c.scope->activate_workspace(caller.windowId, c.workspace);
  if (!entered.ok()) return std::move(entered).error();
  c.entered = *entered;
  return {};
}

// Uploads the staged ids as a task of the staging area: it ends with the area.
Result<void> start_upload(Core& core, const Composer& c, const std::string& stream, Json target,
                          std::vector<std::string> ids) {
  auto& services = *core.services();
  if (!services.requests || !services.uploads) return unavailable("uploads");
  if (ids.empty()) return {};
  messages::UploadDeps deps{services.uploads, *services.requests};
  Area area = c.entered->staged;
  c.scope->spawn(area->token(),
                 messages::run_staged_upload(deps, c.scope, area, c.workspace, stream, std::move(target), std::move(ids)));
  return {};
}

scope::StagedSource source_of(const args::AttachmentInput& in) {
  scope::StagedSource src;
  if (auto* p = std::get_if<args::AttachmentPath>(&in.source)) src.path = p->path;
  if (auto* b = std::get_if<args::AttachmentContent>(&in.source)) src.bytes = b->bytes;
  return src;
}

// The kind of conversation a stream is, as analytics names it.
std::string conversation_kind_label(std::string_view stream) {
  if (stream.starts_with("thread:")) return "thread";
  if (stream.starts_with("direct:")) return "dm";
  if (stream.starts_with("group:")) return "group";
  return "agent";
}

}  // namespace

Outcome stage_attachment(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  auto c = composer(*core, caller, params);
  if (!c.ok()) co_return std::move(c).error();
  auto stream = args::required_str(params, "convStreamId", "conv_stream_id");
  if (!stream.ok()) co_return std::move(stream).error();
  if (auto e = enter(*c, caller); !e.ok()) co_return std::move(e).error();
  auto facts = messages::scope_facts(c->scope);
  auto target = co_await messages::resolve_upload_target(*facts, c->workspace, *stream);
  if (!target.ok()) co_return std::move(target).error();
  std::vector<args::AttachmentInput> files;
  if (const Json* list = param(params, "files"); list && list->is_array()) {
    for (const auto& f : *list) {
      auto in = args::attachment(f);
      if (!in.ok()) co_return std::move(in).error();
      files.push_back(std::move(*in));
    }
  }
  Area area = c->entered->staged;
  constexpr size_t kMax = scope::StagedRegistry::kMaxFilesPerConversation;
  if (area->staged_for(*stream).size() + files.size() > kMax)
    co_return Error::validation("too_many_attachments",
                                "cannot attach more than " + std::to_string(kMax) + " files to a message");
  std::vector<StagedAttachment> staged;
  std::vector<std::string> ids;
  std::optional<Error> failed;
  for (const auto& f : files) {
    auto one = area->stage_file(*stream, f.name, f.mime_type, f.size_bytes, source_of(f));
    if (!one.ok()) {
      failed = std::move(one).error();
      break;
    }
    ids.push_back(one->local_id);
    staged.push_back(std::move(*one));
  }
  // Files staged before a failure upload like any others: left "uploading"
  // without a task they would never finish or offer a retry.
  auto started = start_upload(*core, *c, *stream, *target, ids);
  if (!ids.empty()) draft_changed(*c->scope, *stream);
  if (failed) co_return std::move(*failed);
  if (!started.ok()) co_return std::move(started).error();
  Json list = Json::array();
  for (const auto& a : staged) list.push_back(value_or_null(a));
  co_return CallResult{c->scope->current_rev(), std::move(list)};
}

Outcome retry_staged_attachment(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  auto c = composer(*core, caller, params);
  if (!c.ok()) co_return std::move(c).error();
  auto stream = args::required_str(params, "convStreamId", "conv_stream_id");
  if (!stream.ok()) co_return std::move(stream).error();
  auto local = args::required_str(params, "localId", "local_id");
  if (!local.ok()) co_return std::move(local).error();
  if (auto e = enter(*c, caller); !e.ok()) co_return std::move(e).error();
  std::optional<StagedAttachment> found;
  for (auto& a : c->entered->staged->staged_for(*stream))
    if (a.local_id == *local) found = std::move(a);
  auto entry = staged_entry_or_error(std::move(found));
  if (!entry.ok()) co_return std::move(entry).error();
  if (entry->status != "failed") co_return CallResult{c->scope->current_rev(), value_or_null(*entry)};
  auto facts = messages::scope_facts(c->scope);
  auto target = co_await messages::resolve_upload_target(*facts, c->workspace, *stream);
  if (!target.ok()) co_return std::move(target).error();
  auto started = start_upload(*core, *c, *stream, *target, {*local});
  if (!started.ok()) co_return std::move(started).error();
  // The upload announces the file as it takes it up again; a notice now would
  // have a reader find it still failed.
  co_return CallResult{c->scope->current_rev(), value_or_null(*entry)};
}

Outcome cancel_staged_attachment(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  auto c = composer(*core, caller, params);
  if (!c.ok()) co_return std::move(c).error();
  auto stream = args::required_str(params, "convStreamId", "conv_stream_id");
  if (!stream.ok()) co_return std::move(stream).error();
  auto local = args::required_str(params, "localId", "local_id");
  if (!local.ok()) co_return std::move(local).error();
  if (auto e = enter(*c, caller); !e.ok()) co_return std::move(e).error();
  (void)c->entered->staged->cancel_staged(*local);
  uint64_t rev = draft_changed(*c->scope, *stream);
  co_return CallResult{rev, Json{{"cancelled", true}}};
}

Outcome send_message(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  auto c = composer(*core, caller, params);
  if (!c.ok()) co_return std::move(c).error();
  auto stream = args::required_str(params, "convStreamId", "conv_stream_id");
  if (!stream.ok()) co_return std::move(stream).error();
  // Every parameter is read once, into the record that is prepared, queued and posted.
  OutboxItem msg;
  msg.workspace_id = c->workspace;
  msg.conv_stream_id = *stream;
  msg.content = plain_text(params, "content");
  msg.entities = read_or_default<std::vector<MentionEntity>>(params, "entities");
  msg.attachment_ids = read_or_default<std::vector<std::string>>(params, "attachmentIds", "attachment_ids");
  msg.reply_to = read_or_default<std::optional<ReplyQuoteRef>>(params, "replyTo", "reply_to");
  msg.thread_root_id = args::optional_str(params, "threadRootId", "thread_root_id");
  msg.has_voice_input = flag(params, "hasVoiceInput", "has_voice_input");
  bool clear_draft = flag(params, "clearDraft", "clear_draft");
  if (auto e = enter(*c, caller); !e.ok()) co_return std::move(e).error();
  auto& services = *core->services();
  if (!services.requests || !services.uploads) co_return unavailable("the send path");

  // The preparation first: a long text becomes a preview and an uploaded file.
  // Its failure queues nothing and leaves the draft and the staged files alone.
  messages::SendDeps deps{messages::scope_facts(c->scope), services.uploads, *services.requests, c->scope};
  auto prepared = co_await messages::send_message(deps, std::move(msg), c->workspace);
  if (!prepared.ok()) co_return std::move(prepared).error();
  msg = std::move(prepared->message);

  // The uploaded staged files the message names go with it; they leave the
  // composer only once the message is queued.
  Area area = c->entered->staged;
  msg.attachments_preview = area->previews_for(*stream, msg.attachment_ids);
  if (prepared->preview) msg.attachments_preview.push_back(std::move(*prepared->preview));

  // One transaction queues the message and, when asked, removes the draft: a
  // failed commit keeps both as they were.
  auto item = co_await outbox::queue_message(c->scope, std::move(msg), clear_draft, nullptr);
  if (!item.ok()) co_return std::move(item).error();
  (void)area->take_staged_for_send(*stream, item->attachment_ids);
  uint64_t rev = clear_draft ? c->scope->current_rev() : draft_changed(*c->scope, *stream);
  co_return CallResult{rev, value_or_null(*item)};
}

Outcome retry_outbox(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  auto c = composer(*core, caller, params);
  if (!c.ok()) co_return std::move(c).error();
  auto local = args::required_str(params, "localId", "local_id");
  if (!local.ok()) co_return std::move(local).error();
  if (auto e = enter(*c, caller); !e.ok()) co_return std::move(e).error();
  auto box = outbox::account_outbox(c->scope);
  auto entry = co_await box->retry(*local);
  if (!entry.ok()) co_return std::move(entry).error();
  const std::string stream = entry->item.conv_stream_id;
  outbox::start_delivery(c->scope, entry->item.workspace_id, stream);
  uint64_t rev =
      c->scope->emit_next([&](uint64_t r) {
        return UiEventItem::for_conversation(r, stream, UiEventKind::kOutboxChanged);
      });
  co_return CallResult{rev, value_or_null(entry->item)};
}

Outcome delete_outbox(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  auto c = composer(*core, caller, params);
  if (!c.ok()) co_return std::move(c).error();
  auto local = args::required_str(params, "localId", "local_id");
  if (!local.ok()) co_return std::move(local).error();
  if (auto e = enter(*c, caller); !e.ok()) co_return std::move(e).error();
  auto box = outbox::account_outbox(c->scope);
  auto removed = co_await box->remove(*local);
  if (!removed.ok()) co_return std::move(removed).error();
  if (!*removed) co_return CallResult{c->scope->next_rev(), Json{{"deleted", true}}};
  const auto& e = **removed;
  if (auto& t = core->shared()->deps.telemetry)
    t->capture("message_send_discarded", Json{{"surface", conversation_kind_label(e.item.conv_stream_id)},
                                              {"attempts", e.attempts},
                                              {"workspace_id", c->workspace}});
  uint64_t rev = c->scope->emit_next(
      [&](uint64_t r) { return UiEventItem::for_conversation(r, e.item.conv_stream_id, UiEventKind::kOutboxChanged); });
  co_return CallResult{rev, Json{{"deleted", true}}};
}

Outcome load_older(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  auto c = composer(*core, caller, params);
  if (!c.ok()) co_return std::move(c).error();
  auto stream = args::required_str(params, "convStreamId", "conv_stream_id");
  if (!stream.ok()) co_return std::move(stream).error();
  if (auto e = enter(*c, caller); !e.ok()) co_return std::move(e).error();
  auto s = c->scope;
  auto entry = messages::window_views(*s).show(caller.windowId, *stream, c->workspace).entry;
  auto opened = co_await messages::Conversations::open(s, entry);
  if (!opened.ok()) co_return std::move(opened).error();
  bool older = entry->with_window([](conversations::MessageWindow& w, bool) {
    if (!w.has_older) return false;
    w.limit = w.messages.size() + 60;
    return true;
  });
  if (!older) co_return CallResult{s->current_rev(), Json{{"loaded", true}}};
  auto first = co_await messages::load_older(s, entry);
  if (!first.ok()) co_return std::move(first).error();
  auto gap = entry->with_window([](conversations::MessageWindow& w, bool) -> std::optional<int64_t> {
    if (w.gap_before_seq && w.messages.size() < w.limit) return w.gap_before_seq;
    return std::nullopt;
  });
  std::optional<Error> fetch_error;
  if (gap) {
    auto& services = *core->services();
    if (!services.requests) {
      fetch_error = unavailable("the request layer");
    } else {
      messages::Messages m{s, *services.requests};
      auto permit = co_await entry->first_lock.lock();
      auto fetched = co_await messages::fetch_history_page(m, entry, gap, false, false);
      if (!fetched.ok()) fetch_error = std::move(fetched).error();
    }
  }
  // The window is read again whether or not the page came: what the store has
  // now is what the windows get.
  co_await messages::read_from_store(s, entry);
  if (fetch_error) co_return std::move(*fetch_error);
  co_return CallResult{s->current_rev(), Json{{"loaded", true}}};
}

}  // namespace desktop_core::facade::commands
