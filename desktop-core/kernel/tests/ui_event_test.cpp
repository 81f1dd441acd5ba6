/*
 * Pins the exact JSON text that item_text produces for UI events, byte for byte, so key order,
 * null against absent fields, and escaping all count. A UiEventItem carries a rev, a topic and an
 * event; most are built through named constructors that derive the topic from their arguments, and
 * a few directly from UiEvent::make. The first test covers the kinds in a table, the second the
 * choice of topic and kind, and the third optional identity fields, numbers and special
 * characters.
 */
#include "desktop-core/kernel/ui_event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace desktop_core::ui_events {
namespace {

// The smallest identity used here: email and invite_relation stay unset, so the first shell text
// has neither key. The third test sets them on its own copy.
ShellIdentity identity() {
  ShellIdentity id;
  id.account_key = "0123456789abcdef";
  id.origin = "https://corvane.app";
  id.user_id = "u1";
  id.name = "Ada";
  id.expires_at = 0;
  return id;
}

// One golden text per kind: the forwarder's rev and topic, then kind and payload.
TEST(UiEventText, EveryKindHasItsGoldenText) {
  // The unset ui and the empty screen list are left out of the text, as the meta_updated row
  // shows. The newline in the content comes out as the two characters \n.
  StreamingPreview preview{"m1", "a1", "Agent", "working", "hi\n", std::nullopt, {}};
  StreamingPreview full = preview;
  // The keys go in as b, a and come out as a, b, because nlohmann::json keeps object keys sorted.
  full.ui = nlohmann::json{{"b", 1}, {"a", 2}};
  full.screen = {nlohmann::json("s")};
  // host_version and machine_id are left unset and appear as null, not as missing keys.
  HostStatusSnapshot host;
  host.install_state = "stopped";
  // Absent values differ by field: the empty computer_id is written as null, while the empty last
  // field adds no key at all.
  host.workspace_link = {"w1", "off", std::nullopt, false, false, std::nullopt};
  MyComputerStatus comp;
  comp.install_id = "i1";
  comp.name = "Mac";
  // JSON has no NaN, so download_percent is expected as null. The empty notes map still appears as
  // {}, and the absent error message is dropped.
  UpdateStateSnapshot update{"stable", "1.2.0", "downloading", "1.3.0",
                             std::numeric_limits<double>::quiet_NaN(), std::map<std::string, std::vector<std::string>>{},
                             std::nullopt};
  // The three absent fields leave no keys, so the payload holds just workspaceId and panel.
  NavigationRequest nav{"w1", std::nullopt, std::nullopt, std::nullopt, NavPanel::kBack};
  // The absent active workspace is written as null, unlike the absent fields of the navigation
  // request.
  ShellView shell{identity(), "confirmed", true, {nlohmann::json{{"id", "w1"}, {"name", "W"}}}, std::nullopt};
  DueNotification note{"mention", "w1", std::string("group:g"), std::nullopt, std::string("hey"), std::nullopt};

  // Each row gets its own rev, 1 to 19, so a failing text is easy to place. Where an item is built
  // directly, its last member, 0, does not show in the text.
  struct Case {
    UiEventItem item;
    const char* text;
  } cases[] = {
      {UiEventItem::shell_updated(1, shell),
       R"({"rev":1,"topic":"shell","kind":"shell_updated","payload":{"identity":{"account_key":"0123456789abcdef","origin":"https://corvane.app","user_id":"u1","name":"Ada","expires_at":0},"auth_state":"confirmed","online":true,"workspaces":[{"id":"w1","name":"W"}],"active_workspace_id":null}})"},
      {UiEventItem::auth_state_changed(2, "signed_in"),
       R"({"rev":2,"topic":"auth","kind":"auth_state_changed","payload":{"state":"signed_in"}})"},
      {UiEventItem::inbox_updated(3, "w1"),
       R"({"rev":3,"topic":"inbox:w1","kind":"inbox_updated","payload":{"workspaceId":"w1"}})"},
      {UiEventItem::for_conversation(4, "session:s1", UiEventKind::kMessagesChanged),
       R"({"rev":4,"topic":"conv:session:s1","kind":"messages_changed","payload":{"convStreamId":"session:s1"}})"},
      {UiEventItem::for_conversation(5, "group:g", UiEventKind::kMetaUpdated, preview),
       R"({"rev":5,"topic":"conv:group:g","kind":"meta_updated","payload":{"convStreamId":"group:g","preview":{"message_id":"m1","sender_id":"a1","sender_name":"Agent","stage":"working","content":"hi\n"}}})"},
      {UiEventItem::for_conversation(6, "direct:d", UiEventKind::kPreviewSnapshot, full),
       R"({"rev":6,"topic":"conv:direct:d","kind":"preview_snapshot","payload":{"convStreamId":"direct:d","preview":{"message_id":"m1","sender_id":"a1","sender_name":"Agent","stage":"working","content":"hi\n","ui":{"a":2,"b":1},"screen":["s"]}}})"},
      {UiEventItem::for_conversation(7, "thread:g:r", UiEventKind::kOutboxChanged),
       R"({"rev":7,"topic":"conv:thread:g:r","kind":"outbox_changed","payload":{"convStreamId":"thread:g:r"}})"},
      {UiEventItem::for_conversation(8, "group:g", UiEventKind::kDraftChanged),
       R"({"rev":8,"topic":"conv:group:g","kind":"draft_changed","payload":{"convStreamId":"group:g"}})"},
      {UiEventItem::host_status_changed(9, host),
       R"({"rev":9,"topic":"host","kind":"host_status_changed","payload":{"install_state":"stopped","host_version":null,"machine_id":null,"workspace_link":{"workspace_id":"w1","state":"off","computer_id":null,"confirmed":false,"computer_use_enabled":false},"permissions":{"accessibility":"unknown","screen_recording":"unknown"},"keep_awake_on_ac":false}})"},
      {UiEventItem::computer_status_changed(10, comp),
       R"({"rev":10,"topic":"computer","kind":"computer_status_changed","payload":{"online":false,"connecting":false,"paused":false,"client_id":null,"install_id":"i1","machine_id":null,"name":"Mac","auto_allow_read":false,"auto_allow_all":false,"screen_enabled":false}})"},
      {UiEventItem{UiEvent::make<UiEventKind::kUpdateStateChanged>(update), "update", 11, 0},
       R"({"rev":11,"topic":"update","kind":"update_state_changed","payload":{"channel":"stable","current_version":"1.2.0","status":"downloading","available_version":"1.3.0","download_percent":null,"release_notes":{}}})"},
      {UiEventItem{UiEvent::make<UiEventKind::kNavigateTo>(nav), "nav", 12, 0},
       R"({"rev":12,"topic":"nav","kind":"navigate_to","payload":{"workspaceId":"w1","panel":"back"}})"},
      {UiEventItem::connectivity_changed(13, false),
       R"({"rev":13,"topic":"network","kind":"connectivity_changed","payload":{"online":false}})"},
      {UiEventItem::list_changed(14, "/api/app/agents?x=\"1\""),
       R"({"rev":14,"topic":"list:/api/app/agents?x=\"1\"","kind":"list_changed","payload":{"path":"/api/app/agents?x=\"1\""}})"},
      {UiEventItem::language_changed(15, LanguageState{"system", "ja", "en"}),
       R"({"rev":15,"topic":"settings","kind":"language_changed","payload":{"preference":"system","locale":"ja","launch_locale":"en"}})"},
      {UiEventItem::module_changed(16, "billing", "w1"),
       R"({"rev":16,"topic":"billing:w1","kind":"module_changed","payload":{"workspaceId":"w1"}})"},
      {UiEventItem::resync_required(17, 3),
       R"({"rev":17,"topic":"resync","kind":"resync_required","payload":{"missed":3}})"},
      {UiEventItem::badge_changed(18, 0),
       R"({"rev":18,"topic":"badge","kind":"badge_changed","payload":{"count":0}})"},
      {UiEventItem::notification_due(19, note),
       R"({"rev":19,"topic":"notification:w1:group:g","kind":"notification_due","payload":{"kind":"mention","workspaceId":"w1","convStreamId":"group:g","preview":"hey"}})"},
  };
  // A set, so two rows of one kind count once and cannot hide a kind that has no row.
  std::set<UiEventKind> kinds;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(item_text(c.item), c.text);
    kinds.insert(c.item.event.kind);
  }
  EXPECT_EQ(kinds.size(), kUiEventKinds);  // the table cannot pass with a kind missing
}

// Covers the choices the table leaves out: a list event under a fixed topic, and for_resource
// picking between a module and a list.
TEST(UiEventText, ConstructorsPickTopicsAndKinds) {
  auto connectors = UiEventItem::connectors_changed(1);
  EXPECT_EQ(connectors.topic, "connectors");
  EXPECT_EQ(item_text(connectors), R"({"rev":1,"topic":"connectors","kind":"list_changed","payload":{"path":"connectors"}})");
  // With no module name the path makes the topic, and the workspace plays no part in it.
  EXPECT_EQ(UiEventItem::for_resource(2, std::nullopt, "w1", "/a").topic, "list:/a");
  // With a module name the topic joins module and workspace, "agents" and "w1" giving "agents:w1",
  // and the path is not in it.
  auto mod = UiEventItem::for_resource(2, "agents", "w1", "/a");
  EXPECT_EQ(mod.topic, "agents:w1");
  EXPECT_EQ(mod.event.kind, UiEventKind::kModuleChanged);
  // A group notification names "many" in place of the stream.
  DueNotification many{"many", "w1", std::nullopt, std::nullopt, std::nullopt, 4u};
  // The stream is absent here, so the topic ends in "many", and the payload has a count but no
  // convStreamId.
  auto n = UiEventItem::notification_due(3, many);
  EXPECT_EQ(n.topic, "notification:w1:many");
  EXPECT_EQ(item_text(n), R"({"rev":3,"topic":"notification:w1:many","kind":"notification_due","payload":{"kind":"many","workspaceId":"w1","count":4}})");
}

TEST(UiEventText, ShellIdentityOptionalsAndNumbers) {
  ShellIdentity id = identity();
  id.email = "a@b.c";
  // The second field is absent, so the nested object has invited_by_code as its one key.
  id.invite_relation = InviteRelation{"CODE", std::nullopt};
  // A negative time must pass through unchanged, neither clamped to 0 nor dropped.
  id.expires_at = -5;
  ShellView shell{id, "reauth_required", false, {}, std::string("w\u00e9/1")};
  EXPECT_EQ(item_text(UiEventItem::shell_updated(1, shell)),
            "{\"rev\":1,\"topic\":\"shell\",\"kind\":\"shell_updated\",\"payload\":{\"identity\":{\"account_key\":"
            "\"0123456789abcdef\",\"origin\":\"https://corvane.app\",\"user_id\":\"u1\",\"name\":\"Ada\",\"email\":"
            "\"a@b.c\",\"expires_at\":-5,\"invite_relation\":{\"invited_by_code\":\"CODE\"}},\"auth_state\":"
            "\"reauth_required\",\"online\":false,\"workspaces\":[],\"active_workspace_id\":\"w\u00e9/1\"}}");
  // The notes are given as b, a but std::map orders them a, b. The empty list under "a" is kept as
  // [].
  UpdateStateSnapshot u{"c", "1", "idle", std::nullopt, 50.0, std::map<std::string, std::vector<std::string>>{{"b", {"x"}}, {"a", {}}}, "\x01"};
  EXPECT_EQ(item_text(UiEventItem{UiEvent::make<UiEventKind::kUpdateStateChanged>(u), "u", 2, 0}),
            R"({"rev":2,"topic":"u","kind":"update_state_changed","payload":{"channel":"c","current_version":"1","status":"idle","download_percent":50.0,"release_notes":{"a":[],"b":["x"]},"error_message":"\u0001"}})");
}

}  // namespace
}  // namespace desktop_core::ui_events
