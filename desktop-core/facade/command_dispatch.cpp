#include "desktop-core/facade/commands.h"
#include "desktop-core/facade/conversation_view.h"
#include "desktop-core/facade/dispatch.h"

namespace desktop_core::facade {

namespace commands {
Outcome api_request(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  co_return co_await facade::api_request(std::move(core), caller, params);
}
}  // namespace commands

namespace {

using namespace commands;

struct Entry {
  std::string_view name;
  Handler handler;
};
constexpr Entry kCommands[] = {
    {"conv.close", &conv_close},
    {"api.request", &commands::api_request},
    {"auth.signOut", &sign_out},
    {"inbox.loadMore", &inbox_load_more},
    {"inbox.markRead", &inbox_mark_read},
    {"conv.loadOlder", &load_older},
    {"conv.saveDraft", &save_draft},
    {"transfer.upload", &transfer_upload},
    {"analytics.screen", &analytics_screen},
    {"analytics.record", &analytics_record},
    {"conv.sendMessage", &send_message},
    {"conv.retryOutbox", &retry_outbox},
    {"conv.deleteOutbox", &delete_outbox},
    {"host.connectSpace", &host_connect_space},
    {"workspace.activate", &workspace_activate},
    {"conv.prepareDirect", &prepare_direct},
    {"computer.setPaused", &computer_set_paused},
    {"inbox.setPreference", &inbox_set_preference},
    {"conv.prepareSession", &prepare_session},
    {"conv.toggleReaction", &toggle_reaction},
    {"host.setComputerUse", &host_set_computer_use},
    {"auth.checkInviteCode", &check_invite_code},
    {"conv.stageAttachment", &stage_attachment},
    {"host.disconnectSpace", &host_disconnect_space},
    {"host.stopComputerUse", &host_stop_computer_use},
    {"auth.submitInviteCode", &submit_invite_code},
    {"host.setKeepAwakeOnAc", &host_set_keep_awake},
    {"settings.setAppearance", &set_appearance},
    {"auth.startBrowserSignIn", &start_browser_sign_in},
    {"host.revealWorkspaceFile", &host_reveal_workspace_file},
    {"auth.setPendingInviteCode", &set_pending_invite_code},
    {"system.downloadAttachment", &download_attachment},
    {"conv.retryStagedAttachment", &retry_staged_attachment},
    {"system.quickLookAttachment", &quick_look_attachment},
    {"conv.cancelStagedAttachment", &cancel_staged_attachment},
    {"host.openPermissionSettings", &host_open_permission_settings},
};

}  // namespace

boost::asio::awaitable<CallOutcome> dispatch_command(std::shared_ptr<Core> core, const std::string& method,
                                                     const CallerContext& caller, const nlohmann::json& params) {
  for (const auto& e : kCommands)
    if (e.name == method) co_return co_await e.handler(std::move(core), caller, params);
  co_return facade::errors::unknown_method(MethodKind::kCommand, method);
}

}  // namespace desktop_core::facade
