/*
 * Builds the items that announce changes to the windows and turns them into JSON text. The
 * factories settle kind, payload, topic and revision together, mostly through one template that
 * checks the payload type against the kind while compiling. Writing then goes from the item's
 * envelope to its event, where the payload's active alternative selects the schema that lists its
 * fields. The schemas' quoted names are the keys the windows read, so renaming one changes the
 * wire format even if the struct member stays the same.
 */
#include "desktop-core/kernel/ui_event.h"

#include <array>

namespace desktop_core::ui_events {

constexpr auto json_schema(std::type_identity<AuthState>) {
  using namespace base::json;
  return record<AuthState>("struct AuthState", field("state", &AuthState::state));
}
constexpr auto json_schema(std::type_identity<WorkspaceRef>) {
  using namespace base::json;
  return record<WorkspaceRef>("struct WorkspaceRef", field("workspaceId", &WorkspaceRef::workspaceId));
}
constexpr auto json_schema(std::type_identity<ConversationRef>) {
  using namespace base::json;
  // Without a preview the key is left out rather than written as null, so most conversation kinds
  // carry just the id.
  return record<ConversationRef>("struct ConversationRef", field("convStreamId", &ConversationRef::convStreamId),
                                 field("preview", &ConversationRef::preview).omit_if_none());
}
constexpr auto json_schema(std::type_identity<UpdateStateSnapshot>) {
  using namespace base::json;
  using U = UpdateStateSnapshot;
  // These keys are snake_case, unlike the camelCase ids of the neighbouring payloads; readers
  // depend on the exact spelling.
  return record<U>("struct UpdateStateSnapshot", field("channel", &U::channel),
                   field("current_version", &U::current_version), field("status", &U::status),
                   field("available_version", &U::available_version).omit_if_none(),
                   field("download_percent", &U::download_percent).omit_if_none(),
                   field("release_notes", &U::release_notes).omit_if_none(),
                   field("error_message", &U::error_message).omit_if_none());
}
constexpr auto json_schema(std::type_identity<NavigationRequest>) {
  using namespace base::json;
  using N = NavigationRequest;
  // Only the workspace is always written; the keys that are present tell the window which target
  // was asked for.
  return record<N>("struct NavigationRequest", field("workspaceId", &N::workspaceId),
                   field("convStreamId", &N::convStreamId).omit_if_none(),
                   field("messageId", &N::messageId).omit_if_none(),
                   field("settingsTab", &N::settingsTab).omit_if_none(), field("panel", &N::panel).omit_if_none());
}
constexpr auto json_schema(std::type_identity<OnlineFlag>) {
  using namespace base::json;
  return record<OnlineFlag>("struct OnlineFlag", field("online", &OnlineFlag::online));
}
constexpr auto json_schema(std::type_identity<ListPath>) {
  using namespace base::json;
  return record<ListPath>("struct ListPath", field("path", &ListPath::path));
}
constexpr auto json_schema(std::type_identity<MissedCount>) {
  using namespace base::json;
  return record<MissedCount>("struct MissedCount", field("missed", &MissedCount::missed));
}
constexpr auto json_schema(std::type_identity<BadgeCount>) {
  using namespace base::json;
  return record<BadgeCount>("struct BadgeCount", field("count", &BadgeCount::count));
}
constexpr auto json_schema(std::type_identity<DueNotification>) {
  using namespace base::json;
  using D = DueNotification;
  // An absent name, preview or count leaves no key behind, so a reader must treat each of them as
  // optional.
  return record<D>("struct DueNotification", field("kind", &D::kind), field("workspaceId", &D::workspaceId),
                   field("convStreamId", &D::convStreamId).omit_if_none(), field("name", &D::name).omit_if_none(),
                   field("preview", &D::preview).omit_if_none(), field("count", &D::count).omit_if_none());
}

namespace {
// Indexed by the numeric value of the kind, so the order must follow the enum exactly:
// kListChanged is 13 and finds "list_changed" at index 13. A new kind needs its word at the same
// position and a larger kUiEventKinds; a forgotten word would leave an empty string at the end of
// the array.
constexpr std::array<std::string_view, kUiEventKinds> kKindWords = {
    "shell_updated",  "auth_state_changed",    "inbox_updated",       "messages_changed",
    "meta_updated",   "preview_snapshot",      "outbox_changed",      "draft_changed",
    "host_status_changed", "computer_status_changed", "update_state_changed", "navigate_to",
    "connectivity_changed", "list_changed",  "language_changed",    "module_changed",
    "resync_required", "badge_changed",        "notification_due",
};

// Taking the kind as a template argument lets UiEvent::make reject a mismatched payload at compile
// time. The generation is not set here and stays 0, so an item that belongs to an account scope
// needs it filled in afterwards.
template <UiEventKind K, class P>
UiEventItem item(uint64_t rev, std::string topic, P payload) {
  UiEventItem it;
  it.event = UiEvent::make<K>(std::move(payload));
  it.topic = std::move(topic);
  it.rev = rev;
  return it;
}

// Joins two views with a single reservation, without first turning either into a string.
std::string cat(std::string_view a, std::string_view b) {
  std::string s;
  s.reserve(a.size() + b.size());
  s.append(a);
  s.append(b);
  return s;
}
}  // namespace

std::string_view kind_word(UiEventKind k) {
  auto i = static_cast<size_t>(k);
  // A value outside the table reads as a resync, the kind that makes a window reload everything
  // instead of ignoring a change.
  return i < kKindWords.size() ? kKindWords[i] : std::string_view("resync_required");
}

void write_event(std::string& out, const UiEvent& event) {
  base::json::reserve_more(out, 48);
  // Starts with a comma, so the caller must already have written at least one member of the open
  // object. The kind words are fixed literals and go in without escaping.
  out.append(",\"kind\":\"");
  out.append(kind_word(event.kind));
  out.append("\",\"payload\":");
  // The payload is written by its active alternative, not by the kind; the two agree only because
  // whoever built the event kept them matched.
  std::visit([&](const auto& p) { base::json::write_compact(out, p); }, event.payload);
}

// Appends to the buffer and leaves its earlier content in place. An item from badge_changed(7, 3)
// comes out as {"rev":7,"topic":"badge","kind":"badge_changed","payload":{"count":3}}.
void write_item(std::string& out, const UiEventItem& item) {
  base::json::reserve_more(out, 128);
  out.append("{\"rev\":");
  base::json::write_u64(out, item.rev);
  out.append(",\"topic\":");
  // The topic can contain ids and paths, so it goes through the JSON string writer instead of
  // being appended raw.
  base::json::write_string(out, item.topic);
  write_event(out, item.event);
  out.push_back('}');
}

std::string item_text(const UiEventItem& item) {
  std::string out;
  out.reserve(128);
  write_item(out, item);
  return out;
}

UiEventItem UiEventItem::for_conversation(uint64_t rev, std::string_view conv_stream_id, UiEventKind kind,
                                          std::optional<StreamingPreview> preview) {
  UiEventItem it;
  // The kind is known only at run time here, so the compile-time check of `make` can't be used.
  // Index 3 is the conversation payload; a kind with another index, such as kBadgeChanged with 12,
  // is replaced by kMessagesChanged so that kind and payload still match.
  it.event.kind = detail::payload_index(kind) == 3 ? kind : UiEventKind::kMessagesChanged;
  it.event.payload = ConversationRef{std::string(conv_stream_id), std::move(preview)};
  // All conversation kinds share this topic; a draft change and a message change of one
  // conversation stay apart in a batch because the kind is part of the coalescing key.
  it.topic = cat("conv:", conv_stream_id);
  it.rev = rev;
  return it;
}
UiEventItem UiEventItem::list_changed(uint64_t rev, std::string_view path) {
  // The path is in the topic as well, so changes of two different lists do not replace each other
  // in a batch.
  return item<UiEventKind::kListChanged>(rev, cat("list:", path), ListPath{std::string(path)});
}
UiEventItem UiEventItem::badge_changed(uint64_t rev, uint32_t count) {
  return item<UiEventKind::kBadgeChanged>(rev, "badge", BadgeCount{count});
}
UiEventItem UiEventItem::inbox_updated(uint64_t rev, std::string_view workspace_id) {
  return item<UiEventKind::kInboxUpdated>(rev, cat("inbox:", workspace_id), WorkspaceRef{std::string(workspace_id)});
}
UiEventItem UiEventItem::shell_updated(uint64_t rev, ShellView shell) {
  return item<UiEventKind::kShellUpdated>(rev, "shell", std::move(shell));
}
UiEventItem UiEventItem::module_changed(uint64_t rev, std::string_view module, std::string_view workspace_id) {
  // The module name travels only in the topic, as the payload holds just the workspace: module
  // "tasks" in workspace "w1" gives "tasks:w1".
  std::string topic = cat(module, ":");
  topic.append(workspace_id);
  return item<UiEventKind::kModuleChanged>(rev, std::move(topic), WorkspaceRef{std::string(workspace_id)});
}
UiEventItem UiEventItem::resync_required(uint64_t rev, uint64_t missed) {
  return item<UiEventKind::kResyncRequired>(rev, "resync", MissedCount{missed});
}
UiEventItem UiEventItem::language_changed(uint64_t rev, LanguageState state) {
  return item<UiEventKind::kLanguageChanged>(rev, "settings", std::move(state));
}
UiEventItem UiEventItem::auth_state_changed(uint64_t rev, std::string_view state) {
  return item<UiEventKind::kAuthStateChanged>(rev, "auth", AuthState{std::string(state)});
}
UiEventItem UiEventItem::connectors_changed(uint64_t rev) {
  // The topic has no "list:" prefix, so this item does not coalesce with list_changed(rev,
  // "connectors"), whose topic is "list:connectors".
  return item<UiEventKind::kListChanged>(rev, "connectors", ListPath{"connectors"});
}
UiEventItem UiEventItem::host_status_changed(uint64_t rev, HostStatusSnapshot status) {
  return item<UiEventKind::kHostStatusChanged>(rev, "host", std::move(status));
}
UiEventItem UiEventItem::for_resource(uint64_t rev, std::optional<std::string_view> module,
                                      std::string_view workspace_id, std::string_view path) {
  // A module wins over the path, which is then dropped; the path matters only for resources
  // without a module.
  if (module) return module_changed(rev, *module, workspace_id);
  return list_changed(rev, path);
}
UiEventItem UiEventItem::connectivity_changed(uint64_t rev, bool online) {
  return item<UiEventKind::kConnectivityChanged>(rev, "network", OnlineFlag{online});
}
UiEventItem UiEventItem::computer_status_changed(uint64_t rev, MyComputerStatus status) {
  return item<UiEventKind::kComputerStatusChanged>(rev, "computer", std::move(status));
}
UiEventItem UiEventItem::notification_due(uint64_t rev, DueNotification n) {
  // The topic must be complete before `n` is moved into the payload below, since it is built from
  // the strings of `n`.
  std::string topic = cat("notification:", n.workspaceId);
  topic.push_back(':');
  // A notice for one conversation gets its own topic, such as "notification:w1:c1". Kind "many",
  // or a missing conversation id, gives "notification:w1:many", so a newer summary of that
  // workspace replaces an older one in a batch.
  topic.append(n.convStreamId && n.kind != "many" ? std::string_view(*n.convStreamId) : std::string_view("many"));
  return item<UiEventKind::kNotificationDue>(rev, std::move(topic), std::move(n));
}

}  // namespace desktop_core::ui_events
