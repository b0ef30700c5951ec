/*
 * Checks how window summaries, window lists and app icon messages are written as JSON and read
 * back. Golden rows pair a record with the text it is expected to become, and decoding rows pair a
 * text with the record expected from it, or with std::nullopt where the text has to be refused.
 * Small builders supply the records, so that a row shows little beyond the field it is about. The
 * tests share no state and can run in any order.
 */
#include "protocol/WindowListMessages.h"

#include "RecordTables.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillmere {
namespace {

using namespace recordtest;
// Sets just the id and the two texts, so what the golden row shows for the flags comes from the
// struct's own defaults, and the optional members stay unset and are missing from the JSON.
RemoteWindowSummary plainWindow() {
  RemoteWindowSummary w;
  w.id = 4242;
  w.title = "Main Window";
  w.subtitle = "1280 x 800";
  return w;
}

// Fills the optional members except the icon. The id is the largest value 32 bits hold, so a
// writer that went through a signed 32-bit integer would show up as -1.
RemoteWindowSummary hubWindow() {
  RemoteWindowSummary w;
  w.id = 4294967295u;
  w.title = "Devices";
  w.subtitle = "900 x 600";
  w.isSelected = true;
  w.isSimulator = true;
  w.appName = "Device Tools";
  w.appBundleIdentifier = "com.example.devicetools";
  // The values go in the order id, name, detail, isSelected. The dot in the details is not ASCII
  // and stands unescaped in the expected JSON.
  w.devices = std::vector<RemoteHubDevice>{{"dev-1", "Test Tablet", "Tablet · Shutdown", true},
                                           {"dev-2", "Phone 16", "Phone · Booted", false}};
  return w;
}

TEST(WindowListMessagesTest, GoldenJson) {
  RemoteWindowSummary emptyHub = plainWindow();
  emptyHub.isAndroidEmulator = true;
  // An engaged but empty list differs from an unset one: this record is expected to carry
  // "devices":[] while plainWindow() has no such member at all.
  emptyHub.devices = std::vector<RemoteHubDevice>{};
  RemoteWindowSummary withIcon = plainWindow();
  // Four bytes make one full base64 group of three and one byte left over, hence the two padding
  // signs in the expected "iVBORw==".
  withIcon.appIconPNGData = Bytes{0x89, 0x50, 0x4E, 0x47};

  expectGolden({
      golden("plain window", plainWindow(),
             R"({"id":4242,"title":"Main Window","subtitle":"1280 x 800","isSelected":false,"isSimulator":false,
                 "isAndroidEmulator":false})"),
      golden("hub window", hubWindow(),
             R"({"id":4294967295,"title":"Devices","subtitle":"900 x 600","isSelected":true,"isSimulator":true,
                 "isAndroidEmulator":false,"appName":"Device Tools","appBundleIdentifier":"com.example.devicetools",
                 "devices":[{"id":"dev-1","name":"Test Tablet","detail":"Tablet · Shutdown","isSelected":true},
                            {"id":"dev-2","name":"Phone 16","detail":"Phone · Booted","isSelected":false}]})"),
      golden("empty device list stays present", emptyHub,
             R"({"id":4242,"title":"Main Window","subtitle":"1280 x 800","isSelected":false,"isSimulator":false,
                 "isAndroidEmulator":true,"devices":[]})"),
      golden("inline icon", withIcon,
             R"({"id":4242,"title":"Main Window","subtitle":"1280 x 800","isSelected":false,"isSimulator":false,
                 "isAndroidEmulator":false,"appIconPNGData":"iVBORw=="})"),
      golden("empty list", RemoteWindowListMessage{}, R"({"windows":[]})"),
      golden("list", RemoteWindowListMessage{{plainWindow()}},
             R"({"windows":[{"id":4242,"title":"Main Window","subtitle":"1280 x 800","isSelected":false,
                             "isSimulator":false,"isAndroidEmulator":false}]})"),
      golden("icon", RemoteAppIconMessage{"com.example.notes", Bytes{1, 2, 3}},
             R"({"appGroupID":"com.example.notes","pngData":"AQID"})"),
      golden("empty icon", RemoteAppIconMessage{"notes", Bytes{}}, R"({"appGroupID":"notes","pngData":""})"),
  });
}

// Builds the record that a decoding row expects. The title, subtitle and the two unset flags match
// the members in BASE, so a row passes in just what its own JSON adds. Leaving out devices means
// absent, which is not the same as an empty vector.
RemoteWindowSummary windowWith(std::uint32_t id, bool android = false,
                               std::optional<std::vector<RemoteHubDevice>> devices = std::nullopt) {
  RemoteWindowSummary w;
  w.id = id;
  w.title = "T";
  w.subtitle = "S";
  w.isAndroidEmulator = android;
  w.devices = std::move(devices);
  return w;
}

TEST(WindowListMessagesTest, DecodesWindowSummary) {
// A macro rather than a constant, because adjacent string literals join only at compile time. It
// has neither braces nor a trailing comma: a row opens the object, puts its own members first with
// a comma after them, and closes it.
#define BASE R"("title":"T","subtitle":"S","isSelected":false,"isSimulator":false)"
  // The accepted rows treat null like an absent member for the optional ones and skip unknown
  // members. The refused rows cover ids just outside 0 to 4294967295, fractions, wrong types
  // without conversion, and missing required members.
  expectDecodes<RemoteWindowSummary>({
      {R"({"id":0,)" BASE "}", windowWith(0)},
      {R"({"id":4294967295,)" BASE "}", windowWith(4294967295u)},
      {R"({"id":7,"isAndroidEmulator":null,)" BASE "}", windowWith(7)},
      {R"({"id":7,"isAndroidEmulator":true,)" BASE "}", windowWith(7, true)},
      {R"({"id":7,"devices":[],)" BASE "}", windowWith(7, false, std::vector<RemoteHubDevice>{})},
      {R"({"id":7,"devices":null,"appName":null,"appIconPNGData":null,"unknown":[1],)" BASE "}", windowWith(7)},
      {R"({"id":7,"devices":[{"id":"d","name":"n","detail":"","isSelected":false}],)" BASE "}",
       windowWith(7, false, std::vector<RemoteHubDevice>{{"d", "n", "", false}})},
      {R"({"id":4294967296,)" BASE "}", std::nullopt},
      {R"({"id":-1,)" BASE "}", std::nullopt},
      {R"({"id":7.5,)" BASE "}", std::nullopt},
      {R"({"id":"7",)" BASE "}", std::nullopt},
      {R"({"id":7,"isAndroidEmulator":"false",)" BASE "}", std::nullopt},
      {R"({"id":7,"isAndroidEmulator":0,)" BASE "}", std::nullopt},
      {R"({"id":7,"appIconPNGData":"not base64!",)" BASE "}", std::nullopt},
      {R"({"id":7,"devices":{},)" BASE "}", std::nullopt},
      {R"({"id":7,"devices":[null],)" BASE "}", std::nullopt},
      {R"({"id":7,"devices":[{"id":"d","name":"n","isSelected":false}],)" BASE "}", std::nullopt},
      {R"({"id":7,"title":"T","subtitle":"S","isSelected":false})", std::nullopt},
      {R"({"id":7,"title":"T","subtitle":"S","isSimulator":false})", std::nullopt},
      {R"({"id":7,"subtitle":"S","isSelected":false,"isSimulator":false})", std::nullopt},
  });
#undef BASE
}

TEST(WindowListMessagesTest, DecodesListAndIcon) {
  // One bad element refuses the whole list: in the rows with a missing title or a device without
  // detail, the sound window beside or around it is not returned on its own.
  expectDecodes<RemoteWindowListMessage>({
      {R"({"windows":[]})", RemoteWindowListMessage{}},
      {R"({"windows":[{"id":1,"title":"T","subtitle":"S","isSelected":false,"isSimulator":false},
                      {"id":2,"title":"T","subtitle":"S","isSelected":false,"isSimulator":false}]})",
       RemoteWindowListMessage{{windowWith(1), windowWith(2)}}},
      {R"({})", std::nullopt},
      {R"({"windows":null})", std::nullopt},
      {R"({"windows":[{"id":1,"title":"T","subtitle":"S","isSelected":false,"isSimulator":false},
                      {"id":2,"subtitle":"S","isSelected":false,"isSimulator":false}]})",
       std::nullopt},
      {R"({"windows":[{"id":1,"title":"T","subtitle":"S","isSelected":false,"isSimulator":false,
                       "devices":[{"id":"d","name":"n","isSelected":true}]}]})",
       std::nullopt},
  });
  // An empty string is a valid, empty icon, while null or a missing member is refused. "AQID"
  // stands for the bytes 1, 2, 3; "AQ" lacks its padding and is refused.
  expectDecodes<RemoteAppIconMessage>({
      {R"({"appGroupID":"notes","pngData":""})", RemoteAppIconMessage{"notes", Bytes{}}},
      {R"({"appGroupID":"notes","pngData":"AQID"})", RemoteAppIconMessage{"notes", Bytes{1, 2, 3}}},
      {R"({"appGroupID":"notes","pngData":"AQ"})", std::nullopt},
      {R"({"appGroupID":"notes","pngData":null})", std::nullopt},
      {R"({"pngData":"AQID"})", std::nullopt},
  });
}

}  // namespace
}  // namespace quillmere
