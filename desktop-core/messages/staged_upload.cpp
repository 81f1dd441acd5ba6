/*
 * Claims staged entries through `begin_upload`, sends them as one batch through the shared upload
 * path and writes every outcome back into the staging area. Entries that can't be claimed drop out
 * before the batch is built, and an empty batch ends the run. Outcomes arrive through a callback
 * by slot index, which finds the entry again through a list of ids built in step with the items.
 * Notices go out after the change they announce.
 */
#include "desktop-core/messages/staged_upload.h"

#include "desktop-core/kernel/log.h"
#include "desktop-core/messages/preview.h"
#include "desktop-core/net/uploads.h"
#include "desktop-core/kernel/scope.h"
#include "base/json/member.h"

namespace desktop_core::messages {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

void draft_changed(const scope::AccountScope& scope, const std::string& conv_stream_id) {
  scope.emit_next([&](uint64_t rev) {
    return ui_events::UiEventItem::for_conversation(rev, conv_stream_id, ui_events::UiEventKind::kDraftChanged);
  });
}

}  // namespace

asio::awaitable<void> run_staged_upload(UploadDeps deps, std::shared_ptr<scope::AccountScope> scope,
                                        std::shared_ptr<scope::StagedRegistry> area, std::string workspace_id,
                                        std::string conv_stream_id, json target, std::vector<std::string> local_ids) {
  // `items` and `ids` must grow together, because an outcome carries just its index. With local
  // ids a, b, c and b cancelled, `ids` is a, c, so outcome 1 belongs to c and not to
  // `local_ids[1]`.
  std::vector<net::transfer::UploadItem> items;
  std::vector<std::string> ids;
  bool restarted = false;
  for (const auto& id : local_ids) {
    auto up = area->begin_upload(id);
    if (!up) continue;  // cancelled or sent meanwhile
    restarted = restarted || up->restarted;
    net::transfer::UploadItem item;
    item.name = std::move(up->name);
    item.mime_type = std::move(up->mime_type);
    item.path = std::move(up->source.path);
    item.bytes = std::move(up->source.bytes);
    item.cancel = std::move(up->cancel);
    item.size = up->size;
    items.push_back(std::move(item));
    ids.push_back(id);
  }
  if (items.empty()) co_return;
  // A retried file is "uploading" only from here: the notice comes after the change.
  if (restarted) draft_changed(*scope, conv_stream_id);
  // Captures by value: the callback is handed over to the upload, and its shared pointers keep the
  // scope and the area alive for as long as it exists.
  auto on_outcome = [scope, area, ids, conv_stream_id](size_t i, net::storage::SlotResult outcome) {
    std::optional<StagedAttachment> still;
    if (outcome) {
      auto url = base::json::text_copy(*outcome, "file_url");
      // A result without `file_url` still marks the entry as uploaded, just with no preview.
      std::optional<std::string> preview;
      if (url) preview = media_url(*url);
      still = area->mark_uploaded(ids[i], base::json::text_copy(*outcome, "id"), std::move(preview));
    } else {
      warn("desktop_core", "upload failed: {} {}", outcome.error().code, outcome.error().message);
      still = area->mark_upload_failed(ids[i], outcome.error().message);
    }
    if (still) draft_changed(*scope, conv_stream_id);
  };
  std::optional<std::string> ws = std::move(workspace_id);
  std::optional<json> tgt = std::move(target);
  std::optional<std::string> purpose = std::string("attachment");
  co_await net::transfer::upload_items(deps.uploads, deps.env, scope, ws, std::move(items), tgt, purpose,
                                       std::move(on_outcome));
}

}  // namespace desktop_core::messages
