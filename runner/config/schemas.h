#pragma once
// Member tables of the runner's records: names, required / default /
// optional, omission rules and the expectation words of their errors. The
// readers and writers of every record are driven from these tables.
#include "base/json/schema.h"
#include "runner/config/cache_files.h"
#include "runner/config/config.h"
#include "runner/config/hub_file.h"
#include "runner/config/session_meta.h"
#include "runner/config/session_params.h"
#include "runner/config/tool_params.h"

namespace runner::config {

constexpr auto json_schema(std::type_identity<HubLink>) {
  using namespace base::json;
  return record<HubLink>("struct HubLink",
                         field("url", &HubLink::url).required(),
                         field("token", &HubLink::token),
                         field("pair_code", &HubLink::pair_code),
                         field("access", &HubLink::access),
                         field("share_local", &HubLink::share_local),
                         field("transport", &HubLink::transport),
                         field("max_body", &HubLink::max_body).omit_if_none(),
                         field("app_name", &HubLink::app_name).omit_if_none(),
                         field("computer_use", &HubLink::computer_use).omit_if_none(),
                         field("isolated_agents", &HubLink::isolated_agents).omit_if_none(),
                         field("instructions", &HubLink::instructions).omit_if_none());
}

constexpr auto json_schema(std::type_identity<CustomAgent>) {
  using namespace base::json;
  return record<CustomAgent>("struct CustomAgent",
                             field("id", &CustomAgent::id).required(),
                             field("name", &CustomAgent::name),
                             field("command", &CustomAgent::command).required(),
                             field("args", &CustomAgent::args),
                             field("protocol", &CustomAgent::protocol),
                             field("env", &CustomAgent::env),
                             field("icon", &CustomAgent::icon).omit_if_none());
}

constexpr auto json_schema(std::type_identity<ComputerConfig>) {
  using namespace base::json;
  return record<ComputerConfig>("struct ComputerConfig",
                                field("blocked_apps", &ComputerConfig::blocked_apps),
                                field("allowed_blocked_apps", &ComputerConfig::allowed_blocked_apps));
}

constexpr auto json_schema(std::type_identity<Config>) {
  using namespace base::json;
  return record<Config>("struct Config",
                        field("port", &Config::port),
                        field("machine_id", &Config::machine_id),
                        field("hubs", &Config::hubs),
                        field("hub_url", &Config::hub_url).read_only(),
                        field("hub_token", &Config::hub_token).read_only(),
                        field("hub_pair_code", &Config::hub_pair_code).read_only(),
                        field("machine_name", &Config::machine_name),
                        field("idle_timeout_secs", &Config::idle_timeout_secs),
                        field("session_ttl_secs", &Config::session_ttl_secs),
                        field("max_live", &Config::max_live).usize(),
                        field("default_access", &Config::default_access),
                        field("approval_timeout_secs", &Config::approval_timeout_secs),
                        field("stall_timeout_secs", &Config::stall_timeout_secs),
                        field("turn_timeout_secs", &Config::turn_timeout_secs),
                        field("tool_output_limit", &Config::tool_output_limit).usize(),
                        field("history_limit", &Config::history_limit).usize(),
                        field("history_image_limit", &Config::history_image_limit).usize(),
                        field("custom_agents", &Config::custom_agents),
                        field("extra_paths", &Config::extra_paths),
                        field("computer", &Config::computer),
                        field("allowed_hubs", &Config::allowed_hubs).omit_if_empty());
}

constexpr auto json_schema(std::type_identity<MachineRecord>) {
  using namespace base::json;
  return record<MachineRecord>("struct MachineRecord",
                               field("token_sha256", &MachineRecord::token_sha256).required(),
                               field("hostname", &MachineRecord::hostname),
                               field("paired_at", &MachineRecord::paired_at).required());
}

constexpr auto json_schema(std::type_identity<Persisted>) {
  using namespace base::json;
  return record<Persisted>("struct Persisted",
                           field("token", &Persisted::token).required(),
                           field("machines", &Persisted::machines));
}

constexpr auto json_schema(std::type_identity<CachedModels>) {
  using namespace base::json;
  return record<CachedModels>("struct CachedModels",
                              field("bin_path", &CachedModels::bin_path).required(),
                              field("bin_size", &CachedModels::bin_size),
                              field("bin_mtime_ms", &CachedModels::bin_mtime_ms),
                              field("config_hash", &CachedModels::config_hash),
                              field("fetched_at", &CachedModels::fetched_at).required(),
                              field("models", &CachedModels::models).required());
}

constexpr auto json_schema(std::type_identity<Stop>) {
  using namespace base::json;
  return record<Stop>("struct Stop",
                      field("turn", &Stop::turn),
                      field("at", &Stop::at).required());
}

constexpr auto json_schema(std::type_identity<CreateParams>) {
  using namespace base::json;
  return record<CreateParams>("struct CreateParams",
                              field("agent", &CreateParams::agent).required(),
                              field("cwd", &CreateParams::cwd).path(),
                              field("model", &CreateParams::model),
                              field("effort", &CreateParams::effort),
                              field("current_model", &CreateParams::current_model),
                              field("access", &CreateParams::access),
                              field("name", &CreateParams::name),
                              field("resume", &CreateParams::resume),
                              field("warm", &CreateParams::warm),
                              field("visibility", &CreateParams::visibility),
                              field("history", &CreateParams::history),
                              field("extra_args", &CreateParams::extra_args),
                              field("instructions", &CreateParams::instructions),
                              field("ephemeral", &CreateParams::ephemeral),
                              field("app_name", &CreateParams::app_name));
}

constexpr auto json_schema(std::type_identity<ConfigureParams>) {
  using namespace base::json;
  return record<ConfigureParams>("struct ConfigureParams",
                                 field("model", &ConfigureParams::model),
                                 field("effort", &ConfigureParams::effort),
                                 field("access", &ConfigureParams::access),
                                 field("name", &ConfigureParams::name));
}

constexpr auto json_schema(std::type_identity<ReadParams>) {
  using namespace base::json;
  return record<ReadParams>("struct ReadParams",
                            field("path", &ReadParams::path).required(),
                            field("encoding", &ReadParams::encoding).needs_element(),
                            field("offset", &ReadParams::offset).usize().needs_element(),
                            field("limit", &ReadParams::limit).usize().needs_element());
}

constexpr auto json_schema(std::type_identity<WriteParams>) {
  using namespace base::json;
  return record<WriteParams>("struct WriteParams",
                             field("path", &WriteParams::path).required(),
                             field("content_base64", &WriteParams::content_base64).needs_element(),
                             field("content", &WriteParams::content).needs_element());
}

constexpr auto json_schema(std::type_identity<EditParams>) {
  using namespace base::json;
  return record<EditParams>("struct EditParams",
                            field("path", &EditParams::path).required(),
                            field("old_text", &EditParams::old_text).required(),
                            field("new_text", &EditParams::new_text).required());
}

constexpr auto json_schema(std::type_identity<StatParams>) {
  using namespace base::json;
  return record<StatParams>("struct StatParams", field("path", &StatParams::path).required());
}

constexpr auto json_schema(std::type_identity<ExecParams>) {
  using namespace base::json;
  return record<ExecParams>("struct ExecParams",
                            field("argv", &ExecParams::argv),
                            field("command", &ExecParams::command),
                            field("cwd", &ExecParams::cwd),
                            field("timeout_ms", &ExecParams::timeout_ms),
                            field("env", &ExecParams::env),
                            field("stdin", &ExecParams::stdin_text),
                            field("app_name", &ExecParams::app_name));
}

constexpr auto json_schema(std::type_identity<Params>) {
  using namespace base::json;
  return record<Params>("struct Params",
                        field("execution_id", &Params::execution_id).required(),
                        field("stdout_offset", &Params::stdout_offset).usize(),
                        field("stderr_offset", &Params::stderr_offset).usize(),
                        field("limit", &Params::limit).usize().needs_element(),
                        field("wait_ms", &Params::wait_ms));
}

constexpr auto json_schema(std::type_identity<ImageUpload>) {
  using namespace base::json;
  return record<ImageUpload>("struct ImageUpload", field("url", &ImageUpload::url).required());
}

constexpr auto json_schema(std::type_identity<FileDownload>) {
  using namespace base::json;
  return record<FileDownload>("struct FileDownload",
                              field("url", &FileDownload::url).required(),
                              field("headers", &FileDownload::headers),
                              field("max_bytes", &FileDownload::max_bytes),
                              field("timeout_ms", &FileDownload::timeout_ms),
                              field("overwrite", &FileDownload::overwrite));
}

constexpr auto json_schema(std::type_identity<WriteDownloadParams>) {
  using namespace base::json;
  return record<WriteDownloadParams>("struct WriteDownloadParams",
                                     field("path", &WriteDownloadParams::path).required());
}

constexpr auto json_schema(std::type_identity<Call>) {
  using namespace base::json;
  return record<Call>("struct Call",
                      field("name", &Call::name).required(),
                      field("arguments", &Call::arguments).required(),
                      field("approvals", &Call::approvals),
                      field("session", &Call::session),
                      field("images", &Call::images),
                      field("app_name", &Call::app_name),
                      field("turn", &Call::turn),
                      field("image_upload", &Call::image_upload),
                      field("file_download", &Call::file_download));
}

constexpr auto json_schema(std::type_identity<PairBody>) {
  using namespace base::json;
  return record<PairBody>("struct PairBody",
                          field("code", &PairBody::code).required(),
                          field("machine_id", &PairBody::machine_id).required());
}

constexpr auto json_schema(std::type_identity<PollBody>) {
  using namespace base::json;
  return record<PollBody>("struct PollBody",
                          field("ack", &PollBody::ack).needs_element(),
                          field("wait_ms", &PollBody::wait_ms).needs_element());
}

constexpr auto json_schema(std::type_identity<SendBody>) {
  using namespace base::json;
  return record<SendBody>("struct SendBody", field("messages", &SendBody::messages));
}

constexpr auto json_schema(std::type_identity<SessionMeta>) {
  using namespace base::json;
  using S = SessionMeta;
  return record<S>("struct SessionMeta",
                   field("id", &S::id).required(),
                   field("name", &S::name),
                   field("agent", &S::agent).required(),
                   field("cwd", &S::cwd).required().path(),
                   field("model", &S::model),
                   field("effort", &S::effort),
                   field("current_model", &S::current_model),
                   field("access", &S::access),
                   field("native_id", &S::native_id),
                   field("status", &S::status),
                   field("created_at", &S::created_at).required(),
                   field("last_active_at", &S::last_active_at).required(),
                   field("turns", &S::turns),
                   field("queued", &S::queued).usize(),
                   field("live", &S::live),
                   field("pending_approvals", &S::pending_approvals).usize(),
                   field("tasks", &S::tasks).omit_if_empty(),
                   field("allow_session", &S::allow_session),
                   field("features", &S::features),
                   field("use_login", &S::use_login),
                   field("origin", &S::origin),
                   field("visibility", &S::visibility),
                   field("history", &S::history),
                   field("last_seq", &S::last_seq),
                   field("extra_args", &S::extra_args).omit_if_empty(),
                   field("instructions", &S::instructions).omit_if_none(),
                   field("ephemeral", &S::ephemeral).omit_if_false(),
                   field("app_name", &S::app_name).omit_if_none(),
                   field("agent_home", &S::agent_home).omit_if_none().path());
}

}  // namespace runner::config
