#pragma once
// Commands to a session's runner, sent on its unbounded channel. Only the
// runner acts on them, one at a time, in arrival order.
#include <optional>
#include <string>
#include <variant>

#include "base/async/channel.h"
#include "base/error.h"
#include "runner/drivers/driver.h"
#include "runner/config/access.h"

namespace runner::session {

// What one turn may do beyond the session's own access: a hub's turn runs
// with at most its link's access, and on a session the hub did not create
// without the allowances given for the whole session.
struct TurnLimit {
  std::optional<config::Access> most;  // none: the session's access
  bool session_grants = true;
  // Asked for by a hub (at any link access): its agent never starts past the live limit.
  bool hub = false;
  bool operator==(const TurnLimit&) const = default;
};

using Reply = base::async::OneshotSender<base::Result<void>>;

struct Cmd {
  struct Prompt {
    std::string turn_id;
    std::string text;
    std::string mode;  // "queue", "steer" or "interrupt"
    TurnLimit limit;
  };
  struct Abort {};
  struct Suspend {};
  struct Warm {};
  struct Approve {
    std::string request_id;
    drivers::Decision decision;
    std::shared_ptr<Reply> reply;
  };
  struct Answer {
    std::string request_id;
    std::optional<drivers::Answers> answers;
    std::shared_ptr<Reply> reply;
  };
  struct Restart {};
  struct Close {
    std::shared_ptr<Reply> reply;
    bool daemon_stop = false;
    // Set by the idle collector: close only if the session is still idle with
    // this `last_active_at`; otherwise reply "session is busy".
    std::optional<uint64_t> expect_last_active;
  };
  using Variant = std::variant<Prompt, Abort, Suspend, Warm, Approve, Answer, Restart, Close>;
  Variant v;

  template <class K, class = std::enable_if_t<std::is_constructible_v<Variant, K&&> &&
                                              !std::is_same_v<std::decay_t<K>, Cmd>>>
  Cmd(K&& k) : v(std::forward<K>(k)) {}
};

using CmdSender = base::async::Sender<Cmd>;
using CmdReceiver = base::async::Receiver<Cmd>;

}  // namespace runner::session
