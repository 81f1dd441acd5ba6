/*
 * Pairs JSON-RPC requests with their replies. `request` files a one-shot sender in the shared map
 * under a fresh id, writes the line and waits; the output task passes the reply to `route_reply`,
 * which takes that sender out and answers through it. `fail_all` empties the same map when the
 * output ends. Each map access holds the state's mutex, while answers are sent and writes awaited
 * without it.
 */
#include "runner/drivers/rpc_peer.h"

#include "base/async/timeout.h"
#include "base/json/member.h"

namespace runner::drivers::rpc {

namespace asio = boost::asio;
using nlohmann::json;

Peer::Peer(std::shared_ptr<LineWriter> writer, std::string name, std::shared_ptr<base::Clock> clock)
    : s_(std::make_shared<State>()) {
  s_->writer = std::move(writer);
  s_->name = std::move(name);
  s_->clock = std::move(clock);
}

size_t Peer::pending() const {
  std::lock_guard lk(s_->m);
  return s_->pending.size();
}

asio::awaitable<base::Result<json>> Peer::request(std::string method, json params, base::Clock::Duration limit) {
  auto id = s_->next_id.fetch_add(1);
  auto [tx, rx] = base::async::oneshot<Answer>();
  {
    // Filed before the write, since a reply may come as soon as the line is out and `route_reply`
    // drops ids it cannot find.
    std::lock_guard lk(s_->m);
    s_->pending.emplace(id, std::move(tx));
  }
  json line = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  auto w = co_await s_->writer->write_json(line);
  if (!w) {
    std::lock_guard lk(s_->m);
    s_->pending.erase(id);
    co_return w.error();
  }
  auto waited = co_await base::async::with_timeout(*s_->clock, limit, rx.wait());
  if (!waited) {
    {
      // A reply that comes later finds no entry and is dropped; if one was taken just before, this
      // erase does nothing.
      std::lock_guard lk(s_->m);
      s_->pending.erase(id);
    }
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    co_return base::make_error("{} did not acknowledge {} within {}s", s_->name, method, secs);
  }
  // An empty inner value means the sender went away without an answer; a string is the agent's
  // error or the text from `fail_all`.
  if (!*waited) co_return base::make_error("{} {}: process exited", s_->name, method);
  auto& answer = **waited;
  if (auto* err = std::get_if<std::string>(&answer)) co_return base::make_error("{} {}: {}", s_->name, method, *err);
  co_return std::move(std::get<json>(answer));
}

asio::awaitable<base::Result<void>> Peer::notify(std::string method, json params) {
  json line = {{"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}};
  co_return co_await s_->writer->write_json(line);
}

asio::awaitable<base::Result<void>> Peer::respond(json id, json result) {
  json line = {{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
  co_return co_await s_->writer->write_json(line);
}

asio::awaitable<base::Result<void>> Peer::respond_error(json id, std::int64_t code, std::string message) {
  json line = {{"error", {{"code", code}, {"message", std::move(message)}}}, {"id", std::move(id)}, {"jsonrpc", "2.0"}};
  co_return co_await s_->writer->write_json(line);
}

bool Peer::route_reply(const json& msg) {
  if (!msg.is_object() || msg.contains("method")) return false;
  auto it = msg.find("id");
  if (it == msg.end()) return false;
  // Ids sent here count up from 1, so "7", -1 or null can match nothing; the message is still a
  // reply and is swallowed, not passed on.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) return true;
  auto id = it->get<std::uint64_t>();
  std::optional<base::async::OneshotSender<Answer>> slot;
  {
    std::lock_guard lk(s_->m);
    auto p = s_->pending.find(id);
    if (p == s_->pending.end()) return true;
    // Taken out and erased under one lock, so a second reply with this id finds nothing and the
    // sender is used once.
    slot.emplace(std::move(p->second));
    s_->pending.erase(p);
  }
  auto e = msg.find("error");
  // A null error counts as success, and an error without a string message becomes "rpc error".
  if (e != msg.end() && !e->is_null()) {
    auto m = e->is_object() ? e->find("message") : e->end();
    slot->send(Answer((e->is_object() && m != e->end() && m->is_string()) ? m->get<std::string>()
                                                                            : std::string("rpc error")));
  } else {
    auto r = msg.find("result");
    slot->send(Answer(r == msg.end() ? json(nullptr) : *r));
  }
  return true;
}

void Peer::fail_all() {
  std::map<std::uint64_t, base::async::OneshotSender<Answer>> taken;
  {
    std::lock_guard lk(s_->m);
    taken.swap(s_->pending);
  }
  for (auto& [id, slot] : taken) slot.send(Answer(std::string("process exited")));
}

bool PeerOutput::take(json& frame) {
  if (peer_.route_reply(frame)) return true;
  auto* m = base::json::member(frame, "method");
  auto* p = base::json::member(frame, "params");
  // `Incoming` refers to `frame` and to this local, so a handler must copy whatever it keeps past
  // the call.
  const json params = p ? *p : json(nullptr);
  incoming(Incoming{base::json::member(frame, "id"), (m && m->is_string()) ? m->get<std::string>() : std::string(),
                    params});
  return true;
}

}  // namespace runner::drivers::rpc
