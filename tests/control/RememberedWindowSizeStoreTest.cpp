/*
 * Checks a store of window sizes that lives as one JSON object in the settings. remember files a
 * size under the window's own key and under its application's key, and entry tries them in that
 * order. Both remember and forget write the object back, so the tests compare a store in memory
 * with a freshly loaded one, or plant and read the raw bytes through the fixture.
 */
#include "control/RememberedWindowSizeStore.h"

#include <gtest/gtest.h>

#include "base/Json.h"
#include "base/VirtualScheduler.h"
#include "platform/sim/MemorySettingsStore.h"

namespace quillmere {
namespace {

using Entry = RememberedWindowSizeStore::Entry;

MirrorWindow windowOf(std::optional<std::string> bundle, std::string application, std::string title) {
  MirrorWindow window;
  window.applicationBundleIdentifier = std::move(bundle);
  window.applicationName = std::move(application);
  window.title = std::move(title);
  return window;
}

class RememberedWindowSizeStoreTest : public ::testing::Test {
 protected:
  void store(const std::string& json) {
    settings_.setValue(RememberedWindowSizeStore::settingsKey, Bytes(json.begin(), json.end()));
  }
  // A missing value fails the test but does not stop it; the caller then gets an empty Json, as it
  // does for bytes that do not parse.
  Json stored() const {
    auto value = settings_.valueOf<Bytes>(RememberedWindowSizeStore::settingsKey);
    EXPECT_TRUE(value);
    return value ? parseJson(asText(*value)).valueOr(Json()) : Json();
  }

  // Declared first because the settings store is built with its main queue.
  VirtualScheduler scheduler_;
  MemorySettingsStore settings_{scheduler_.mainQueue()};
};

TEST_F(RememberedWindowSizeStoreTest, RememberedSizesReadBackAndFallBackToTheApplication) {
  MirrorWindow report = windowOf("com.example.B", "Pages", "Report");
  MirrorWindow summary = windowOf("com.example.B", "Pages", "Summary");
  auto sizes = RememberedWindowSizeStore::load(settings_);
  sizes.remember(report, 390, 844.5);

  EXPECT_EQ(stored(), Json::parse(R"({"com.example.B|Report": {"width": 390, "height": 844.5},
                                      "com.example.B|": {"width": 390, "height": 844.5}})"));
  auto loaded = RememberedWindowSizeStore::load(settings_);
  EXPECT_EQ(loaded.entries, sizes.entries);
  EXPECT_EQ(loaded.entry(report), (Entry{390, 844.5}));
  EXPECT_EQ(loaded.entry(summary), (Entry{390, 844.5}));

  // A window's own size wins over its application's later one.
  loaded.remember(summary, 500, 600);
  EXPECT_EQ(loaded.entry(summary), (Entry{500, 600}));
  // The application's entry holds the size remembered last for any of its windows, so an unknown
  // title now gets 500 by 600 instead of 390 by 844.5.
  EXPECT_EQ(loaded.entry(windowOf("com.example.B", "Pages", "Other")), (Entry{500, 600}));
}

TEST_F(RememberedWindowSizeStoreTest, KeysFollowTheBundleIdentifierOrTheLowerCasedName) {
  MirrorWindow sample = windowOf(std::nullopt, "Sample App", " Draft ");
  // Only the name is lower-cased. The title keeps its capitals and its blanks.
  EXPECT_EQ(RememberedWindowSizeStore::windowKey(sample), "sample app| Draft ");
  EXPECT_EQ(RememberedWindowSizeStore::applicationWideKey(sample), "sample app|");
  MirrorWindow untitled = windowOf("B", "Pages", "");
  // With an empty title both keys are "B|", so such a window shares the application's entry.
  EXPECT_EQ(RememberedWindowSizeStore::windowKey(untitled), RememberedWindowSizeStore::applicationWideKey(untitled));
}

TEST_F(RememberedWindowSizeStoreTest, ForgettingLeavesOtherWindowsOfTheApplication) {
  MirrorWindow report = windowOf("B", "Pages", "Report");
  MirrorWindow summary = windowOf("B", "Pages", "Summary");
  auto sizes = RememberedWindowSizeStore::load(settings_);
  sizes.remember(summary, 300, 400);
  sizes.remember(report, 390, 844);
  // The report was remembered last, so "B|" holds its 390 by 844. Unless that goes too,
  // entry(report) would fall back to it and the window would not be forgotten.
  sizes.forget(report);
  EXPECT_EQ(sizes.entry(report), std::nullopt);
  EXPECT_EQ(sizes.entry(summary), (Entry{300, 400}));
  EXPECT_EQ(RememberedWindowSizeStore::load(settings_).entries, sizes.entries);
}

TEST_F(RememberedWindowSizeStoreTest, AnUnreadableEntryIsDroppedAndTheOthersKept) {
  // "B|" lacks a height, "C|" has a string for its width and "D|" is no object, so these three are
  // dropped. An extra member, as in "E|", does no harm.
  store(R"({"B|Report": {"width": 390, "height": 844},
            "B|": {"width": 390},
            "C|": {"width": "wide", "height": 1},
            "D|": [1, 2],
            "E|": {"width": 10, "height": 20, "note": "kept"}})");
  auto sizes = RememberedWindowSizeStore::load(settings_);
  EXPECT_EQ(sizes.entries, (std::map<std::string, Entry>{{"B|Report", {390, 844}}, {"E|", {10, 20}}}));

  sizes.remember(windowOf("F", "Notes", "List"), 1, 2);
  // Writing puts back only what was understood on loading: the dropped entries and the "note" are
  // gone from the settings after the next remember.
  EXPECT_EQ(stored(), Json::parse(R"({"B|Report": {"width": 390, "height": 844},
                                      "E|": {"width": 10, "height": 20},
                                      "F|List": {"width": 1, "height": 2},
                                      "F|": {"width": 1, "height": 2}})"));
}

TEST_F(RememberedWindowSizeStoreTest, AValueThatIsNotAnObjectGivesAnEmptyStore) {
  // An array, an object cut short and a null.
  for (const char* json : {"[]", "{\"B|\": ", "null"}) {
    store(json);
    EXPECT_TRUE(RememberedWindowSizeStore::load(settings_).entries.empty()) << json;
  }
  // The JSON is good here, but it is stored as a string and not as Bytes, so the store does not
  // read it.
  settings_.setValue(RememberedWindowSizeStore::settingsKey, std::string(R"({"B|": {"width": 1, "height": 2}})"));
  EXPECT_TRUE(RememberedWindowSizeStore::load(settings_).entries.empty());
}

TEST_F(RememberedWindowSizeStoreTest, ASizeThatIsNotANumberIsKeptInMemoryButNotWritten) {
  auto sizes = RememberedWindowSizeStore::load(settings_);
  MirrorWindow report = windowOf("B", "Pages", "Report");
  sizes.remember(report, 100, 200);
  // JSON has no way to write infinity. The entry stays usable in this store but is left out of the
  // settings.
  sizes.remember(windowOf("C", "Notes", "x"), INFINITY, 10);
  EXPECT_EQ(sizes.entry(windowOf("C", "Notes", "x")), (Entry{INFINITY, 10}));
  EXPECT_EQ(RememberedWindowSizeStore::load(settings_).entry(report), (Entry{100, 200}));
  // The two are "B|Report" and "B|"; neither of the keys for "C" was written, and they did not
  // spoil the others.
  EXPECT_EQ(RememberedWindowSizeStore::load(settings_).entries.size(), 2u);
}

}  // namespace
}  // namespace quillmere
