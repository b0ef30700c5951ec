#pragma once

// The installed applications a client may search and launch: the list of the last scan, rescanned
// once it is rescanInterval old, and searches that rank names starting with the query before names
// containing it before identifiers containing it. Of the entries that share an identifier the
// first one still installed counts: one removed since the scan gives way to the next.
//
// Threads: any thread. One lock guards the list and its age, and is held through a scan, so that a
// caller arriving meanwhile waits and then sees the new list; matching, and looking at whether
// the entries' files are still there, run outside it.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/Clock.h"
#include "platform/InstalledApplications.h"

namespace quillmere {

class InstalledApplicationCatalog final {
 public:
  static constexpr double rescanInterval = 120;
  // Identifiers of the host itself, which it never offers.
  static constexpr std::string_view ownIdentifierPrefix = "com.brevon7.quillmere";

  using Entry = InstalledApplication;

  InstalledApplicationCatalog(std::shared_ptr<InstalledApplications> applications, const Clock& clock = systemClock());
  InstalledApplicationCatalog(const InstalledApplicationCatalog&) = delete;
  InstalledApplicationCatalog& operator=(const InstalledApplicationCatalog&) = delete;

  // The entries of the last scan, in scan order; scanned first when there was none or it is stale.
  std::vector<Entry> currentEntries();
  // The entry of that identifier in currentEntries(), looking at no other entry's file.
  std::optional<Entry> entryFor(std::string_view identifier);

  // At most `limit` entries that match the query (trimmed of white space; nothing for a blank
  // one), best first, leaving out background-only ones and those whose identifier is excluded.
  std::vector<Entry> search(std::string_view query, const std::set<std::string, std::less<>>& excludedIdentifiers,
                            std::size_t limit);

 private:
  // Under lock_.
  void scanIfStale();
  std::shared_ptr<InstalledApplications> applications_;
  const Clock& clock_;
  std::mutex lock_;
  // Every entry of the last scan, in scan order, those that others of their identifier hide too.
  std::vector<Entry> scanned_;
  std::optional<double> scannedAt_;
};

}  // namespace quillmere
