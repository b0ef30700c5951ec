/*
 * Checks how a developer activity event is written as JSON and read back, mostly through tables
 * handed to the shared helpers of RecordTables.h. Golden rows pair a record with its expected
 * JSON. Decoding rows pair a text with the expected record, or with nullopt where it must be
 * refused. Events that arrive without an id have a separate test, because their result differs on
 * each decode and cannot be listed in a table.
 */
#include "protocol/DeveloperActivityEvent.h"

#include "RecordTables.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/Uuid.h"

namespace quillmere {
namespace {

using namespace recordtest;
using Event = DeveloperActivityEvent;

// Sets every field to a value of its own, so a member that is dropped or swapped with another
// shows up in the golden comparison. The error count is 0 to show that a zero is still written.
Event launched() {
  Event e;
  e.id = "evt-1";
  e.version = 2;
  e.kind = "appLaunched";
  e.timestamp = "2025-03-01T08:30:00.250+01:00";
  e.projectRoot = "/home/ada/Weather";
  e.scheme = "Weather";
  e.destination = "platform=Simulator,name=Phone 16";
  e.resultBundlePath = "/tmp/r.bundle";
  e.resultStreamPath = "/tmp/r.stream";
  e.platform = "simulator";
  e.simulatorUDID = "5D0F2A7C-1111-4B22-9C33-ABCDEF012345";
  e.bundleID = "com.example.weather";
  e.appPath = "/tmp/Weather.app";
  e.pid = 4242;
  e.status = "succeeded";
  e.message = "Launched Weather";
  e.warningCount = 3;
  e.errorCount = 0;
  return e;
}

// Leaves the version at its default, which the golden row below shows to be 1. All optional fields
// stay empty and are left out of the JSON.
Event minimal(std::string id, std::string kind) {
  Event e;
  e.id = std::move(id);
  e.kind = std::move(kind);
  return e;
}

TEST(DeveloperActivityEventTest, GoldenJson) {
  expectGolden({
      golden("every field", launched(),
             R"({"id":"evt-1","version":2,"kind":"appLaunched","timestamp":"2025-03-01T08:30:00.250+01:00",
                 "projectRoot":"/home/ada/Weather","scheme":"Weather","destination":"platform=Simulator,name=Phone 16",
                 "resultBundlePath":"/tmp/r.bundle","resultStreamPath":"/tmp/r.stream","platform":"simulator",
                 "simulatorUDID":"5D0F2A7C-1111-4B22-9C33-ABCDEF012345","bundleID":"com.example.weather",
                 "appPath":"/tmp/Weather.app","pid":4242,"status":"succeeded","message":"Launched Weather",
                 "warningCount":3,"errorCount":0})"),
      golden("required fields only", minimal("evt-2", "buildStarted"),
             R"({"id":"evt-2","version":1,"kind":"buildStarted"})"),
  });
}

TEST(DeveloperActivityEventTest, Decodes) {
  // For rows that spell the member in two ways. bundleID wins when it has a value, and then even a
  // bundleId of the wrong type is ignored. When bundleID is null or absent, bundleId is read
  // instead and its type counts.
  auto withBundle = [](std::string id, std::optional<std::string> bundle) {
    Event e = minimal(std::move(id), "build");
    e.bundleID = std::move(bundle);
    return e;
  };
  // A process number written as 4242.0 reads as 4242, since its value is whole, while 4.5 is
  // refused.
  auto withPid = [](std::int64_t pid) {
    Event e = minimal("a", "appLaunched");
    e.pid = pid;
    return e;
  };
  // The timestamp is kept as plain text and not parsed as a date, but a number in its place is
  // refused.
  Event textTimestamp = minimal("a", "build");
  textTimestamp.timestamp = "yesterday, around noon";
  // Counts and version are signed and have no lower limit. Only the integer range restricts them:
  // 9223372036854775808, one past the largest signed 64-bit value, is refused.
  Event negativeCounts = minimal("a", "build");
  negativeCounts.warningCount = -1;
  negativeCounts.version = 0;

  expectDecodes<Event>({
      {R"({"id":"a","kind":"build","version":null})", minimal("a", "build")},
      {R"({"id":"a","kind":"build","extra":{"deep":[1,2]}})", minimal("a", "build")},
      {R"({"id":"a","kind":"build","bundleId":"com.x"})", withBundle("a", "com.x")},
      {R"({"id":"a","kind":"build","bundleID":"com.y","bundleId":"com.x"})", withBundle("a", "com.y")},
      {R"({"id":"a","kind":"build","bundleID":null,"bundleId":"com.x"})", withBundle("a", "com.x")},
      {R"({"id":"a","kind":"build","bundleID":"com.y","bundleId":7})", withBundle("a", "com.y")},
      {R"({"id":"a","kind":"build","bundleID":null,"bundleId":null})", withBundle("a", std::nullopt)},
      {R"({"id":"a","kind":"appLaunched","pid":4242})", withPid(4242)},
      {R"({"id":"a","kind":"appLaunched","pid":4242.0})", withPid(4242)},
      {R"({"id":"a","kind":"build","timestamp":"yesterday, around noon"})", textTimestamp},
      {R"({"id":"a","kind":"build","version":0,"warningCount":-1})", negativeCounts},
      {R"({"id":"a","kind":"build","version":"2"})", std::nullopt},
      {R"({"id":"a","kind":"build","version":1.5})", std::nullopt},
      {R"({"id":"a","kind":null})", std::nullopt},
      {R"({"id":"a"})", std::nullopt},
      {R"({"id":"a","kind":"build","bundleID":5})", std::nullopt},
      {R"({"id":"a","kind":"build","bundleID":null,"bundleId":5})", std::nullopt},
      {R"({"id":"a","kind":"appLaunched","pid":4.5})", std::nullopt},
      {R"({"id":"a","kind":"appLaunched","pid":"4242"})", std::nullopt},
      {R"({"id":"a","kind":"build","errorCount":9223372036854775808})", std::nullopt},
      {R"({"id":"a","kind":"build","timestamp":1740817800})", std::nullopt},
      {R"({"id":7,"kind":"build"})", std::nullopt},
      {R"(["build"])", std::nullopt},
  });
}

// Absent and null ids are treated alike. Each body is decoded twice to show that the id is made
// anew for each decode and not derived from the content.
TEST(DeveloperActivityEventTest, MissingIdBecomesANewUpperCaseUUID) {
  for (const char* body : {R"({"kind":"appLaunched"})", R"({"kind":"appLaunched","id":null})"}) {
    SCOPED_TRACE(body);
    auto first = decodeJson<Event>(body);
    auto second = decodeJson<Event>(body);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(isUUIDString(first->id)) << first->id;
    // Looks for lower-case hex letters only, because isUUIDString is not relied on here to tell
    // the cases apart.
    EXPECT_EQ(first->id.find_first_of("abcdef"), std::string::npos) << first->id;
    EXPECT_NE(first->id, second->id);
    EXPECT_EQ(first->version, 1);

    const Json written = toJson(*first);
    // Comparing the whole object also proves that the generated id is written out and that empty
    // optional fields add no members.
    EXPECT_EQ(written, Json({{"id", first->id}, {"version", 1}, {"kind", "appLaunched"}}));
  }
}

}  // namespace
}  // namespace quillmere
