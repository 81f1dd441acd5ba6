#pragma once
// What the tool calls need of computer use: the gate, the tool entries, and
// running a call, an approved call or a `computer.*` method. Computer control
// fills this in; where it does not, `make_unavailable` answers every caller
// that computer use needs the host daemon on an X11 desktop and lists nothing.
//
// Thread safety: every member may be called from any task at any time.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "runner/config/config.h"
#include "runner/config/session_params.h"
#include "runner/config/tool_params.h"
#include "runner/machine/access.h"
#include "runner/machine/approvals.h"

namespace runner::machine::computer {

// True exactly for the eleven computer-use tool names.
bool is_tool(const std::string& name);
// Those names, in their listing order.
const std::vector<std::string>& tool_names();

class ComputerTools {
 public:
  virtual ~ComputerTools() = default;
  // Whether computer use is possible in this process at all.
  virtual bool possible() = 0;
  // Open to this caller at once, after the person's approval, or not at all.
  virtual Gate level(const config::Config& cfg, const config::Origin& origin, bool approvals) = 0;
  // The computer-use entries of `tools.list` for this caller.
  virtual nlohmann::json list(const config::Config& cfg, const config::Origin& origin, bool approvals) = 0;
  // A `tools.call` of a computer-use tool whose arguments are an object and
  // whose gate did not refuse (`gate` is its answer); may park the call.
  virtual boost::asio::awaitable<base::Result<nlohmann::json>> call(const config::Call& call, Gate gate,
                                                                    const config::Config& cfg,
                                                                    const config::Origin& origin,
                                                                    approvals::Approvals& approvals) = 0;
  // A parked call the person allowed.
  virtual boost::asio::awaitable<base::Result<nlohmann::json>> approved(const std::string& tool,
                                                                        nlohmann::json arguments,
                                                                        const config::Config& cfg,
                                                                        const config::Origin& origin) = 0;
  // `computer.stop`, `computer.reset`, `computer.resolve`, `computer.permissions`.
  virtual boost::asio::awaitable<base::Result<nlohmann::json>> method(const std::string& method,
                                                                      const nlohmann::json& params,
                                                                      const config::Config& cfg,
                                                                      const config::Origin& origin) = 0;
};

// No computer use here: every gate refuses with "computer use is not available
// here: it needs the host daemon on an X11 desktop".
std::shared_ptr<ComputerTools> make_unavailable();

// Computer use through helper processes of this executable (`__computer`),
// one per app name.
std::shared_ptr<ComputerTools> make_computer();

// The eleven tools' entries ({name, description, properties, required}).
nlohmann::json definitions();
// Whether computer use never operates the app.
bool blocked(const config::Config& cfg, const std::string& bundle_id);

// Bounds of the helper link: a reply line, and the wait for it (a request's
// declared waits and person waits are added to the base).
// A reply holds at most one picture of 1280 pixels, far below this.
inline constexpr std::size_t kMaxReplyLine = 16 * 1024 * 1024;
inline constexpr int kHelperDeadlineSecs = 60;
inline constexpr std::size_t kMaxStoppedPairs = 4096;
// The seconds a helper may take for one request.
int helper_deadline_secs(const nlohmann::json& request);

}  // namespace runner::machine::computer
