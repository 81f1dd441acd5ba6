#pragma once
// The command handlers, grouped by what they act on; the dispatcher's table
// (command_dispatch.cpp) names each one.
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop-core/facade/core.h"

namespace desktop_core::facade::commands {

using Json = nlohmann::json;
using Outcome = boost::asio::awaitable<CallOutcome>;
using Handler = Outcome (*)(std::shared_ptr<Core>, const CallerContext&, const Json&);

// Account and settings.
Outcome start_browser_sign_in(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);
Outcome check_invite_code(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);
Outcome set_pending_invite_code(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);
Outcome submit_invite_code(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);
Outcome sign_out(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);
Outcome workspace_activate(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);
Outcome set_appearance(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);

// Conversations.
Outcome prepare_session(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);
Outcome prepare_direct(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);
Outcome conv_close(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);
Outcome load_older(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);
Outcome toggle_reaction(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);

// Inbox.
Outcome inbox_set_preference(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);
Outcome inbox_mark_read(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);
Outcome inbox_load_more(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);

// Composer and outbox.
Outcome save_draft(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);
Outcome stage_attachment(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);
Outcome retry_staged_attachment(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);
Outcome cancel_staged_attachment(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);
Outcome send_message(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);
Outcome retry_outbox(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);
Outcome delete_outbox(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);

// Files.
Outcome download_attachment(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);
Outcome quick_look_attachment(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);
Outcome transfer_upload(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);

// Host, computer and analytics.
Outcome host_connect_space(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);
Outcome host_disconnect_space(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);
Outcome host_set_computer_use(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);
Outcome host_set_keep_awake(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);
Outcome host_stop_computer_use(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);
Outcome host_open_permission_settings(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);
Outcome host_reveal_workspace_file(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);
Outcome computer_set_paused(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);
Outcome analytics_screen(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);
Outcome analytics_record(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);

Outcome api_request(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params);

}  // namespace desktop_core::facade::commands
