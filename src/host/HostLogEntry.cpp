#include "host/HostLogEntry.h"

#include "base/Uuid.h"

namespace quillmere {

Result<HostLogEntry, DecodeError> HostLogEntry::fromJson(const Json& json) {
  ObjectReader r(json, "HostLogEntry");
  HostLogEntry v;
  v.id = r.required<std::string>("id");
  if (r.ok() && !isUUIDString(v.id)) r.fail("HostLogEntry.id: not a UUID");
  for (char& c : v.id) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  v.date = r.requiredDate("date", DateForm::iso8601);
  v.level = r.required<HostLogLevel>("level");
  v.category = r.required<HostLogCategory>("category");
  v.title = r.required<std::string>("title");
  v.detail = r.optional<std::string>("detail");
  return r.finish(std::move(v));
}

Json HostLogEntry::toJson() const {
  return ObjectWriter()
      .set("id", id)
      .setDate("date", date, DateForm::iso8601)
      .set("level", level)
      .set("category", category)
      .set("title", title)
      .setOptional("detail", detail)
      .build();
}

}  // namespace quillmere
