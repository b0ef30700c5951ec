#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Date.h"

namespace quillmere {

// A text of the windows that joins a fixed wording with a name, a count or an address: the wording
// is looked up through localized() with its English as the key, and its one "%@" is replaced by
// `argument`, which is never read as a format.
std::string localizedWithArgument(std::string_view english, std::string_view argument);

// The user's locale, calendar and time zone, with the formatters the windows need. Everything
// that writes a date or groups by day takes one, so that tests pin the locale and the zone and
// results never depend on the machine. Main thread only: the formatters are not thread-safe.
class AppLocale {
 public:
  enum class DurationUnit { hour, minute, second };
  struct DurationComponent {
    DurationUnit unit;
    std::int64_t value;
  };

  // `localeName` in ICU's form ("en_US", "de_DE"); `timeZoneID` an Olson name
  // ("America/New_York"). An unknown zone reads as UTC.
  AppLocale(std::string_view localeName, std::string_view timeZoneID);
  // The process's locale (from the environment) and the system's time zone.
  static AppLocale current();

  AppLocale(AppLocale&&) noexcept;
  AppLocale& operator=(AppLocale&&) noexcept;
  ~AppLocale();

  // "en", "tr", ...
  std::string language() const;

  // Midnight at the start of the day that holds `date`, in this calendar and zone.
  Date startOfDay(Date date) const;
  // A running number of the local day: equal within one day, one higher on the next day.
  std::int64_t dayNumber(Date date) const;

  // Abbreviated date and shortened time: "Dec 13, 2026, 9:39 AM" in English (United States).
  std::string dateTimeText(Date date) const;
  // Abbreviated month, day and year: "Dec 13, 2026" in English (United States).
  std::string dayText(Date date) const;
  // The components in abbreviated units ("1h 5m", "0s"), in the order given; nothing when the
  // locale's formatter fails.
  std::optional<std::string> durationText(const std::vector<DurationComponent>& components) const;

  // Date and time of a log entry, two-digit fields, the hour in the locale's cycle with its day
  // period where it has one: "12/13/2026, 09:39:15 AM" in English (United States), "13.12.2026,
  // 14:05:09" in German.
  std::string logDateTimeText(Date date) const;
  // The time alone: "09:39:15 AM".
  std::string logTimeText(Date date) const;

  // The names as an "and" list of standard width: "Adam and Zoe", "Adam, Ben, and Zoe". The
  // names joined by ", " when the locale has no list format.
  std::string andListText(const std::vector<std::string>& names) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere
