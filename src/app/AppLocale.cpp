/*
 * Turns dates, name lists and durations into text through ICU for one locale and time zone, and
 * finds local day boundaries. The constructor builds the calendar and the formatters once, and the
 * methods then reuse them. Whatever ICU cannot build stays null, and the method that needs it
 * falls back: ISO 8601 for dates, UTC days for day arithmetic, a comma-joined list for names, no
 * value for durations. The day methods set the one shared calendar to their date although they are
 * const, so calls must not overlap.
 */
#include "app/AppLocale.h"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/listformatter.h>
#include <unicode/locid.h>
#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <cmath>

#include "base/Localized.h"

namespace quillmere {

// Only the first "%@" of the translated text is replaced, and the argument is not searched, so a
// name that itself contains "%@" stays as it is. A translation without the placeholder comes back
// unchanged, without the argument.
std::string localizedWithArgument(std::string_view english, std::string_view argument) {
  std::string text = localized(english);
  auto at = text.find("%@");
  if (at != std::string::npos) text.replace(at, 2, argument);
  return text;
}

namespace {

// ICU counts milliseconds since 1970 in a double, so 1.5 seconds becomes 1500.0 and the fraction
// survives.
UDate toUDate(Date date) { return date.secondsSince1970 * 1000.0; }

std::string toUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Each create call hands over a new unit that the caller must own or pass on. The null after the
// switch is reached only by a value outside the enum.
icu::MeasureUnit* createUnit(AppLocale::DurationUnit unit, UErrorCode& status) {
  switch (unit) {
    case AppLocale::DurationUnit::hour:
      return icu::MeasureUnit::createHour(status);
    case AppLocale::DurationUnit::minute:
      return icu::MeasureUnit::createMinute(status);
    case AppLocale::DurationUnit::second:
      return icu::MeasureUnit::createSecond(status);
  }
  return nullptr;
}

// A skeleton names the wanted fields only; the generator picks their order and separators for the
// locale. Null on failure makes Impl::format write ISO 8601 instead.
std::unique_ptr<icu::DateFormat> makeSkeletonFormat(icu::DateTimePatternGenerator& generator, const char16_t* skeleton,
                                                    const icu::Locale& locale, const icu::TimeZone& zone) {
  UErrorCode status = U_ZERO_ERROR;
  // The hour keeps the two digits the skeleton asks for, whichever cycle the locale has.
  icu::UnicodeString pattern = generator.getBestPattern(icu::UnicodeString(skeleton), UDATPG_MATCH_HOUR_FIELD_LENGTH,
                                                        status);
  if (U_FAILURE(status)) return nullptr;
  auto format = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
  if (U_FAILURE(status)) return nullptr;
  // A new format starts in ICU's default zone, so without this call the text would depend on the
  // machine.
  format->setTimeZone(zone);
  return format;
}

}  // namespace

// Keeps the ICU types out of the header. A null calendar or formatter means that ICU could not
// create it, and the methods test for that before use.
struct AppLocale::Impl {
  icu::Locale locale;
  std::unique_ptr<icu::TimeZone> timeZone;
  std::unique_ptr<icu::Calendar> calendar;
  std::unique_ptr<icu::DateFormat> dateTimeFormat;
  std::unique_ptr<icu::DateFormat> dayFormat;
  std::unique_ptr<icu::DateFormat> logDateTimeFormat;
  std::unique_ptr<icu::DateFormat> logTimeFormat;
  std::unique_ptr<icu::ListFormatter> andList;
  std::unique_ptr<icu::MeasureFormat> durationFormat;

  std::string format(const icu::DateFormat* formatter, Date date) const {
    if (!formatter) return formatISO8601(date).value_or(std::string());
    icu::UnicodeString out;
    formatter->format(toUDate(date), out);
    return toUTF8(out);
  }
};

// The locale and the zone come first because everything below is built from them. The status is
// set back to U_ZERO_ERROR before each independent step: ICU calls do nothing when handed a failed
// status, so one failure would otherwise take the later formatters with it.
AppLocale::AppLocale(std::string_view localeName, std::string_view timeZoneID) : impl_(std::make_unique<Impl>()) {
  impl_->locale = icu::Locale(std::string(localeName).c_str());
  // ICU answers an unknown id with a zone that behaves as GMT rather than with null, which is why
  // the zone is dereferenced below without a test.
  impl_->timeZone.reset(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZoneID)));

  UErrorCode status = U_ZERO_ERROR;
  impl_->calendar.reset(icu::Calendar::createInstance(*impl_->timeZone, impl_->locale, status));
  if (U_FAILURE(status)) impl_->calendar.reset();

  // This factory has no status argument and reports failure by returning null.
  impl_->dateTimeFormat.reset(
      icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, impl_->locale));
  if (impl_->dateTimeFormat) impl_->dateTimeFormat->setTimeZone(*impl_->timeZone);

  status = U_ZERO_ERROR;
  std::unique_ptr<icu::DateTimePatternGenerator> generator(
      icu::DateTimePatternGenerator::createInstance(impl_->locale, status));
  if (U_SUCCESS(status)) {
    // "j" is the locale's hour with its day period where the locale counts twelve hours: a
    // 12-hour time without AM or PM would read 19:22 as 07:22.
    impl_->dayFormat = makeSkeletonFormat(*generator, u"yMMMd", impl_->locale, *impl_->timeZone);
    impl_->logDateTimeFormat = makeSkeletonFormat(*generator, u"yMMddjjmmss", impl_->locale, *impl_->timeZone);
    impl_->logTimeFormat = makeSkeletonFormat(*generator, u"jjmmss", impl_->locale, *impl_->timeZone);
  }

  status = U_ZERO_ERROR;
  impl_->andList.reset(
      icu::ListFormatter::createInstance(impl_->locale, ULISTFMT_TYPE_AND, ULISTFMT_WIDTH_WIDE, status));
  if (U_FAILURE(status)) impl_->andList.reset();

  // The narrow width is the abbreviated one: "1h 5m" rather than "1 hr, 5 min".
  status = U_ZERO_ERROR;
  // The constructor yields an object even when it fails, so it is held locally and moved into the
  // member only on success. Otherwise a non-null member would not mean a usable one.
  auto durationFormat = std::make_unique<icu::MeasureFormat>(impl_->locale, UMEASFMT_WIDTH_NARROW, status);
  if (U_SUCCESS(status)) impl_->durationFormat = std::move(durationFormat);
}

// The host's zone is passed on by its id, from which the constructor creates its own zone object.
AppLocale AppLocale::current() {
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
  icu::UnicodeString id;
  zone->getID(id);
  return AppLocale(icu::Locale::getDefault().getName(), toUTF8(id));
}

// Defaulted here because unique_ptr needs the complete Impl to destroy it. A moved-from AppLocale
// has no Impl, so it may only be assigned to or destroyed.
AppLocale::AppLocale(AppLocale&&) noexcept = default;
AppLocale& AppLocale::operator=(AppLocale&&) noexcept = default;
AppLocale::~AppLocale() = default;

std::string AppLocale::language() const { return impl_->locale.getLanguage(); }

// Clears the local time fields and lets the calendar work out the instant again, with the zone's
// offset at that midnight. In New York, 14:39 UTC on 13 December 2026 is 09:39 local, and the
// result is 05:00 UTC.
Date AppLocale::startOfDay(Date date) const {
  UErrorCode status = U_ZERO_ERROR;
  icu::Calendar* calendar = impl_->calendar.get();
  if (calendar) {
    calendar->setTime(toUDate(date), status);
    calendar->set(UCAL_HOUR_OF_DAY, 0);
    calendar->set(UCAL_MINUTE, 0);
    calendar->set(UCAL_SECOND, 0);
    calendar->set(UCAL_MILLISECOND, 0);
    // A failure in setTime is still in the status here, so the one test below covers both calls.
    UDate start = calendar->getTime(status);
    if (U_SUCCESS(status)) return Date{start / 1000.0};
  }
  // Without a calendar the day is the UTC day. Rounding down matters before 1970: one second
  // before the epoch gives -86400, where truncation would give 0.
  return Date{std::floor(date.secondsSince1970 / 86400.0) * 86400.0};
}

// The calendar's Julian day changes at local midnight, not at noon. Numbers are meant for
// comparison with each other: 1 January 1970 is 2440588 here but 0 in the fallback.
std::int64_t AppLocale::dayNumber(Date date) const {
  UErrorCode status = U_ZERO_ERROR;
  icu::Calendar* calendar = impl_->calendar.get();
  if (calendar) {
    calendar->setTime(toUDate(date), status);
    std::int32_t julianDay = calendar->get(UCAL_JULIAN_DAY, status);
    if (U_SUCCESS(status)) return julianDay;
  }
  return static_cast<std::int64_t>(std::floor(date.secondsSince1970 / 86400.0));
}

std::string AppLocale::dateTimeText(Date date) const { return impl_->format(impl_->dateTimeFormat.get(), date); }

std::string AppLocale::dayText(Date date) const { return impl_->format(impl_->dayFormat.get(), date); }

std::string AppLocale::logDateTimeText(Date date) const { return impl_->format(impl_->logDateTimeFormat.get(), date); }

std::string AppLocale::logTimeText(Date date) const { return impl_->format(impl_->logTimeFormat.get(), date); }

std::string AppLocale::andListText(const std::vector<std::string>& names) const {
  std::vector<icu::UnicodeString> items;
  items.reserve(names.size());
  for (const auto& name : names) items.push_back(icu::UnicodeString::fromUTF8(name));
  if (impl_->andList) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out;
    impl_->andList->format(items.data(), static_cast<std::int32_t>(items.size()), out, status);
    if (U_SUCCESS(status)) return toUTF8(out);
  }
  std::string joined;
  // The separator goes in front of a name once there is text before it, so a single name comes out
  // unchanged.
  for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
  return joined;
}

// No value also for an empty list. Zero components are kept, so dropping a leading "0h" is up to
// the caller; hour 1 and minute 5 give "1h 5m" in English.
std::optional<std::string> AppLocale::durationText(const std::vector<DurationComponent>& components) const {
  if (!impl_->durationFormat || components.empty()) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::vector<icu::Measure> measures;
  measures.reserve(components.size());
  for (const auto& component : components) {
    icu::MeasureUnit* unit = createUnit(component.unit, status);  // adopted by the measure
    if (U_FAILURE(status)) return std::nullopt;
    measures.emplace_back(icu::Formattable(static_cast<int64_t>(component.value)), unit, status);
    if (U_FAILURE(status)) return std::nullopt;
  }
  icu::UnicodeString out;
  icu::FieldPosition position;
  impl_->durationFormat->formatMeasures(measures.data(), static_cast<std::int32_t>(measures.size()), out, position,
                                        status);
  if (U_FAILURE(status) || out.isEmpty()) return std::nullopt;
  return toUTF8(out);
}

}  // namespace quillmere
