#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// A point in wall-clock time, as seconds since 1970-01-01 00:00:00 UTC (fraction kept).
struct Date {
  double secondsSince1970 = 0;

  // Seconds between 1970-01-01 and the reference date 2001-01-01, both UTC.
  static constexpr double kReferenceOffset = 978307200.0;

  static Date fromReferenceSeconds(double seconds) { return Date{seconds + kReferenceOffset}; }
  double referenceSeconds() const { return secondsSince1970 - kReferenceOffset; }
  Date adding(double seconds) const { return Date{secondsSince1970 + seconds}; }

  auto operator<=>(const Date&) const = default;
  bool operator==(const Date&) const = default;
};

// How a record writes its dates: ISO-8601 whole-second UTC text, or seconds since 2001-01-01.
enum class DateForm { iso8601, referenceSeconds };

// "2025-03-01T08:30:00Z": UTC, the fraction dropped (floored, so dates before 1970 stay in their second).
// Nothing for a date the reader below cannot read back: not finite, or outside the four-digit
// years 0000 to 9999.
std::optional<std::string> formatISO8601(Date date);
// Strict internet date-and-time with whole seconds: four-digit year, a real month and day,
// 00-23 hours, 00-59 minutes, 00-59 seconds, and a zone that is "Z" or an explicit +hh:mm / -hh:mm
// offset. A fraction, a missing zone or anything else is refused.
std::optional<Date> parseISO8601(std::string_view text);

}  // namespace quillmere
