#include "desktop-core/telemetry/request_telemetry.h"

#include <vector>

namespace desktop_core::telemetry {

namespace {
bool id_like(std::string_view seg) {
  if (seg.empty()) return false;
  bool digit = false, all_digits = true;
  for (char c : seg) {
    bool d = c >= '0' && c <= '9';
    bool ok = d || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    if (!ok) return false;
    digit = digit || d;
    all_digits = all_digits && d;
  }
  return digit && (seg.size() >= 16 || all_digits);
}
}  // namespace

std::string route_template(std::string_view path) {
  path = path.substr(0, std::min(path.find('?'), path.find('#')));
  if (path.size() >= 15 && path.substr(0, 15) == "/api/app/files/") return "/api/app/files/:key";
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (id_like(seg)) out += ":id";
    else out += seg;
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

}  // namespace desktop_core::telemetry

namespace desktop_core::telemetry::app_events {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> segments_of(std::string_view path) {
  path = path.substr(0, std::min(path.find('?'), path.find('#')));
  while (!path.empty() && is_space(path.front())) path.remove_prefix(1);
  while (!path.empty() && is_space(path.back())) path.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.substr(0, 8) == "api/app/") path.remove_prefix(8);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> segs;
  if (path.empty()) return segs;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    segs.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segs;
}

bool conv_kind(std::string_view s) { return s == "groups" || s == "direct-conversations" || s == "sessions"; }

}  // namespace

std::string route_name(std::string_view method_in, std::string_view path) {
  std::string m = upper(method_in);
  auto s = segments_of(path);
  size_t n = s.size();
  if (n >= 1 && s[0] == "speech") return "speech";
  if (m == "GET") {
    if (n == 1) {
      if (s[0] == "me") return "me";
      if (s[0] == "agents") return "agents";
      if (s[0] == "events") return "hint_stream";
      if (s[0] == "sessions") return "sessions_list";
      if (s[0] == "agent-marketplace") return "marketplace";
    }
    if (n == 2 && s[0] == "billing" && s[1] == "status") return "billing_status";
    if (n == 2 && s[0] == "views" && s[1] == "shell") return "shell";
    if (n == 2 && s[0] == "views" && s[1] == "inbox") return "inbox";
    if (n == 3 && s[0] == "views" && s[1] == "group") return "group_view";
    if (n == 3 && s[0] == "groups" && s[2] == "messages") return "group_messages";
    if (n == 3 && s[0] == "sessions" && s[2] == "events") return "turn_stream";
    if (n == 3 && s[0] == "sessions" && s[2] == "messages") return "agent_messages";
    if (n == 3 && s[0] == "direct-conversations" && s[2] == "messages") return "dm_messages";
  }
  if (m == "POST") {
    if (n == 1 && s[0] == "push-devices") return "push_register";
    if (n == 1 && s[0] == "uploads") return "upload";
    if (n == 2 && s[0] == "mobile" && (s[1] == "id-token" || s[1] == "token")) return "sign_in";
    if (n == 3 && s[0] == "groups" && s[2] == "messages") return "group_send";
    if (n == 3 && s[0] == "direct-conversations" && s[2] == "messages") return "dm_send";
    if (n == 3 && s[0] == "sessions" && s[2] == "messages") return "agent_send";
    if (n == 3 && conv_kind(s[0]) && s[2] == "read") return "mark_read";
    if (n == 5 && conv_kind(s[0]) && s[2] == "messages" && s[4] == "react") return "react";
  }
  return "other";
}

RequestRecord RequestRecord::make(std::string_view method, std::string_view path, bool response_arrived,
                                  uint16_t status, bool timed_out, uint64_t duration_ms,
                                  std::optional<std::string> error_code, std::optional<std::string> request_id) {
  RequestRecord r;
  if (timed_out) r.outcome = "timeout";
  else if (!response_arrived) r.outcome = "network";
  else if (status == 401) r.outcome = "unauthorized";
  else if (status == 429) r.outcome = "rate_limited";
  else if (status >= 400 && status <= 499) r.outcome = "client_error";
  else if (status < 200 || status > 299) r.outcome = "server_error";
  else r.outcome = "ok";
  if (r.outcome != "ok") r.request_id = std::move(request_id);
  r.method = upper(method);
  r.route = route_name(method, path);
  if (error_code && !error_code->empty()) r.error_code = std::move(error_code);
  r.status = response_arrived ? status : 0;
  r.duration_ms = duration_ms;
  return r;
}

std::optional<std::pair<std::string, nlohmann::json>> RequestRecord::to_event(bool foreground, bool online) const {
  if (route == "other" && outcome == "ok") return std::nullopt;
  nlohmann::json p = nlohmann::json::object();
  p["schema_version"] = 1;
  p["event_origin"] = "client";
  p["endpoint"] = route;
  p["method"] = method;
  p["status"] = status;
  p["outcome"] = outcome;
  p["ms"] = duration_ms;
  p["net"] = online ? "other" : "offline";
  p["foreground"] = foreground;
  p["sample_rate"] = 1;
  if (error_code) p["error_code"] = *error_code;
  if (outcome != "ok" && request_id) p["request_id"] = *request_id;
  return std::make_pair(std::string("api_request"), std::move(p));
}

RequestRecord record_request_outcome(posthog::Analytics& analytics, std::string_view method, std::string_view path,
                                     bool response_arrived, uint16_t status, bool timed_out, uint64_t duration_ms,
                                     std::optional<std::string> error_code, std::optional<std::string> request_id) {
  RequestRecord r = RequestRecord::make(method, path, response_arrived, status, timed_out, duration_ms,
                                        std::move(error_code), std::move(request_id));
  if (r.route == "hint_stream" || r.route == "turn_stream") {
    bool failing = r.outcome == "network" || r.outcome == "timeout";
    bool repeat = analytics.with_failing_routes([&](std::set<std::string>& set) {
      if (failing) return !set.insert(r.route).second;
      set.erase(r.route);
      return false;
    });
    if (repeat) return r;
  }
  if (auto ev = r.to_event(analytics.foreground.load(), analytics.online.load())) {
    (void)analytics.capture(ev->first, std::move(ev->second));
  }
  return r;
}

net::request::RequestHooks::OutcomeRecorder request_recorder(std::weak_ptr<posthog::Analytics> analytics) {
  return [analytics = std::move(analytics)](const net::request::CallOutcome& o) {
    auto a = analytics.lock();
    if (!a) return;
    (void)record_request_outcome(*a, o.method, o.path, o.status.has_value(), o.status.value_or(0), o.timed_out,
                                 o.duration_ms, o.error_code, o.request_id);
  };
}

}  // namespace desktop_core::telemetry::app_events
