/*
 * Declares a host information source whose answers are whatever a test last set, with setters and
 * overriding readers sharing one mutex.
 */
#pragma once

#include <mutex>

#include "platform/HostInfoSource.h"

namespace quillmere {

// A scripted computer: tests rename it and change its model between reads.
class SimulatedHostInfoSource final : public HostInfoSource {
 public:
  SimulatedHostInfoSource(std::optional<std::string> localizedName, std::string hostName,
                          std::optional<std::string> hardwareModel);
  // A mutex cannot be copied, so copying is ruled out; share the object by reference or pointer.
  SimulatedHostInfoSource(const SimulatedHostInfoSource&) = delete;
  SimulatedHostInfoSource& operator=(const SimulatedHostInfoSource&) = delete;

  void setLocalizedName(std::optional<std::string> name);
  void setHostName(std::string name);
  void setHardwareModel(std::optional<std::string> model);

  std::optional<std::string> localizedName() const override;
  std::string hostName() const override;
  std::optional<std::string> hardwareModel() const override;

 private:
  // Mutable because the const readers lock it too.
  mutable std::mutex mutex_;
  std::optional<std::string> localizedName_;
  std::string hostName_;
  std::optional<std::string> hardwareModel_;
};

}  // namespace quillmere
