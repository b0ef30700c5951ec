/*
 * Checks how records that list their members through jsonFields() are read, written and named in
 * decode errors. The local records cover a plain one, one nested in another and one that declares
 * itself sent by clients.
 */
#include "base/JsonFields.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace quillmere {
namespace {

struct Outer {
  std::uint32_t count = 0;

  // Nested so that an error has to show the enclosing record too, as in "Outer.Inner.label".
  struct Inner {
    std::string label;
    bool operator==(const Inner&) const = default;
    static auto jsonFields() { return std::tuple{jsonField("label", &Inner::label)}; }
  };

  bool operator==(const Outer&) const = default;
  static auto jsonFields() { return std::tuple{jsonField("count", &Outer::count)}; }
};

struct FromClients {
  std::string text;
  bool operator==(const FromClients&) const = default;
  // Outer has no such constant and does not satisfy ClientJsonRecord.
  static constexpr bool sentByClients = true;
  static auto jsonFields() { return std::tuple{jsonField("text", &FromClients::text)}; }
};

// A client's tree is read only into the records that clients send.
static_assert(ClientJsonRecord<FromClients>);
static_assert(!ClientJsonRecord<Outer>);

TEST(JsonFieldsTest, ADecodeErrorNamesTheRecordAndItsMember) {
  struct Case {
    std::string name;
    std::string error;
    std::string expectedStart;
  };
  // The failures are a negative value for an unsigned member, a missing member, and an array,
  // which has no member to name.
  const Case cases[] = {
      {"record", fromJson<Outer>(Json::parse(R"({"count":-1})")).error().message, "Outer.count: "},
      {"nested record", fromJson<Outer::Inner>(Json::parse("{}")).error().message, "Outer.Inner.label: "},
      {"not an object", fromJson<FromClients>(Json::array()).error().message, "FromClients: "},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.error.starts_with(c.expectedStart)) << c.name << ": " << c.error;
}

TEST(JsonFieldsTest, ARecordClientsSendReadsFromTheirTreeAndWritesBack) {
  auto tree = parseClientJson(R"({"text":"hello"})");
  ASSERT_TRUE(tree);
  auto record = fromJson<FromClients>(*tree);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(*record, FromClients{"hello"});
  EXPECT_EQ(toJson(*record), Json::parse(R"({"text":"hello"})"));
  // A failed decode becomes an empty text here, which differs from "hello" and fails the
  // comparison.
  EXPECT_EQ(fromJson<FromClients>(toJson(*record)).valueOr({}), *record);
}

}  // namespace
}  // namespace quillmere
