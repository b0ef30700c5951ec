// The window list for clients: shared background passes, stale passes, the kept streamed window,
// what clients are sent and the performance entries.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "control/MirrorWindowValues.h"
#include "host/HostModelControlFixture.h"
#include "host/WindowListPublisher.h"

namespace quillmere {
namespace {

using hosttest::HostModelControlTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The readers below consume what they return: a second call sees only messages or log lines that
// arrived since the first. Several tests therefore call take(2) or performanceLines() and drop the
// result, so that noise from the setup cannot satisfy a later expectation.
class HostModelWindowsTest : public HostModelControlTest {
 protected:
  // Only requests with exactly these options count, so looking up a single window leaves the
  // number alone. The desktop's record keeps growing, so tests compare against a count taken
  // earlier.
  std::size_t fullListRequests() {
    std::size_t count = 0;
    for (auto options : h.desktop->windowListRequests()) count += options == window_list::excludeDesktopElements;
    return count;
  }
  // Returns the newest list only, one string per window such as "9 Inbox *", where the star marks
  // the selection. An empty result can mean that no list was sent or that an empty one was, so
  // tests expect at least one entry.
  std::vector<std::string> listed() {
    std::vector<std::string> titles;
    auto lists = takeDecoded<RemoteWindowListMessage>(2);
    if (lists.empty()) return titles;
    for (const auto& summary : lists.back().windows) {
      titles.push_back(fmt::format("{} {}{}", summary.id, summary.title, summary.isSelected ? " *" : ""));
    }
    return titles;
  }
  std::vector<std::string> performanceLines() {
    std::vector<std::string> lines;
    for (auto& line : h.newLogLines()) {
      if (line.find(" performance ") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }
};

// Waiter 1 starts a pass, and waiters 2 to 4 arrive while it is running, because all four are
// queued within one main loop task. Each is still called once, in the order it asked, with both
// windows of the desktop.
TEST_F(HostModelWindowsTest, WaitersQueuedDuringAPassShareOneFollowingPass) {
  usualDesktop();
  start(false);
  const std::size_t before = fullListRequests();
  std::vector<std::string> calls;
  onMain([&] {
    for (int waiter = 1; waiter <= 4; ++waiter) {
      h.model->queueWindowDiscovery([&calls, waiter](std::optional<std::vector<MirrorWindow>> windows, double) {
        calls.push_back(fmt::format("{}: {}", waiter, windows ? std::to_string(windows->size()) : "none"));
      });
    }
    EXPECT_TRUE(h.model->isDiscoveringWindows());
  });
  EXPECT_THAT(calls, ElementsAre("1: 2", "2: 2", "3: 2", "4: 2"));
  // One request serves waiter 1 and one serves the other three. Four would mean that nothing was
  // shared; one would mean that late waiters got a list whose pass began before they asked.
  EXPECT_EQ(fullListRequests() - before, 2u);
  EXPECT_FALSE(h.model->isDiscoveringWindows());
}

TEST_F(HostModelWindowsTest, AListInstalledDuringAPassMakesThePassStale) {
  // The 0.3 second delay keeps a pass open long enough for the test to install another list in the
  // middle of it.
  h.windowDiscoveryQueue = std::make_shared<hosttest::DelayingExecutor>(h.scheduler.makeQueue("discovery"), 0.3);
  usualDesktop();
  start();
  // Lets the work begun by start() finish before its messages and log lines are dropped, so that
  // the expectations below see only what this test causes.
  h.scheduler.advanceBy(1);
  take(2);
  performanceLines();

  std::vector<std::string> calls;
  onMain([&] {
    h.model->queueWindowDiscovery([&](std::optional<std::vector<MirrorWindow>> windows, double milliseconds) {
      calls.push_back(fmt::format("{} after {:.0f} ms", windows ? "list" : "none", milliseconds));
      h.model->applyDiscoveredWindows(std::move(windows), false, milliseconds);
    });
  });
  // Only 0.1 of the pass's 0.3 seconds are over when window 9 closes and the newer list goes in.
  h.scheduler.advanceBy(0.1);
  h.desktop->closeWindow(9);
  // A list installed meanwhile, as a retarget or a stopped capture installs the one it looked at.
  WindowDiscoveryService discovery(*h.desktop, *h.desktop, *h.desktop,
                                   std::make_shared<DeviceHubWindowClassifier>(*h.desktop, h.scheduler.clock()), 4242);
  // Installing a list sends it to the client at once, so the list without window 9 is out before
  // the running pass ends.
  onMain([&] { h.model->installDiscoveredWindows(discovery.discoverWindows(), 1); });
  EXPECT_THAT(listed(), ElementsAre("7 Draft *"));
  h.scheduler.advanceBy(0.3);
  // The clock now stands at 0.4 seconds, past the end of the pass. A stale pass still calls its
  // waiter, with no list but with the time it took, so waiters must handle the missing value.
  EXPECT_THAT(calls, ElementsAre("none after 300 ms"));
  EXPECT_THAT(listed(), ElementsAre("7 Draft *"));  // the current list again, not the pass's

  // A pass that took 300 ms is slow, whatever else it did.
  onMain([&] {
    h.model->queueWindowDiscovery(
        [&](auto windows, double ms) { h.model->applyDiscoveredWindows(std::move(windows), false, ms); });
  });
  h.scheduler.advanceBy(0.3);
  auto lines = performanceLines();
  ASSERT_FALSE(lines.empty());
  // The discovery time alone raises the entry from info to warning, since the build took 0.0 ms.
  EXPECT_EQ(lines.back(),
            "warning performance App list sent | 1 apps, 1 client, icons queued, build 0.0 ms, discover 300 ms");
}

TEST_F(HostModelWindowsTest, TheStreamedWindowStaysWhileTheWindowServerStillKnowsIt) {
  usualDesktop();
  start();
  selectWindow(9);
  // The window is kept only while the status is live; being selected is not enough, as the idle
  // step below shows.
  onMain([&] { h.model->setStreamStatus(LiveStreamStatus::live("Inbox")); });
  // Gone from the full list, still there when asked for alone.
  h.desktop->updateWindow(9, [](SimulatedWindow& window) { window.isDesktopElement = true; });
  onMain([&] { h.model->refreshWindowsNow(false); });
  EXPECT_THAT(listed(), ElementsAre("7 Draft", "9 Inbox *"));

  // With the stream idle, the next refresh no longer makes an exception for window 9.
  onMain([&] { h.model->setStreamStatus(LiveStreamStatus::idle()); });
  onMain([&] { h.model->refreshWindowsNow(false); });
  EXPECT_THAT(listed(), ElementsAre("7 Draft *"));  // the vanished selection moved to the first window

  // A streamed window the window server no longer has goes.
  h.desktop->updateWindow(9, [](SimulatedWindow& window) { window.isDesktopElement = false; });
  selectWindow(9);
  onMain([&] { h.model->setStreamStatus(LiveStreamStatus::live("Inbox")); });
  // Closing removes the window from the single lookup as well, so even a live status cannot keep
  // it in the list.
  h.desktop->closeWindow(9);
  onMain([&] { h.model->refreshWindowsNow(false); });
  EXPECT_THAT(listed(), ElementsAre("7 Draft *"));
}

// Two filters are tried beside the usual windows 7 and 9. Window 11 belongs to the host's own
// application and is left out although it has a title. Window 12 has an empty title and is still
// sent, under a substitute title.
TEST_F(HostModelWindowsTest, ClientsGetNeitherTheHostsOwnWindowsNorUntitledOnes) {
  usualDesktop();
  addApplication(400, "Quillmere", "com.brevon7.quillmere.dev");
  addWindow(11, 400, "Quillmere", "Quillmere");
  addApplication(410, "Canvas", "org.example.Canvas");
  addWindow(12, 410, "Canvas", "", {0, 40, 640.9, 480.2});
  start();
  onMain([&] { h.model->refreshWindowsNow(false); });
  auto lists = takeDecoded<RemoteWindowListMessage>(2);
  ASSERT_FALSE(lists.empty());
  const auto& windows = lists.back().windows;
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows[0].title, "Main Window");
  // Fractions are cut off, not rounded: a width of 640.9 reads as 640.
  EXPECT_EQ(windows[0].subtitle, "640 x 480");
  EXPECT_EQ(windows[0].appName, "Canvas");
  EXPECT_FALSE(windows[0].appIconPNGData);
  EXPECT_EQ(windows[1].id, 7u);
  EXPECT_EQ(windows[2].id, 9u);
  // The substitute title is for clients; the label made from the model's own window does not
  // contain it.
  onMain([&] { EXPECT_EQ(windowLabel(h.model->windows()[0]), "Canvas - Canvas"); });
}

// The first argument asks for icons, the second forces the publication and the third is the
// discovery time. Without a client the unforced call leaves no performance entry.
TEST_F(HostModelWindowsTest, WithoutAClientNothingIsPublishedUnlessForced) {
  usualDesktop();
  start(false);
  h.markLog();
  onMain([&] { h.model->publishRemoteWindowList(true, false, std::nullopt); });
  EXPECT_THAT(performanceLines(), IsEmpty());
  onMain([&] { h.model->publishRemoteWindowList(false, true, std::nullopt); });
  // The list is still empty here, hence 0 apps. Passing no discovery time leaves the "discover"
  // part out of the line.
  EXPECT_THAT(performanceLines(),
              ElementsAre("info performance App list sent | 0 apps, 1 client, icons skipped, build 0.0 ms"));
}

TEST_F(HostModelWindowsTest, TheSameListIsLoggedAgainOnlyAfterTenSeconds) {
  usualDesktop();
  start();
  auto second = h.pairAndAuthenticate(hosttest::kBo);
  h.run();
  // The list Bo was sent on arrival is this list too, whether icons followed or not.
  h.scheduler.advanceBy(10);
  performanceLines();
  auto publish = [&] { onMain([&] { h.model->publishRemoteWindowList(false, false, std::nullopt); }); };
  publish();
  EXPECT_THAT(performanceLines(),
              ElementsAre("info performance App list sent | 2 apps, 2 clients, icons skipped, build 0.0 ms"));
  h.scheduler.advanceBy(9.9);
  publish();
  EXPECT_THAT(performanceLines(), IsEmpty());
  // 9.9 and 0.1 seconds make exactly ten since the logged entry, and that is enough. The silent
  // publication in between did not restart the interval, or this one would be silent too.
  h.scheduler.advanceBy(0.1);
  publish();
  EXPECT_EQ(performanceLines().size(), 1u);
  // Another selection is another list.
  selectWindow(9);
  // Selecting a window may log other performance entries, so only those for the list are counted.
  std::size_t listEntries = 0;
  for (const auto& line : performanceLines()) {
    listEntries += line.find("App list sent | 2 apps, 2 clients") != std::string::npos;
  }
  EXPECT_EQ(listEntries, 1u);
}

TEST_F(HostModelWindowsTest, ShortTimesKeepOneDecimalAndLongOnesAreWhole) {
  // The value is compared with 100 before rounding, so 99.95 keeps its decimal and reads "100.0
  // ms" while 100 reads "100 ms". Halves round up: 100.5 gives 101 and 1234.5 gives 1235.
  const std::pair<double, const char*> cases[] = {
      {0, "0.0 ms"},   {12.34, "12.3 ms"}, {99.94, "99.9 ms"}, {99.95, "100.0 ms"},
      {100, "100 ms"}, {100.5, "101 ms"},  {249.49, "249 ms"}, {1234.5, "1235 ms"},
  };
  for (const auto& [milliseconds, text] : cases) EXPECT_EQ(WindowListPublisher::formatMilliseconds(milliseconds), text);
}

TEST_F(HostModelWindowsTest, AWindowListRequestWithinASecondIsAnsweredFromTheCurrentList) {
  usualDesktop();
  start();
  const std::size_t before = fullListRequests();
  RemoteControlMessage request;
  request.kind = RemoteControlMessage::Kind::requestWindowList;
  handle(request);
  // The virtual clock has not moved since start(), so the list is fresh enough to be sent again
  // without asking the desktop.
  EXPECT_EQ(fullListRequests(), before);
  EXPECT_EQ(take(2).size(), 1u);
  // Exactly one second is already too old, so this request runs one new discovery.
  h.scheduler.advanceBy(1);
  handle(request);
  EXPECT_EQ(fullListRequests(), before + 1);
  EXPECT_EQ(take(2).size(), 1u);
}

TEST_F(HostModelWindowsTest, APhonePollingTheListIsLoggedOnceInTenSecondsWhetherIconsFollowOrNot) {
  usualDesktop();
  start();
  // Twice a second for twelve seconds: every other answer comes from a fresh discovery with icons,
  // the others from the list of the last second without.
  RemoteControlMessage request;
  request.kind = RemoteControlMessage::Kind::requestWindowList;
  performanceLines();
  std::size_t answers = 0;
  for (int poll = 0; poll < 24; ++poll) {
    handle(request);
    answers += take(2).size();
    h.scheduler.advanceBy(0.5);
  }
  // Limiting the log must not limit the answers: each of the 24 polls gets exactly one list.
  EXPECT_EQ(answers, 24u);
  std::size_t listEntries = 0;
  for (const auto& line : performanceLines()) listEntries += line.find("App list sent") != std::string::npos;
  // The polls run from 0 to 11.5 seconds. The entry logged during start() opened the interval, so
  // only the poll at ten seconds logs again.
  EXPECT_EQ(listEntries, 1u);

  // What changes the list, or a slow publication, is logged at once.
  auto publish = [&](bool icons, std::optional<double> discovery) {
    // The icons flag and the discovery time are captured by value because the returned function
    // runs after this call has ended, when its parameters are gone.
    return [&, icons, discovery] { h.model->publishRemoteWindowList(icons, false, discovery); };
  };
  auto discoverAnotherWindow = [&] {
    addWindow(11, kMailPID, "Mail", "Outbox");
    h.model->queueWindowDiscovery([&](std::optional<std::vector<MirrorWindow>> windows, double milliseconds) {
      h.model->applyDiscoveredWindows(std::move(windows), false, milliseconds);
    });
  };
  struct Publication {
    const char* name;
    double after;  // seconds after the one before
    std::function<void()> publish;
    const char* logged;  // empty: nothing
  };
  // The rows depend on each other, since each starts from the list and the last log entry left by
  // those before it. The final row is silent 10.4 seconds after "another window" was logged,
  // because the slow entry 0.5 seconds later restarted the ten seconds.
  const std::vector<Publication> publications = {
      {"icons queued, ten seconds on", 10, publish(true, 2.0),
       "info performance App list sent | 2 apps, 1 client, icons queued, build 0.0 ms, discover 2.0 ms"},
      {"the same list without icons", 0.5, publish(false, std::nullopt), ""},
      {"another window", 0.5, discoverAnotherWindow,
       "info performance App list sent | 3 apps, 1 client, icons queued, build 0.0 ms, discover 0.0 ms"},
      {"a slow discovery of the same list", 0.5, publish(true, 300.0),
       "warning performance App list sent | 3 apps, 1 client, icons queued, build 0.0 ms, discover 300 ms"},
      {"the same list again", 9.9, publish(false, std::nullopt), ""},
  };
  for (const auto& publication : publications) {
    SCOPED_TRACE(publication.name);
    h.scheduler.advanceBy(publication.after);
    // Drops what was logged while the clock advanced, so only the publication itself is judged.
    performanceLines();
    onMain(publication.publish);
    std::vector<std::string> lines;
    for (auto& line : performanceLines()) {
      if (line.find("App list sent") != std::string::npos) lines.push_back(line);
    }
    if (*publication.logged == 0) {
      EXPECT_THAT(lines, IsEmpty());
    } else {
      EXPECT_THAT(lines, ElementsAre(publication.logged));
    }
  }
}

}  // namespace
}  // namespace quillmere
