#pragma once
// The facts about this client that request headers and analytics carry.
#include <cstdint>
#include <optional>
#include <string>

#include "desktop-core/kernel/model/shell.h"
#include "platform/device_facts.h"

namespace desktop_core {

struct ClientContext {
  std::string platform = platform::kPlatformName;
  std::string version;
  std::string channel;  // "local" for dev, "website" for beta and prod
  std::string locale = "en";
  std::string install_id;
  std::optional<std::string> region;
  std::optional<std::string> time_zone;
  std::optional<std::string> os_name;  // the distribution's, e.g. "Debian GNU/Linux"
  std::optional<std::string> os_version;
  std::optional<std::string> device_model;
  std::optional<std::string> manufacturer;
  uint64_t build = 0;
  ClientStage stage = ClientStage::kProd;
};

}  // namespace desktop_core
