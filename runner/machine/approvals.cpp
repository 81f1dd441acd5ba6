#include "runner/machine/approvals.h"

#include "runner/config/decision.h"

#include <algorithm>

#include "base/crypto.h"

namespace runner::machine::approvals {

namespace {

using Clock = base::Clock;

// Ages count in whole seconds, so a call parked 599.9 s ago is still live.
bool older_than(Clock::TimePoint then, Clock::TimePoint now, std::chrono::seconds life) {
  if (now <= then) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - then) >= life;
}

std::string new_approval_id() {
  std::string id = base::crypto::uuid_v4();
  std::erase(id, '-');
  return id;
}

// The title a call carries in its `_tavik` options, if any.
const std::string* carried_title(const nlohmann::json& args) {
  if (!args.is_object()) return nullptr;
  auto opts = args.find("_tavik");
  if (opts == args.end() || !opts->is_object()) return nullptr;
  auto t = opts->find("title");
  if (t == opts->end() || !t->is_string()) return nullptr;
  return t->get_ptr<const std::string*>();
}

// A caller whose share is full makes room among its own entries only, so no
// caller pushes out another's.
template <typename Map, typename Mine, typename Age>
void drop_oldest_if_full(Map& map, std::size_t most, Mine mine, Age age) {
  auto oldest = map.end();
  std::size_t count = 0;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (!mine(it->first, it->second)) continue;
    ++count;
    if (oldest == map.end() || age(it->second) < age(oldest->second)) oldest = it;
  }
  if (count >= most) map.erase(oldest);
}

}  // namespace

std::string origin_text(const Origin& origin) { return origin.is_local() ? std::string() : origin.url; }

Approvals::Approvals(std::shared_ptr<base::Clock> clock, TitleFn title)
    : clock_(clock ? std::move(clock) : base::Clock::system()), title_(std::move(title)) {}

nlohmann::json Approvals::hold(const Origin& origin, std::string session, std::string tool, std::string grant_key,
                               nlohmann::json arguments, std::string title) {
  std::string id = new_approval_id();
  bool with_session = !session.empty();
  const std::size_t bytes = arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
  nlohmann::json reply;
  {
    std::lock_guard lk(held_m_);
    auto now = clock_->now();
    std::erase_if(held_, [&](const auto& e) { return older_than(e.second.held_at, now, kHoldLife); });
    const bool hub = !origin.is_local();
    const std::string text = origin_text(origin);
    // Room among the caller's own calls, by count and by the memory they keep.
    for (;;) {
      auto oldest = held_.end();
      std::size_t count = 0, kept = 0;
      for (auto it = held_.begin(); it != held_.end(); ++it) {
        const Held& e = it->second;
        if (e.hub != hub || e.origin != text) continue;
        ++count;
        kept += e.bytes;
        if (oldest == held_.end() || std::tie(e.held_at, e.order) < std::tie(oldest->second.held_at, oldest->second.order))
          oldest = it;
      }
      if (oldest == held_.end() || (count < kMaxHeld && kept + bytes <= kMaxHeldBytes)) break;
      held_.erase(oldest);
    }
    reply = nlohmann::json{{"approval_id", id}, {"status", "approval_required"}, {"title", std::move(title)},
                           {"tool", tool}};
    Held h;
    h.hub = !origin.is_local();
    h.origin = origin_text(origin);
    h.session = std::move(session);
    h.tool = std::move(tool);
    h.grant_key = std::move(grant_key);
    h.held_at = now;
    h.order = next_order_++;
    h.arguments = std::move(arguments);
    h.bytes = bytes;
    held_.insert_or_assign(id, std::move(h));
  }
  reply["expires_at"] = clock_->epoch_ms() +
                        static_cast<std::uint64_t>(std::chrono::milliseconds(kHoldLife).count());
  reply["options"] = config::decision_options(with_session);
  return reply;
}

base::Result<Taken> Approvals::take(const Origin& origin, const std::string& approval_id,
                                    const std::string& decision) {
  // The person picked one of the offered options: their words only.
  auto picked = config::parse_decision_word(decision);
  if (!picked) return base::Error(config::kDecisionRefusal);
  Held h;
  {
    std::lock_guard lk(held_m_);
    auto it = held_.find(approval_id);
    // Another link's call is answered as unknown and left where it is.
    bool hub = !origin.is_local();
    if (it == held_.end() || it->second.hub != hub || it->second.origin != origin_text(origin))
      return base::make_error("no pending approval `{}` (it may have expired)", approval_id);
    h = std::move(it->second);
    held_.erase(it);
  }
  // The id is spent from here on, whatever the outcome.
  auto now = clock_->now();
  if (older_than(h.held_at, now, kHoldLife))
    return base::make_error("approval `{}` expired; call the tool again", approval_id);
  if (*picked == config::Decision::Deny) {
    std::string title;
    if (const auto* t = carried_title(h.arguments)) title = *t;
    else if (title_) title = title_(h.tool, h.arguments);
    else title = h.tool;
    return base::make_error("the person denied this: {}", title);
  }
  if (*picked == config::Decision::AllowSession && !h.session.empty()) {
    std::lock_guard lk(grants_m_);
    std::erase_if(grants_, [&](const auto& g) { return older_than(g.second.at, now, kGrantLife); });
    drop_oldest_if_full(
        grants_, kMaxGrants, [&](const GrantKey& k, const Grant&) { return k.hub == h.hub && k.origin == h.origin; },
        [](const Grant& g) { return std::tie(g.at, g.order); });
    grants_.insert_or_assign(GrantKey{h.hub, h.origin, h.session, h.grant_key}, Grant{now, next_grant_order_++});
  }
  return Taken{std::move(h.tool), std::move(h.arguments), std::move(h.grant_key)};
}

bool Approvals::granted(const Origin& origin, const std::string& session, const std::string& grant_key) {
  if (session.empty()) return false;
  std::lock_guard lk(grants_m_);
  auto it = grants_.find(GrantKey{!origin.is_local(), origin_text(origin), session, grant_key});
  if (it == grants_.end()) return false;
  if (older_than(it->second.at, clock_->now(), kGrantLife)) {
    grants_.erase(it);
    return false;
  }
  return true;
}

std::size_t Approvals::held_count() const {
  std::lock_guard lk(held_m_);
  return held_.size();
}

std::size_t Approvals::grant_count() const {
  std::lock_guard lk(grants_m_);
  return grants_.size();
}

}  // namespace runner::machine::approvals
