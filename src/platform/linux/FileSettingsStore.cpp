/*
 * Keeps settings in memory through BasicSettingsStore and mirrors them to a JSON file. load runs
 * once, before the base class is built, and sorts the file's entries into values it can decode and
 * unknown ones it only carries along. From then on didChange writes both sets back as a whole
 * file. The folder descriptor doubles as the permission to write: where load resets it or never
 * gets one, the store works in memory only, so a file that could not be read or moved aside is not
 * overwritten.
 */
#include "platform/linux/FileSettingsStore.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/Base64.h"
#include "base/SystemLog.h"

namespace quillmere {
namespace {

constexpr mode_t kSettingsFolderMode = 0700;
constexpr mode_t kSettingsFileMode = 0600;

// Gives nothing for any form it cannot hold exactly; load then keeps the raw JSON under its key
// instead of dropping it.
std::optional<SettingsValue> decodeValue(const Json& json) {
  if (json.is_boolean()) return SettingsValue(json.get<bool>());
  if (json.is_number_integer() && !json.is_number_unsigned()) return SettingsValue(json.get<std::int64_t>());
  if (json.is_number_unsigned()) {
    auto number = json.get<std::uint64_t>();
    // SettingsValue holds signed 64-bit integers: 9223372036854775807 still fits, while
    // 9223372036854775808 would change its value in the cast and so counts as unknown.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return SettingsValue(static_cast<std::int64_t>(number));
  }
  if (json.is_number_float()) return SettingsValue(json.get<double>());
  if (json.is_string()) return SettingsValue(json.get<std::string>());
  if (json.is_array()) {
    std::vector<std::string> texts;
    for (const Json& element : json) {
      // One element that is not a text makes the whole list unknown, since keeping only the texts
      // would lose the rest at the next write. An empty array decodes to an empty list.
      if (!element.is_string()) return std::nullopt;
      texts.push_back(element.get<std::string>());
    }
    return SettingsValue(std::move(texts));
  }
  // Only an object with "data" as its single member counts as bytes. With a second member, or text
  // that is not valid base64, it stays unknown and is written back unchanged.
  if (json.is_object() && json.size() == 1 && json.contains("data") && json["data"].is_string()) {
    if (auto bytes = base64Decode(json["data"].get_ref<const std::string&>())) return SettingsValue(std::move(*bytes));
  }
  return std::nullopt;
}

std::optional<Json> encodeValue(const SettingsValue& value) {
  return std::visit(
      [](const auto& stored) -> std::optional<Json> {
        using T = std::decay_t<decltype(stored)>;
        if constexpr (std::is_same_v<T, double>) {
          // JSON has no form for NaN or infinity, so didChange leaves such a key out of the file
          // and it is gone after the next load.
          if (!std::isfinite(stored)) return std::nullopt;
          return Json(stored);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          // The wrapping object lets decodeValue tell bytes from an ordinary text that happens to
          // look like base64.
          return Json{{"data", base64Encode(stored)}};
        } else {
          return Json(stored);
        }
      },
      value);
}

// Moves an unreadable file out of the way under the first free name, so that nothing overwrites it.
bool keepAside(int folderFd) {
  for (int attempt = 1; attempt <= 100; ++attempt) {
    std::string name = attempt == 1 ? "Settings.unreadable.json" : fmt::format("Settings.unreadable-{}.json", attempt);
    auto existing = readFileAt(folderFd, name);
    // A name is free only when the read succeeds and finds no file. A read error also skips the
    // name, because something may stand there that the rename would replace.
    if (!existing || *existing) continue;
    if (auto renamed = renameAt(folderFd, FileSettingsStore::kFileName, name); !renamed) {
      systemLog(fmt::format("QuillmereSettings could not keep the unreadable settings file aside: {}",
                            std::strerror(renamed.error())));
      return false;
    }
    systemLog(fmt::format("QuillmereSettings kept the unreadable settings file aside as {}", name));
    return true;
  }
  systemLog("QuillmereSettings could not keep the unreadable settings file aside: no free name");
  return false;
}

}  // namespace

FileSettingsStore::Loaded FileSettingsStore::load(const std::filesystem::path& folder) {
  Loaded loaded;
  auto opened = openFolder(folder, true, kSettingsFolderMode, FolderLink::refuse);
  if (!opened) {
    systemLog(fmt::format("QuillmereSettings could not open the settings folder: {}", std::strerror(opened.error())));
    return loaded;
  }
  loaded.folderFd = std::move(*opened);
  int folderFd = loaded.folderFd.get();
  auto content = readFileAt(folderFd, kFileName);
  if (!content) {
    systemLog(fmt::format("QuillmereSettings could not read the settings file: {}", std::strerror(content.error())));
    // Writing would replace a file that may hold the user's settings.
    loaded.folderFd.reset();
    return loaded;
  }
  // No file yet: the store starts empty but keeps the descriptor, so the first change creates the
  // file.
  if (!*content) return loaded;
  auto parsed = parseJson(asText(**content));
  if (!parsed || !parsed->is_object()) {
    systemLog("QuillmereSettings the settings file is not a JSON object");
    // Settings then live in memory only, rather than overwrite the file.
    if (!keepAside(folderFd)) loaded.folderFd.reset();
    return loaded;
  }
  for (const auto& [key, json] : parsed->items()) {
    if (auto value = decodeValue(json)) {
      loaded.values.emplace(key, std::move(*value));
    } else {
      loaded.unknown.emplace(key, json);
    }
  }
  return loaded;
}

// Delegates so that load's result exists before the base class, which needs the values, is
// constructed.
FileSettingsStore::FileSettingsStore(const std::filesystem::path& folder, std::shared_ptr<Executor> mainExecutor)
    : FileSettingsStore(load(folder), std::move(mainExecutor)) {}

FileSettingsStore::FileSettingsStore(Loaded loaded, std::shared_ptr<Executor> mainExecutor)
    : BasicSettingsStore(std::move(mainExecutor), std::move(loaded.values)),
      folderFd_(std::move(loaded.folderFd)),
      unknown_(std::move(loaded.unknown)) {}

void FileSettingsStore::didChange(const SettingsValues& values) {
  if (!folderFd_.valid()) return;
  Json object = Json::object();
  // A value set under a key of unknown form replaces it for good.
  std::erase_if(unknown_, [&](const auto& entry) { return values.count(entry.first) > 0; });
  for (const auto& [key, json] : unknown_) object[key] = json;
  for (const auto& [key, value] : values) {
    // The object starts empty on each change, so a key found in neither map disappears from the
    // file.
    if (auto json = encodeValue(value)) object[key] = std::move(*json);
  }
  std::string text = dumpJson(object);
  auto written = replaceFileAt(folderFd_.get(), kFileName, asBytes(text), kSettingsFileMode);
  // A failed write is only logged. The values stay in memory, and the next change writes the full
  // set again.
  if (!written) {
    systemLog(fmt::format("QuillmereSettings could not write the settings file: {}", std::strerror(written.error())));
  }
}

}  // namespace quillmere
