#include "runner/daemon/upload_file.h"

#include "runner/daemon/dispatch.h"

namespace runner::daemon {

using nlohmann::json;

boost::asio::awaitable<base::Result<json>> upload_file(SessionsPort& sessions, MachinePort& machine, std::string session_id,
                                                       json params, Origin origin) {
  AfterReply after;
  auto record = co_await sessions.call("session.get", json::object(), session_id, origin, after);
  if (!record) co_return std::move(record).error();
  auto path = str_param(params, "path");
  if (!path) co_return std::move(path).error();
  auto url = str_param(params, "upload_url");
  if (!url) co_return std::move(url).error();
  const json* cwd = record->is_object() && record->contains("cwd") ? &(*record)["cwd"] : nullptr;
  if (!cwd || !cwd->is_string()) co_return base::Error("workspace unavailable");
  co_return co_await machine.upload_file(cwd->get<std::string>(), std::move(*path), std::move(*url));
}

}  // namespace runner::daemon
