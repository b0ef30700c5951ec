/*
 * Checks the JSON layer through one sample record whose members cover integers of several widths,
 * a double, an enum and optional values. Its fromJson pulls the members out with an ObjectReader,
 * which ends in either the record or a single error, and its toJson writes them with an
 * ObjectWriter. Tests of single values start from a minimal valid object and change one member.
 * Others cover the limits of dates, what the parsers refuse, and containers.
 */
#include "base/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace quillmere {
namespace {

enum class Fruit { apple, pear };
}  // namespace

// A specialization must stand in a namespace that encloses the template, so the unnamed namespace
// is closed before it and opened again after it.
template <>
struct EnumCases<Fruit> {
  // In the order of the enumerators: "pear" is at index 1 and reads as Fruit::pear. Case matters,
  // so "Pear" is refused.
  static constexpr std::array names{"apple", "pear"};
};

namespace {

struct Sample {
  std::uint16_t port = 0;
  std::uint32_t window = 0;
  std::uint64_t sequence = 0;
  std::int64_t count = 0;
  double ratio = 0;
  Fruit fruit = Fruit::apple;
  std::optional<std::string> note;
  std::optional<Rect> frame;
  std::optional<Bytes> data;
  std::optional<Date> at;
  bool operator==(const Sample&) const = default;

  // The error names the first member that failed in this order. Given only a port, it is
  // "Sample.window: missing", although sequence and others are missing as well.
  static Result<Sample, DecodeError> fromJson(const Json& json) {
    ObjectReader r(json, "Sample");
    Sample v;
    v.port = r.required<std::uint16_t>("port");
    v.window = r.required<std::uint32_t>("window");
    v.sequence = r.required<std::uint64_t>("sequence");
    v.count = r.required<std::int64_t>("count");
    v.ratio = r.required<double>("ratio");
    v.fruit = r.required<Fruit>("fruit");
    v.note = r.optional<std::string>("note");
    v.frame = r.optional<Rect>("frame");
    v.data = r.optional<Bytes>("data");
    v.at = r.optionalDate("at", DateForm::iso8601);
    // Reads carry on after a failure, so v may be only partly filled; finish decides whether it is
    // handed out or the error is.
    return r.finish(std::move(v));
  }
  Json toJson() const {
    return ObjectWriter()
        .set("port", port)
        .set("window", window)
        .set("sequence", sequence)
        .set("count", count)
        .set("ratio", ratio)
        .set("fruit", fruit)
        .setOptional("note", note)
        .setOptional("frame", frame)
        .setOptional("data", data)
        .setOptionalDate("at", at, DateForm::iso8601)
        .build();
  }
};

// Holds the required members and no optional one, so a test's own change is the only thing that
// can make decoding fail.
constexpr const char* kBase = R"({"port":1,"window":2,"sequence":3,"count":-4,"ratio":0.5,"fruit":"pear"})";

// Replaces a member of kBase, or adds it when the key is new, as with the optional members and
// "unknownMember".
Json withMember(const char* key, const Json& value) {
  Json j = Json::parse(kBase);
  j[key] = value;
  return j;
}

TEST(JsonTest, DecodesEveryFieldForm) {
  Json j = Json::parse(kBase);
  j["note"] = "hi";
  // A rectangle is a pair of pairs, position and then size; the flat form [1, 2, 3, 4] is refused
  // in the table below.
  j["frame"] = Json::parse("[[1, 2.5], [3, 4]]");
  j["data"] = "AQID";
  j["at"] = "2025-03-01T08:30:00Z";
  auto decoded = Sample::fromJson(j);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->port, 1);
  EXPECT_EQ(decoded->count, -4);
  EXPECT_EQ(decoded->fruit, Fruit::pear);
  EXPECT_EQ(decoded->frame, (Rect{1, 2.5, 3, 4}));
  EXPECT_EQ(decoded->data, (Bytes{1, 2, 3}));
  // The date text above as seconds since 1970.
  EXPECT_EQ(decoded->at, Date{1740817800});
  EXPECT_EQ(decoded->toJson(), j);
}

TEST(JsonTest, MemberValueTable) {
  struct Case {
    const char* key;
    Json value;
    bool ok;
  };
  // Integers are judged by value and not by how they are written: 1.0 is a valid port and 1.5 is
  // not. The rows sit on both sides of each range's end, such as 65535 and 65536, and 1e20 lies
  // beyond 64 bits. Null is refused for a required member but accepted for an optional one, and
  // base64 needs its padding, so "AQI" fails where "AQI=" passes.
  const Case cases[] = {
      {"port", 65535, true},
      {"port", 65536, false},
      {"port", -1, false},
      {"port", 1.0, true},
      {"port", 1.5, false},
      {"port", "1", false},
      {"port", nullptr, false},
      {"window", 4294967295u, true},
      {"window", 4294967296u, false},
      {"window", -1, false},
      {"sequence", std::numeric_limits<std::uint64_t>::max(), true},
      {"sequence", -1, false},
      {"sequence", 1e20, false},
      {"count", std::numeric_limits<std::int64_t>::min(), true},
      {"count", 9223372036854775808u, false},
      {"count", 2.0, true},
      {"ratio", 1, true},
      {"ratio", "0.5", false},
      {"fruit", "Pear", false},
      {"fruit", "banana", false},
      {"fruit", 1, false},
      {"note", nullptr, true},
      {"note", 5, false},
      {"frame", Json::parse("[[1, 2], [3]]"), false},
      {"frame", Json::parse("[1, 2, 3, 4]"), false},
      {"data", "AQI", false},
      {"data", "AQI=", true},
      {"data", "AQ*=", false},
      {"at", "2025-13-01T08:30:00Z", false},
      {"at", "2025-03-01T08:30:00", false},
      {"at", 3, false},
      {"unknownMember", "ignored", true},
  };
  for (const auto& c : cases) {
    auto decoded = Sample::fromJson(withMember(c.key, c.value));
    EXPECT_EQ(decoded.ok(), c.ok) << c.key << " = " << c.value.dump();
  }
}

TEST(JsonTest, ExactIntegersSurviveTheirWholeRange) {
  // A double cannot hold this value and would round it to 2^64, so the test passes only if the
  // number stays an integer all the way.
  auto decoded = Sample::fromJson(withMember("sequence", std::numeric_limits<std::uint64_t>::max() - 1));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->sequence, std::numeric_limits<std::uint64_t>::max() - 1);
  decoded = Sample::fromJson(withMember("count", std::numeric_limits<std::int64_t>::max()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->count, std::numeric_limits<std::int64_t>::max());
}

TEST(JsonTest, OneErrorForTheWholeRecordAndNotAnObject) {
  auto missing = Sample::fromJson(Json::parse(R"({"port":1})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Sample.window: missing");
  EXPECT_FALSE(Sample::fromJson(Json::array()));
}

TEST(JsonTest, WriterRefusesNonFiniteNumbers) {
  Sample s;
  s.ratio = std::numeric_limits<double>::quiet_NaN();
  // JSON has no form for NaN or infinity, so the whole record is refused.
  EXPECT_FALSE(encodeJson(s));
  s.ratio = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(encodeJson(s));
  s.ratio = 0.25;
  EXPECT_TRUE(encodeJson(s));
}

TEST(JsonTest, WritersRefuseDatesTheReaderCannotRead) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double secondsSince1970;
    DateForm form;
    std::optional<Json> written;  // none: refused
  };
  // Text dates cover the years 0000 to 9999. A fraction is rounded down, so 253402300799.9 is
  // still the last second of 9999, while -62167219200.5 falls into the year before 0.
  const Case cases[] = {
      {"last second of year 9999", 253402300799.9, DateForm::iso8601, Json("9999-12-31T23:59:59Z")},
      {"year 10000", 253402300800.0, DateForm::iso8601, std::nullopt},
      {"first second of year 0", -62167219200.0, DateForm::iso8601, Json("0000-01-01T00:00:00Z")},
      {"before year 0", -62167219200.5, DateForm::iso8601, std::nullopt},
      {"far beyond any integer", 1e300, DateForm::iso8601, std::nullopt},
      {"NaN as text", nan, DateForm::iso8601, std::nullopt},
      {"infinity as text", infinity, DateForm::iso8601, std::nullopt},
      {"minus infinity as text", -infinity, DateForm::iso8601, std::nullopt},
      // Seconds since 2001 read back whatever their size, as long as they are finite.
      {"far future as seconds", 1e300, DateForm::referenceSeconds, Json(1e300 - Date::kReferenceOffset)},
      {"NaN as seconds", nan, DateForm::referenceSeconds, std::nullopt},
      {"infinity as seconds", infinity, DateForm::referenceSeconds, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Date date{c.secondsSince1970};
    if (!c.written) {
      EXPECT_THROW(writeDate(date, c.form), UnwritableValue);
      Sample sample;
      sample.at = date;
      // Sample writes its date as text, so encoding it says nothing about the rows for seconds.
      if (c.form == DateForm::iso8601) {
        EXPECT_FALSE(encodeJson(sample));
      }
      continue;
    }
    Json written = writeDate(date, c.form);
    EXPECT_EQ(written, *c.written);
    // The reader takes members of an object, so the bare value is wrapped in one first.
    Json object = Json::object();
    object["at"] = written;
    ObjectReader reader(object, "Dated");
    Date back = reader.requiredDate("at", c.form);
    ASSERT_TRUE(reader.ok());
    // Text keeps whole seconds only: 253402300799.9 comes back as 253402300799. The form in
    // seconds keeps the value, and 1e300 is so large that taking the offset off and adding it
    // again does not change it.
    EXPECT_EQ(back.secondsSince1970, c.form == DateForm::iso8601 ? std::floor(c.secondsSince1970) : c.secondsSince1970);
  }
}

TEST(JsonTest, OptionalMembersWithoutValueAreLeftOut) {
  Sample s;
  Json j = s.toJson();
  EXPECT_FALSE(j.contains("note"));
  EXPECT_FALSE(j.contains("at"));
}

TEST(JsonTest, ParseRefusesBadInputWithoutThrowing) {
  // The last text is given its length, 10, because a plain literal would end at the zero byte and
  // leave a valid "{}". In the one before it, 0xC3 starts a two-byte character that 0x28 cannot
  // complete.
  const std::string cases[] = {"",
                               "{",
                               "{\"a\":1} x",
                               "\xff",
                               std::string(100, '[') + std::string(100, ']'),
                               "{\"a\":\"\xc3\x28\"}",
                               std::string("{}\0garbage", 10)};
  for (const auto& text : cases) {
    EXPECT_FALSE(parseJson(text)) << text;
    EXPECT_FALSE(parseClientJson(text)) << text;
  }
  // Sixty levels of nesting are accepted and the hundred above are not, so the depth limit lies
  // between them.
  EXPECT_TRUE(parseJson(std::string(60, '[') + std::string(60, ']')));
  EXPECT_TRUE(parseClientJson(std::string(60, '[') + std::string(60, ']')));
  // Brackets inside a string are text and add no depth.
  EXPECT_TRUE(parseJson(R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})"));
}

TEST(JsonTest, DumpReplacesInvalidUTF8) {
  Json j = Json::object();
  // The literal is split because "b" is a hex digit and would otherwise become part of the \xff
  // escape.
  j["name"] = std::string(
      "a\xff"
      "b");
  // The bytes EF BF BD are U+FFFD, the replacement character, which takes the place of the bad
  // byte.
  EXPECT_EQ(dumpJson(j),
            "{\"name\":\"a\xef\xbf\xbd"
            "b\"}");
}

TEST(JsonTest, MapsAndArraysFailWhole) {
  std::map<std::string, std::vector<std::int64_t>> out;
  std::string error;
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  EXPECT_TRUE(
      (JsonValue<std::map<std::string, std::vector<std::int64_t>>>::read(Json::parse(R"({"a":[1,2]})"), out, error)));
  EXPECT_EQ(out.at("a"), (std::vector<std::int64_t>{1, 2}));
  // One bad element refuses the whole map, even though the 1 before it reads well.
  EXPECT_FALSE((
      JsonValue<std::map<std::string, std::vector<std::int64_t>>>::read(Json::parse(R"({"a":[1,null]})"), out, error)));
  EXPECT_FALSE(
      (JsonValue<std::map<std::string, std::vector<std::int64_t>>>::read(Json::parse(R"({"a":[1,1.5]})"), out, error)));
}

}  // namespace
}  // namespace quillmere
