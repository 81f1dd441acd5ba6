#pragma once
// What the keep-awake thread needs of the system: whether the machine runs on
// mains power, and an assertion that keeps it from idle sleep. On Linux the
// power source comes from /sys/class/power_supply and the assertion is a held
// `systemd-inhibit` child (released by ending it, and ended by the kernel when
// this process ends however it ends); the in-memory layer records
// every transition for tests.
//
// A layer belongs to the one thread that drives it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process/process.h"

namespace platform::services {

class PowerLayer {
 public:
  virtual ~PowerLayer() = default;
  // True on mains, false on battery, none when the system cannot tell.
  virtual std::optional<bool> on_ac() = 0;
  // Starts keeping the machine awake under `name`; the assertion's id, or none.
  virtual std::optional<std::uint32_t> create_assertion(const std::string& name) = 0;
  virtual void release_assertion(std::uint32_t id) = 0;
};

// Reads the power supplies under `sys_dir`; holds assertions as children.
class LinuxPowerLayer final : public PowerLayer {
 public:
  explicit LinuxPowerLayer(std::filesystem::path sys_dir = "/sys/class/power_supply");
  ~LinuxPowerLayer() override;
  std::optional<bool> on_ac() override;
  std::optional<std::uint32_t> create_assertion(const std::string& name) override;
  void release_assertion(std::uint32_t id) override;

 private:
  std::filesystem::path dir_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, base::process::Child> held_;
};

class MemoryPowerLayer final : public PowerLayer {
 public:
  std::optional<bool> ac = false;  // what on_ac answers
  bool refuse = false;             // create_assertion fails while set
  int queries = 0;                 // on_ac calls
  int creates = 0;                 // create_assertion calls, refused ones included
  std::vector<std::string> log;    // "create 1 {name}", "release 1"
  std::map<std::uint32_t, std::string> held;

  std::optional<bool> on_ac() override;
  std::optional<std::uint32_t> create_assertion(const std::string& name) override;
  void release_assertion(std::uint32_t id) override;

 private:
  std::uint32_t next_ = 1;
};

}  // namespace platform::services
