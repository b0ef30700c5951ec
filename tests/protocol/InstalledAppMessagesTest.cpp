/*
 * Checks the JSON form of two messages: the list of installed apps that answers a search, and the
 * status of an app launch. Each has golden cases for writing and a table of bodies for reading,
 * where std::nullopt marks a body that must be refused. The cases concentrate on optional icons
 * and details, and on sequence numbers, which use the whole unsigned 64-bit range.
 */
#include "protocol/InstalledAppMessages.h"

#include "RecordTables.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {
namespace {

using namespace recordtest;
using Launch = RemoteAppLaunchStatusMessage;

TEST(InstalledAppMessagesTest, GoldenJson) {
  // The largest sequence number must come out digit for digit; passing it through a double would
  // round it up to 18446744073709551616.
  RemoteInstalledAppsMessage found{"note",
                                   {{"com.example.notes", "Notes", Bytes{0x89, 0x50}},
                                    {"com.example.slides", "Slides", {}}},
                                   std::numeric_limits<std::uint64_t>::max()};
  // Icon bytes are written as base64, so 0x89 0x50 becomes "iVA=", and an app without an icon has
  // no iconPNGData member. The query and the list are written even when empty.
  expectGolden({
      golden("empty search", RemoteInstalledAppsMessage{"", {}, 4}, R"({"query":"","apps":[],"sequenceNumber":4})"),
      golden("matches", found,
             R"({"query":"note","apps":[{"bundleIdentifier":"com.example.notes","name":"Notes","iconPNGData":"iVA="},
                                       {"bundleIdentifier":"com.example.slides","name":"Slides"}],
                 "sequenceNumber":18446744073709551615})"),
      golden("launch of an unknown app",
             Launch{"com.example.gone", "com.example.gone", Launch::Status::failed, "The app is not installed.", 9},
             R"({"bundleIdentifier":"com.example.gone","name":"com.example.gone","status":"failed",
                 "detail":"The app is not installed.","sequenceNumber":9})"),
      golden("launch running", Launch{"com.example.notes", "Notes", Launch::Status::running, {}, {}},
             R"({"bundleIdentifier":"com.example.notes","name":"Notes","status":"running"})"),
      golden("background only", Launch{"b", "B", Launch::Status::backgroundOnly, {}, 1},
             R"({"bundleIdentifier":"b","name":"B","status":"backgroundOnly","sequenceNumber":1})"),
      golden("no window", Launch{"b", "B", Launch::Status::noWindow, {}, 1},
             R"({"bundleIdentifier":"b","name":"B","status":"noWindow","sequenceNumber":1})"),
  });
}

TEST(InstalledAppMessagesTest, DecodesAppsMessage) {
  // An icon of "" reads as present but empty bytes, while null reads as no icon. Text that is not
  // base64, or one app without a name, fails the whole message. Sequence numbers of -1 and 2^64
  // are refused, not wrapped around.
  expectDecodes<RemoteInstalledAppsMessage>({
      {R"({"query":"x","apps":[]})", RemoteInstalledAppsMessage{"x", {}, std::nullopt}},
      {R"({"query":"x","apps":[{"bundleIdentifier":"b","name":"B","iconPNGData":null}],"sequenceNumber":null})",
       RemoteInstalledAppsMessage{"x", {{"b", "B", std::nullopt}}, std::nullopt}},
      {R"({"query":"x","apps":[{"bundleIdentifier":"b","name":"B","iconPNGData":""}],"sequenceNumber":0})",
       RemoteInstalledAppsMessage{"x", {{"b", "B", Bytes{}}}, 0}},
      {R"({"query":"x","apps":[{"bundleIdentifier":"b","name":"B","iconPNGData":"%%%"}]})", std::nullopt},
      {R"({"query":"x","apps":[{"bundleIdentifier":"b","name":"B"},{"bundleIdentifier":"c"}]})", std::nullopt},
      {R"({"query":"x","apps":[],"sequenceNumber":-1})", std::nullopt},
      {R"({"query":"x","apps":[],"sequenceNumber":18446744073709551616})", std::nullopt},
      {R"({"query":"x"})", std::nullopt},
      {R"({"apps":[]})", std::nullopt},
  });
}

TEST(InstalledAppMessagesTest, DecodesLaunchStatus) {
  // Status names must match a launch case exactly, so "Running" and the foreign "selected" both
  // fail, as does null. A sequence number of 1.5 is refused rather than cut to 1.
  expectDecodes<Launch>({
      {R"({"bundleIdentifier":"b","name":"B","status":"noWindow","detail":null})",
       Launch{"b", "B", Launch::Status::noWindow, std::nullopt, std::nullopt}},
      {R"({"bundleIdentifier":"b","name":"B","status":"running","detail":"Waiting.","sequenceNumber":3})",
       Launch{"b", "B", Launch::Status::running, "Waiting.", 3}},
      {R"({"bundleIdentifier":"b","name":"B","status":"selected"})", std::nullopt},
      {R"({"bundleIdentifier":"b","name":"B","status":"Running"})", std::nullopt},
      {R"({"bundleIdentifier":"b","name":"B","status":null})", std::nullopt},
      {R"({"bundleIdentifier":"b","status":"failed"})", std::nullopt},
      {R"({"bundleIdentifier":"b","name":"B","status":"failed","sequenceNumber":1.5})", std::nullopt},
  });
}

}  // namespace
}  // namespace quillmere
