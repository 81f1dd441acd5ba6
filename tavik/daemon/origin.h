#pragma once
// Who sends a request: a local client, or a hub link with its URL and whether it
// may see local sessions. Session records keep the tag of their creator.
#include <string>

#include "tavik/config/session_params.h"

namespace tavik::daemon {

struct Origin {
  bool hub = false;
  std::string url;           // hub origins only
  bool share_local = false;  // hub origins only

  static Origin local() { return {}; }
  static Origin from_hub(std::string url, bool share_local) { return {true, std::move(url), share_local}; }
  bool is_local() const { return !hub; }
  // "local", or the hub's URL.
  std::string tag() const { return hub ? url : std::string("local"); }
  // The same origin as the session records and the access rules take it.
  config::Origin to_config() const { return hub ? config::Origin::hub(url, share_local) : config::Origin::local(); }
};

}  // namespace tavik::daemon
