/*
 * Golden rows do their work when built: golden() encodes the record and decodes the expected text
 * at once, and expectGolden() only compares what was stored. Decode rows hold just text and an
 * expected value, and the decoding happens inside expectDecodes().
 */
#pragma once

// Table helpers shared by the record tests: golden JSON compared as parsed JSON, and decode tables.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/Json.h"

namespace quillmere::recordtest {

struct GoldenCase {
  std::string name;
  std::optional<Json> actual;
  Json expected;
  bool readsBack;
};

template <class T>
GoldenCase golden(std::string name, const T& record, const char* expected) {
  Json parsed = Json::parse(expected);
  auto back = fromJson<T>(parsed);
  return {std::move(name), toJsonChecked(record), parsed, back.ok() && *back == record};
}

inline void expectGolden(const std::vector<GoldenCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ASSERT leaves the helper, so a record that could not be encoded ends the table here, before
    // *c.actual would read an empty optional.
    ASSERT_TRUE(c.actual.has_value());
    EXPECT_EQ(*c.actual, c.expected);
    EXPECT_TRUE(c.readsBack);
  }
}

template <class T>
struct DecodeCase {
  const char* body;
  std::optional<T> expected;  // nothing: the body must not decode
};

template <class T>
void expectDecodes(const std::vector<DecodeCase<T>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto decoded = decodeJson<T>(c.body);
    ASSERT_EQ(decoded.ok(), c.expected.has_value()) << (decoded ? std::string() : decoded.error().message);
    if (decoded) {
      EXPECT_EQ(*decoded, *c.expected);
    }
  }
}

}  // namespace quillmere::recordtest
