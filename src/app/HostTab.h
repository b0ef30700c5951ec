#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/SettingsStore.h"

namespace quillmere {

// The host window's tabs, in their order; stored by raw text under `selectedHostTab`.
enum class HostTab { connect, pairedDevices, sessions, log };

inline constexpr std::array kHostTabs{HostTab::connect, HostTab::pairedDevices, HostTab::sessions, HostTab::log};

std::string_view hostTabRawValue(HostTab tab);
// Exactly the four raw texts, case-sensitive; nothing for anything else.
std::optional<HostTab> hostTabFromRawValue(std::string_view text);
std::string hostTabLabel(HostTab tab);
std::string_view hostTabSymbolName(HostTab tab);

// The tab to show: the stored text when it names a tab, else Connect. A text that names no tab
// stays stored until a tab is chosen.
HostTab selectedHostTab(const SettingsStore& settings);
void storeSelectedHostTab(SettingsStore& settings, HostTab tab);

}  // namespace quillmere
