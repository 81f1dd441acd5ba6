#include "runner/hub/machine_http.h"

#include <chrono>
#include <memory>
#include <variant>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async/doorbell.h"
#include "base/clock.h"
#include "base/json/json.h"
#include "runner/config/tool_params.h"
#include "runner/hub/frame_text.h"
#include "runner/hub/sockets.h"

namespace runner::hub {

namespace asio = boost::asio;
using asio::awaitable;
using json = nlohmann::json;

namespace {

// `http_machine`: the machine id of an HTTP machine request, or the failing status.
std::variant<std::string, http::status> http_machine(Hub& hub, const Request& req) {
  auto it = req.find("x-tavik-machine-id");
  if (!it) return http::status::bad_request;
  std::string id(*it);
  if (id.empty() || !visible_or_blank(id) || id.size() > 64) return http::status::bad_request;
  std::string_view token;
  auto auth = req.find(http::field::authorization);
  if (auth) {
    std::string_view v = *auth;
    if (visible_or_blank(v) && v.size() >= 7 && v.substr(0, 7) == "Bearer ") token = v.substr(7);
  }
  if (hub.machine_token_ok(id, token) || hub.hub_token_ok(token)) return id;
  return http::status::unauthorized;
}

}  // namespace

awaitable<Out> pair_machine(Hub& hub, const Request& req) {
  Out rejection;
  auto body = read_json_body<config::PairBody>(req, rejection);
  if (!body) co_return rejection;
  if (body->machine_id.empty() || body->machine_id.size() > 64) co_return plain(http::status::bad_request);
  if (!hub.take_code(body->code)) co_return plain(http::status::unauthorized);
  auto token = hub.issue_token(body->machine_id);
  if (!token.ok()) co_return plain(http::status::internal_server_error, fmt::format("{:#}\n", token.error()));
  json reply{{"max_body", hub.settings().max_body ? json(*hub.settings().max_body) : json(nullptr)},
             {"token", token.value()}};
  co_return plain(http::status::ok, reply.dump(), "application/json");
}

namespace {

// The messages of a send body in the form links write it, {"messages":[…]} with
// each message one the hub takes from its bytes; nothing when the body must be read whole.
std::optional<std::vector<std::string_view>> written_messages(std::string_view body) {
  constexpr std::string_view open = R"({"messages":[)", close = "]}";
  if (!body.starts_with(open)) return std::nullopt;
  std::vector<std::string_view> out;
  std::size_t p = open.size();
  if (body.substr(p) == close) return out;
  for (;;) {
    std::size_t end = link_frame_end(body, p);
    if (end == std::string_view::npos) return std::nullopt;
    out.push_back(body.substr(p, end - p));
    p = end;
    if (p < body.size() && body[p] == ',') {
      ++p;
      continue;
    }
    if (body.substr(p) == close) return out;
    return std::nullopt;
  }
}

}  // namespace

Out machine_send(Hub& hub, const Request& req) {
  if (is_json_type(req[http::field::content_type])) {
    if (auto frames = written_messages(req.body())) {
      auto who = http_machine(hub, req);
      if (auto* st = std::get_if<http::status>(&who)) return plain(*st);
      const std::string& id = std::get<std::string>(who);
      for (std::string_view f : *frames) {
        // A reply goes on from its bytes; other messages are read as the whole body would have been.
        if (hub.http_text(id, f)) continue;
        auto v = base::json::parse_value(f);
        if (!v) continue;
        auto msg = protocol::read_wire_msg_from_value(std::move(*v));
        if (msg.ok()) hub.http_message(id, std::move(msg.value()));
      }
      hub.touch_outbox(id);
      return plain(http::status::no_content);
    }
  }
  Out rejection;
  auto body = read_json_body<config::SendBody>(req, rejection);
  if (!body) return rejection;
  auto who = http_machine(hub, req);
  if (auto* st = std::get_if<http::status>(&who)) return plain(*st);
  const std::string& id = std::get<std::string>(who);
  for (auto& v : body->messages) {
    auto msg = protocol::read_wire_msg_from_value(std::move(v));
    if (msg.ok()) hub.http_message(id, std::move(msg.value()));
  }
  hub.touch_outbox(id);
  return plain(http::status::no_content);
}

namespace {

struct PollGuard {
  Hub& hub;
  std::string id;
  ~PollGuard() { hub.poll_end(id); }
};

}  // namespace

awaitable<Out> machine_poll(Hub& hub, const Request& req) {
  Out rejection;
  auto body = read_json_body<config::PollBody>(req, rejection);
  if (!body) co_return rejection;
  auto who = http_machine(hub, req);
  if (auto* st = std::get_if<http::status>(&who)) co_return plain(*st);
  std::string id = std::get<std::string>(who);
  PollTake first = hub.poll_begin(id, body->ack);
  if (first.gone) co_return plain(http::status::conflict, "send hello first");
  PollGuard guard{hub, id};
  base::Clock& clock = hub.clock();
  auto deadline = clock.now() + std::chrono::milliseconds(body->effective_wait_ms());
  // The wait: the hub's clock at the deadline, or a push ringing the bell first
  // (from any thread); the bell goes with the wait, on this task's executor.
  auto bell = std::make_shared<base::async::Doorbell>();
  struct Stop {
    base::async::Doorbell& b;
    ~Stop() { b.stop(); }
  } stop{*bell};
  std::vector<std::pair<uint64_t, std::string>> entries;
  for (;;) {
    PollTake t = hub.poll_peek(id);
    if (t.gone) {
      if (std::holds_alternative<http::status>(http_machine(hub, req))) co_return plain(http::status::unauthorized);
      co_return plain(http::status::conflict, "machine went offline; send hello again");
    }
    if (!t.entries.empty()) {
      entries = std::move(t.entries);
      break;
    }
    if (clock.now() >= deadline) break;
    uint64_t waiter = hub.draw();
    std::weak_ptr<base::async::Doorbell> wb = bell;
    bool armed = t.wake->arm(waiter, [wb] {
      if (auto b = wb.lock()) b->ring();
    });
    if (!armed) continue;
    // A stale waiter would take a later firing from the next poll.
    struct Disarm {
      Signal& s;
      uint64_t id;
      ~Disarm() { s.disarm(id); }
    } disarm{*t.wake, waiter};
    co_await bell->wait_until(clock, deadline);
  }
  // The outbox holds the messages as the hub wrote them: they go out as they are.
  std::size_t size = 64;
  for (const auto& e : entries) size += e.second.size() + 1;
  std::string reply;
  reply.reserve(size);
  reply += "{\"cursor\":";
  reply += entries.empty() ? (body->ack ? std::to_string(*body->ack) : "null") : std::to_string(entries.back().first);
  reply += ",\"max_body\":";
  reply += hub.settings().max_body ? std::to_string(*hub.settings().max_body) : "null";
  reply += ",\"messages\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) reply += ',';
    reply += entries[i].second;
  }
  reply += "]}";
  co_return plain(http::status::ok, std::move(reply), "application/json");
}

}  // namespace runner::hub
