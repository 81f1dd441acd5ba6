/*
 * Builds PostHog records, queues them and keeps the identity they are sent under. capture checks
 * an event, merges the shared properties with the event's own and appends the record; the sender
 * takes batches from the front and hands failed ones back through requeue. Before enable there is
 * no send state, so events are checked but not queued. The user, screen and send locks are taken
 * one after another, never nested.
 */
#include "desktop-core/telemetry/analytics.h"

#include "base/crypto.h"
#include "desktop-core/telemetry/daily_log.h"

namespace desktop_core::telemetry::posthog {

std::string new_uuid() { return base::crypto::uuid_v4(); }

std::string timestamp_at(int64_t wall_ms) { return iso8601_utc(utc_at(wall_ms)); }

void SendState::enqueue(const std::string& name, const std::string& distinct_id, nlohmann::json properties,
                        std::string timestamp) {
  // A full queue gives up its oldest record, so the newest event always gets in.
  if (queue.size() >= kQueueLimit) queue.pop_front();
  nlohmann::json r = nlohmann::json::object();
  // Given once at queueing, so a record that is requeued and sent again keeps its id.
  r["uuid"] = new_uuid();
  r["event"] = name;
  r["distinct_id"] = distinct_id;
  r["timestamp"] = std::move(timestamp);
  r["properties"] = std::move(properties);
  queue.push_back(std::move(r));
}

void Analytics::enable(std::string environment, std::function<ClientContext()> client) {
  std::lock_guard lk(send_m_);
  // Replaces the whole send state: a second call drops the queued records and starts a new
  // anonymous id.
  send_.emplace();
  send_->environment = std::move(environment);
  send_->anonymous_id = new_uuid();
  send_->client = std::move(client);
}

bool Analytics::enabled() const {
  std::lock_guard lk(send_m_);
  return send_.has_value();
}

std::optional<ContractError> Analytics::capture(std::string_view name, nlohmann::json properties) {
  if (!properties.is_object()) properties = nlohmann::json::object();
  // Defaults go in before the check, so the contract sees them; values from the caller stay.
  if (!properties.contains("schema_version")) properties["schema_version"] = 1;
  if (!properties.contains("event_origin")) properties["event_origin"] = "client";
  if (auto refused = check_event(name, properties)) return refused;
  std::optional<std::string> user = this->user_id();
  std::optional<std::string> screen;
  {
    std::lock_guard lk(screen_m_);
    screen = screen_.current_screen;
  }
  std::lock_guard lk(send_m_);
  // No error means the event was not refused, not that it was queued.
  if (!send_ || !is_sent_event(name)) return std::nullopt;
  // The client function runs under send_m_, so it must not call back into members that take this
  // lock: the mutex is not recursive.
  ClientContext client = send_->client ? send_->client() : ClientContext{};
  nlohmann::json out = super_properties(client, send_->environment);
  if (screen) out["$screen_name"] = *screen;
  // The event's own properties come last and win over shared ones of the same name, including the
  // screen name.
  for (auto& [k, v] : properties.items()) out[k] = std::move(v);
  std::string distinct;
  if (!user) {
    out["$process_person_profile"] = false;
    distinct = send_->anonymous_id;
  } else {
    distinct = *user;
  }
  send_->enqueue(std::string(name), distinct, std::move(out), timestamp_at(clock_->wall_ms()));
  return std::nullopt;
}

// The caller holds send_m_ and has checked that send_ is set. The anonymous id in the properties
// ties the earlier records to the user.
void Analytics::identify_locked(const std::string& user_id) {
  ClientContext client = send_->client ? send_->client() : ClientContext{};
  nlohmann::json p = super_properties(client, send_->environment);
  p["$anon_distinct_id"] = send_->anonymous_id;
  send_->enqueue("$identify", user_id, std::move(p), timestamp_at(clock_->wall_ms()));
}

void Analytics::set_user_id(const std::string& user_id) {
  bool first;
  {
    std::lock_guard lk(user_m_);
    // Only the step from no user to a user identifies; replacing one id by another does not,
    // unless reset_identity came between.
    first = !user_id_.has_value();
    user_id_ = user_id;
  }
  if (!first) return;
  std::lock_guard lk(send_m_);
  if (send_) identify_locked(user_id);
}

void Analytics::reset_identity() {
  {
    std::lock_guard lk(user_m_);
    user_id_.reset();
  }
  std::lock_guard lk(send_m_);
  if (send_) send_->anonymous_id = new_uuid();
}

std::optional<std::string> Analytics::user_id() const {
  std::lock_guard lk(user_m_);
  return user_id_;
}

std::optional<std::string> Analytics::anonymous_id() const {
  std::lock_guard lk(send_m_);
  if (!send_) return std::nullopt;
  return send_->anonymous_id;
}

std::vector<nlohmann::json> Analytics::take_batch() {
  std::lock_guard lk(send_m_);
  std::vector<nlohmann::json> out;
  if (!send_) return out;
  size_t n = std::min(kBatchSize, send_->queue.size());
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    out.push_back(std::move(send_->queue.front()));
    send_->queue.pop_front();
  }
  return out;
}

void Analytics::requeue(std::vector<nlohmann::json> records) {
  std::lock_guard lk(send_m_);
  if (!send_) return;
  // Goes from the last record to the first, so A, B, C end up in front in their old order. With
  // room for one, only C is kept.
  for (size_t k = records.size(); k-- > 0;) {
    if (send_->queue.size() >= kQueueLimit) break;
    send_->queue.push_front(std::move(records[k]));
  }
}

size_t Analytics::queued() const {
  std::lock_guard lk(send_m_);
  return send_ ? send_->queue.size() : 0;
}

std::vector<nlohmann::json> Analytics::queue_copy() const {
  std::lock_guard lk(send_m_);
  if (!send_) return {};
  return {send_->queue.begin(), send_->queue.end()};
}

}  // namespace desktop_core::telemetry::posthog
