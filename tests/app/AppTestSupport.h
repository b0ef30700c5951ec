#pragma once

// Shared by the app tests: the pinned locale and zone, and dates written as local ISO-8601 text.

#include <gtest/gtest.h>

#include <string>

#include "app/AppLocale.h"
#include "base/Date.h"

namespace quillmere::apptest {

inline constexpr const char* kZone = "America/New_York";

inline const AppLocale& englishUS() {
  static const AppLocale locale("en_US", kZone);
  return locale;
}

// "2026-12-14T23:59:00-05:00"
inline Date at(const std::string& iso) {
  auto date = parseISO8601(iso);
  EXPECT_TRUE(date.has_value()) << iso;
  return date.value_or(Date{});
}

}  // namespace quillmere::apptest
