#pragma once

// What every concern object the host model owns may report: a line in the event log and an
// analytics event. Their context interfaces extend it.

#include <optional>
#include <string>

#include "host/HostCoordinator.h"
#include "host/HostLogEntry.h"

namespace quillmere {

class HostReporting {
 public:
  virtual ~HostReporting() = default;
  virtual void log(HostLogLevel level, HostLogCategory category, std::string title,
                   std::optional<std::string> detail) = 0;
  virtual void capture(const std::string& event, const AnalyticsProperties& properties) = 0;
};

}  // namespace quillmere
