#include "protocol/DeveloperActivityEvent.h"

#include "base/Uuid.h"

namespace quillmere {

Result<DeveloperActivityEvent, DecodeError> DeveloperActivityEvent::fromJson(const Json& json) {
  ObjectReader r(json, "DeveloperActivityEvent");
  DeveloperActivityEvent v;
  auto id = r.optional<std::string>("id");
  v.version = r.optional<std::int64_t>("version").value_or(1);
  v.kind = r.required<std::string>("kind");
  v.timestamp = r.optional<std::string>("timestamp");
  v.projectRoot = r.optional<std::string>("projectRoot");
  v.scheme = r.optional<std::string>("scheme");
  v.destination = r.optional<std::string>("destination");
  v.resultBundlePath = r.optional<std::string>("resultBundlePath");
  v.resultStreamPath = r.optional<std::string>("resultStreamPath");
  v.platform = r.optional<std::string>("platform");
  v.simulatorUDID = r.optional<std::string>("simulatorUDID");
  v.bundleID = r.has("bundleID") ? r.optional<std::string>("bundleID") : r.optional<std::string>("bundleId");
  v.appPath = r.optional<std::string>("appPath");
  v.pid = r.optional<std::int64_t>("pid");
  v.status = r.optional<std::string>("status");
  v.message = r.optional<std::string>("message");
  v.warningCount = r.optional<std::int64_t>("warningCount");
  v.errorCount = r.optional<std::int64_t>("errorCount");
  v.id = id ? std::move(*id) : makeUUIDString();
  return r.finish(std::move(v));
}

Json DeveloperActivityEvent::toJson() const {
  return ObjectWriter()
      .set("id", id)
      .set("version", version)
      .set("kind", kind)
      .setOptional("timestamp", timestamp)
      .setOptional("projectRoot", projectRoot)
      .setOptional("scheme", scheme)
      .setOptional("destination", destination)
      .setOptional("resultBundlePath", resultBundlePath)
      .setOptional("resultStreamPath", resultStreamPath)
      .setOptional("platform", platform)
      .setOptional("simulatorUDID", simulatorUDID)
      .setOptional("bundleID", bundleID)
      .setOptional("appPath", appPath)
      .setOptional("pid", pid)
      .setOptional("status", status)
      .setOptional("message", message)
      .setOptional("warningCount", warningCount)
      .setOptional("errorCount", errorCount)
      .build();
}

}  // namespace quillmere
