#pragma once

// The sizes a client asked the host to remember, per window (application and title) and per
// application, kept in the settings under "rememberedWindowSizes" as the bytes of one JSON object:
// {"<key>": {"width": <points>, "height": <points>}, ...}. The whole map is written after every
// change. Owned by the coordinator and changed on the main thread only.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/JsonFields.h"
#include "platform/SettingsStore.h"
#include "protocol/MirrorWindow.h"

namespace quillmere {

class RememberedWindowSizeStore {
 public:
  static constexpr std::string_view settingsKey = "rememberedWindowSizes";

  struct Entry {
    double width = 0;
    double height = 0;
    bool operator==(const Entry&) const = default;
    static auto jsonFields() {
      return std::tuple{jsonField("width", &Entry::width), jsonField("height", &Entry::height)};
    }
  };

  // An empty store that writes nowhere.
  RememberedWindowSizeStore() = default;

  // The stored sizes. Entries that cannot be read are dropped one by one, so the others survive
  // (and the next write leaves the bad ones out); a value that is not a JSON object gives an empty
  // store. Either is noted in the system log.
  static RememberedWindowSizeStore load(SettingsStore& settings);

  std::map<std::string, Entry> entries;

  // Remembers the size for the window and for its whole application.
  void remember(const MirrorWindow& window, double width, double height);
  // Forgets the window's size and its application's.
  void forget(const MirrorWindow& window);
  // The window's size, else its application's; nothing when neither is remembered.
  std::optional<Entry> entry(const MirrorWindow& window) const;

  // The bundle identifier, else the application name in lower case.
  static std::string applicationKey(const MirrorWindow& window);
  // The application key, "|" and the title as it is.
  static std::string windowKey(const MirrorWindow& window);
  // The application key and "|".
  static std::string applicationWideKey(const MirrorWindow& window);

 private:
  explicit RememberedWindowSizeStore(SettingsStore* settings) : settings_(settings) {}
  // Writes the whole map; a size that is not a finite number cannot be written, and then nothing is.
  void save() const;

  SettingsStore* settings_ = nullptr;
};

}  // namespace quillmere
