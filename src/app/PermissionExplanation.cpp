/*
 * Builds the title and text that explain one of the two permissions, from the pane, whether it is
 * granted and the desktop in use. Screen capture depends on the grant alone. For accessibility the
 * desktop's name list is matched against a table of steps, and these steps go into the advice
 * shown while the grant is missing. Nothing is probed or changed here; the caller supplies each
 * fact.
 */
#include "app/PermissionExplanation.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/Localized.h"

namespace quillmere {

namespace {

// How a desktop turns on the accessibility of its applications, by a name in $XDG_CURRENT_DESKTOP.
constexpr std::string_view kGnomeSteps =
    "Then run \"gsettings set org.gnome.desktop.interface toolkit-accessibility true\".";
constexpr std::string_view kCinnamonSteps =
    "Then run \"gsettings set org.cinnamon.desktop.interface toolkit-accessibility true\".";
// Keys must be lowercase, because the desktop's names are lowercased before the comparison and
// must match a whole key.
constexpr std::pair<std::string_view, std::string_view> kAccessibilitySteps[] = {
    {"gnome", kGnomeSteps},
    {"unity", kGnomeSteps},
    {"budgie", kGnomeSteps},
    {"x-cinnamon", kCinnamonSteps},
    {"cinnamon", kCinnamonSteps},
    {"mate", "Then run \"gsettings set org.mate.interface accessibility true\"."},
    {"xfce", "Then open Settings > Accessibility and turn on \"Enable assistive technologies\"."},
};

std::string lowercase(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Returns a view of a string literal from the table, not of the local names, so it outlives the
// call; it is empty when no name matches. "ubuntu:GNOME" becomes "ubuntu:gnome": "ubuntu" has no
// entry, then "gnome" gives the GNOME command.
std::string_view accessibilitySteps(std::string_view desktop) {
  std::string names = lowercase(desktop);
  // The list is in order of preference: the first name that has steps decides.
  std::size_t start = 0;
  while (start <= names.size()) {
    std::size_t end = names.find(':', start);
    if (end == std::string::npos) end = names.size();
    std::string_view name(names.data() + start, end - start);
    for (const auto& [known, steps] : kAccessibilitySteps) {
      if (name == known) return steps;
    }
    // After the last name end is names.size(), so start passes it and the loop ends. An empty list
    // gets one pass with an empty name, which matches nothing.
    start = end + 1;
  }
  return {};
}

}  // namespace

PermissionExplanation permissionExplanation(PermissionPane pane, bool granted, std::string_view desktop,
                                            bool inputGranted) {
  if (pane == PermissionPane::screenCapture) {
    if (granted) {
      return {localized("Screen Recording"),
              localized("Quillmere captures windows through the X server's Composite extension, which this X server "
                        "offers. Nothing needs to be turned on.")};
    }
    return {localized("Screen Recording"),
            localized("Quillmere captures windows through the X server's Composite extension, which this X server does "
                      "not offer. Use an X11 session whose server has Composite turned on, as Xorg has by default. "
                      "Wayland sessions do not let one program capture the windows of another.")};
  }
  std::string_view steps = accessibilitySteps(desktop);
  if (granted) {
    return {localized("Accessibility"),
            localized("Quillmere sends input through the X server's XTEST extension and reads menus and text fields "
                      "over the accessibility bus. Both are available, so input is ready.")};
  }
  // The steps bring their own leading space, so a desktop without any, such as "KDE", gets the
  // package sentence followed directly by the one about logging out.
  const std::string busSteps = localized("Make sure the at-spi2-core package is installed.") +
                               (steps.empty() ? "" : " " + localized(steps)) + " " +
                               localized("Then log out and back in.");
  // Reached only when the pane is not granted as a whole; a granted pane has returned above,
  // whatever inputGranted says.
  if (inputGranted) {
    return {localized("Accessibility"),
            localized("Quillmere sends input through the X server's XTEST extension, which this X server offers: "
                      "taps, typing, resizing and streaming work. Only the phone's menus and the reading of the "
                      "focused text field need the accessibility bus, which does not answer.") +
                " " + busSteps};
  }
  return {localized("Accessibility"),
          localized("Quillmere needs the X server's XTEST extension to send input, and the accessibility bus to read "
                    "menus and text fields.") +
              " " + busSteps};
}

}  // namespace quillmere
