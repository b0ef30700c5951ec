/*
 * Keeps window sizes in a map that mirrors one JSON object in the settings. Loading fills the map
 * once; remembering and forgetting change it and then write it all back. A size is filed under a
 * key for the window and a broader one for its application, and lookup tries them in that order.
 */
#include "control/RememberedWindowSizeStore.h"

#include <fmt/format.h>

#include <cmath>

#include "base/Json.h"
#include "base/SystemLog.h"
#include "base/Utf8.h"

namespace quillmere {
namespace {

std::optional<RememberedWindowSizeStore::Entry> decodeEntry(const Json& json) {
  auto entry = readJsonFields<RememberedWindowSizeStore::Entry>(json, "RememberedWindowSizeStore.Entry");
  if (!entry) return std::nullopt;
  return *entry;
}

}  // namespace

// The store keeps a pointer to `settings`, which must outlive it. A missing value is the normal
// first start and is not logged. Loading writes nothing back.
RememberedWindowSizeStore RememberedWindowSizeStore::load(SettingsStore& settings) {
  RememberedWindowSizeStore store(&settings);
  auto stored = settings.value(settingsKey);
  if (!stored) return store;
  std::optional<Json> parsed;
  if (const Bytes* data = std::get_if<Bytes>(&*stored)) {
    if (auto json = parseJson(asText(*data))) parsed = std::move(*json);
  }
  if (!parsed || !parsed->is_object()) {
    systemLog("QuillmereWindowSizes the remembered window sizes cannot be read; starting without them");
    return store;
  }
  std::size_t dropped = 0;
  for (const auto& [key, json] : parsed->items()) {
    if (auto entry = decodeEntry(json)) {
      store.entries.emplace(key, *entry);
    } else {
      ++dropped;
    }
  }
  if (dropped > 0) {
    systemLog(fmt::format("QuillmereWindowSizes dropped {} remembered window sizes that cannot be read", dropped));
  }
  return store;
}

// Only the name is lowercased; an identifier is used exactly as given.
std::string RememberedWindowSizeStore::applicationKey(const MirrorWindow& window) {
  return window.applicationBundleIdentifier ? *window.applicationBundleIdentifier : lowercased(window.applicationName);
}

// For example "com.example.notes|Draft". An untitled window's key equals the application-wide one,
// so both then share a single entry.
std::string RememberedWindowSizeStore::windowKey(const MirrorWindow& window) {
  return applicationKey(window) + "|" + window.title;
}

std::string RememberedWindowSizeStore::applicationWideKey(const MirrorWindow& window) {
  return applicationKey(window) + "|";
}

// The application-wide size is the one remembered last. After 800 x 600 for window A and 1000 x
// 700 for B, A still gets 800 x 600, and a new window C gets 1000 x 700.
void RememberedWindowSizeStore::remember(const MirrorWindow& window, double width, double height) {
  entries.insert_or_assign(windowKey(window), Entry{width, height});
  entries.insert_or_assign(applicationWideKey(window), Entry{width, height});
  save();
}

// Other windows of the application keep the sizes stored under their own titles.
void RememberedWindowSizeStore::forget(const MirrorWindow& window) {
  entries.erase(windowKey(window));
  entries.erase(applicationWideKey(window));
  save();
}

std::optional<RememberedWindowSizeStore::Entry> RememberedWindowSizeStore::entry(const MirrorWindow& window) const {
  if (auto found = entries.find(windowKey(window)); found != entries.end()) return found->second;
  if (auto found = entries.find(applicationWideKey(window)); found != entries.end()) return found->second;
  return std::nullopt;
}

void RememberedWindowSizeStore::save() const {
  if (!settings_) return;
  Json object = Json::object();
  for (const auto& [key, entry] : entries) {
    // JSON has no form for NaN or infinity. Returning before setValue leaves the previously stored
    // value untouched rather than half replaced.
    if (!std::isfinite(entry.width) || !std::isfinite(entry.height)) return;
    object[key] = writeJsonFields(entry);
  }
  std::string text = dumpJson(object);
  settings_->setValue(settingsKey, Bytes(text.begin(), text.end()));
}

}  // namespace quillmere
