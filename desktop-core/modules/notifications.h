#pragma once
// The notifications module: the unread badge over every workspace of the
// account, and the decision which new activity becomes a desktop notification.
// Its input is the inbox's `InboxChanged` event; its outputs are the UI events
// `badge_changed` and `notification_due`.
//
// What it remembers lives only as long as the account scope: the first decision
// of a workspace records the counters silently, later ones announce growth.
//
// Thread safety: the state's mutex is short and never held across a wait; one
// permit per workspace keeps that workspace's decisions one after another.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/sync.h"
#include "desktop-core/kernel/bus.h"
#include "desktop-core/net/request.h"

namespace desktop_core::scope {
class AccountScope;
}

namespace desktop_core::modules::notifications {

struct KeyLock {
  explicit KeyLock(std::string k) : key(std::move(k)) {}
  std::string key;
  base::async::Semaphore permits{1};
};

struct NotificationState {
  std::mutex m;
  std::map<std::string, std::shared_ptr<KeyLock>> locks;
  std::map<std::string, std::unordered_map<std::string, int64_t>> seq_marks;
  std::map<std::string, uint64_t> unread;
  uint32_t last_badge = 0;
};

// The caller holds the state's mutex; made on first use and kept.
std::shared_ptr<KeyLock> key_lock(std::map<std::string, std::shared_ptr<KeyLock>>& locks, const std::string& id);

// Lenient readers: another type or a missing member is "", false or 0. Integers are
// signed 64-bit; a fraction or anything above the range is 0.
int64_t int_of(const nlohmann::json& obj, std::string_view key);
bool bool_of(const nlohmann::json& obj, std::string_view key);
std::string_view text_of(const nlohmann::json& obj, std::string_view key);

// Whether a row counts towards the badge.
bool counts_unread(const nlohmann::json& row);

struct Candidate {
  std::string key;
  std::string title;
  std::string body;
  std::vector<std::pair<std::string, int64_t>> streams;
  std::optional<std::string> thread;
  std::string kind;  // "agent", "group", "direct"
  bool muted = false;
  bool quiet = false;
};

// Everything a workspace's inbox says might be news: deliveries, then groups in
// byte order of their id, then direct rows. Pure; the inputs stay untouched.
std::vector<Candidate> candidates(const std::vector<nlohmann::json>& rows, uint64_t n,
                                  const std::vector<nlohmann::json>& deliveries,
                                  const std::vector<nlohmann::json>& groups,
                                  const std::unordered_set<std::string>& muted, std::string_view user_id);

// How much of the server's lists a decision reads: the rest is not looked at.
inline constexpr size_t kMaxGroups = 1000;
inline constexpr size_t kMaxDeliveries = 1000;
inline constexpr size_t kMaxPreferences = 10000;
// "kind:id" of each muted preference in the answer (no array: nothing muted).
std::unordered_set<std::string> muted_set(const nlohmann::json& preferences_answer);
// The answer's `groups` array (no array: none).
std::vector<nlohmann::json> groups_of(const nlohmann::json& groups_answer);

struct DecideInput {
  std::string workspace_id;
  std::shared_ptr<const std::vector<nlohmann::json>> rows;
  std::shared_ptr<const std::vector<nlohmann::json>> deliveries;
  uint64_t n = 0;
  std::string trace_id;
};

// One decision run: reads the preferences (and the groups when needed), compares
// the counters with what it remembered and announces what is new.
boost::asio::awaitable<void> decide(net::request::Env env, std::shared_ptr<scope::AccountScope> scope,
                                    std::shared_ptr<NotificationState> state, DecideInput input);

// The watcher: the badge, and a decision run per inbox change that carries deliveries.
boost::asio::awaitable<void> run(net::request::Env env, std::shared_ptr<scope::AccountScope> scope,
                                 std::shared_ptr<NotificationState> state, bus::Receiver listener);

}  // namespace desktop_core::modules::notifications
