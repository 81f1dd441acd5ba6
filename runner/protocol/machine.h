#pragma once
// The description of a machine and its agents: MachineInfo, AgentInfo, InstallInfo, Product.
// Plain values, copied where they are passed on.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/error.h"
#include "base/json/schema.h"

namespace runner::protocol {

struct Product {
  std::string name;
  std::string version;
  bool operator==(const Product&) const = default;
};

struct InstallInfo {
  // How the agent came: its executable by "deb" (dpkg owns it), "snap", "appimage",
  // "brew", "npm", "bun", "native" (its own installer) or "unknown"; with only its
  // desktop app here, how that came: "deb", "flatpak", "snap", "appimage" or
  // "desktop-app" (a desktop entry of no package).
  std::optional<std::string> source;
  std::optional<std::string> package;
  std::optional<std::string> prefix;
  std::optional<std::string> install_command;
  std::optional<std::string> update_command;
  std::optional<std::string> uninstall_command;
  std::optional<std::string> guide;
  bool operator==(const InstallInfo&) const = default;
};

struct AgentInfo {
  std::string id;
  std::string name;
  std::optional<std::string> icon;  // SVG markup
  std::string protocol;             // "claude", "codex", "acp", "cursor", "pi"
  bool available = false;
  std::optional<std::string> path;
  std::optional<std::string> version;
  std::vector<std::string> features;
  std::string status;  // "ready", "desktop-only", "not-found"; left out when empty
  std::optional<std::string> desktop_app;  // the program its desktop entry runs (a flatpak's entry)
  std::optional<InstallInfo> install;
  std::optional<std::string> latest_version;
  std::optional<std::string> update;  // "available", "current", "unknown"
  std::vector<std::string> capabilities;
  bool operator==(const AgentInfo&) const = default;

  // The `agents.list` result: an array of agent objects in list order.
  static nlohmann::json list_to_value(const std::vector<AgentInfo>& agents);
};

struct MachineInfo {
  std::string machine_id;
  std::string hostname;
  std::string os;
  std::string arch;
  std::string version;
  uint32_t protocol = 0;
  std::vector<AgentInfo> agents;
  std::vector<std::string> tools;
  std::string home;  // left out when empty
  uint64_t started_at = 0;
  std::optional<Product> product;
  std::optional<std::string> computer_name;
  std::optional<std::string> model;
  bool operator==(const MachineInfo&) const = default;

  // The `machine.info` result and a hub's record of a machine (members byte-sorted as text).
  nlohmann::json to_value() const;
  // Reads the `machine` of a received hello.
  static base::json::Result<MachineInfo> from_value(nlohmann::json value);
};

base::json::Result<std::vector<AgentInfo>> read_agent_list(nlohmann::json value);
// Pretty text of an agent list for people (declared member order).
std::string pretty_agent_list(const std::vector<AgentInfo>& agents);

constexpr auto json_schema(std::type_identity<Product>) {
  using namespace base::json;
  return record<Product>("struct Product", field("name", &Product::name).required(),
                         field("version", &Product::version).required());
}

constexpr auto json_schema(std::type_identity<InstallInfo>) {
  using namespace base::json;
  return record<InstallInfo>("struct InstallInfo", field("source", &InstallInfo::source).omit_if_none(),
                             field("package", &InstallInfo::package).omit_if_none(),
                             field("prefix", &InstallInfo::prefix).omit_if_none(),
                             field("install_command", &InstallInfo::install_command).omit_if_none(),
                             field("update_command", &InstallInfo::update_command).omit_if_none(),
                             field("uninstall_command", &InstallInfo::uninstall_command).omit_if_none(),
                             field("guide", &InstallInfo::guide).omit_if_none());
}

constexpr auto json_schema(std::type_identity<AgentInfo>) {
  using namespace base::json;
  return record<AgentInfo>(
      "struct AgentInfo", field("id", &AgentInfo::id).required(), field("name", &AgentInfo::name),
      field("icon", &AgentInfo::icon).omit_if_none(), field("protocol", &AgentInfo::protocol),
      field("available", &AgentInfo::available).required(),
      field("path", &AgentInfo::path).omit_if_none(), field("version", &AgentInfo::version).omit_if_none(),
      field("features", &AgentInfo::features), field("status", &AgentInfo::status).omit_if_empty(),
      field("desktop_app", &AgentInfo::desktop_app).omit_if_none(),
      field("install", &AgentInfo::install).omit_if_none(),
      field("latest_version", &AgentInfo::latest_version).omit_if_none(),
      field("update", &AgentInfo::update).omit_if_none(),
      field("capabilities", &AgentInfo::capabilities).omit_if_empty());
}

constexpr auto json_schema(std::type_identity<MachineInfo>) {
  using namespace base::json;
  return record<MachineInfo>(
      "struct MachineInfo", field("machine_id", &MachineInfo::machine_id).required(),
      field("hostname", &MachineInfo::hostname).required(), field("os", &MachineInfo::os).required(),
      field("arch", &MachineInfo::arch).required(), field("version", &MachineInfo::version).required(),
      field("protocol", &MachineInfo::protocol), field("agents", &MachineInfo::agents).required(),
      field("tools", &MachineInfo::tools), field("home", &MachineInfo::home).omit_if_empty(),
      field("started_at", &MachineInfo::started_at),
      field("product", &MachineInfo::product).omit_if_none(),
      field("computer_name", &MachineInfo::computer_name).omit_if_none(),
      field("model", &MachineInfo::model).omit_if_none());
}

}  // namespace runner::protocol
