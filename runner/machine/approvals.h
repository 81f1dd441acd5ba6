#pragma once
// Tool calls waiting for a person's decision, and the session-wide grants that
// "allow_session" leaves behind.
//
// `tools.call` asks `granted` when a gate says a call needs approval; when no
// grant covers it, `hold` parks the call and answers with the approval-required
// object. `tools.approve` resolves a parked call with `take`, which hands the
// call back for running (or fails). Everything lives in memory only.
//
// Parked calls expire 600 s after their hold and grants 3,600 s after their last
// renewal, both measured on the clock's monotonic time; there is no timer:
// expiry takes effect when `hold`, `take` or `granted` next looks. Both tables
// are bounded for each caller (64 calls, 1,024 grants an origin); a caller's
// full share drops that caller's oldest entry, never another's.
//
// Nothing parked or granted for one caller is visible to another: entries are
// keyed by the caller's origin (the hub link's URL; local callers apart).
//
// Thread safety: every member may be called from any thread at any time. Each
// table has its own mutex; the two are never held together and nothing waits
// while one is held. A decision is one-shot: of two `take`s of one id exactly
// one gets the call.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "runner/config/session_params.h"

namespace runner::machine::approvals {

using config::Origin;

// The origin text of a caller: a hub link's URL as the origin carries it, the
// empty text for a local caller.
std::string origin_text(const Origin& origin);

// One parked call.
struct Held {
  bool hub = false;     // with `origin`, who parked it
  std::string origin;   // origin text
  std::string session;  // the call's `session` value; may be empty
  std::string tool;     // the tool name as called
  std::string grant_key;
  base::Clock::TimePoint held_at;
  std::uint64_t order = 0;  // breaks ties between equal hold times
  nlohmann::json arguments;
  std::size_t bytes = 0;  // the arguments' text
};

// What `take` hands back for running.
struct Taken {
  std::string tool;
  nlohmann::json arguments;
  std::string grant_key;  // what the call was held as ("exec" for a login-time write)
};

// Makes the one-line title of a call from its tool name and arguments; used
// when a denied call carries no title of its own.
using TitleFn = std::function<std::string(const std::string& tool, const nlohmann::json& arguments)>;

class Approvals {
 public:
  static constexpr std::size_t kMaxHeld = 64;     // for each origin
  // The arguments' text all of one origin's parked calls keep in memory; a
  // call over it alone is kept, alone.
  static constexpr std::size_t kMaxHeldBytes = std::size_t{64} << 20;
  static constexpr std::size_t kMaxGrants = 1024;  // for each origin
  static constexpr std::chrono::seconds kHoldLife{600};
  static constexpr std::chrono::seconds kGrantLife{3600};

  // `title`: the tool titles of the machine tools; without one a denied call
  // is named by its tool name.
  explicit Approvals(std::shared_ptr<base::Clock> clock, TitleFn title = {});

  // Parks a call and returns the approval-required object
  // (`approval_id`, `expires_at`, `options`, `status`, `title`, `tool`).
  nlohmann::json hold(const Origin& origin, std::string session, std::string tool, std::string grant_key,
                      nlohmann::json arguments, std::string title);

  // Resolves a parked call with "allow", "allow_session" or "deny".
  base::Result<Taken> take(const Origin& origin, const std::string& approval_id, const std::string& decision);

  // Whether a live "allow_session" grant covers (origin, session, grant key).
  bool granted(const Origin& origin, const std::string& session, const std::string& grant_key);

  std::size_t held_count() const;
  std::size_t grant_count() const;

 private:
  struct GrantKey {
    bool hub;
    std::string origin, session, key;
    auto operator<=>(const GrantKey&) const = default;
  };
  struct Grant {
    base::Clock::TimePoint at;
    std::uint64_t order;
  };

  std::shared_ptr<base::Clock> clock_;
  TitleFn title_;

  mutable std::mutex held_m_;  // never held with grants_m_
  std::map<std::string, Held> held_;
  std::uint64_t next_order_ = 0;  // under held_m_

  mutable std::mutex grants_m_;
  std::map<GrantKey, Grant> grants_;
  std::uint64_t next_grant_order_ = 0;  // under grants_m_
};

}  // namespace runner::machine::approvals
