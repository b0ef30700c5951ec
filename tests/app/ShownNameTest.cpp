/*
 * Checks that names taken from phones and from other programs' windows are shown as one line of at
 * most 64 characters, with control, line-breaking and direction-changing characters replaced. The
 * first test runs shownName and shownText on given inputs. The second feeds one hostile name
 * through a fake coordinator and the app's models, and reads back the text of each listed place.
 * The first fixes the rule and the second shows that those places apply it.
 */
#include "app/ShownName.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/AppTestSupport.h"
#include "app/ConnectPaneModel.h"
#include "app/CurrentActivity.h"
#include "app/DeviceSessions.h"
#include "app/FakeCoordinatorTest.h"
#include "app/HostMenuBarMenu.h"
#include "app/HostSettingsModel.h"
#include "app/PairedDevicesPaneModel.h"
#include "app/PendingPairingRequestCard.h"

namespace quillmere {
namespace {

// One of these stands for each replaced character, so a run of two line breaks leaves two of them.
const std::string kSubstitute = "\uFFFD";

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(ShownNameTest, OneLineWithEveryBreakingCharacterVisibleAndLongNamesCut) {
  // Exactly at the limit, so it comes back unchanged. One character more and the name is cut to 63
  // with an ellipsis, which again makes 64. In the same way 40 x and 30 é, 70 characters in 100
  // bytes, become 40 + 23 + 1.
  const std::string sixtyFour(64, 'a');
  struct Case {
    // A std::string and not a character pointer, because one name holds a null byte that would end
    // a C string early.
    std::string name;
    std::string shown;
  } cases[] = {
      {"Ada's iPhone", "Ada's iPhone"},
      {"", ""},
      {"李的 iPhone 📱 Zoë", "李的 iPhone 📱 Zoë"},
      {"Ada's iPhone\n\nAllow Pairing?", "Ada's iPhone\uFFFD\uFFFDAllow Pairing?"},
      {"a\rb\tc\x1b[31md\x7f", "a\uFFFDb c\uFFFD[31md\uFFFD"},
      // A tab alone is a gap in a name, not a break.
      {"Bo's\tiPad", "Bo's iPad"},
      {std::string("nul\0x", 5), "nul\uFFFDx"},
      {"next\u0085line", "next\uFFFDline"},
      {"line\u2028para\u2029end", "line\uFFFDpara\uFFFDend"},
      // Overrides, embeddings, isolates and marks that reorder the text around the name.
      {"\u202Eenohp\u202C", "\uFFFDenohp\uFFFD"},
      {"\u202A\u202B\u202D", "\uFFFD\uFFFD\uFFFD"},
      {"\u2066x\u2067y\u2068z\u2069", "\uFFFDx\uFFFDy\uFFFDz\uFFFD"},
      {"\u200E\u200F\u061C", "\uFFFD\uFFFD\uFFFD"},
      {"bad \xff\xfe bytes", "bad \uFFFD\uFFFD bytes"},
      {sixtyFour, sixtyFour},
      {sixtyFour + "b", std::string(63, 'a') + "\u2026"},
      // Counted in characters, not bytes.
      {std::string(40, 'x') + repeated("é", 30), std::string(40, 'x') + repeated("é", 23) + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(shownName(c.name), c.shown) << c.name;
  // A name of a megabyte, of four-byte characters cut short at the end.
  EXPECT_EQ(shownName(repeated("😀", 262144) + "\xF0\x9F"), repeated("😀", 63) + "\u2026");
  // The limit is an argument here. Three characters fit in 3, so only the line break is replaced.
  EXPECT_EQ(shownText("x\ny", 3), "x\uFFFDy");
  // Four characters do not fit, and the ellipsis counts towards the limit, so two letters remain.
  EXPECT_EQ(shownText("abcd", 3), "ab\u2026");
}

// Every place of the windows that quotes a phone's name or another program's window shows the
// hostile name on one line, unturned.
class ShownNamePlacesTest : public apptest::FakeCoordinatorTest {};

TEST_F(ShownNamePlacesTest, EveryPlaceShowsAHostileNameOnOneLine) {
  // Holds four characters that must not get through: two line feeds, a line separator and a
  // right-to-left override.
  const std::string hostile = "Ada's iPhone\n\nAllow Pairing?\u2028\u202E";
  PendingPairingRequest pending;
  pending.request.phoneIdentity = {"PHONE-1", hostile, QuillmereDeviceKind::iPhone, "iphone"};
  const PairedDevice device = apptest::pairedDevice("D1", hostile);
  auto record = apptest::sessionRecord("S1", hostile, "2026-12-14T09:00:00-05:00", std::nullopt);
  // Puts the name in the session a second time, as its last app, so the device column and the last
  // app column are both put to the test.
  record.selectedWindows.push_back({hostile, hostile, apptest::at("2026-12-14T09:01:00-05:00")});
  auto window = apptest::mirrorWindow(7, hostile, hostile);
  // Sets every value of the fake that the Connect pane and tray entries read, with the hostile
  // window as the selected one.
  auto showOnly = [&](LiveStreamStatus stream, std::vector<ConnectedFrameClient> clients) {
    coordinator->streamStatusValue = std::move(stream);
    coordinator->frameServerStatusValue = FrameServerStatus::online(58224, std::move(clients));
    coordinator->windowsValue = {window};
    coordinator->selectedWindowIDValue = 7;
    coordinator->permissionsValue = {true, true};
  };

  // The entries are closures that run only in the loop below, in table order, and they share the
  // coordinator.
  struct Place {
    const char* name;
    std::function<std::string()> shown;
  } places[] = {
      {"approval card heading", [&] { return PendingPairingRequestCard::make(pending).heading; }},
      {"Connect headline",
       [&] {
         // The later Connect entries and the tray entry read the state set here without setting it
         // again, so they must stay after this one.
         showOnly(LiveStreamStatus::live(hostile), {client(hostile)});
         return connectPaneSnapshot(*coordinator).headline;
       }},
      {"Connect devices row", [&] { return connectPaneSnapshot(*coordinator).devicesRow.detail; }},
      {"Connect availability", [&] { return connectPaneSnapshot(*coordinator).availability; }},
      {"Current Activity title", [&] { return currentActivityHeader(window, false).title; }},
      {"Current Activity subtitle", [&] { return currentActivityHeader(window, false).subtitle; }},
      {"live status", [&] { return liveViewStatusRow(LiveStreamStatus::live(hostile)).detail; }},
      {"starting status", [&] { return liveViewStatusRow(LiveStreamStatus::starting(hostile)).detail; }},
      {"failed status", [&] { return liveViewStatusRow(LiveStreamStatus::failed(hostile)).detail; }},
      {"tray status lines",
       [&] {
         // Titles are joined with nothing between them, so a line break in the result can only
         // come from a title.
         std::string joined;
         for (const auto& item : hostMenuBarItems(*coordinator, false)) joined += item.title;
         return joined;
       }},
      {"removal question", [&] { return removalConfirmation(device.displayName).message; }},
      {"revoke help", [&] { return revokeHelpText(device); }},
      {"handoff recipients", [&] { return handoffRecipientsText({device}, apptest::englishUS()); }},
      {"session device",
       [&] { return sessionCell(record, DeviceSessionsColumn::device, record.startedAt, apptest::englishUS()).text; }},
      {"session last app",
       [&] { return sessionCell(record, DeviceSessionsColumn::lastApp, record.startedAt, apptest::englishUS()).text; }},
  };
  for (const auto& place : places) {
    std::string shown = place.shown();
    EXPECT_EQ(shown.find('\n'), std::string::npos) << place.name << ": " << shown;
    EXPECT_EQ(shown.find("\u2028"), std::string::npos) << place.name;
    EXPECT_EQ(shown.find("\u202E"), std::string::npos) << place.name;
    // Without this check a place that left the name out would pass the three above. The two
    // substitutes in the middle show that the line feeds were replaced and not dropped.
    EXPECT_NE(shown.find("Ada's iPhone" + kSubstitute + kSubstitute + "Allow Pairing?"), std::string::npos)
        << place.name << ": " << shown;
  }
}

}  // namespace
}  // namespace quillmere
