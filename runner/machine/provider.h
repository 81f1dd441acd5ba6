#pragma once
// Tool providers: code that contributes tools beside the built-in and the
// computer-use ones. Providers live in one process-wide registry, in the
// order they were added; the tool catalog lists their tools through the access
// gate, and `call` runs one with the call's options taken out of its
// arguments and the result's pictures shaped for the caller. Nothing adds a
// provider yet; the path is complete so that one added is listed, gated and
// callable as it stands.
//
// Thread safety: the registry is read under its lock only for a snapshot;
// providers' `tools` and `call` run without it and must be safe on any thread.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "runner/config/config.h"
#include "runner/config/session_params.h"
#include "runner/machine/images.h"

namespace runner::machine::provider {

struct ToolSpec {
  std::string name;
  std::string description;
  nlohmann::json input_schema;
};

struct CallContext {
  std::string session;  // empty when none
  std::string origin;   // the hub URL; empty for a local caller
  bool images = false;
};

// A call's options for providers, from its `_tavik` member.
struct Opts {
  std::string session;
  bool images = false;
  std::optional<std::string> image_upload;
};

class ToolProvider {
 public:
  virtual ~ToolProvider() = default;
  // Asked afresh on every lookup.
  virtual std::vector<ToolSpec> tools() = 0;
  virtual boost::asio::awaitable<base::Result<nlohmann::json>> call(std::string name, nlohmann::json arguments,
                                                                    CallContext context) = 0;
};

using Shared = std::shared_ptr<ToolProvider>;

void add(Shared p);
// Whether it was registered.
bool remove(const Shared& p);
// A snapshot of the registry; holds its providers alive.
std::vector<Shared> registered();

// The first provider (in registration order) that offers `name`.
Shared find(const std::string& name);
// Every provider tool name, duplicates kept.
std::vector<std::string> names();
// The `tools.list` entries this origin may use (the access gate per tool).
nlohmann::json list(const config::Config& cfg, const config::Origin& origin, bool approvals);
Opts opts(const nlohmann::json& arguments);

// Runs a provider tool; `shots` is the daemon's provider picture table.
boost::asio::awaitable<base::Result<nlohmann::json>> call(std::string name, nlohmann::json arguments,
                                                          std::shared_ptr<images::ShotTable> shots,
                                                          config::Origin origin);

}  // namespace runner::machine::provider
