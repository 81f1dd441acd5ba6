#include "desktop-core/computer/poll.h"

#include "base/json/json.h"
#include "desktop-core/kernel/path_segment.h"
#include "platform/device_facts.h"

namespace desktop_core::computer::poller {

using json = nlohmann::json;

const std::vector<std::string> kLocalTools = {"read", "list_dir", "search_files", "write", "edit", "exec"};
const std::vector<std::string> kScreenTools = {
    "computer_list_apps", "computer_get_state", "computer_click", "computer_type",
    "computer_key",       "computer_scroll",    "computer_drag",  "computer_set_value",
    "computer_action",    "computer_open_app",  "computer_steps"};

base::Result<PollResponse> decode_poll(std::string_view body) {
  if (body.size() > kPollAnswerBound) return base::Error("poll answer too large");
  auto r = base::json::read_text<PollResponse>(body);
  if (!r) return std::move(r).error();
  if (r->calls.size() > kMaxCallsPerAnswer) return base::Error("too many queued calls");
  return r;
}

std::string build_arch() {
#if defined(__aarch64__)
  return "aarch64";
#elif defined(__x86_64__)
  return "x86_64";
#else
  return "unknown";
#endif
}

json poll_body(const PollFacts& f) {
  json caps = json::array();
  for (const auto& t : kLocalTools) caps.push_back(t);
  if (f.daemon_json)
    for (const auto& t : kScreenTools) caps.push_back(t);
  json b = json::object();
  b["protocol"] = 1;
  b["install_id"] = f.install_id;
  b["machine_id"] = f.machine_id ? json(*f.machine_id) : json(nullptr);
  b["name"] = f.name;
  b["platform"] = platform::kPlatformName;
  b["arch"] = build_arch();
  b["home_dir"] = f.home_dir ? json(*f.home_dir) : json(nullptr);
  b["app_version"] = f.app_version;
  b["capabilities"] = std::move(caps);
  b["immediate"] = f.immediate;
  b["initial_screen_enabled"] = f.daemon_json && f.screen_allowed;
  return b;
}

Result<std::string> call_answer_path(std::string_view id) {
  auto seg = path_segment(id);
  if (!seg.ok()) return seg.error();
  return "/api/app/computer/calls/" + *seg;
}

json answer_body(const ToolResult& r) {
  if (r.error) return json{{"error", {{"code", r.error->code}, {"message", r.error->message}}}};
  return json{{"result", r.value ? *r.value : json(nullptr)}};
}

}  // namespace desktop_core::computer::poller
