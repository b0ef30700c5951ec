// The desktop picture sent to clients, the question asked before reading a guarded folder, and the
// permissions refresh.

#include <filesystem>
#include <fstream>

#include "control/PNGImage.h"
#include "host/HostModelControlFixture.h"
#include "host/HostSettings.h"

namespace quillmere {
namespace {

using hosttest::HostModelControlTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

// Puts a PNG on the simulated screen, has the model send it for the selected window, and checks
// the kind 1 packets the phone got, the questions asked and the stored settings. The last test
// covers permissions and needs no picture.
class HostModelDesktopPictureTest : public HostModelControlTest {
 protected:
  // A desktop that asks before programs read the user's folders, unless a test says otherwise.
  HostModelDesktopPictureTest() { h.desktopPictures->setAsksBeforeReadingUserFolders(true); }

  // A small picture at that place below the home folder, shown on the only screen.
  void pictureAt(const std::string& relative) {
    const fs::path file = h.folder.path / "home" / relative;
    fs::create_directories(file.parent_path());
    std::vector<std::uint8_t> rgba(16 * 16 * 4, 0x80);
    auto png = encodePNG(rgba, 16, 16);
    // A failed assertion here leaves only this helper, not the calling test, which would go on
    // without a picture.
    ASSERT_TRUE(png);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, and the
    // whole file is on disk before the screen is pointed at it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    h.desktopPictures->setPicture(h.desktop->screens().front().frame, file);
  }
  // Sends for the window whose id matches the model's selection, and does nothing if none matches.
  // No test here selects a window itself: those that expect a picture put windows on the desktop
  // before start() creates the model.
  void sendForSelection() {
    onMain([&] {
      for (const auto& window : h.model->windows()) {
        if (window.id == h.model->selectedWindowID()) h.model->sendDesktopPicture(window);
      }
    });
  }
  std::vector<std::string> explained() { return settings::explainedWallpaperLocationsValue(*h.settings); }
  bool shown() { return settings::isDesktopWallpaperShown(*h.settings); }
};

TEST_F(HostModelDesktopPictureTest, APictureOutsideGuardedFoldersIsSentAtOnce) {
  usualDesktop();
  start();
  pictureAt("Pictures/Beach.png");
  sendForSelection();
  EXPECT_EQ(take(1).size(), 1u);
  EXPECT_THAT(h.userPrompt->asked(), IsEmpty());
}

TEST_F(HostModelDesktopPictureTest, AGuardedPictureIsReadOnlyAfterThePersonAgrees) {
  usualDesktop();
  start();
  pictureAt("Library/Mobile Documents/com~apple~CloudDocs/Beach.png");
  sendForSelection();
  sendForSelection();  // a second stream start while the question is open asks nothing more
  EXPECT_THAT(take(1), IsEmpty());
  ASSERT_EQ(h.userPrompt->asked().size(), 1u);
  const auto question = h.userPrompt->asked().front();
  EXPECT_EQ(question.messageText, "Show Your Desktop Picture on Paired Devices?");
  EXPECT_THAT(question.buttons, ElementsAre("Continue", "Don\u2019t Show Desktop Picture"));
  EXPECT_EQ(
      question.informativeText.find(
          "Quillmere shows this computer\u2019s desktop picture behind the apps you stream to a paired device.\n\n"),
      0u);

  // The coordinator goes on while the question is open.
  RemoteControlMessage request;
  request.kind = RemoteControlMessage::Kind::requestMenuTree;
  handle(request);
  EXPECT_EQ(take(15).size(), 1u);

  // Answers are button indexes: 0 is Continue, 1 is the refusal, and nullopt closes the question
  // without a choice.
  ASSERT_TRUE(h.userPrompt->answer(0));
  h.run();
  EXPECT_EQ(take(1).size(), 1u);
  EXPECT_THAT(explained(), ElementsAre("iCloudDrive"));
  // iCloudDrive is now among the explained locations, so this send goes out without a question and
  // the count of questions stays at 1.
  sendForSelection();
  EXPECT_EQ(take(1).size(), 1u);
  EXPECT_EQ(h.userPrompt->asked().size(), 1u);
}

TEST_F(HostModelDesktopPictureTest, DecliningTurnsTheFeatureOffAndClosingDecidesNothing) {
  usualDesktop();
  start();
  pictureAt("Library/Mobile Documents/com~apple~CloudDocs/Beach.png");
  sendForSelection();
  ASSERT_TRUE(h.userPrompt->answer(std::nullopt));
  h.run();
  EXPECT_TRUE(shown());
  EXPECT_THAT(h.newLogLines(), IsEmpty());

  // Closing stored no decision, so the same picture raises the question again and the total
  // becomes 2.
  sendForSelection();
  ASSERT_EQ(h.userPrompt->asked().size(), 2u);
  ASSERT_TRUE(h.userPrompt->answer(1));
  h.run();
  EXPECT_FALSE(shown());
  EXPECT_THAT(explained(), IsEmpty());
  EXPECT_THAT(h.newLogLines(),
              ElementsAre(
                  "info stream Desktop picture not shared | The desktop picture is in iCloudDrive. The phone uses "
                  "its own background."));
  sendForSelection();
  EXPECT_THAT(take(1), IsEmpty());
  EXPECT_EQ(h.userPrompt->asked().size(), 2u);
}

TEST_F(HostModelDesktopPictureTest, AcceptedLocationsAreStoredSorted) {
  usualDesktop();
  // Stored out of order before the model starts. Accepting documents has to yield desktop,
  // documents, downloads; merely appending would give downloads, desktop, documents.
  h.settings->store().setValue(settings::explainedWallpaperLocations, std::vector<std::string>{"downloads", "desktop"});
  h.desktopPictures->setUserFolder(UserFolder::documents, h.folder.path / "home" / "Documents");
  start();
  pictureAt("Documents/Beach.png");
  sendForSelection();
  ASSERT_TRUE(h.userPrompt->answer(0));
  h.run();
  EXPECT_THAT(explained(), ElementsAre("desktop", "documents", "downloads"));
}

// A Linux desktop asks nobody before the host reads the user's folders: the picture goes at once
// whenever it can be read.
TEST_F(HostModelDesktopPictureTest, WhereTheDesktopAsksNothingThePictureGoesWithoutAQuestion) {
  h.desktopPictures->setAsksBeforeReadingUserFolders(false);
  h.desktopPictures->setUserFolder(UserFolder::documents, h.folder.path / "home" / "Documents");
  usualDesktop();
  start();
  struct Case {
    const char* picture;
    bool readable;
  };
  const Case cases[] = {
      {"Desktop/Beach.png", true},
      {"Documents/Beach.png", true},
      {"Downloads/Beach.png", true},
      {"Desktop/Broken.png", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.picture);
    pictureAt(c.picture);
    // pictureAt() has written a valid PNG; truncating the file and writing text over it keeps the
    // screen's picture path but leaves content that cannot be decoded.
    if (!c.readable) std::ofstream(h.folder.path / "home" / c.picture, std::ios::trunc) << "not a picture";
    sendForSelection();
    EXPECT_EQ(take(1).size(), c.readable ? 1u : 0u);
  }
  EXPECT_THAT(h.userPrompt->asked(), IsEmpty());
  EXPECT_THAT(explained(), IsEmpty());
}

// Without a screen to ask on, such a picture goes too.
TEST_F(HostModelDesktopPictureTest, AHeadlessHostSendsThePictureFromTheUsersFolders) {
  h.desktopPictures->setAsksBeforeReadingUserFolders(false);
  // Cleared before start() creates the model. With no prompt to inspect, the packet count is the
  // only thing checked.
  h.userPrompt = nullptr;
  usualDesktop();
  start();
  pictureAt("Downloads/Beach.png");
  sendForSelection();
  EXPECT_EQ(take(1).size(), 1u);
}

TEST_F(HostModelDesktopPictureTest, CaptureThatWorksCountsAsGrantedWhateverTheQuickCheckSays) {
  h.screenCaptureGranted = false;
  start();
  EXPECT_FALSE(h.model->permissions().screenCaptureGranted);
  // Seeds what the shell last heard, so that the refresh has a change to announce: a single
  // permissions_changed check-in.
  h.shell.lastReported = HostPermissionState{false, true};
  onMain([&] { h.model->refreshPermissions(); });
  // The quick check still says false; listing the shareable windows works, and that is enough to
  // count as granted.
  EXPECT_TRUE(h.model->permissions().screenCaptureGranted);
  EXPECT_THAT(h.shell.checkIns, ElementsAre("permissions_changed"));

  // Now the listing fails as well, so neither source supports the grant and the refresh withdraws
  // it.
  h.captureSource->setShareableWindowsError(CaptureSourceError{1, "refused"});
  onMain([&] { h.model->refreshPermissions(); });
  EXPECT_FALSE(h.model->permissions().screenCaptureGranted);
}

}  // namespace
}  // namespace quillmere
