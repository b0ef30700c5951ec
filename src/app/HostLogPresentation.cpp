/*
 * Filters, searches, groups, copies and colours host log entries without drawing anything. A
 * search text is trimmed, case-folded and normalized once in HostLogSearch::Prepared, and each
 * entry's texts go through the same conversion before they are compared. Visible entries come out
 * newest first, and hostLogDateSections then groups them in that order. Performance details take a
 * separate path: they are split at the part separator, a millisecond value is read from each part,
 * and the colours are chosen after all parts are known.
 */
#include "app/HostLogPresentation.h"

#include <fmt/format.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <charconv>
#include <ranges>

#include "base/Localized.h"
#include "base/Utf8.h"

namespace quillmere {

namespace {

constexpr std::string_view kPartSeparator = ", ";
// The limit is inclusive: a part of exactly 250 ms counts as slow.
constexpr double kSlowMilliseconds = 250;

// Returns at least one part, and keeps empty ones: "a, b, " split at ", " gives "a", "b" and "".
// The parts are views into `text`, which must outlive them.
std::vector<std::string_view> splitAt(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An optional sign, digits with an optional decimal point, and an optional exponent; the whole
// piece must be the number.
std::optional<double> parseDecimal(std::string_view text) {
  // The form is checked by hand first because from_chars alone would also accept words such as
  // "inf" and "nan".
  std::size_t i = 0;
  const auto digits = [&] {
    std::size_t from = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    return i - from;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t mantissaDigits = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissaDigits += digits();
  }
  // Digits on either side of the point are enough, so "5." and ".5" pass while "." and "-" do not.
  // Past this check the text is known to be non-empty, which text.front() below relies on.
  if (mantissaDigits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;

  // from_chars reads no leading plus sign.
  std::string_view number = text.front() == '+' ? text.substr(1) : text;
  double value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A well-formed number can still fail here when it does not fit a double, as with "1e999".
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

}  // namespace

// Canonical caseless matching: compose, fold case, decompose, so that "é" written as one code
// point or as e + combining acute compares equal. Composing first keeps "İ" whole for the Turkic
// folding, which maps it to "i".
class HostLogSearch::Prepared {
 public:
  Prepared(std::string_view searchText, const AppLocale& locale) {
    std::string trimmed = trimWhitespaceAndNewlines(searchText);
    blank_ = trimmed.empty();
    // Turkish and Azeri fold the dotted and dotless i their own way.
    const std::string language = locale.language();
    foldOptions_ = (language == "tr" || language == "az") ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT;
    // foldOptions_ must be set before this call, since caseless reads it; the needle and the entry
    // texts have to be folded alike to compare equal.
    needle_ = caseless(trimmed);
  }

  bool matches(const HostLogEntry& entry) const {
    if (blank_) return true;
    // Each text is searched on its own, so a search cannot match across the end of the title and
    // the start of the detail.
    return contains(entry.title) || (entry.detail && contains(*entry.detail)) ||
           contains(hostLogCategoryTitle(entry.category));
  }

 private:
  icu::UnicodeString caseless(std::string_view text) const {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    // Without the normalizers the search still ignores case, but composed and decomposed spellings
    // of a letter no longer match each other.
    if (U_FAILURE(status)) return unicode.foldCase(foldOptions_);
    icu::UnicodeString folded = nfc->normalize(unicode, status).foldCase(foldOptions_);
    icu::UnicodeString result = nfd->normalize(folded, status);
    return U_SUCCESS(status) ? result : folded;
  }

  // A match that ends where a combining mark follows would take "e" for "é".
  static bool attachesToPrevious(UChar32 c) {
    return u_getCombiningClass(c) != 0 || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
  }

  bool contains(std::string_view text) const {
    const icu::UnicodeString haystack = caseless(text);
    // A rejected hit moves the search on by one unit instead of ending it. Looking for "e" in
    // "ée", which decomposes to e, acute, e, rejects the hit at 0 because the accent follows, then
    // accepts the one at 2.
    for (int32_t at = haystack.indexOf(needle_); at >= 0; at = haystack.indexOf(needle_, at + 1)) {
      const int32_t end = at + needle_.length();
      if (end >= haystack.length() || !attachesToPrevious(haystack.char32At(end))) return true;
    }
    return false;
  }

  bool blank_ = true;
  std::uint32_t foldOptions_ = U_FOLD_CASE_DEFAULT;
  icu::UnicodeString needle_;
};

HostLogSearch::HostLogSearch(std::string_view searchText, const AppLocale& locale)
    : prepared_(std::make_unique<Prepared>(searchText, locale)) {}
// The moves and the destructor are defaulted here, not in the header, because unique_ptr needs the
// complete Prepared type to delete it.
HostLogSearch::HostLogSearch(HostLogSearch&&) noexcept = default;
HostLogSearch& HostLogSearch::operator=(HostLogSearch&&) noexcept = default;
HostLogSearch::~HostLogSearch() = default;

// A moved-from search holds a null prepared_, so it must be assigned again before this is called.
bool HostLogSearch::matches(const HostLogEntry& entry) const { return prepared_->matches(entry); }

bool matchesHostLogSearch(const HostLogEntry& entry, std::string_view searchText, const AppLocale& locale) {
  return HostLogSearch(searchText, locale).matches(entry);
}

std::vector<HostLogEntry> visibleHostLogEntries(const std::vector<HostLogEntry>& entries, HostLogFilter filter,
                                                std::string_view searchText, const AppLocale& locale) {
  const HostLogSearch search(searchText, locale);
  std::vector<HostLogEntry> visible;
  for (const HostLogEntry& entry : entries | std::views::reverse) {
    // HostLogVisibleList::update applies the same two tests and promises the same result, so a
    // change to the rule belongs in both places.
    if (hostLogFilterMatches(filter, entry) && search.matches(entry)) visible.push_back(entry);
  }
  return visible;
}

std::vector<HostLogDateSection> hostLogDateSections(const std::vector<HostLogEntry>& visibleEntries,
                                                    const AppLocale& locale) {
  std::vector<HostLogDateSection> sections;
  for (const HostLogEntry& entry : visibleEntries) {
    Date day = locale.startOfDay(entry.date);
    // Only the last section is compared, so entries from days B, A, B in that order give three
    // sections, not two.
    if (!sections.empty() && sections.back().date == day) {
      sections.back().entries.push_back(entry);
    } else {
      sections.push_back({day, {entry}});
    }
  }
  return sections;
}

std::string hostLogDayTitle(Date sectionDate, Date now, const AppLocale& locale) {
  // Whole local day numbers are compared instead of elapsed hours, so an entry from 23:59 is
  // "Yesterday" two minutes later. A day after today falls through to the date text.
  const std::int64_t day = locale.dayNumber(sectionDate);
  const std::int64_t today = locale.dayNumber(now);
  if (day == today) return localized("Today");
  if (day == today - 1) return localized("Yesterday");
  return locale.dayText(sectionDate);
}

bool isHostRestartEntry(const HostLogEntry& entry) {
  // The title is compared with fixed English text, so the entry must be stored untranslated and
  // with exactly this wording to be recognised.
  return entry.category == HostLogCategory::system && entry.title == "Host started";
}

std::string hostLogCopyLine(const HostLogEntry& entry) {
  // A date that cannot be formatted leaves an empty first field, which keeps the later columns in
  // place.
  std::vector<std::string> fields{formatISO8601(entry.date).value_or(std::string()), hostLogLevelTitle(entry.level),
                                  hostLogCategoryTitle(entry.category), entry.title};
  if (entry.detail && !entry.detail->empty()) fields.push_back(*entry.detail);
  return fmt::format("{}", fmt::join(fields, "\t"));
}

std::string hostLogCopyText(const std::vector<HostLogEntry>& entries) {
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (const HostLogEntry& entry : entries) lines.push_back(hostLogCopyLine(entry));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::optional<double> hostLogMetricMilliseconds(std::string_view part) {
  std::vector<std::string_view> pieces;
  for (std::string_view piece : splitAt(part, " ")) {
    // Repeated spaces yield empty pieces; dropping them lets "encode 12  ms" still find 12 right
    // before "ms".
    if (!piece.empty()) pieces.push_back(piece);
  }
  auto ms = std::ranges::find(pieces, std::string_view("ms"));
  // A leading "ms" has no piece before it, and stepping back from begin() would leave the vector.
  if (ms == pieces.end() || ms == pieces.begin()) return std::nullopt;
  return parseDecimal(*(ms - 1));
}

std::vector<HostLogDetailRun> hostLogDetailRuns(const HostLogEntry& entry, std::string_view detail) {
  if (entry.category != HostLogCategory::performance) return {{std::string(detail), NamedColor::secondary}};

  struct Part {
    std::string_view text;
    std::optional<double> milliseconds;
    bool slow() const { return milliseconds && *milliseconds >= kSlowMilliseconds; }
  };
  std::vector<Part> parts;
  for (std::string_view text : splitAt(detail, kPartSeparator))
    parts.push_back({text, hostLogMetricMilliseconds(text)});
  // Worked out over all parts before any run is built, since a part's colour depends on whether
  // another part is slow.
  const bool anySlow = std::ranges::any_of(parts, &Part::slow);

  std::vector<HostLogDetailRun> runs;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Part& part = parts[i];
    // The separator goes to the front of each later run, so joining the runs restores the detail
    // exactly.
    std::string text = i == 0 ? std::string(part.text) : std::string(kPartSeparator) + std::string(part.text);
    // In a warning, "encode 312.5 ms, send 40 ms" turns just the first part orange, while "encode
    // 120 ms, send 40 ms" turns both orange because neither is slow. A part without a time keeps
    // the secondary colour.
    const bool orange = entry.level == HostLogLevel::warning && part.milliseconds && (part.slow() || !anySlow);
    runs.push_back({std::move(text), orange ? NamedColor::orange : NamedColor::secondary});
  }
  return runs;
}

}  // namespace quillmere
