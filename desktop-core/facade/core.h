#pragma once
// The desktop core as the bridge sees it: one object per `createCore`, whose
// `run_call` is the single entry for every `query` and `command` call.
//
// `run_call` never throws for a failed call: unknown names, refused calls and
// calls overtaken by an account change all come back as core error values.
// Names that begin with "auth." run directly; any other call started while an
// account scope is open is tied to that scope and answers `account_changed`
// when the scope is cancelled or replaced before it ends.
//
// Thread safety: every member may be called from any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop-core/kernel/caller_context.h"
#include "desktop-core/kernel/error.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/module_handlers.h"
#include "desktop-core/kernel/options.h"

namespace desktop_core::facade {

struct Services;

// Query (0) or command (1): part of a method's identity.
// "query" / "command".
std::string_view kind_word(MethodKind kind);

// A call's success: the revision it reports and its result.
struct CallResult {
  uint64_t rev = 0;
  nlohmann::json data;
};
using CallOutcome = Result<CallResult>;

// The reply text of an outcome: {"data":…,"ok":true,"rev":N} or {"error":{…},"ok":false},
// the fixed serialize_error text when it cannot be written.
std::string call_reply_text(const CallOutcome& outcome);

// A call's params text as the call gets it: a lone surrogate escape reads as
// U+FFFD; any other text that is not exactly one JSON value (the reader bounds
// nesting) gives {}.
nlohmann::json call_params(std::string_view text);

class Core : public std::enable_shared_from_this<Core> {
 public:
  // Settles version, build and stage from the options (`bundle_build`: the running
  // app's build text, if any) and starts the kernel. Never fails: problems are
  // logged and at worst the core comes up signed out. `services` may be null: the
  // calls that need a missing service answer its error.
  static boost::asio::awaitable<std::shared_ptr<Core>> start(DesktopCoreOptions options,
                                                             std::optional<std::string> bundle_build,
                                                             KernelDeps deps,
                                                             std::shared_ptr<facade::Services> services = nullptr);

  // One JavaScript call. The method name is matched exactly (kind and name).
  boost::asio::awaitable<CallOutcome> run_call(CallerContext caller, std::string method, nlohmann::json params,
                                               MethodKind kind);

  // The same from the texts JavaScript sent: a caller text that cannot be read
  // gives the empty context, a params text that is not exactly one JSON value
  // gives {}; the answer is the reply text.
  boost::asio::awaitable<std::string> run_call_text(std::string caller, std::string method, std::string params,
                                                    MethodKind kind);

  // The reply of a call that needs no work at all, without starting one: a name
  // of that kind the catalog does not hold (what `run_call` answers it).
  // None for every other call. Needs no running task and never waits.
  std::optional<std::string> reply_now(std::string_view method, MethodKind kind) const;
  // The reply of a call answered where it is asked, without starting a task:
  // what `reply_now` answers, and the queries that never wait, run here. The
  // same reply `run_call_text` gives; none for every call that may wait.
  std::optional<std::string> answer_now(std::string_view caller, std::string_view method, std::string_view params,
                                        MethodKind kind) const;

  // The bridge's `shutdown`: waits for any account change in progress, then closes
  // the open account scope (its calls answer `account_changed`). The core stays
  // usable, signed out.
  boost::asio::awaitable<void> shutdown();
  // Teardown: closes the scope, cancels the kernel's work and ends the UI channel.
  boost::asio::awaitable<void> stop();
  // Sends the pending analytics batch, waiting at most 2 seconds.
  boost::asio::awaitable<void> flush_analytics();

  const std::shared_ptr<Kernel>& kernel() const { return kernel_; }
  const std::shared_ptr<KernelShared>& shared() const { return kernel_->shared(); }
  const std::shared_ptr<facade::Services>& services() const { return services_; }

  Core(std::shared_ptr<Kernel> kernel, std::shared_ptr<facade::Services> services);

 private:
  std::shared_ptr<Kernel> kernel_;
  std::shared_ptr<facade::Services> services_;
};

}  // namespace desktop_core::facade
