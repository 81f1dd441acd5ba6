#pragma once
// UI events: the one way the core tells the windows that something they show
// changed. An item carries a kind with its payload, a topic (the coalescing key
// windows filter on), a revision and the generation of the scope that made it.
//
// Every item carries the whole current state for its topic and kind: the
// forwarder keeps only the newest per (topic, kind) in a batch.
//
// Items are plain values; the writer keeps no state and never fails.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "desktop-core/kernel/model/conversation.h"
#include "desktop-core/kernel/model/host.h"
#include "desktop-core/kernel/model/shell.h"

namespace desktop_core::ui_events {

// What changed; the windows subscribe by kind and each kind has one payload type
// (see `payload_index`).
enum class UiEventKind : uint8_t {
  kShellUpdated,
  kAuthStateChanged,
  kInboxUpdated,
  kMessagesChanged,
  kMetaUpdated,
  kPreviewSnapshot,
  kOutboxChanged,
  kDraftChanged,
  kHostStatusChanged,
  kComputerStatusChanged,
  kUpdateStateChanged,
  kNavigateTo,
  kConnectivityChanged,
  kListChanged,
  kLanguageChanged,
  kModuleChanged,
  kResyncRequired,
  kBadgeChanged,
  kNotificationDue,
};
inline constexpr size_t kUiEventKinds = 19;
std::string_view kind_word(UiEventKind k);

// kAuthStateChanged: the sign-in state (the scope on sign-in and sign-out; a request
// whose token the server refused).
struct AuthState {
  std::string state;  // "signed_in", "signed_out", "reauth_required"
};
// kInboxUpdated and kModuleChanged: the space whose inbox or module data changed;
// windows read it again through the facade.
struct WorkspaceRef {
  std::string workspaceId;
};
// The conversation kinds (messages, meta, preview, outbox, draft): which
// conversation changed, with the streaming preview for kPreviewSnapshot.
struct ConversationRef {
  std::string convStreamId;
  std::optional<StreamingPreview> preview;
};
// kUpdateStateChanged: the app updater's state, as `system.getUpdateState` answers it.
struct UpdateStateSnapshot {
  std::string channel;
  std::string current_version;
  std::string status;
  std::optional<std::string> available_version;
  std::optional<double> download_percent;  // not finite: written as null
  std::optional<std::map<std::string, std::vector<std::string>>> release_notes;
  std::optional<std::string> error_message;
};
// A panel or step a navigation request opens instead of a place.
enum class NavPanel : uint8_t {
  kCommandPalette, kNew, kSearch, kFind, kShortcuts, kFindNext, kFindPrevious, kNextUnread,
  kPreviousUnread, kBack, kForward, kPreviousConversation, kNextConversation, kToggleSidebar,
};
constexpr auto json_words(std::type_identity<NavPanel>) {
  return base::json::words<NavPanel>("command_palette", "new", "search", "find", "shortcuts", "find_next",
                                     "find_previous", "next_unread", "previous_unread", "back", "forward",
                                     "previous_conversation", "next_conversation", "toggle_sidebar");
}
// kNavigateTo: where a window is asked to go (a space, a conversation, a message,
// a settings tab or a panel).
struct NavigationRequest {
  std::string workspaceId;
  std::optional<std::string> convStreamId;
  std::optional<std::string> messageId;
  std::optional<std::string> settingsTab;
  std::optional<NavPanel> panel;
};
// kConnectivityChanged: whether the network is up, as the kernel was told.
struct OnlineFlag {
  bool online = false;
};
// kListChanged: the cached list (an API path) whose contents changed.
struct ListPath {
  std::string path;
};
// kResyncRequired: how many items a window's listener missed (the forwarder fell
// behind); the window reloads everything it shows.
struct MissedCount {
  uint64_t missed = 0;
};
// kBadgeChanged: the unread total for the dock badge, from the notifications module.
struct BadgeCount {
  uint32_t count = 0;
};
// kNotificationDue: a desktop notification the notifications module wants shown.
struct DueNotification {
  std::string kind;
  std::string workspaceId;
  std::optional<std::string> convStreamId;
  std::optional<std::string> name;
  std::optional<std::string> preview;
  std::optional<uint32_t> count;
};

// Every payload an item can carry, in the order `payload_index` names.
using UiPayload = std::variant<ShellView, AuthState, WorkspaceRef, ConversationRef, HostStatusSnapshot,
                               MyComputerStatus, UpdateStateSnapshot, NavigationRequest, OnlineFlag, ListPath,
                               LanguageState, MissedCount, BadgeCount, DueNotification>;

// A kind and its payload. Made through `UiEvent::make`, which refuses (at compile
// time) a payload that does not belong to the kind.
struct UiEvent {
  UiEventKind kind = UiEventKind::kResyncRequired;
  UiPayload payload = MissedCount{};

  template <UiEventKind K, class P>
  static UiEvent make(P payload);
};

// What the forwarder hands a window's listener: the event, its topic, its
// revision and the scope it came from. Made by scopes, modules and the kernel.
struct UiEventItem {
  UiEvent event;
  std::string topic;
  uint64_t rev = 0;
  // The generation of the account scope that made the item; 0 for the kernel's own
  // announcements, which belong to no scope.
  uint64_t generation = 0;

  using ConversationKind = UiEventKind;  // kMessagesChanged, kOutboxChanged, kDraftChanged...
  static UiEventItem for_conversation(uint64_t rev, std::string_view conv_stream_id, UiEventKind kind,
                                      std::optional<StreamingPreview> preview = std::nullopt);
  static UiEventItem list_changed(uint64_t rev, std::string_view path);
  static UiEventItem badge_changed(uint64_t rev, uint32_t count);
  static UiEventItem inbox_updated(uint64_t rev, std::string_view workspace_id);
  static UiEventItem shell_updated(uint64_t rev, ShellView shell);
  static UiEventItem module_changed(uint64_t rev, std::string_view module, std::string_view workspace_id);
  static UiEventItem resync_required(uint64_t rev, uint64_t missed);
  static UiEventItem language_changed(uint64_t rev, LanguageState state);
  static UiEventItem auth_state_changed(uint64_t rev, std::string_view state);
  static UiEventItem connectors_changed(uint64_t rev);
  static UiEventItem host_status_changed(uint64_t rev, HostStatusSnapshot status);
  static UiEventItem for_resource(uint64_t rev, std::optional<std::string_view> module,
                                  std::string_view workspace_id, std::string_view path);
  static UiEventItem connectivity_changed(uint64_t rev, bool online);
  static UiEventItem computer_status_changed(uint64_t rev, MyComputerStatus status);
  static UiEventItem notification_due(uint64_t rev, DueNotification n);
};

namespace detail {
// The payload alternative each kind carries.
constexpr size_t payload_index(UiEventKind k) {
  switch (k) {
    case UiEventKind::kShellUpdated: return 0;
    case UiEventKind::kAuthStateChanged: return 1;
    case UiEventKind::kInboxUpdated:
    case UiEventKind::kModuleChanged: return 2;
    case UiEventKind::kMessagesChanged:
    case UiEventKind::kMetaUpdated:
    case UiEventKind::kPreviewSnapshot:
    case UiEventKind::kOutboxChanged:
    case UiEventKind::kDraftChanged: return 3;
    case UiEventKind::kHostStatusChanged: return 4;
    case UiEventKind::kComputerStatusChanged: return 5;
    case UiEventKind::kUpdateStateChanged: return 6;
    case UiEventKind::kNavigateTo: return 7;
    case UiEventKind::kConnectivityChanged: return 8;
    case UiEventKind::kListChanged: return 9;
    case UiEventKind::kLanguageChanged: return 10;
    case UiEventKind::kResyncRequired: return 11;
    case UiEventKind::kBadgeChanged: return 12;
    case UiEventKind::kNotificationDue: return 13;
  }
  return 0;
}
template <class P, class V>
struct index_in;
template <class P, class... A>
struct index_in<P, std::variant<A...>> {
  static constexpr size_t value = [] {
    size_t i = 0, found = sizeof...(A);
    ((std::is_same_v<P, A> ? (found = i, ++i) : ++i), ...);
    return found;
  }();
};
}  // namespace detail

template <UiEventKind K, class P>
UiEvent UiEvent::make(P payload) {
  static_assert(detail::index_in<P, UiPayload>::value == detail::payload_index(K),
                "this payload does not belong to this kind");
  UiEvent e;
  e.kind = K;
  e.payload = std::move(payload);
  return e;
}

// Appends `,"kind":…,"payload":{…}` to an object the caller opened.
void write_event(std::string& out, const UiEvent& event);
// The whole text the listener receives: {"rev":…,"topic":…,"kind":…,"payload":{…}}.
void write_item(std::string& out, const UiEventItem& item);
std::string item_text(const UiEventItem& item);

}  // namespace desktop_core::ui_events
