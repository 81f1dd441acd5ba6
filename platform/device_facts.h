#pragma once
// Facts about this machine for request headers and analytics. The Linux reading
// takes the locale's region from LANG, the zone from TZ or /etc/timezone, the
// OS version from /etc/os-release and the model from DMI; any of them may be
// unknown. `FixedDeviceFacts` answers what a test sets.
#include <optional>
#include <string>

namespace platform {

struct DeviceInfo {
  std::optional<std::string> region;      // two upper-case letters
  std::optional<std::string> time_zone;
  std::optional<std::string> os_version;
  std::optional<std::string> device_model;
  bool operator==(const DeviceInfo&) const = default;
};

class DeviceFacts {
 public:
  virtual ~DeviceFacts() = default;
  virtual DeviceInfo read() const = 0;
};

class LinuxDeviceFacts final : public DeviceFacts {
 public:
  DeviceInfo read() const override;
};

class FixedDeviceFacts final : public DeviceFacts {
 public:
  explicit FixedDeviceFacts(DeviceInfo info) : info_(std::move(info)) {}
  DeviceInfo read() const override { return info_; }

 private:
  DeviceInfo info_;
};

// The region of a locale name such as "pt_BR.UTF-8" or "en-GB": its two-letter
// country part in upper case, none when it has none.
std::optional<std::string> region_of_locale(std::string_view locale);

}  // namespace platform
