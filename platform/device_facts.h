#pragma once
// Facts about this machine for request headers and analytics. The Linux reading
// takes the locale's region from LANG, the zone from TZ or /etc/timezone, the
// distribution's name and version from /etc/os-release and the model and its
// maker from DMI; any of them may be unknown. `FixedDeviceFacts` answers what a
// test sets.
#include <optional>
#include <string>

namespace platform {

// The operating system's word in what the product reports: "linux" or "macos".
constexpr const char* kPlatformName =
#if defined(__APPLE__)
    "macos";
#else
    "linux";
#endif

struct DeviceInfo {
  std::optional<std::string> region;      // two upper-case letters
  std::optional<std::string> time_zone;
  std::optional<std::string> os_name;  // "Debian GNU/Linux"
  std::optional<std::string> os_version;
  std::optional<std::string> device_model;
  std::optional<std::string> manufacturer;
  bool operator==(const DeviceInfo&) const = default;
};

class DeviceFacts {
 public:
  virtual ~DeviceFacts() = default;
  virtual DeviceInfo read() const = 0;
};

// `root` moves "/etc/os-release" and "/sys/class/dmi/id" under it, for tests.
class LinuxDeviceFacts final : public DeviceFacts {
 public:
  explicit LinuxDeviceFacts(std::string root = "") : root_(std::move(root)) {}
  DeviceInfo read() const override;

 private:
  std::string root_;
};

class FixedDeviceFacts final : public DeviceFacts {
 public:
  explicit FixedDeviceFacts(DeviceInfo info) : info_(std::move(info)) {}
  DeviceInfo read() const override { return info_; }

 private:
  DeviceInfo info_;
};

// The value of `key` in os-release(5) text, unquoted; none when absent or empty.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key);

// The region of a locale name such as "pt_BR.UTF-8" or "en-GB": its two-letter
// country part in upper case, none when it has none.
std::optional<std::string> region_of_locale(std::string_view locale);

}  // namespace platform
