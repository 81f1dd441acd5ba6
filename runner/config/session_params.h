#pragma once
// Parameters of `session.create`, `session.turn` and `session.configure`,
// read from the request's already parsed `params` value. The readers check
// JSON types only; the words, limits and caller rules are checked around them
// by the dispatcher and the session manager.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/error.h"

namespace runner::config {

// Who sent a request: a local connection, or a hub link with its URL.
struct Origin {
  enum class Kind { Local, Hub };
  Kind kind = Kind::Local;
  std::string url;           // hub links only: the link's normalised URL
  bool share_local = false;  // hub links only
  static Origin local() { return {}; }
  static Origin hub(std::string url, bool share_local) {
    return {Kind::Hub, std::move(url), share_local};
  }
  bool is_local() const { return kind == Kind::Local; }
  // The session record's `origin` text: "local" or the hub URL.
  std::string tag() const { return is_local() ? "local" : url; }
  bool operator==(const Origin&) const = default;
};

struct CreateParams {
  std::string agent;
  std::optional<std::string> cwd;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> current_model;
  std::optional<std::string> access;
  std::optional<std::string> name;
  std::optional<std::string> resume;
  bool warm = false;
  std::optional<std::string> visibility;
  std::optional<bool> history;
  std::vector<std::string> extra_args;
  std::optional<std::string> instructions;
  bool ephemeral = false;
  std::optional<std::string> app_name;
  // Never read from JSON: set by the dispatcher before the session manager sees it.
  std::optional<Origin> origin;

  static base::json::Result<CreateParams> from_value(nlohmann::json value);
  bool operator==(const CreateParams&) const = default;
};

struct TurnParams {
  CreateParams create;  // its members stand at the top level of the same object
  bool mkdir = false;
  std::vector<std::string> mkdir_subdirs;
  std::string text;
  std::optional<std::string> fresh_prefix;
  std::optional<std::string> reused_prefix;
  std::optional<std::string> turn_id;
  std::optional<std::string> mode;

  // Object form only.
  static base::json::Result<TurnParams> from_value(nlohmann::json value);
  bool operator==(const TurnParams&) const = default;
};

struct ConfigureParams {
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> access;
  std::optional<std::string> name;

  static base::json::Result<ConfigureParams> from_value(nlohmann::json value);
  bool operator==(const ConfigureParams&) const = default;
};

}  // namespace runner::config
