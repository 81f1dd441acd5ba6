#include "runner/hub_link/http_state.h"

#include <algorithm>
#include <cstdio>

#include "runner/protocol/split.h"

namespace runner::hub_link {

using protocol::WireMsg;

std::uint64_t clamp_body(std::uint64_t n) { return std::min(std::max(n, kBodyFloor), kBodyCeiling); }

State::State() {
  auto ch = base::async::channel<WireMsg>();
  outgoing_tx = std::move(ch.first);
  outgoing_rx = std::move(ch.second);
}

void State::lower_cap(std::uint64_t n) {
  std::uint64_t cur = max_body_cap.load();
  while (n < cur && !max_body_cap.compare_exchange_weak(cur, n)) {
  }
}

void State::release_sent(const std::string& id) {
  for (const auto& f : pending)
    if (f.reply_to == id) return;
  ReplyRoom::Held gone;
  std::lock_guard lock(held_mu);
  if (auto it = held.find(id); it != held.end()) {
    gone = std::move(it->second);
    held.erase(it);
  }
}

Seen::Begin Seen::begin(const std::string& id) {
  if (auto it = replies_.find(id); it != replies_.end()) {
    if (it->second.reply) return *it->second.reply;
    return InProgress{};
  }
  replies_.emplace(id, Entry{});
  order_.push_back(id);
  while (order_.size() > kSeenWindow) {
    replies_.erase(order_.front());
    order_.pop_front();
  }
  return New{};
}

void Seen::finish(const std::string& id, WireMsg reply, ReplyRoom::Held room) {
  if (auto it = replies_.find(id); it != replies_.end()) it->second = Entry{std::move(reply), std::move(room)};
}

WireMsg answered_already(const std::string& id) {
  WireMsg::Response again;
  again.id = id;
  again.error = "this request was answered already; its reply was too large to keep for a second delivery";
  return WireMsg(std::move(again));
}

bool Seen::let_go_oldest_kept() {
  for (const auto& id : order_) {
    auto it = replies_.find(id);
    if (it == replies_.end() || it->second.room.empty()) continue;
    it->second = Entry{answered_already(id), {}};
    return true;
  }
  return false;
}

void Seen::forget(const std::string& id) {
  if (replies_.erase(id) == 0) return;
  // Left in the order it would later take a newer delivery's entry with it.
  if (auto it = std::find(order_.begin(), order_.end(), id); it != order_.end()) order_.erase(it);
}

base::Result<std::vector<std::string>> encode(const WireMsg& msg, std::uint64_t max_body) {
  BASE_ASSIGN_OR_RETURN(auto parts, protocol::split_wire_msg(msg, static_cast<size_t>(max_body)));
  std::vector<std::string> out;
  out.reserve(parts.size());
  for (const auto& p : parts) out.push_back(p.to_json());
  return out;
}

namespace {
constexpr std::string_view kOpen = "{\"messages\":[";
constexpr std::string_view kClose = "]}";
}  // namespace

std::vector<std::string> batches(const std::vector<std::string>& frames, std::uint64_t max_body) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < frames.size()) {
    std::string body(kOpen);
    body += frames[i++];
    size_t n = 1;
    while (i < frames.size() && n < kFramesPerBatch && body.size() + frames[i].size() + 3 <= max_body) {
      body += ',';
      body += frames[i++];
      ++n;
    }
    body += kClose;
    out.push_back(std::move(body));
  }
  return out;
}

Batch peek_batch(const std::deque<QueuedFrame>& pending, std::uint64_t max_body, std::size_t limit) {
  Batch b;
  if (pending.empty()) {
    b.body = "{\"messages\":[]}";
    return b;
  }
  b.body = std::string(kOpen) + pending[0].text;
  b.frames = 1;
  while (b.frames < pending.size() && b.frames < limit && b.frames < kFramesPerBatch &&
         b.body.size() + pending[b.frames].text.size() + 3 <= max_body) {
    b.body += ',';
    b.body += pending[b.frames].text;
    ++b.frames;
  }
  b.body += kClose;
  return b;
}

base::Result<void> push_pending(State& s, WireMsg msg, std::uint64_t max_body) {
  std::optional<std::string> reply_to;
  if (auto* r = msg.get<WireMsg::Response>()) reply_to = r->id;
  if (!reply_to) {
    size_t waiting = 0;
    for (const auto& f : s.pending) waiting += f.reply_to ? 0 : 1;
    // While the hub is away, events give way; replies are always kept.
    if (waiting >= kMaxQueuedWithoutReply) return base::ok();
  }
  std::uint64_t group = s.next_group++;
  BASE_ASSIGN_OR_RETURN(auto frames, encode(msg, max_body));
  auto shared = std::make_shared<const WireMsg>(std::move(msg));
  for (auto& f : frames) s.pending.push_back(QueuedFrame{std::move(f), reply_to, shared, group, false, 0});
  return base::ok();
}

namespace {
// Removes the front group; answers its first frame as it was.
QueuedFrame take_front_group(State& s) {
  QueuedFrame front = s.pending.front();
  std::erase_if(s.pending, [&](const QueuedFrame& f) { return f.group == front.group; });
  return front;
}
void put_front(State& s, const std::vector<std::string>& frames, const QueuedFrame& like) {
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    QueuedFrame f = like;
    f.text = *it;
    s.pending.push_front(std::move(f));
  }
}
}  // namespace

base::Result<void> reencode_front_group(State& s, std::uint64_t max_body) {
  if (s.pending.empty()) return base::ok();
  QueuedFrame front = take_front_group(s);
  BASE_ASSIGN_OR_RETURN(auto frames, encode(*front.message, max_body));
  put_front(s, frames, front);
  return base::ok();
}

base::Result<bool> reject_front_group(State& s, const std::string& url, const std::string& reason,
                                      std::uint64_t max_body) {
  if (s.pending.empty()) return true;
  QueuedFrame front = take_front_group(s);
  // What leaves with no reply put back gives its room back.
  if (front.reply_to && front.synthetic) s.release_sent(*front.reply_to);
  if (front.synthetic) {
    std::fputs(fmt::format("hub link {}: synthetic error response for Some(\"{}\") was also rejected ({})\n", url,
                           front.reply_to.value_or(""), reason)
                   .c_str(),
               stderr);
    return false;
  }
  if (!front.reply_to) {
    std::fputs(fmt::format("hub link {}: dropping rejected event frame ({})\n", url, reason).c_str(), stderr);
    return true;
  }
  std::fputs(fmt::format("hub link {}: response `{}` failed to send, returning error reply ({})\n", url,
                         *front.reply_to, reason)
                 .c_str(),
             stderr);
  WireMsg::Response err;
  err.id = *front.reply_to;
  err.error = reason;
  WireMsg reply(err);
  {
    std::lock_guard lock(s.seen_mu);
    s.seen.finish(*front.reply_to, reply);
  }
  QueuedFrame like;
  like.reply_to = front.reply_to;
  like.group = s.next_group++;
  like.synthetic = true;
  like.message = std::make_shared<const WireMsg>(reply);
  BASE_ASSIGN_OR_RETURN(auto frames, encode(reply, clamp_body(max_body)));
  put_front(s, frames, like);
  return true;
}

}  // namespace runner::hub_link
