// Reading of the request parameter records and the hub route bodies.
#include "base/json/json.h"
#include "runner/config/schemas.h"

namespace runner::config {

// A turn's own members; `create` is read apart, from the members left over.
constexpr auto json_schema(std::type_identity<TurnParams>) {
  using namespace base::json;
  return record<TurnParams>("struct TurnParams",
                            field("mkdir", &TurnParams::mkdir),
                            field("mkdir_subdirs", &TurnParams::mkdir_subdirs),
                            field("text", &TurnParams::text).required(),
                            field("fresh_prefix", &TurnParams::fresh_prefix),
                            field("reused_prefix", &TurnParams::reused_prefix),
                            field("turn_id", &TurnParams::turn_id),
                            field("mode", &TurnParams::mode))
      .only_object();
}

namespace {

bool is_turn_own(std::string_view key) {
  return std::apply([&](const auto&... f) { return ((f.name == key) || ...); },
                    json_schema(std::type_identity<TurnParams>{}).fields);
}

}  // namespace

base::json::Result<CreateParams> CreateParams::from_value(nlohmann::json value) {
  return base::json::read_value<CreateParams>(std::move(value));
}

base::json::Result<TurnParams> TurnParams::from_value(nlohmann::json value) {
  if (!value.is_object())
    return base::json::to_error(base::json::invalid_type(base::json::found_of(value), "struct TurnParams"));
  // The own members are checked first, then the `CreateParams` members from
  // what is left; both walks go in the value's (byte) key order.
  nlohmann::json own = nlohmann::json::object();
  nlohmann::json rest = nlohmann::json::object();
  for (auto& [key, member] : value.items()) (is_turn_own(key) ? own : rest)[key] = std::move(member);
  auto own_read = base::json::read_value<TurnParams>(std::move(own));
  if (!own_read.ok()) return own_read.error();
  auto create = base::json::read_value<CreateParams>(std::move(rest));
  if (!create.ok()) return create.error();
  TurnParams out = std::move(own_read).value();
  out.create = std::move(create).value();
  return out;
}

base::json::Result<ConfigureParams> ConfigureParams::from_value(nlohmann::json value) {
  return base::json::read_value<ConfigureParams>(std::move(value));
}

base::json::Result<ReadParams> ReadParams::from_value(nlohmann::json value) {
  return base::json::read_value<ReadParams>(std::move(value));
}

base::json::Result<WriteParams> WriteParams::from_value(nlohmann::json value) {
  return base::json::read_value<WriteParams>(std::move(value));
}

base::json::Result<EditParams> EditParams::from_value(nlohmann::json value) {
  return base::json::read_value<EditParams>(std::move(value));
}

base::json::Result<StatParams> StatParams::from_value(nlohmann::json value) {
  return base::json::read_value<StatParams>(std::move(value));
}

base::json::Result<ExecParams> ExecParams::from_value(nlohmann::json value) {
  return base::json::read_value<ExecParams>(std::move(value));
}

base::Result<ExecParams> ExecParams::from_request(nlohmann::json params,
                                                  std::optional<std::string>* execution_id) {
  if (!params.is_object()) return base::Error("exec params must be an object");
  if (auto it = params.find("execution_id"); it != params.end()) {
    if (execution_id && it->is_string()) *execution_id = it->get<std::string>();
    params.erase(it);
  }
  auto read = from_value(std::move(params));
  if (!read.ok()) return base::Error("exec params", read.error());
  return std::move(read).value();
}

base::json::Result<Params> Params::from_value(nlohmann::json value) {
  return base::json::read_value<Params>(std::move(value));
}

base::json::Result<ImageUpload> ImageUpload::from_value(nlohmann::json value) {
  return base::json::read_value<ImageUpload>(std::move(value));
}

base::json::Result<FileDownload> FileDownload::from_value(nlohmann::json value) {
  return base::json::read_value<FileDownload>(std::move(value));
}

nlohmann::json FileDownload::to_value() const { return base::json::to_value(*this); }

base::json::Result<WriteDownloadParams> WriteDownloadParams::from_value(nlohmann::json value) {
  return base::json::read_value<WriteDownloadParams>(std::move(value));
}

base::json::Result<Call> Call::from_value(nlohmann::json value) {
  return base::json::read_value<Call>(std::move(value));
}

void prepare_builtin_arguments(nlohmann::json& arguments, const FileDownload* download) {
  if (!arguments.is_object()) return;
  // Only this process may speak through the reserved member.
  arguments.erase("_tavik");
  if (download) arguments["_tavik"] = {{"file_download", download->to_value()}};
}

base::Result<std::optional<DownloadWrite>> take_download_arguments(nlohmann::json& arguments) {
  if (!arguments.is_object()) return std::optional<DownloadWrite>{};
  auto it = arguments.find("_tavik");
  if (it == arguments.end()) return std::optional<DownloadWrite>{};
  nlohmann::json reserved = std::move(*it);
  arguments.erase(it);
  if (!reserved.is_object() || !reserved.contains("file_download"))
    return std::optional<DownloadWrite>{};
  auto download = FileDownload::from_value(std::move(reserved["file_download"]));
  if (!download.ok())
    return base::Error("file_download params", download.error());
  auto params = WriteDownloadParams::from_value(arguments);
  if (!params.ok()) return base::Error("write params", params.error());
  return std::optional<DownloadWrite>{DownloadWrite{std::move(*download), std::move(*params)}};
}

base::json::Result<PairBody> PairBody::from_text(std::string_view text) {
  return base::json::read_text<PairBody>(text);
}

base::json::Result<PollBody> PollBody::from_text(std::string_view text) {
  return base::json::read_text<PollBody>(text);
}

base::json::Result<SendBody> SendBody::from_text(std::string_view text) {
  return base::json::read_text<SendBody>(text);
}

}  // namespace runner::config
