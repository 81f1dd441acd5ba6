// The built-in tools on the file tools, the executions and the download.
#include <functional>

#include "runner/machine/access.h"
#include "runner/machine/download.h"
#include "runner/machine/files.h"
#include "runner/machine/tool_call.h"

namespace runner::machine::tools {

using nlohmann::json;
using boost::asio::awaitable;

namespace {

// For hubs: the path a file tool will touch passes the hub path rule. A
// missing or unusable `path` is left for the file tool to report.
base::Result<void> hub_path_check(const json& args, const config::Origin& origin, const std::string& tool) {
  if (origin.is_local()) return base::ok();
  auto p = args.find("path");
  if (p == args.end() || !p->is_string()) return base::ok();
  auto resolved = resolve(p->get_ref<const std::string&>());
  if (!resolved) return base::ok();
  return check_hub_path(origin, *resolved, tool);
}

// A whole JSON number in [lo, hi].
std::optional<std::uint64_t> whole_in(const json& v, std::uint64_t lo, std::uint64_t hi) {
  std::uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    if (v.get<std::int64_t>() < 0) return std::nullopt;
    n = static_cast<std::uint64_t>(v.get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

awaitable<base::Result<json>> on_file_pool(std::function<base::Result<json>()> job) {
  co_return co_await file_pool().run(std::move(job));
}

awaitable<base::Result<json>> exec_tool(json args, const Context& ctx, const config::Config& cfg,
                                        const config::Origin& origin, bool confined) {
  std::string action = "start";
  if (auto a = args.find("action"); a != args.end()) {
    if (!a->is_string()) co_return base::Error("exec action must be start, read or cancel");
    action = a->get<std::string>();
    args.erase("action");
  }
  auto& execs = *ctx.machine.executions;
  if (action == "cancel") co_return execs.cancel(args, origin);
  if (action == "read") co_return co_await execs.read(std::move(args), origin);
  if (action != "start") co_return base::Error("exec action must be start, read or cancel");

  std::uint64_t wait_ms = 1000;
  if (auto w = args.find("wait_ms"); w != args.end()) {
    auto n = whole_in(*w, 0, 30000);
    if (!n) co_return base::Error("wait_ms must be 0..30000");
    wait_ms = *n;
    args.erase(w);
  }
  args.erase("stdout_offset");
  args.erase("stderr_offset");
  std::optional<std::uint64_t> limit;
  if (auto l = args.find("limit"); l != args.end()) {
    limit = whole_in(*l, 4, 65536);
    if (!limit) co_return base::Error("limit must be 4..65536");
    args.erase(l);
  }
  auto started = execs.start(args, link_app(cfg, origin), origin, confined);
  if (!started) co_return std::move(started).error();
  json read = *started;
  read["wait_ms"] = wait_ms;
  if (limit) read["limit"] = *limit;
  co_return co_await execs.read(std::move(read), origin);
}

}  // namespace

bool map_has_content_key(const json& arguments) { return arguments.is_object() && arguments.contains("content"); }

awaitable<base::Result<json>> call_builtin(std::string tool, json args, const Context& ctx, config::Config cfg,
                                           config::Origin origin, bool confined, bool login_time_allowed) {
  if (!args.is_object()) co_return base::Error("arguments must be an object");
  if (tool == "read") {
    if (auto r = hub_path_check(args, origin, tool); !r) co_return std::move(r).error();
    args["encoding"] = "utf8";
    co_return co_await on_file_pool([&] { return read_file(args, hub_file_check(origin, tool)); });
  }
  if (tool == "edit") {
    if (auto r = hub_path_check(args, origin, tool); !r) co_return std::move(r).error();
    auto permit = co_await ctx.machine.file_lock->lock();
    WriteGuard guard = write_guard(ctx.machine.writes, cfg, origin, tool);
    OpenedCheck target = hub_write_check(cfg, origin, tool, login_time_allowed);
    co_return co_await on_file_pool([&] { return edit_file(args, hub_file_check(origin, tool), guard, target); });
  }
  if (tool == "write") {
    auto download = config::take_download_arguments(args);
    if (!download) co_return std::move(download).error();
    if (!*download) {
      if (auto r = hub_path_check(args, origin, tool); !r) co_return std::move(r).error();
      auto permit = co_await ctx.machine.file_lock->lock();
      WriteGuard guard = write_guard(ctx.machine.writes, cfg, origin, tool);
      OpenedCheck target = hub_write_check(cfg, origin, tool, login_time_allowed);
      co_return co_await on_file_pool([&] { return write_file(args, guard, target); });
    }
    auto target = resolve((*download)->params.path);
    if (!target) co_return std::move(target).error();
    if (auto r = check_hub_path(origin, *target, "write"); !r) co_return std::move(r).error();
    OpenedCheck checked = hub_write_check(cfg, origin, tool, login_time_allowed);
    co_return co_await download::download_file(std::move((*download)->download), std::move(*target),
                                               origin.is_local(), write_guard(ctx.machine.writes, cfg, origin, tool),
                                               std::move(checked));
  }
  if (tool == "exec") co_return co_await exec_tool(std::move(args), ctx, cfg, origin, confined);
  co_return base::make_error("unknown built-in tool `{}`", tool);
}

}  // namespace runner::machine::tools
