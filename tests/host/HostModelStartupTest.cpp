// Construction, start-up order, the inert copy, the settings reaction, quitting and teardown.

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/HostModelHarness.h"
#include "pairing/HandoffPushRegistrationStore.h"
#include "pairing/PairedDeviceStore.h"
#include "support/TextFile.h"

namespace quillmere {
namespace {

using hosttest::FakePhone;
using hosttest::HostModelHarness;
using hosttest::Trace;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// These tests follow a host model from construction to teardown and check which outside services
// it touches, and in what order. The harness's fakes append their calls to one shared trace, which
// a test clears to separate preparation from the part it examines. Each test builds its own
// harness, since settings and the keychain have to be filled before the model is created and reads
// them. After that, settings changes and lifecycle announcements take effect once run() has let
// the pending work finish.
constexpr const char* kStartupService = "com.tarbowick.Quillmere.pairing";
// Compared word for word, both in the trace line that begins the activity and in the recorded
// activities.
constexpr const char* kSleepReason = "Keep this computer awake for Quillmere remote streaming.";

PairedDevice storedDevice(std::string id, bool revoked) {
  return hosttest::storedPairedDevice(id, "Phone " + id, revoked);
}

// The trace from the first line of the start-up wiring on.
Trace startUpPart(const Trace& trace) {
  // Without that line the search ends at trace.end() and the result is empty, so the caller's
  // comparison fails instead of reading out of range.
  auto first = std::find(trace.begin(), trace.end(), "settings.set hasLaunchedBefore");
  return Trace(first, trace.end());
}

int countOf(const Trace& trace, const std::string& line) {
  return static_cast<int>(std::count(trace.begin(), trace.end(), line));
}

// Creates the model and returns what it did until the constructor returned.
Trace createAndTrace(HostModelHarness& h, bool startsServices) {
  Trace traced;
  h.onMain([&] {
    h.model = HostModel::create(h.environment(), startsServices);
    // Copied within the same main-thread call as the construction, so lines added by work that
    // runs later stay out of the result.
    traced = h.trace;
  });
  return traced;
}

TEST(HostModelStartupTest, AFreshUserStartsEverythingInOrder) {
  HostModelHarness h;
  // A new event-log entry is the one thing that asks for an id while the services start.
  h.makeUUID = [&h] {
    // The marker goes into the same trace as the fakes' calls, which gives the log entry a place
    // in the checked order. It has to be installed before the model is created.
    h.trace.push_back("new log entry");
    return makeUUIDString();
  };
  Trace traced = startUpPart(createAndTrace(h, true));

  // Two orders matter here. Both settings are written before settings.observe, so the model does
  // not react to its own writes. The dictionary and the displays are read before the lock and
  // display notifications are observed, so a first status is in place when one arrives.
  EXPECT_THAT(traced, ElementsAre("settings.set hasLaunchedBefore", "settings.set selectedHostTab",
                                  "checkIn.setStateProvider", "new log entry", "frameServerQueue.post",
                                  "frameServerQueue.post", "keychain.load handoff-push-registrations",
                                  "hotKeys.register 4 0x1900", "session.observe systemDidWake",
                                  "agentEventQueue.postAfter 0", std::string("display.beginActivity ") + kSleepReason,
                                  "session.dictionary", "display.onlineDisplays", "frameServerQueue.post",
                                  "settings.observe", "lifecycle.observeWillTerminate", "session.observe screenLocked",
                                  "session.observe screenUnlocked", "session.observe screensDidSleep",
                                  "session.observe screensDidWake"));
  EXPECT_TRUE(h.model->showsHostWindowAtLaunch());
  EXPECT_EQ(h.settings->store().valueOf<std::string>("selectedHostTab"), "connect");
  EXPECT_EQ(h.settings->store().valueOf<bool>("hasLaunchedBefore"), true);
  // Stops the test here if no provider was set, as the next line calls it.
  ASSERT_TRUE(h.shell.provider);
  EXPECT_EQ(h.shell.provider(), (HostCheckInState{true, true, 0, 0}));

  // The listener came up and the writes of start-up itself caused no settings reaction.
  EXPECT_THAT(h.logLines(), ElementsAre("info system Host started | Retaining the latest 600 diagnostic events.",
                                        "success connection Remote service online | Listening on port 58224."));
  // The single read belongs to start-up. Each settings reaction reads the shortcut once more, so a
  // count of two would mean the model had reacted to its own writes.
  EXPECT_EQ(h.settings->readCount("awayHandoffShortcut"), 1);
  EXPECT_EQ(h.model->frameServerStatus(), FrameServerStatus::online(58224, {}));
  // The first evaluation reports changed=false, because the unlocked and awake state it finds
  // equals the status the model begins with.
  EXPECT_THAT(h.systemLogLinesStartingWith("QuillmereLockState host evaluated"),
              ElementsAre("QuillmereLockState host evaluated lock/display state isScreenLocked=false "
                          "inputAvailable=true displaysAsleep=false forcePublish=true changed=false "
                          "source=session lock state"));

  // The check-in provider answers nothing once the model is gone.
  h.destroyModel();
  // The shell still holds the provider after the model is destroyed, so the provider must cope
  // with being called without one.
  EXPECT_EQ(h.shell.provider(), std::nullopt);
}

TEST(HostModelStartupTest, AReturningUserKeepsTheTabAndLoadsTheRegistrations) {
  HostModelHarness h;
  // Written under the service name the model reads from; under another name the model would start
  // without this device.
  ASSERT_TRUE(PairedDeviceStore::make(h.keychain, kStartupService).upsert(storedDevice("D1", false)));
  ASSERT_TRUE(
      HandoffPushRegistrationStore::make(h.keychain, kStartupService).update("D1", PushRegistration{"handle", "c2Vj"}));
  // This flag together with an active device keeps the window closed at launch. The next setting
  // switches the sleep inhibitor off.
  h.settings->store().setValue("hasLaunchedBefore", true);
  h.settings->store().setValue("preventMacSleep", false);
  // Preparing the stores leaves traces too. They are finished and cleared before the model is
  // created.
  h.run();
  h.trace.clear();

  Trace traced = startUpPart(createAndTrace(h, true));
  // Compared with a fresh start, the selectedHostTab write and display.beginActivity are gone, and
  // a relay request to /warm follows the hot key registration.
  EXPECT_THAT(traced, ElementsAre("settings.set hasLaunchedBefore", "checkIn.setStateProvider", "frameServerQueue.post",
                                  "frameServerQueue.post", "keychain.load handoff-push-registrations",
                                  "hotKeys.register 4 0x1900", "relay.send GET /warm", "session.observe systemDidWake",
                                  "agentEventQueue.postAfter 0", "session.dictionary", "display.onlineDisplays",
                                  "frameServerQueue.post", "settings.observe", "lifecycle.observeWillTerminate",
                                  "session.observe screenLocked", "session.observe screenUnlocked",
                                  "session.observe screensDidSleep", "session.observe screensDidWake"));
  EXPECT_FALSE(h.model->showsHostWindowAtLaunch());
  // Still unset: start-up writes the tab only when it is going to show the window.
  EXPECT_EQ(h.settings->store().valueOf<std::string>("selectedHostTab"), std::nullopt);
  EXPECT_EQ(h.model->handoffRegisteredPairIDs(), (std::set<std::string>{"D1"}));
  // The last two numbers are 0 on a fresh start and 1 here, with one device and one push
  // registration stored.
  EXPECT_EQ(h.model->analyticsContext(), (HostCheckInState{true, true, 1, 1}));
}

TEST(HostModelStartupTest, TheInertCopyLoadsItsStoresAndStartsNothing) {
  HostModelHarness h;
  ASSERT_TRUE(PairedDeviceStore::make(h.keychain, kStartupService).upsert(storedDevice("D1", false)));
  std::filesystem::create_directories(h.paths.dataFolder);
  // One stored entry makes the loading visible. The count of one further down also shows that the
  // inert copy adds no start entry of its own.
  test::writeTextFile(h.paths.dataFolder / "HostLog.json",
                      R"([{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","date":"2025-01-01T00:00:00Z",)"
                      R"("level":"info","category":"system","title":"Host started"}])");
  h.run();
  h.trace.clear();

  Trace traced = createAndTrace(h, false);
  h.run();
  // Only the stores were read (and the host's identity made, as on any first run).
  for (const auto& line : h.trace) {
    // Checked over the harness's whole trace after run(), so work queued by the constructor would
    // be caught as well.
    EXPECT_TRUE(line.rfind("keychain.load ", 0) == 0 || line == "keychain.save local-device-identity") << line;
  }
  // Keeps the loop above from passing merely because nothing was traced at all.
  EXPECT_FALSE(traced.empty());
  EXPECT_EQ(h.model->pairingManager().pairedDevices().size(), 1u);
  EXPECT_EQ(h.model->eventLog().entries().size(), 1u);
  EXPECT_EQ(h.transport->listenerCount(), 0u);
  EXPECT_THAT(h.displayPower->simulated.activities(), IsEmpty());
  EXPECT_FALSE(h.shell.provider);
  EXPECT_FALSE(h.model->showsHostWindowAtLaunch());
  // The flag stays unset, so building an inert copy does not use up the user's first launch.
  EXPECT_EQ(h.settings->store().valueOf<bool>("hasLaunchedBefore"), std::nullopt);

  // Nothing observes: a lock notification changes nothing.
  h.session->simulated.lock();
  h.run();
  EXPECT_FALSE(h.model->hostSessionStatus().isScreenLocked);
}

// The window stays closed only if the flag is stored as true and at least one device is not
// revoked. With D1 revoked and D2 active, D2 is enough to keep it closed.
TEST(HostModelStartupTest, TheMainWindowOpensAtLaunchWhenNoActiveDeviceOrTheFirstLaunch) {
  struct Case {
    const char* name;
    std::vector<PairedDevice> devices;
    // Nullopt leaves the setting unwritten; a stored false must give the same result.
    std::optional<bool> hasLaunchedBefore;
    bool shows;
  };
  const std::vector<Case> cases = {
      {"nothing stored", {}, std::nullopt, true},
      {"launched before without devices", {}, true, true},
      {"one active device, launched before", {storedDevice("D1", false)}, true, false},
      {"only revoked devices, launched before", {storedDevice("D1", true), storedDevice("D2", true)}, true, true},
      {"a revoked then an active device, launched before",
       {storedDevice("D1", true), storedDevice("D2", false)},
       true,
       false},
      {"one active device, first launch", {storedDevice("D1", false)}, std::nullopt, true},
      {"one active device, flag stored false", {storedDevice("D1", false)}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case, because creating a model stores hasLaunchedBefore and would
    // turn every later case into a returning user.
    HostModelHarness h;
    for (const auto& device : c.devices)
      ASSERT_TRUE(PairedDeviceStore::make(h.keychain, kStartupService).upsert(device));
    if (c.hasLaunchedBefore) h.settings->store().setValue("hasLaunchedBefore", *c.hasLaunchedBefore);
    h.createModel();
    EXPECT_EQ(h.model->showsHostWindowAtLaunch(), c.shows);
    // The tab is written exactly when the window shows, so both follow from the same decision.
    EXPECT_EQ(h.settings->store().valueOf<std::string>("selectedHostTab"),
              c.shows ? std::optional<std::string>("connect") : std::nullopt);
    EXPECT_EQ(h.settings->store().valueOf<bool>("hasLaunchedBefore"), true);
  }
}

TEST(HostModelStartupTest, OneSleepInhibitorPerSwitchOn) {
  HostModelHarness h;
  h.createModel();
  using Activity = SimulatedDisplays::Activity;
  // The fields are the activity's number, its reason and whether it has ended. Ended activities
  // stay in the list, which lets the test tell a held activity from a replaced one.
  EXPECT_THAT(h.displayPower->simulated.activities(), ElementsAre(Activity{1, kSleepReason, false}));

  // An unrelated setting runs the same reaction, which must not begin a second activity while one
  // is held.
  h.settings->store().setValue("showInDock", false);
  h.run();
  EXPECT_EQ(h.displayPower->simulated.activities().size(), 1u);

  h.settings->store().setValue("preventMacSleep", false);
  h.run();
  EXPECT_THAT(h.displayPower->simulated.activities(), ElementsAre(Activity{1, kSleepReason, true}));
  // The same check with the inhibitor off: an unrelated change must not begin an activity.
  h.settings->store().setValue("showInMenuBar", true);
  h.run();
  EXPECT_THAT(h.displayPower->activeActivities(), IsEmpty());

  h.settings->store().setValue("preventMacSleep", true);
  h.run();
  h.settings->store().setValue("showInMenuBar", false);
  h.run();
  EXPECT_THAT(h.displayPower->simulated.activities(),
              ElementsAre(Activity{1, kSleepReason, true}, Activity{2, kSleepReason, false}));
  // Every change also looks at the hot key's shortcut again.
  EXPECT_EQ(h.settings->readCount("awayHandoffShortcut"), 6);

  // Switching on while the platform refuses leaves nothing held, and the next change tries again.
  h.settings->store().setValue("preventMacSleep", false);
  h.run();
  // The platform refuses from here on, so switching on leaves no activity. The model must not take
  // that attempt as held, or the retry below would not happen.
  h.displayPower->simulated.setActivitiesAvailable(false);
  h.settings->store().setValue("preventMacSleep", true);
  h.run();
  EXPECT_THAT(h.displayPower->activeActivities(), IsEmpty());
  h.displayPower->simulated.setActivitiesAvailable(true);
  // Any settings change brings the retry; preventMacSleep itself is not touched again.
  h.settings->store().setValue("showInDock", true);
  h.run();
  EXPECT_EQ(h.displayPower->activeActivities().size(), 1u);

  // Teardown ends the held activity.
  h.destroyModel();
  EXPECT_THAT(h.displayPower->activeActivities(), IsEmpty());
}

TEST(HostModelStartupTest, ASettingsChangeReschedulesTheIdleStopOnlyWhileNobodyWatches) {
  HostModelHarness h;
  h.createModel();
  // Returns the stop date only after run() has let the reaction to the new value finish.
  auto changeSetting = [&](std::int64_t minutes) {
    h.settings->store().setValue("idleLiveViewTimeoutMinutes", minutes);
    h.run();
    return h.model->idleLiveViewStopDate();
  };
  auto minutesFromNow = [&](double minutes) { return h.scheduler.clock().now().adding(minutes * 60); };

  EXPECT_FALSE(changeSetting(10));  // no stream
  h.onMain([&] { h.model->setStreamStatus(LiveStreamStatus::live("Notes")); });
  h.onMain([&] {
    h.model->setFrameServerStatus(FrameServerStatus::online(58224, {{"C1", "Ada's iPhone", "iphone"}}));
  });
  // No date while a client is connected, but the 15 minutes are stored and apply as soon as the
  // client leaves.
  EXPECT_FALSE(changeSetting(15));  // a client watches
  h.onMain([&] { h.model->setFrameServerStatus(FrameServerStatus::online(58224, {})); });
  EXPECT_EQ(h.model->idleLiveViewStopDate(), minutesFromNow(15));
  h.scheduler.advanceBy(60);
  // One of the 15 minutes has passed. The date stays where it was and is therefore 14 minutes
  // away; a restart would give 15.
  EXPECT_EQ(changeSetting(15), minutesFromNow(14));  // the same minutes: left alone
  // A different number of minutes starts the wait over from the present moment.
  EXPECT_EQ(changeSetting(10), minutesFromNow(10));
  h.onMain([&] { h.model->setFrameServerStatus(FrameServerStatus::offline()); });
  // The server is offline by now, and the date is still rescheduled: what matters is a live stream
  // without clients.
  EXPECT_EQ(changeSetting(7), minutesFromNow(5));  // 7 is not offered and reads as 5
}

TEST(HostModelStartupTest, QuittingSaysGoodbyeOnceAndTeardownDoesNotStopAgain) {
  HostModelHarness h;
  h.createModel();
  FakePhone phone = h.pairAndAuthenticate({"PHONE-1", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"});
  // Marks the end of the log before quitting, so that only the lines written by the quit are
  // compared.
  const std::size_t logged = h.logLines().size();

  h.trace.clear();
  h.lifecycle->announceWillTerminate();
  h.run();
  EXPECT_TRUE(h.model->isPreparingForAppTermination());
  EXPECT_THAT(h.logLinesSince(logged), ElementsAre("info system Host quitting | Closing remote connections.",
                                                   "warning connection Remote service offline",
                                                   "warning connection Client disconnected | Ada's iPhone"));
  auto goodbyes = phone.packetsOfKind(17);
  // Exactly one goodbye, and the assertion also guards the index below.
  ASSERT_EQ(goodbyes.size(), 1u);
  EXPECT_EQ(goodbyes[0].text(), R"({"message":"The Mac host is quitting."})");
  EXPECT_TRUE(phone.connection->isCancelled());
  // The session the quit closed is ended in the audit, and the audit is on disk.
  ASSERT_EQ(h.model->pairingManager().auditRecords().size(), 1u);
  const SessionAuditRecord& record = h.model->pairingManager().auditRecords().front();
  EXPECT_TRUE(record.endedAt);
  // The audit gives the same text as the goodbye packet, so a session ended by quitting can be
  // told from one the client dropped.
  EXPECT_EQ(record.disconnectReason, "The Mac host is quitting.");
  EXPECT_NE(test::readTextFile(h.paths.dataFolder / "SessionAudit.json").find("The Mac host is quitting."),
            std::string::npos);

  h.trace.clear();
  h.destroyModel();
  // Quitting has already stopped the server. Teardown without a quit posts to this queue once, as
  // a later test shows, so zero means the stop is not repeated.
  EXPECT_EQ(countOf(h.trace, "frameServerQueue.post"), 0);
}

TEST(HostModelStartupTest, QuittingRestoresWindowSizesOnlyWhenTheSettingAllows) {
  HostModelHarness h;
  // Stored before the model is created, so the value is in place throughout its life.
  h.settings->store().setValue("restoreWindowSizesOnDisconnect", false);
  h.createModel();
  h.lifecycle->announceWillTerminate();
  h.run();
  for (const auto& line : h.trace) EXPECT_EQ(line.find("restoreChangedWindowSizes"), std::string::npos) << line;
}

TEST(HostModelStartupTest, TeardownWithoutQuittingStopsTheServerAndTheObservers) {
  HostModelHarness h;
  h.createModel();
  h.trace.clear();
  h.destroyModel();
  // Teardown without a quit has to do the work itself: end the held activity, post the server's
  // stop and release the hot key, in this order.
  EXPECT_THAT(h.trace,
              ElementsAre(std::string("display.endActivity 1"), "frameServerQueue.post", "hotKeys.unregister"));
  EXPECT_EQ(h.transport->lastListener()->isCancelled(), true);
  // Notifications after the teardown reach nobody.
  h.session->simulated.lock();
  h.settings->store().setValue("preventMacSleep", false);
  h.run();
  // The activity ended by teardown remains in the record, so one is the same count as before.
  EXPECT_EQ(h.displayPower->simulated.activities().size(), 1u);
}

}  // namespace
}  // namespace quillmere
