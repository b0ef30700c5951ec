// The desktop picture sent to clients at each stream start, with the question asked first when
// the picture lies in a folder the desktop guards (a Linux desktop guards none, and the picture
// goes at once); and the refresh of the host's two grants.

#include <algorithm>
#include <utility>

#include "base/Localized.h"
#include "host/HostModel.h"
#include "host/HostSettings.h"

namespace quillmere {

namespace {

constexpr std::size_t kContinueButton = 0;

}  // namespace

std::string_view HostModel::locationName(DesktopWallpaperService::ProtectedLocation location) {
  using Location = DesktopWallpaperService::ProtectedLocation;
  switch (location) {
    case Location::iCloudDrive:
      return "iCloudDrive";
    case Location::cloudStorage:
      return "cloudStorage";
    case Location::desktop:
      return "desktop";
    case Location::documents:
      return "documents";
    case Location::downloads:
      return "downloads";
    case Location::photosLibrary:
      return "photosLibrary";
    case Location::externalVolume:
      return "externalVolume";
  }
  return "unknown";
}

bool HostModel::isDesktopWallpaperShown() const { return settings::isDesktopWallpaperShown(*env_.machine.settings); }

void HostModel::rememberExplainedWallpaperLocation(const std::set<std::string>& locations) {
  settings::storeExplainedWallpaperLocations(*env_.machine.settings, locations);
}

void HostModel::sendDesktopPicture(const MirrorWindow& window) {
  assertOnMain();
  if (!isDesktopWallpaperShown() || !wallpaperService_) return;
  auto url = wallpaperService_->desktopImageURL(window);
  if (!url) return;
  if (auto location = wallpaperService_->asksBeforeReadingUserFolders()
                          ? wallpaperService_->protectedLocation(*url, env_.machine.homeFolder)
                          : std::nullopt) {
    const auto explained = settings::explainedWallpaperLocationsValue(*env_.machine.settings);
    const std::string name(locationName(*location));
    if (std::find(explained.begin(), explained.end(), name) == explained.end()) {
      // Nothing is read from there before the person at the computer has agreed; one question at
      // a time.
      if (!isPresentingWallpaperAccessExplainer_) {
        isPresentingWallpaperAccessExplainer_ = true;
        mainHop()([location = *location](HostModel& model) { model.presentWallpaperAccessExplainer(location); });
      }
      return;
    }
  }
  auto image = wallpaperService_->thumbnail(*url);
  if (!image) return;
  frameServer_->publishWallpaper(std::move(*image));
}

void HostModel::presentWallpaperAccessExplainer(DesktopWallpaperService::ProtectedLocation location) {
  assertOnMain();
  if (!env_.desktop.userPrompt) {
    isPresentingWallpaperAccessExplainer_ = false;
    return;
  }
  UserPromptRequest request;
  request.messageText = localized("Show Your Desktop Picture on Paired Devices?");
  request.informativeText =
      localized("Quillmere shows this computer\u2019s desktop picture behind the apps you stream to a paired device.") +
      "\n\n" + DesktopWallpaperService::explanation(location) + "\n\n" +
      localized(
          "Quillmere reads only the desktop picture and sends it only to your paired devices. It doesn\u2019t "
          "look at, change, or upload anything else.");
  request.buttons = {localized("Continue"), localized("Don\u2019t Show Desktop Picture")};
  // The question waits for its answer without holding anything else up; the answer finishes here.
  env_.desktop.userPrompt->ask(std::move(request), [hop = mainHop(), location](std::optional<std::size_t> button) {
    hop([location, button](HostModel& model) {
      const std::string name(locationName(location));
      if (button == kContinueButton) {
        auto explained = settings::explainedWallpaperLocationsValue(*model.env_.machine.settings);
        std::set<std::string> locations(explained.begin(), explained.end());
        locations.insert(name);
        model.rememberExplainedWallpaperLocation(locations);
        model.isPresentingWallpaperAccessExplainer_ = false;
        if (const MirrorWindow* window = model.selectedWindow()) model.sendDesktopPicture(*window);
        return;
      }
      if (button) {
        model.env_.machine.settings->setValue(settings::showDesktopWallpaper, false);
        model.eventLog_->append(HostLogLevel::info, HostLogCategory::stream, "Desktop picture not shared",
                                "The desktop picture is in " + name + ". The phone uses its own background.");
      }
      // A question closed without an answer decides nothing; the next stream start asks again.
      model.isPresentingWallpaperAccessExplainer_ = false;
    });
  });
}

HostPermissionState HostModel::readPermissionGrants() const {
  HostPermissionState state;
  if (env_.desktop.permissionProbe) {
    state.screenCaptureGranted = env_.desktop.permissionProbe->screenCaptureGranted();
    state.accessibilityGranted = env_.desktop.permissionProbe->accessibilityGranted();
  } else {
    state.screenCaptureGranted = env_.desktop.screenCaptureGranted ? env_.desktop.screenCaptureGranted() : false;
    state.accessibilityGranted = env_.desktop.accessibility->readsWindowContents();
  }
  return state;
}

bool HostModel::readInputGrant() const {
  if (env_.desktop.permissionProbe) return env_.desktop.permissionProbe->inputGranted();
  return env_.desktop.accessibility->isProcessTrusted();
}

void HostModel::refreshPermissions() {
  assertOnMain();
  inputGranted_ = readInputGrant();
  setPermissions(readPermissionGrants());
  // Capture may work although the quick check says no; listing the capturable windows tells.
  auto source = env_.desktop.captureSource;
  LiveWindowCaptureService::canReadShareableContent(*source, [source, hop = mainHop()](bool readable) {
    hop([readable](HostModel& model) {
      HostPermissionState state = model.readPermissionGrants();
      if (readable) state.screenCaptureGranted = true;
      model.setPermissions(state);
    });
  });
}

}  // namespace quillmere
