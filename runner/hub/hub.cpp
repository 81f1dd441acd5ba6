#include "runner/hub/hub.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json/depth.h"
#include "base/json/write.h"
#include "runner/config/home.h"
#include "runner/hub/frame_text.h"

namespace runner::hub {

using json = nlohmann::json;
using protocol::WireMsg;

namespace {

constexpr uint64_t kCodeLifeMs = 600000;
constexpr std::chrono::seconds kOutboxIdle{60};
// Slots an empty text queue keeps for the next burst.
constexpr std::size_t kKeptSlots = 16;

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool hub_method(std::string_view method) {
  return method == "pairing.create" || method == "machines.list" || method == "machines.revoke";
}

}  // namespace

std::string strip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string make_code() { return protocol::uuid_simple().substr(0, 20); }
std::string make_machine_token() { return "tavikm_" + protocol::uuid_simple() + protocol::uuid_simple(); }
std::string make_hub_token() { return protocol::uuid_simple(); }

// ---- queues -----------------------------------------------------------------

bool TextQueue::push(std::string text) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (items_.size() - head_ >= cap_) {
      closed_ = true;
      std::vector<std::string>().swap(items_);
      head_ = 0;
    } else {
      items_.push_back(std::move(text));
    }
  }
  wake();
  std::lock_guard lock(mu_);
  return !closed_;
}

std::optional<std::string> TextQueue::try_pop() {
  std::lock_guard lock(mu_);
  if (head_ == items_.size()) return std::nullopt;
  std::string t = std::move(items_[head_++]);
  if (head_ == items_.size()) {
    head_ = 0;
    if (items_.capacity() > kKeptSlots)
      std::vector<std::string>().swap(items_);
    else
      items_.clear();
  } else if (head_ >= kKeptSlots && head_ * 2 >= items_.size()) {
    // A consumer that never quite catches up: the taken half goes, not the whole vector's worth.
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return t;
}

bool TextQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool TextQueue::finished() const {
  std::lock_guard lock(mu_);
  return closed_ && head_ == items_.size();
}

void TextQueue::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  wake();
}

void TextQueue::set_waker(std::function<void()> waker) {
  {
    std::lock_guard lock(mu_);
    waker_ = std::make_shared<const std::function<void()>>(std::move(waker));
  }
  wake();
}

void TextQueue::wake() {
  std::shared_ptr<const std::function<void()>> w;
  {
    std::lock_guard lock(mu_);
    w = waker_;
  }
  if (w && *w) (*w)();
}

void Signal::fire() {
  std::function<void()> f;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      pending_ = true;
      return;
    }
    f = std::move(waiters_.front().second);
    waiters_.pop_front();
  }
  f();
}

bool Signal::arm(uint64_t id, std::function<void()> f) {
  std::lock_guard lock(mu_);
  if (pending_) {
    pending_ = false;
    return false;
  }
  waiters_.emplace_back(id, std::move(f));
  return true;
}

void Signal::disarm(uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(waiters_, [id](const auto& w) { return w.first == id; });
}

std::size_t Signal::waiting() {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

// ---- state and credentials ----------------------------------------------------

base::Result<config::Persisted> load_state(const std::filesystem::path& home, const std::optional<std::string>& token) {
  BASE_TRY(config::create_private_dirs(home));
  auto path = home / "hub.json";
  config::Persisted p = config::load_hub_file(path).state;
  if (token) p.token = *token;
  if (p.token.empty()) p.token = make_hub_token();
  BASE_TRY(config::save_hub_file(path, p));
  return p;
}

Hub::Hub(Settings settings, config::Persisted persisted, std::shared_ptr<base::Clock> clock)
    : settings_(std::move(settings)), token_(persisted.token), clock_(std::move(clock)), persisted_(std::move(persisted)) {}

std::pair<std::string, uint64_t> Hub::new_code() {
  std::string code = make_code();
  uint64_t expiry = clock_->epoch_ms() + kCodeLifeMs;
  std::lock_guard lock(codes_mu_);
  std::erase_if(codes_, [this](const auto& c) { return c.second <= clock_->epoch_ms(); });
  codes_[code] = expiry;
  return {code, expiry};
}

bool Hub::take_code(const std::string& code) {
  std::lock_guard lock(codes_mu_);
  auto it = codes_.find(code);
  if (it == codes_.end()) return false;
  bool ok = clock_->epoch_ms() < it->second;
  codes_.erase(it);
  return ok;
}

bool Hub::code_valid(const std::string& code) {
  std::lock_guard lock(codes_mu_);
  auto it = codes_.find(code);
  return it != codes_.end() && clock_->epoch_ms() < it->second;
}

base::Result<std::string> Hub::issue_token(const std::string& machine_id) {
  std::string token = make_machine_token();
  std::optional<config::MachineRecord> before;
  {
    std::lock_guard lock(persisted_mu_);
    auto it = persisted_.machines.find(machine_id);
    if (it != persisted_.machines.end()) before = it->second;
    persisted_.machines[machine_id] =
        config::MachineRecord{base::crypto::sha256_hex(token), "", clock_->epoch_ms()};
  }
  auto saved = save();
  if (!saved.ok()) {
    // A token that the next start would refuse is no pairing: take it back.
    std::lock_guard lock(persisted_mu_);
    if (before) {
      persisted_.machines[machine_id] = *before;
    } else {
      persisted_.machines.erase(machine_id);
    }
    return saved.error().context("pair machine " + machine_id);
  }
  print_line("machine paired: " + machine_id);
  return token;
}

bool Hub::machine_token_ok(const std::string& machine_id, std::string_view token) {
  // Machine ids are no secret: one that was never paired is refused before any hashing.
  {
    std::lock_guard lock(persisted_mu_);
    if (!persisted_.machines.count(machine_id)) return false;
  }
  std::string digest = base::crypto::sha256_hex(token);
  std::lock_guard lock(persisted_mu_);
  auto it = persisted_.machines.find(machine_id);
  return it != persisted_.machines.end() && base::crypto::constant_time_equal(it->second.token_sha256, digest);
}

bool Hub::hub_token_ok(std::string_view token) const {
  return config::Persisted::hub_token_matches(token_, token);
}

base::Result<void> Hub::save() {
  config::Persisted copy = persisted_copy();
  auto r = config::save_hub_file(settings_.hub_file, copy);
  if (!r.ok()) {
    std::string line = fmt::format("tavik hub: could not save {}: {:#}\n", settings_.hub_file.string(), r.error());
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return r;
}

config::Persisted Hub::persisted_copy() {
  std::lock_guard lock(persisted_mu_);
  return persisted_;
}

// ---- registry and relay -------------------------------------------------------

uint64_t Hub::machine_online(const protocol::MachineInfo& info, std::shared_ptr<TextQueue> tx, std::string_view transport) {
  const std::string& id = info.machine_id;
  uint64_t generation = draw();
  json value = info.to_value();
  if (!value.is_object()) value = json::object();
  value["connected_at"] = clock_->epoch_ms();
  value["transport"] = std::string(transport);
  bool changed = false;
  {
    std::lock_guard lock(persisted_mu_);
    auto it = persisted_.machines.find(id);
    if (it != persisted_.machines.end() && it->second.hostname != info.hostname) {
      it->second.hostname = info.hostname;
      changed = true;
    }
  }
  if (changed) (void)save();
  std::shared_ptr<TextQueue> replaced;
  {
    std::lock_guard lock(machines_mu_);
    auto& slot = machines_[id];
    replaced = std::move(slot.tx);
    slot = MachineConn{value.dump(), info.hostname, std::move(tx), generation};
  }
  if (replaced) replaced->close();
  broadcast_machines();
  print_line(fmt::format("machine connected: {} ({}, tavik {}, protocol {}, {})", info.hostname, id, info.version,
                         info.protocol, transport));
  return generation;
}

void Hub::machine_gone(const std::string& machine_id, uint64_t generation, const std::string& hostname) {
  std::shared_ptr<TextQueue> closed;
  {
    std::lock_guard lock(machines_mu_);
    auto it = machines_.find(machine_id);
    if (it != machines_.end() && it->second.generation == generation) {
      closed = std::move(it->second.tx);
      machines_.erase(it);
    }
  }
  if (closed) closed->close();
  // Only what went out on the ending connection is lost; a newer connection answers its own.
  std::vector<Pending> failed;
  {
    std::lock_guard lock(pending_mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.machine_id == machine_id && it->second.generation == generation) {
        unpend_locked(it->second.ui_id);
        failed.push_back(std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& p : failed) {
    send_ui(p.ui_id, json{{"type", "response"}, {"id", p.request_id}, {"machine_id", p.machine_id},
                          {"error", "machine disconnected"}});
  }
  broadcast_machines();
  print_line(fmt::format("machine disconnected: {} ({})", hostname, machine_id));
}

void Hub::relay(const std::string& machine_id, const WireMsg& msg) {
  if (auto* r = msg.get<WireMsg::Response>()) {
    auto p = take_pending(r->id, machine_id);
    if (!p) return;
    send_ui_text(p->ui_id, page_response(p->request_id, p->machine_id, r->result ? r->result->dump() : "null",
                                         r->error ? json(*r->error).dump() : "null"));
  } else if (auto* e = msg.get<WireMsg::Event>()) {
    json v = e->to_value();
    if (!v.is_object()) return;
    v["type"] = "event";
    v["machine_id"] = machine_id;
    broadcast_ui(v);
  } else if (auto* h = msg.get<WireMsg::Hello>()) {
    {
      std::lock_guard lock(machines_mu_);
      auto it = machines_.find(machine_id);
      if (it != machines_.end()) {
        json info = h->machine.to_value();
        json record = json::parse(it->second.info, nullptr, false);
        if (!record.is_object()) record = json::object();
        record["agents"] = info.is_object() && info.contains("agents") ? info["agents"] : json::array();
        it->second.info = record.dump();
      }
    }
    broadcast_machines();
  }
}

std::optional<Pending> Hub::take_pending(std::string_view id, const std::string& machine_id) {
  std::lock_guard lock(pending_mu_);
  auto it = pending_.find(id);
  if (it == pending_.end() || it->second.machine_id != machine_id) return std::nullopt;
  Pending p = std::move(it->second);
  pending_.erase(it);
  unpend_locked(p.ui_id);
  return p;
}

void Hub::unpend_locked(uint64_t ui) {
  auto it = pending_per_ui_.find(ui);
  if (it != pending_per_ui_.end() && --it->second == 0) pending_per_ui_.erase(it);
}

bool Hub::relay_response_text(const std::string& machine_id, std::string_view frame) {
  auto v = response_view(frame);
  if (!v) return false;
  // The reply's own texts go on as they came: reading and writing them again gives the same bytes.
  if (auto p = take_pending(v->id, machine_id))
    send_ui_text(p->ui_id, page_response(p->request_id, p->machine_id, v->result, v->error));
  return true;
}

bool Hub::http_text(const std::string& machine_id, std::string_view frame) {
  if (relay_response_text(machine_id, frame)) return true;
  auto data = single_part(frame);
  if (!data) return false;
  {
    // Parts held for the machine are expired by the joiner on its way: that road then.
    std::lock_guard lock(parts_mu_);
    if (parts_.count(machine_id)) return false;
  }
  auto whole = base::base64::decode(*data);
  return whole.ok() && relay_response_text(machine_id, whole.value());
}

std::string Hub::machines_text() {
  struct Entry {
    bool online;
    std::string hostname;
    std::string text;
  };
  std::vector<Entry> list;
  {
    std::lock_guard lock(machines_mu_);
    std::lock_guard lock2(persisted_mu_);
    list.reserve(machines_.size() + persisted_.machines.size());
    for (const auto& [id, conn] : machines_) {
      std::string t = conn.info;
      if (t.size() >= 2 && t.back() == '}') {
        t.pop_back();
        t += t.size() > 1 ? ",\"online\":true}" : "\"online\":true}";
      } else {
        t = R"({"online":true})";
      }
      list.push_back(Entry{true, conn.hostname, std::move(t)});
    }
    for (const auto& [id, rec] : persisted_.machines) {
      if (machines_.count(id)) continue;
      list.push_back(Entry{false, rec.hostname,
                           json{{"agents", json::array()}, {"hostname", rec.hostname}, {"machine_id", id}, {"online", false}}
                               .dump()});
    }
  }
  // Online first, then host names in byte order.
  std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
    if (a.online != b.online) return a.online;
    return a.hostname < b.hostname;
  });
  std::size_t n = 2;
  for (const auto& e : list) n += e.text.size() + 1;
  std::string out;
  out.reserve(n);
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += list[i].text;
  }
  out += ']';
  return out;
}

json Hub::machines_json() { return json::parse(machines_text()); }

namespace {
// {"machines":[...],"type":"machines"}, as the pages get it.
std::string machines_push(const std::string& list) { return R"({"machines":)" + list + R"(,"type":"machines"})"; }
}  // namespace

void Hub::broadcast_machines() {
  // The list costs O(machines) to form: not for nobody, and once for a burst of
  // changes (a reconnect storm), not once per machine.
  if (ui_count() == 0) return;
  if (push_scheduler_) {
    if (push_scheduled_.exchange(true)) return;
    std::weak_ptr<Hub> weak = weak_from_this();
    push_scheduler_([weak] {
      auto hub = weak.lock();
      if (!hub) return;
      // Cleared before the list is formed, so a change after this point pushes again.
      hub->push_scheduled_ = false;
      if (hub->ui_count() == 0) return;
      hub->broadcast_ui_text(machines_push(hub->machines_text()));
    });
    return;
  }
  broadcast_ui_text(machines_push(machines_text()));
}

void Hub::set_push_scheduler(std::function<void(std::function<void()>)> scheduler) {
  push_scheduler_ = std::move(scheduler);
}

void Hub::send_ui(uint64_t ui, const json& value) { send_ui_text(ui, value.dump()); }

void Hub::send_ui_text(uint64_t ui, std::string text) {
  std::shared_ptr<TextQueue> q;
  {
    std::lock_guard lock(uis_mu_);
    auto it = uis_.find(ui);
    if (it == uis_.end()) return;
    q = it->second;
  }
  q->push(std::move(text));
}

void Hub::broadcast_ui(const json& value) { broadcast_ui_text(value.dump()); }

void Hub::broadcast_ui_text(const std::string& text) {
  std::vector<std::shared_ptr<TextQueue>> targets;
  {
    std::lock_guard lock(uis_mu_);
    for (auto it = uis_.begin(); it != uis_.end();) {
      if (it->second->closed()) {
        it = uis_.erase(it);
      } else {
        targets.push_back(it->second);
        ++it;
      }
    }
  }
  for (auto& q : targets) q->push(text);
}

std::size_t Hub::online_count() {
  std::lock_guard lock(machines_mu_);
  return machines_.size();
}

bool Hub::is_online(const std::string& machine_id) {
  std::lock_guard lock(machines_mu_);
  return machines_.count(machine_id) > 0;
}

// ---- browser pages ------------------------------------------------------------

uint64_t Hub::ui_open(std::shared_ptr<TextQueue> q) {
  uint64_t n = draw();
  {
    std::lock_guard lock(uis_mu_);
    uis_[n] = q;
  }
  send_ui_text(n, machines_push(machines_text()));
  return n;
}

void Hub::ui_close(uint64_t ui) {
  std::shared_ptr<TextQueue> q;
  {
    std::lock_guard lock(uis_mu_);
    auto it = uis_.find(ui);
    if (it != uis_.end()) {
      q = std::move(it->second);
      uis_.erase(it);
    }
  }
  if (q) q->close();
  std::lock_guard lock(pending_mu_);
  if (pending_per_ui_.erase(ui)) std::erase_if(pending_, [ui](const auto& p) { return p.second.ui_id == ui; });
}

void Hub::reply_ui(uint64_t ui, const std::string& id, const char* key, json value) {
  send_ui(ui, json{{"type", "response"}, {"id", id}, {key, std::move(value)}});
}

void Hub::ui_message(uint64_t ui, std::string_view text) {
  // A request for a machine in written form is forwarded from its bytes; the
  // hub's own methods and every other frame are read whole.
  if (auto v = request_view(text)) {
    // Written form spells "request" one way only.
    if (v->type != R"("request")") return;
    std::string id = "null", method, machine_id;
    bool plain = true;
    if (!v->id.empty()) {
      if (v->id.front() == '"')
        plain = plain_text(v->id, id);
      else
        id.assign(v->id);
    }
    if (plain && v->method.starts_with('"')) plain = plain_text(v->method, method);
    if (plain && v->machine_id.starts_with('"')) plain = plain_text(v->machine_id, machine_id);
    if (plain && !hub_method(method)) {
      relay_request(ui, std::move(id), std::move(method), std::move(machine_id),
                    v->params.empty() ? std::string_view("null") : v->params);
      return;
    }
  }
  // Nested past what the reader takes: copying or writing such a value would recurse that deep.
  if (!base::json::nesting_within(text, base::json::max_nesting)) return;
  json msg = json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return;
  auto type = msg.find("type");
  if (type == msg.end() || !type->is_string() || *type != "request") return;
  std::string id;
  if (auto it = msg.find("id"); it == msg.end()) {
    id = "null";
  } else if (it->is_string()) {
    id = it->get<std::string>();
  } else {
    id = it->dump();
  }
  std::string method;
  if (auto it = msg.find("method"); it != msg.end() && it->is_string()) method = it->get<std::string>();
  json params = msg.contains("params") ? msg["params"] : json(nullptr);
  std::string machine_id;
  if (auto it = msg.find("machine_id"); it != msg.end() && it->is_string()) machine_id = it->get<std::string>();

  if (method == "pairing.create") {
    auto [code, expires] = new_code();
    reply_ui(ui, id, "result", json{{"code", code}, {"expires_at", expires}});
    return;
  }
  if (method == "machines.list") {
    std::string head = json{{"id", id}, {"type", "response"}}.dump();
    head.pop_back();
    send_ui_text(ui, head + ",\"result\":" + machines_text() + "}");
    return;
  }
  if (method == "machines.revoke") {
    std::string m;
    if (params.is_object() && params.contains("machine_id") && params["machine_id"].is_string())
      m = params["machine_id"].get<std::string>();
    bool removed = false;
    {
      std::lock_guard lock(persisted_mu_);
      removed = persisted_.machines.erase(m) > 0;
    }
    auto saved = save();
    std::shared_ptr<TextQueue> tx;
    {
      std::lock_guard lock(machines_mu_);
      auto it = machines_.find(m);
      if (it != machines_.end()) tx = it->second.tx;
    }
    if (tx) tx->push(std::string(kCloseInstruction));
    broadcast_machines();
    if (!saved.ok()) {
      reply_ui(ui, id, "error", fmt::format("{:#}", saved.error()));
    } else if (removed) {
      reply_ui(ui, id, "result", json{{"ok", true}});
    } else {
      reply_ui(ui, id, "error", "no such machine");
    }
    return;
  }

  relay_request(ui, std::move(id), std::move(method), std::move(machine_id), base::json::dump_compact(params));
}

void Hub::relay_request(uint64_t ui, std::string id, std::string method, std::string machine_id,
                        std::string_view params) {
  std::shared_ptr<TextQueue> tx;
  uint64_t generation = 0;
  {
    std::lock_guard lock(machines_mu_);
    auto it = machines_.find(machine_id);
    if (it != machines_.end()) {
      tx = it->second.tx;
      generation = it->second.generation;
    }
  }
  if (!tx) {
    send_ui(ui, json{{"type", "response"}, {"id", id}, {"machine_id", machine_id}, {"error", "machine is offline"}});
    return;
  }
  std::string relayed = "h" + std::to_string(draw());
  {
    std::lock_guard lock(pending_mu_);
    // Counted per page: a request does not look through every page's requests.
    std::size_t& mine = pending_per_ui_[ui];
    if (mine >= settings_.limits.ui_pending) {
      relayed.clear();
      if (mine == 0) pending_per_ui_.erase(ui);
    } else {
      pending_[relayed] = Pending{std::move(id), std::move(machine_id), ui, generation};
      ++mine;
    }
  }
  if (relayed.empty()) {
    send_ui(ui, json{{"type", "response"}, {"id", id}, {"machine_id", machine_id},
                     {"error", "too many requests waiting for machines"}});
    return;
  }
  // A queue that refuses (closing, or its machine too far behind) drops the request;
  // its page hears "machine disconnected" when that connection's end is handled.
  (void)tx->push(machine_request(relayed, method, params));
}

// ---- HTTP machines ------------------------------------------------------------

void Hub::http_message(const std::string& machine_id, WireMsg msg) {
  if (auto* h = msg.get<WireMsg::Hello>()) {
    protocol::MachineInfo info = h->machine;
    info.machine_id = machine_id;
    WireMsg fixed = WireMsg::Hello{info};
    http_hello(std::move(info), fixed);
  } else if (auto* e = msg.get<WireMsg::Event>()) {
    bool fresh = false;
    {
      std::lock_guard lock(outboxes_mu_);
      auto it = outboxes_.find(machine_id);
      if (it == outboxes_.end()) return;
      uint64_t& seen = it->second.session_seqs[e->session_id];
      fresh = e->seq > seen;
      seen = std::max(seen, e->seq);
    }
    if (fresh) relay(machine_id, msg);
  } else if (msg.is<WireMsg::Part>()) {
    std::optional<WireMsg> whole;
    {
      std::lock_guard lock(parts_mu_);
      auto it = parts_.find(machine_id);
      if (it == parts_.end()) it = parts_.emplace(machine_id, Joiner{protocol::PartJoiner(settings_.limits.parts), {}}).first;
      it->second.last_used = clock_->now();
      whole = it->second.joiner.accept(std::move(msg), clock_->epoch_ms());
      if (it->second.joiner.pending() == 0) parts_.erase(it);
    }
    if (whole && !whole->is<WireMsg::Part>()) http_message(machine_id, std::move(*whole));
  } else {
    relay(machine_id, msg);
  }
}

void Hub::http_hello(protocol::MachineInfo info, const WireMsg& msg) {
  const std::string id = info.machine_id;
  {
    std::lock_guard lock(outboxes_mu_);
    auto it = outboxes_.find(id);
    if (it != outboxes_.end()) {
      it->second.last_seen = clock_->now();
      relay(id, msg);
      return;
    }
  }
  auto q = std::make_shared<TextQueue>(settings_.limits.machine_queue);
  uint64_t generation = machine_online(info, q, "http");
  {
    std::lock_guard lock(outboxes_mu_);
    Outbox box;
    box.hostname = info.hostname;
    box.last_seen = clock_->now();
    box.generation = generation;
    outboxes_[id] = std::move(box);
  }
  std::weak_ptr<Hub> weak = weak_from_this();
  std::weak_ptr<TextQueue> wq = q;
  q->set_waker([weak, wq, id, generation] {
    auto hub = weak.lock();
    auto queue = wq.lock();
    if (hub && queue) hub->feed_outbox(id, generation, queue);
  });
}

// Moves the machine's outgoing queue into its outbox. Runs in whoever pushed or closed.
void Hub::feed_outbox(const std::string& machine_id, uint64_t generation, const std::shared_ptr<TextQueue>& q) {
  for (;;) {
    std::optional<std::string> text = q->try_pop();
    if (!text) {
      if (!q->finished()) return;
      // The registration was replaced or ended: its outbox must not keep the machine
      // looking linked to its polls. Its poll learns at once that it went offline.
      std::string hostname;
      std::shared_ptr<Signal> wake;
      {
        std::lock_guard lock(outboxes_mu_);
        auto it = outboxes_.find(machine_id);
        if (it != outboxes_.end() && it->second.generation == generation) {
          hostname = it->second.hostname;
          wake = it->second.wake;
          outboxes_.erase(it);
        }
      }
      if (wake) {
        wake->fire();
        machine_gone(machine_id, generation, hostname);
      }
      return;
    }
    std::string hostname;
    bool close = false;
    // Fired with no hub lock held: a waiting poll may answer in this thread.
    std::shared_ptr<Signal> wake;
    {
      std::lock_guard lock(outboxes_mu_);
      auto it = outboxes_.find(machine_id);
      if (it == outboxes_.end() || it->second.generation != generation) return;
      Outbox& box = it->second;
      if (*text == kCloseInstruction) {
        hostname = box.hostname;
        wake = box.wake;
        outboxes_.erase(it);
        close = true;
      } else if (box.queue.size() >= settings_.limits.machine_queue) {
        // A machine that stopped acknowledging: forget it rather than hold more.
        hostname = box.hostname;
        wake = box.wake;
        outboxes_.erase(it);
        close = true;
      } else {
        box.queue.emplace_back(++box.last_seq, std::move(*text));
        wake = box.wake;
      }
    }
    if (wake) wake->fire();
    if (close) {
      machine_gone(machine_id, generation, hostname);
      return;
    }
  }
}

void Hub::touch_outbox(const std::string& machine_id) {
  std::lock_guard lock(outboxes_mu_);
  auto it = outboxes_.find(machine_id);
  if (it != outboxes_.end()) it->second.last_seen = clock_->now();
}

PollTake Hub::poll_begin(const std::string& machine_id, std::optional<uint64_t> ack) {
  PollTake out;
  std::lock_guard lock(outboxes_mu_);
  auto it = outboxes_.find(machine_id);
  if (it == outboxes_.end()) {
    out.gone = true;
    return out;
  }
  Outbox& box = it->second;
  if (ack) {
    while (!box.queue.empty() && box.queue.front().first <= *ack) box.queue.pop_front();
  }
  box.polls += 1;
  box.last_seen = clock_->now();
  out.wake = box.wake;
  return out;
}

PollTake Hub::poll_peek(const std::string& machine_id) {
  PollTake out;
  std::lock_guard lock(outboxes_mu_);
  auto it = outboxes_.find(machine_id);
  if (it == outboxes_.end()) {
    out.gone = true;
    return out;
  }
  const auto& q = it->second.queue;
  for (std::size_t i = 0; i < q.size() && i < 100; ++i) out.entries.push_back(q[i]);
  out.wake = it->second.wake;
  return out;
}

void Hub::poll_end(const std::string& machine_id) {
  std::lock_guard lock(outboxes_mu_);
  auto it = outboxes_.find(machine_id);
  if (it == outboxes_.end()) return;
  if (it->second.polls > 0) it->second.polls -= 1;
  it->second.last_seen = clock_->now();
}

void Hub::reap() {
  auto now = clock_->now();
  std::vector<std::pair<std::string, Outbox>> gone;
  {
    std::lock_guard lock(outboxes_mu_);
    for (auto it = outboxes_.begin(); it != outboxes_.end();) {
      if (it->second.polls == 0 && now - it->second.last_seen > kOutboxIdle) {
        gone.emplace_back(it->first, std::move(it->second));
        it = outboxes_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [id, box] : gone) machine_gone(id, box.generation, box.hostname);
  std::lock_guard lock(parts_mu_);
  auto age = std::chrono::milliseconds(settings_.limits.parts.max_age_ms);
  std::erase_if(parts_, [&](const auto& p) { return now - p.second.last_used > age; });
}

std::size_t Hub::outbox_size(const std::string& machine_id) {
  std::lock_guard lock(outboxes_mu_);
  auto it = outboxes_.find(machine_id);
  return it == outboxes_.end() ? 0 : it->second.queue.size();
}

std::size_t Hub::parked_polls(const std::string& machine_id) {
  std::shared_ptr<Signal> wake;
  {
    std::lock_guard lock(outboxes_mu_);
    auto it = outboxes_.find(machine_id);
    if (it == outboxes_.end()) return 0;
    wake = it->second.wake;
  }
  return wake->waiting();
}

std::size_t Hub::part_buffers() {
  std::lock_guard lock(parts_mu_);
  std::size_t n = 0;
  for (const auto& p : parts_) n += p.second.joiner.pending();
  return n;
}

std::size_t Hub::pending_count() {
  std::lock_guard lock(pending_mu_);
  return pending_.size();
}

std::size_t Hub::ui_count() {
  std::lock_guard lock(uis_mu_);
  return uis_.size();
}

}  // namespace runner::hub
