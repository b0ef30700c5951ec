/*
 * Reads the desktop entries below a list of root folders into a map keyed by id and answers
 * lookups from it. Each lookup takes the mutex, compares the folder times noted at the last scan
 * with those on disk, rescans all roots if one differs, and returns a copy of the entry it finds.
 * A scan walks the roots in order, and the first parsed file with an id keeps it. Entries without
 * a name are dropped only when the scan ends, so until then they block the same id in later roots.
 */
#include "platform/linux/DesktopEntryIndex.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "base/Utf8.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

// Desktop-entry folders nest at most a few levels; deeper ones are not read.
constexpr int kDeepestIndexFolder = 4;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// LC_ALL overrides LC_MESSAGES, which overrides LANG; an empty one is passed over as if unset.
std::string messagesLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string value = environment(name);
    if (!value.empty()) return value;
  }
  return {};
}

// Undoes the escapes of a desktop-entry string value.
std::string unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    char next = value[++i];
    switch (next) {
      case 's':
        out.push_back(' ');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      default:
        // Any other escaped character stands for itself, so a doubled backslash gives one and "\;"
        // gives ";".
        out.push_back(next);
        break;
    }
  }
  return out;
}

struct ParsedEntry {
  std::map<std::string, std::string, std::less<>> values;
  std::map<std::string, std::string, std::less<>> names;
};

// The [Desktop Entry] group of a file; nothing when it cannot be read.
std::optional<ParsedEntry> parse(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  ParsedEntry parsed;
  bool inMainGroup = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Other groups, such as desktop actions, can have Name and Icon keys of their own, which
      // must not mix with the entry's.
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = trimWhitespaceAndNewlines(line.substr(0, equals));
    // Trimming comes before unescaping, so that a space written as "\s" at either end of the value
    // survives.
    std::string value = unescape(trimWhitespaceAndNewlines(line.substr(equals + 1)));
    if (key == "Name" || key.starts_with("Name[")) {
      parsed.names.emplace(key, sanitizeUTF8(value));
    } else {
      parsed.values.emplace(key, sanitizeUTF8(value));
    }
  }
  return parsed;
}

bool isTrue(const ParsedEntry& entry, std::string_view key) {
  auto found = entry.values.find(key);
  return found != entry.values.end() && found->second == "true";
}

std::optional<std::string> valueOf(const ParsedEntry& entry, std::string_view key) {
  auto found = entry.values.find(key);
  if (found == entry.values.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) { return lowercased(a) == lowercased(b); }

std::string_view lastDottedPart(std::string_view id) {
  std::size_t dot = id.rfind('.');
  return dot == std::string_view::npos ? id : id.substr(dot + 1);
}

}  // namespace

// Tries keys from most to least specific. For "pt_BR.UTF-8@euro" the modifier "euro" is cut off
// first, then ".UTF-8", which leaves language "pt" and country "BR"; the keys tried are
// pt_BR@euro, pt_BR, pt@euro and pt, then the plain Name. Without that one too the result is
// empty, which makes scan drop the entry.
std::string localizedEntryName(const std::map<std::string, std::string, std::less<>>& names, std::string_view locale) {
  // lang_COUNTRY.ENCODING@MODIFIER: the encoding takes no part.
  std::string_view modifier;
  if (std::size_t at = locale.find('@'); at != std::string_view::npos) {
    modifier = locale.substr(at + 1);
    locale = locale.substr(0, at);
  }
  if (std::size_t dot = locale.find('.'); dot != std::string_view::npos) locale = locale.substr(0, dot);
  std::string_view language = locale.substr(0, locale.find('_'));
  std::string_view country = locale.find('_') == std::string_view::npos ? std::string_view()
                                                                        : locale.substr(locale.find('_') + 1);
  std::vector<std::string> keys;
  if (!country.empty() && !modifier.empty())
    keys.push_back(std::string(language) + "_" + std::string(country) + "@" + std::string(modifier));
  if (!country.empty()) keys.push_back(std::string(language) + "_" + std::string(country));
  if (!modifier.empty()) keys.push_back(std::string(language) + "@" + std::string(modifier));
  if (!language.empty()) keys.push_back(std::string(language));
  for (const std::string& key : keys) {
    if (auto found = names.find("Name[" + key + "]"); found != names.end()) return found->second;
  }
  auto plain = names.find("Name");
  return plain == names.end() ? std::string() : plain->second;
}

DesktopEntryIndex::DesktopEntryIndex(std::vector<fs::path> folders) : roots_(std::move(folders)) {}

std::vector<fs::path> xdgDataFolders() {
  std::vector<fs::path> folders;
  std::string dataHome = environment("XDG_DATA_HOME");
  if (fs::path(dataHome).is_absolute()) {
    folders.push_back(fs::path(dataHome));
  } else if (std::string home = environment("HOME"); !home.empty()) {
    folders.push_back(fs::path(home) / ".local/share");
  }
  std::string dataDirs = environment("XDG_DATA_DIRS");
  if (dataDirs.empty()) dataDirs = "/usr/local/share:/usr/share";
  std::size_t start = 0;
  // With "/a:/b" (length 5) start goes 0, 3, 6 and the loop ends; an empty part, as after a
  // trailing colon, is not absolute and is dropped.
  while (start <= dataDirs.size()) {
    std::size_t end = dataDirs.find(':', start);
    if (end == std::string::npos) end = dataDirs.size();
    fs::path folder = dataDirs.substr(start, end - start);
    // Relative entries are invalid and ignored.
    if (folder.is_absolute()) folders.push_back(folder);
    start = end + 1;
  }
  return folders;
}

std::vector<fs::path> DesktopEntryIndex::standardFolders() {
  std::vector<fs::path> folders = xdgDataFolders();
  for (fs::path& folder : folders) folder /= "applications";
  return folders;
}

void DesktopEntryIndex::refreshIfChanged() {
  bool changed = !hasScanned_;
  for (const auto& [folder, time] : scanned_) {
    std::error_code error;
    if (fs::last_write_time(folder, error) != time || error) {
      changed = true;
      break;
    }
  }
  // A root folder that appeared since the last scan.
  for (const fs::path& root : roots_) {
    std::error_code error;
    // scanned_ holds only folders whose time could be read, so a root that was missing at the last
    // scan is noticed only here.
    if (!changed && !scanned_.count(root) && fs::is_directory(root, error)) changed = true;
  }
  if (changed) scan();
}

void DesktopEntryIndex::scan() {
  hasScanned_ = true;
  scanned_.clear();
  entries_.clear();
  std::string locale = messagesLocale();
  for (const fs::path& root : roots_) {
    std::vector<std::pair<fs::path, int>> folders{{root, 0}};
    while (!folders.empty()) {
      auto [folder, depth] = folders.back();
      folders.pop_back();
      std::error_code error;
      // Taken before the folder is listed, so that a change made during the listing shows up as a
      // newer time at the next lookup.
      auto time = fs::last_write_time(folder, error);
      if (error) continue;
      scanned_.emplace(folder, time);
      for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        std::error_code kindError;
        if (it->is_directory(kindError)) {
          // is_directory follows symbolic links, so the depth limit also ends a walk through a
          // link that points back up. The root has depth 0, and folders down to depth 4 are read.
          if (depth < kDeepestIndexFolder) folders.emplace_back(path, depth + 1);
          continue;
        }
        if (path.extension() != ".desktop") continue;
        // For kde/viewer.desktop below the root this gives kde/viewer, then kde-viewer. Only the
        // last extension goes, so org.example.Viewer.desktop keeps its inner dots.
        std::string id = fs::relative(path, root, kindError).replace_extension().string();
        if (kindError) continue;
        std::replace(id.begin(), id.end(), '/', '-');
        // The first folder that has an id decides, even when its entry hides the application.
        if (entries_.count(id)) continue;
        auto parsed = parse(path);
        if (!parsed) continue;
        DesktopEntry entry;
        entry.id = id;
        entry.path = path;
        bool usable = valueOf(*parsed, "Type") == "Application" && !isTrue(*parsed, "Hidden");
        entry.name = localizedEntryName(parsed->names, locale);
        entry.startupWMClass = valueOf(*parsed, "StartupWMClass");
        entry.icon = valueOf(*parsed, "Icon");
        entry.noDisplay = isTrue(*parsed, "NoDisplay") || !usable;
        // An empty name marks the entry for removal after the scan; a usable entry with NoDisplay
        // set keeps its name and can still be matched to a window.
        if (!usable) entry.name.clear();
        entries_.emplace(id, std::move(entry));
      }
    }
  }
  // Hidden or non-application entries only stood in the way of lower ones; they match nothing.
  std::erase_if(entries_, [](const auto& item) { return item.second.name.empty(); });
}

std::optional<DesktopEntry> DesktopEntryIndex::entry(std::string_view id) {
  // The mutex covers refreshing and lookup together, because a scan in another thread rebuilds the
  // map; the result is a copy for the same reason.
  std::lock_guard guard(mutex_);
  refreshIfChanged();
  auto found = entries_.find(id);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

std::optional<DesktopEntry> DesktopEntryIndex::entryForWindow(std::string_view instanceName, std::string_view className,
                                                              const std::optional<std::string>& gtkApplicationID) {
  std::lock_guard guard(mutex_);
  refreshIfChanged();
  // StartupWMClass is compared exactly, letter case included, and empty window names are skipped.
  // If several entries fit, the first in id order wins.
  for (const auto& [id, entry] : entries_) {
    if (entry.startupWMClass && ((!className.empty() && *entry.startupWMClass == className) ||
                                 (!instanceName.empty() && *entry.startupWMClass == instanceName))) {
      return entry;
    }
  }
  if (gtkApplicationID) {
    if (auto found = entries_.find(*gtkApplicationID); found != entries_.end()) return found->second;
  }
  // The instance name is tried fully, whole ids before last parts, before the class name gets its
  // turn. For the instance "viewer" an id "viewer" beats "org.example.viewer", although the latter
  // comes first in the map.
  for (std::string_view name : {instanceName, className}) {
    if (name.empty()) continue;
    for (const auto& [id, entry] : entries_) {
      if (equalIgnoringCase(id, name)) return entry;
    }
    for (const auto& [id, entry] : entries_) {
      if (equalIgnoringCase(lastDottedPart(id), name)) return entry;
    }
  }
  return std::nullopt;
}

}  // namespace quillmere
