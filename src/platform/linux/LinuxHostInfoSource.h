#pragma once

// The names and model of a Linux machine: the host name from gethostname, the name people gave
// it from systemd's machine-info, and the model from the firmware's DMI product name.

#include <filesystem>

#include "platform/HostInfoSource.h"

namespace quillmere {

class LinuxHostInfoSource final : public HostInfoSource {
 public:
  // Moved only by tests.
  struct Paths {
    std::filesystem::path machineInfo = "/etc/machine-info";
    std::filesystem::path productName = "/sys/class/dmi/id/product_name";
  };

  LinuxHostInfoSource();
  explicit LinuxHostInfoSource(Paths paths);

  std::optional<std::string> localizedName() const override;
  std::string hostName() const override;
  std::optional<std::string> hardwareModel() const override;

 private:
  Paths paths_;
};

}  // namespace quillmere
