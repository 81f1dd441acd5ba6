#include "runner/machine/tool_call.h"

#include <algorithm>

#include "runner/config/tool_params.h"
#include "runner/machine/access.h"
#include "runner/machine/catalog.h"
#include "runner/machine/gate.h"
#include "runner/machine/provider.h"

namespace runner::machine::tools {

using nlohmann::json;
using boost::asio::awaitable;

namespace {

awaitable<base::Result<json>> provider_path(const Context& ctx, const config::Config& cfg,
                                            const config::Origin& origin, config::Call call) {
  if (!call.arguments.is_object()) co_return base::Error("arguments must be an object");
  Gate g = access_gate(cfg.hubs, origin, call.approvals, "`" + call.name + "`");
  if (g.kind == Gate::Kind::Refused) co_return base::Error(g.message);
  json opts = {{"session", call.session}, {"images", call.images}, {"image_upload", nullptr}};
  if (call.image_upload) opts["image_upload"] = call.image_upload->url;
  call.arguments["_tavik"] = std::move(opts);
  if (g.kind == Gate::Kind::NeedsApproval && !ctx.approvals->granted(origin, call.session, call.name)) {
    co_return ctx.approvals->hold(origin, call.session, call.name, call.name, std::move(call.arguments),
                                  "Use " + call.name);
  }
  co_return co_await provider::call(call.name, std::move(call.arguments), ctx.provider_shots, origin);
}

awaitable<base::Result<json>> builtin_path(const Context& ctx, const config::Config& cfg,
                                           const config::Origin& origin, config::Call call) {
  if (!call.arguments.is_object()) co_return base::Error("arguments must be an object");
  call.arguments.erase("_tavik");
  if (call.file_download) {
    if (map_has_content_key(call.arguments)) co_return base::Error("provide either content or file_download, not both");
  }
  config::prepare_builtin_arguments(call.arguments, call.file_download ? &*call.file_download : nullptr);
  Gate g = approvals::gate(cfg, origin, call.name, call.arguments, call.approvals);
  if (g.kind == Gate::Kind::Refused) co_return base::Error(g.message);
  const std::string grant = g.grant.empty() ? call.name : g.grant;
  if (g.kind == Gate::Kind::NeedsApproval && !ctx.approvals->granted(origin, call.session, grant)) {
    co_return ctx.approvals->hold(origin, call.session, call.name, grant, std::move(call.arguments), g.message);
  }
  // Past a session grant, a login-time write runs as the grant allowed.
  const bool login_time = g.kind == Gate::Kind::NeedsApproval && g.grant == "exec";
  co_return co_await call_builtin(call.name, std::move(call.arguments), ctx, cfg, origin, g.confined, login_time);
}

bool is_builtin(const std::string& name) {
  return name == "read" || name == "write" || name == "edit" || name == "exec";
}

}  // namespace

awaitable<base::Result<json>> call(const Context& ctx, config::Config cfg, config::Origin origin, json params) {
  auto read = config::Call::from_value(std::move(params));
  if (!read) co_return base::Error("tools.call params", std::move(read).error());
  config::Call c = std::move(*read);
  if (c.file_download && c.name != "write") co_return base::Error("file_download is only supported for the write tool");
  if (computer::is_tool(c.name)) {
    if (!c.arguments.is_object()) co_return base::Error("arguments must be an object");
    Gate g = ctx.computer->level(cfg, origin, c.approvals);
    if (g.kind == Gate::Kind::Refused) co_return base::Error(g.message);
    co_return co_await ctx.computer->call(c, g, cfg, origin, *ctx.approvals);
  }
  if (provider::find(c.name)) co_return co_await provider_path(ctx, cfg, origin, std::move(c));
  if (is_builtin(c.name)) co_return co_await builtin_path(ctx, cfg, origin, std::move(c));
  co_return base::make_error("unknown built-in tool `{}`", c.name);
}

awaitable<base::Result<json>> approve(const Context& ctx, config::Config cfg, config::Origin origin, json params) {
  const json* id = params.is_object() && params.contains("approval_id") ? &params["approval_id"] : nullptr;
  if (!id || !id->is_string()) co_return base::Error("approval_id is required");
  const json* decision = params.contains("decision") ? &params["decision"] : nullptr;
  if (!decision || !decision->is_string()) co_return base::Error("decision is required");
  auto taken = ctx.approvals->take(origin, id->get<std::string>(), decision->get<std::string>());
  if (!taken) co_return std::move(taken).error();
  std::string tool = std::move(taken->tool);
  json args = std::move(taken->arguments);
  // What the person saw and allowed: a login-time write only when held as one.
  const bool login_time = taken->grant_key == "exec";
  if (computer::is_tool(tool)) {
    Gate g = ctx.computer->level(cfg, origin, true);
    if (g.kind == Gate::Kind::Refused) co_return base::Error(g.message);
    co_return co_await ctx.computer->approved(tool, std::move(args), cfg, origin);
  }
  if (provider::find(tool)) {
    Gate g = access_gate(cfg.hubs, origin, true, "`" + tool + "`");
    if (g.kind == Gate::Kind::Refused) co_return base::Error(g.message);
    co_return co_await provider::call(tool, std::move(args), ctx.provider_shots, origin);
  }
  // The person has decided; only a refusal (the link changed since) stops it.
  Gate g = approvals::gate(cfg, origin, tool, args, true);
  if (g.kind == Gate::Kind::Refused) co_return base::Error(g.message);
  co_return co_await call_builtin(tool, std::move(args), ctx, cfg, origin, false, login_time);
}

namespace {

class Hook final : public ToolsHook {
 public:
  explicit Hook(Context ctx) : ctx_(std::move(ctx)) {}

  std::vector<std::string> tool_names() override { return names(*ctx_.computer); }

  awaitable<base::Result<json>> call(const std::string& method, const json& params, const config::Config& cfg,
                                     const config::Origin& origin) override {
    if (method == "tools.list") co_return list(cfg, origin, params, *ctx_.computer);
    if (method == "tools.call") co_return co_await tools::call(ctx_, cfg, origin, params);
    if (method == "tools.approve") co_return co_await tools::approve(ctx_, cfg, origin, params);
    if (method.rfind("computer.", 0) == 0) co_return co_await ctx_.computer->method(method, params, cfg, origin);
    co_return base::make_error("unknown method `{}`", method);
  }

 private:
  Context ctx_;
};

}  // namespace

ToolsFactory make_tools(std::shared_ptr<computer::ComputerTools> computer) {
  if (!computer) computer = computer::make_unavailable();
  return [computer](const MachineShared& shared) -> std::shared_ptr<ToolsHook> {
    Context ctx;
    ctx.machine = shared;
    ctx.approvals = std::make_shared<approvals::Approvals>(shared.clock, &approvals::title);
    ctx.computer = computer;
    ctx.provider_shots = std::make_shared<images::ShotTable>();
    return std::make_shared<Hook>(std::move(ctx));
  };
}

}  // namespace runner::machine::tools
