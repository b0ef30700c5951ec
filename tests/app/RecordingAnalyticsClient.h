/*
 * Records what is sent to the analytics client so that tests can compare it later, and passes
 * nothing on. Each kind of call has its own list, so the order within a kind is kept but the order
 * between kinds is not; super properties are the exception and keep only the last set.
 */
#pragma once

#include <string>
#include <vector>

#include "host/HostCoordinator.h"

namespace quillmere::apptest {

// Keeps every call, in order of kind, for the analytics tests.
struct RecordingAnalyticsClient final : ProductAnalyticsClient {
  struct Event {
    std::string name;
    AnalyticsProperties properties;
  };
  void setUp(const Configuration& configuration) override { setUps.push_back(configuration); }
  void registerSuperProperties(const AnalyticsProperties& properties) override { superProperties = properties; }
  void identify(const std::string& distinctID) override { identities.push_back(distinctID); }
  void setPersonProperties(const AnalyticsProperties& properties) override { personProperties.push_back(properties); }
  void capture(const std::string& event, const AnalyticsProperties& properties) override {
    events.push_back({event, properties});
  }
  // Super properties add their number of entries, not of calls, so the sum serves for comparing
  // with zero.
  std::size_t callCount() const {
    return setUps.size() + superProperties.size() + identities.size() + personProperties.size() + events.size();
  }

  std::vector<Configuration> setUps;
  AnalyticsProperties superProperties;
  std::vector<std::string> identities;
  std::vector<AnalyticsProperties> personProperties;
  std::vector<Event> events;
};

}  // namespace quillmere::apptest
