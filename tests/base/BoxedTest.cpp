// A boxed value behaves as the value itself: a copy is its own, equality is the values', and a
// moved-from box copies and compares as an empty one instead of reading freed memory.

#include "base/Boxed.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace quillmere {
namespace {

struct BoxedRecord {
  std::string text;
  bool operator==(const BoxedRecord&) const = default;
};

TEST(BoxedTest, ACopyOwnsItsValue) {
  Boxed<BoxedRecord> original(BoxedRecord{"a"});
  Boxed<BoxedRecord> copy = original;
  copy->text = "b";
  EXPECT_EQ(original->text, "a");
  EXPECT_FALSE(copy == original);
  copy = original;
  EXPECT_TRUE(copy == original);
  EXPECT_NE(&*copy, &*original);
}

TEST(BoxedTest, AMovedFromBoxCopiesAndComparesAsEmpty) {
  Boxed<BoxedRecord> original(BoxedRecord{"a"});
  Boxed<BoxedRecord> moved = std::move(original);
  EXPECT_EQ(moved->text, "a");
  Boxed<BoxedRecord> copyOfEmpty = original;
  EXPECT_TRUE(copyOfEmpty == original);
  EXPECT_FALSE(copyOfEmpty == moved);
  original = moved;
  EXPECT_TRUE(original == moved);
  EXPECT_EQ(original->text, "a");
}

}  // namespace
}  // namespace quillmere
