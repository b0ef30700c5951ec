/*
 * Maps each host-window tab to its stored text, its translated label and its symbol name, and
 * keeps the chosen tab in the settings. Storing writes the raw text; reading looks it up again and
 * falls back to Connect.
 */
#include "app/HostTab.h"

#include "base/Localized.h"
#include "host/HostSettings.h"

namespace quillmere {

// These texts are the stored format: after renaming one, a setting saved under the old text no
// longer matches and opens Connect.
std::string_view hostTabRawValue(HostTab tab) {
  switch (tab) {
    case HostTab::connect:
      return "connect";
    case HostTab::pairedDevices:
      return "pairedDevices";
    case HostTab::sessions:
      return "sessions";
    case HostTab::log:
      return "log";
  }
  return "connect";
}

// Compares against hostTabRawValue, so both directions share one table; a tab left out of
// kHostTabs could be stored but not read back.
std::optional<HostTab> hostTabFromRawValue(std::string_view text) {
  for (auto tab : kHostTabs) {
    if (hostTabRawValue(tab) == text) return tab;
  }
  return std::nullopt;
}

std::string hostTabLabel(HostTab tab) {
  switch (tab) {
    case HostTab::connect:
      return localized("Connect");
    case HostTab::pairedDevices:
      return localized("Paired Devices");
    case HostTab::sessions:
      return localized("Sessions");
    case HostTab::log:
      return localized("Log");
  }
  return {};
}

std::string_view hostTabSymbolName(HostTab tab) {
  switch (tab) {
    case HostTab::connect:
      return "antenna.radiowaves.left.and.right";
    case HostTab::pairedDevices:
      return "iphone.and.arrow.forward";
    case HostTab::sessions:
      return "clock.arrow.circlepath";
    case HostTab::log:
      return "list.bullet.rectangle";
  }
  return {};
}

HostTab selectedHostTab(const SettingsStore& settings) {
  auto stored = settings.valueOf<std::string>(settings::selectedHostTab);
  if (!stored) return HostTab::connect;
  return hostTabFromRawValue(*stored).value_or(HostTab::connect);
}

void storeSelectedHostTab(SettingsStore& settings, HostTab tab) {
  settings.setValue(settings::selectedHostTab, std::string(hostTabRawValue(tab)));
}

}  // namespace quillmere
