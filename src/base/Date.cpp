/*
 * Turns a Date into ISO-8601 UTC text and back with plain integer day counting, without the C
 * library's calendar or time zones. Writing floors to a whole second, splits that into a day
 * number and a second of the day, and turns the day number into a calendar date. Reading checks
 * each fixed position, then goes the other way and takes off the zone offset.
 */
#include "base/Date.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace quillmere {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years run from March here, so January and February count with the year before and a leap day
  // comes last in its year.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 becomes year 1969 with era 4, yoe 369, doy 306 and doe 135080, so 4 * 146097 +
  // 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, with the same March-based years and 400-year eras.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Division rounds toward zero, so a negative z is shifted first: -1 must fall in era -1, or doe
  // would be negative before its cast to unsigned.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  out = value;
  return true;
}

}  // namespace

std::optional<std::string> formatISO8601(Date date) {
  static const double earliest = static_cast<double>(daysFromCivil(0, 1, 1) * 86400);
  static const double end = static_cast<double>(daysFromCivil(10000, 1, 1) * 86400);
  const double whole = std::floor(date.secondsSince1970);
  // Also keeps the cast below defined.
  if (!std::isfinite(whole) || whole < earliest || whole >= end) return std::nullopt;
  auto total = static_cast<std::int64_t>(whole);
  // Floors as well: -1 gives day -1 and second 86399, which is 1969-12-31T23:59:59Z.
  std::int64_t days = total >= 0 ? total / 86400 : (total - 86399) / 86400;
  std::int64_t secondsOfDay = total - days * 86400;
  std::int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, secondsOfDay / 3600, secondsOfDay / 60 % 60,
                     secondsOfDay % 60);
}

std::optional<Date> parseISO8601(std::string_view t) {
  int year, month, day, hour, minute, second;
  // Nineteen characters of date and time plus at least one of zone; this also keeps the fixed
  // indexes below inside the text.
  if (t.size() < 20) return std::nullopt;
  if (!digits(t, 0, 4, year) || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' || !digits(t, 8, 2, day) ||
      (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2, hour) || t[13] != ':' || !digits(t, 14, 2, minute) ||
      t[16] != ':' || !digits(t, 17, 2, second)) {
    return std::nullopt;
  }
  // The month is checked first because daysInMonth uses it as an array index.
  if (month < 1 || month > 12 || day < 1 || day > static_cast<int>(daysInMonth(year, month)) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::string_view zone = t.substr(19);
  int offsetSeconds = 0;
  if (zone == "Z" || zone == "z") {
    offsetSeconds = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh, om;
    if (!digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offsetSeconds = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is how far local time runs ahead of UTC, so it is subtracted: 08:30:00+02:00
  // becomes 06:30:00Z.
  std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
  return Date{static_cast<double>(seconds)};
}

}  // namespace quillmere
