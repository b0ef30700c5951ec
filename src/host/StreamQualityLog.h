#pragma once

// The event-log line for each change of the adaptive stream's settings: a title for why it
// changed and a detail with the settings before and after.
//
// Confined to the main executor; the stream server's report of a change is posted there first.

#include <string>

#include "host/HostReporting.h"
#include "streaming/RemoteAdaptiveStreamSettings.h"

namespace quillmere {

class StreamQualityLog final {
 public:
  // Where the lines go.
  class Context : public HostReporting {};

  explicit StreamQualityLog(Context& context) : context_(context) {}
  StreamQualityLog(const StreamQualityLog&) = delete;
  StreamQualityLog& operator=(const StreamQualityLog&) = delete;

  // A reset back to the standard settings writes nothing: the stream's start or stop says enough.
  void record(const RemoteAdaptiveStreamSettingsChange& change);
  static std::string detailText(const RemoteAdaptiveStreamSettingsChange& change);

 private:
  Context& context_;
};

}  // namespace quillmere
