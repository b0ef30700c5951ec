/*
 * Keeps a filtered copy of the last application scan and answers lookups and searches from it.
 * Both paths refresh a stale list under the lock first. search() works on the copies that
 * currentEntries() returns, so ranking and moving entries leave the stored list untouched, while
 * entryFor() stops at the first installed match.
 */
#include "control/InstalledApplicationCatalog.h"

#include <algorithm>

#include "base/Utf8.h"
#include "control/LocalizedSearch.h"
#include "control/LocalizedText.h"

namespace quillmere {

InstalledApplicationCatalog::InstalledApplicationCatalog(std::shared_ptr<InstalledApplications> applications,
                                                         const Clock& clock)
    : applications_(std::move(applications)), clock_(clock) {}

// The caller must hold lock_. A list stamped at second 1000 is reused until just before second
// 1120; the steady clock keeps changes of the wall time out of this.
void InstalledApplicationCatalog::scanIfStale() {
  if (scannedAt_ && clock_.steadySeconds() - *scannedAt_ < rescanInterval) return;
  scanned_.clear();
  for (InstalledApplication& found : applications_->scanApplications()) {
    const std::string& identifier = found.bundleIdentifier;
    if (identifier.empty() || identifier.starts_with(ownIdentifierPrefix)) continue;
    scanned_.push_back(std::move(found));
  }
  // Stamped after the scan, so a slow scan does not use up part of the list's lifetime.
  scannedAt_ = clock_.steadySeconds();
}

std::optional<InstalledApplicationCatalog::Entry> InstalledApplicationCatalog::entryFor(std::string_view identifier) {
  std::lock_guard guard(lock_);
  scanIfStale();
  for (const Entry& entry : scanned_) {
    // The identifier is compared first, so the file check under the lock is made only for matching
    // entries.
    if (entry.bundleIdentifier == identifier && applications_->isStillInstalled(entry.url)) return entry;
  }
  return std::nullopt;
}

std::vector<InstalledApplicationCatalog::Entry> InstalledApplicationCatalog::currentEntries() {
  std::vector<Entry> scanned;
  {
    std::lock_guard guard(lock_);
    scanIfStale();
    scanned = scanned_;
  }
  // Every entry's file is looked at outside the lock, so that a launch's lookup does not wait for it.
  std::vector<Entry> entries;
  std::set<std::string, std::less<>> taken;
  for (Entry& entry : scanned) {
    if (taken.count(entry.bundleIdentifier) || !applications_->isStillInstalled(entry.url)) continue;
    // Marked only once an installed entry is found, so a removed copy does not hide a later one.
    // The insertion must come before the move, which may empty the identifier.
    taken.insert(entry.bundleIdentifier);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<InstalledApplicationCatalog::Entry> InstalledApplicationCatalog::search(
    std::string_view query, const std::set<std::string, std::less<>>& excludedIdentifiers, std::size_t limit) {
  std::string trimmed = trimWhitespaceAndNewlines(query);
  if (trimmed.empty()) return {};

  struct Match {
    int score;
    Entry entry;
  };
  std::vector<Match> matches;
  for (Entry& entry : currentEntries()) {
    if (excludedIdentifiers.count(entry.bundleIdentifier) || entry.isBackgroundOnly) continue;
    // Lower is better. For "cal", "Calendar" scores 0, "Local Notes" scores 1, and "Planner" with
    // the identifier "org.sample.calc" scores 2.
    int score = hasPrefixIgnoringCaseAndDiacritics(entry.name, trimmed)      ? 0
                : localizedStandardContains(entry.name, trimmed)             ? 1
                : localizedStandardContains(entry.bundleIdentifier, trimmed) ? 2
                                                                             : -1;
    if (score >= 0) matches.push_back(Match{score, std::move(entry)});
  }
  // Stable, so entries with equal score and equal name keep their scan order.
  std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    if (a.score != b.score) return a.score < b.score;
    return localizedCaseInsensitiveCompare(a.entry.name, b.entry.name) < 0;
  });

  std::vector<Entry> results;
  for (std::size_t i = 0; i < matches.size() && i < limit; ++i) results.push_back(std::move(matches[i].entry));
  return results;
}

}  // namespace quillmere
