#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/Json.h"
#include "base/JsonFields.h"
#include "base/Result.h"

namespace quillmere {

// One report of an agent tool about the developer's work (a build, a run, an app launch), read
// from the drop folder and forwarded to clients unchanged. Its `timestamp` is the writer's own
// text and is never parsed.
struct DeveloperActivityEvent {
  std::string id;
  std::int64_t version = 1;
  std::string kind;
  std::optional<std::string> timestamp;
  std::optional<std::string> projectRoot;
  std::optional<std::string> scheme;
  std::optional<std::string> destination;
  std::optional<std::string> resultBundlePath;
  std::optional<std::string> resultStreamPath;
  std::optional<std::string> platform;
  std::optional<std::string> simulatorUDID;
  std::optional<std::string> bundleID;
  std::optional<std::string> appPath;
  std::optional<std::int64_t> pid;
  std::optional<std::string> status;
  std::optional<std::string> message;
  std::optional<std::int64_t> warningCount;
  std::optional<std::int64_t> errorCount;

  bool operator==(const DeveloperActivityEvent&) const = default;

  // Agent tools may leave out `id` (a new upper-case UUID is made) and `version` (1), and may
  // spell the bundle identifier "bundleId"; only "bundleID" is written.
  static auto jsonFields() {
    return std::tuple{jsonField("id", &DeveloperActivityEvent::id, std::string()),
                      jsonField("version", &DeveloperActivityEvent::version, 1),
                      jsonField("kind", &DeveloperActivityEvent::kind),
                      jsonField("timestamp", &DeveloperActivityEvent::timestamp),
                      jsonField("projectRoot", &DeveloperActivityEvent::projectRoot),
                      jsonField("scheme", &DeveloperActivityEvent::scheme),
                      jsonField("destination", &DeveloperActivityEvent::destination),
                      jsonField("resultBundlePath", &DeveloperActivityEvent::resultBundlePath),
                      jsonField("resultStreamPath", &DeveloperActivityEvent::resultStreamPath),
                      jsonField("platform", &DeveloperActivityEvent::platform),
                      jsonField("simulatorUDID", &DeveloperActivityEvent::simulatorUDID),
                      jsonAliasedField("bundleID", "bundleId", &DeveloperActivityEvent::bundleID),
                      jsonField("appPath", &DeveloperActivityEvent::appPath),
                      jsonField("pid", &DeveloperActivityEvent::pid),
                      jsonField("status", &DeveloperActivityEvent::status),
                      jsonField("message", &DeveloperActivityEvent::message),
                      jsonField("warningCount", &DeveloperActivityEvent::warningCount),
                      jsonField("errorCount", &DeveloperActivityEvent::errorCount)};
  }
  static void afterJsonRead(DeveloperActivityEvent& event, const ObjectReader& r);
};

}  // namespace quillmere
