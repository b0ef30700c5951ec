// The away-handoff keeper on its own, against a recording context: when the relay is warmed up,
// and that the answer to a token holds the later control answers only while its window is looked
// for, and always lets them go.

#include "host/AwayHandoffKeeper.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/Base64.h"
#include "base/VirtualScheduler.h"
#include "handoff/RecordingHttpTransport.h"
#include "host/HostSettings.h"
#include "pairing/HandoffPushRegistrationStore.h"
#include "platform/sim/MemoryKeychain.h"
#include "platform/sim/MemorySettingsStore.h"
#include "platform/sim/SimulatedSession.h"
#include "platform/sim/SimulatedSoundPlayer.h"

namespace quillmere {
namespace {

using ::testing::ElementsAre;

constexpr const char* kKeeperService = "org.example.handoff-test";

// Swallows state changes, streaming, logs and analytics, so these tests would not notice a change
// in them. What it keeps is the balance of holds and the published answers.
class RecordingHandoffContext final : public AwayHandoffKeeper::Context {
 public:
  void handoffStateChanged() override {}
  const std::vector<PairedDevice>& pairedDevices() const override { return devices; }
  std::string hostDisplayName() const override { return "Desk"; }
  void streamHandedOffWindow(std::uint32_t) override {}
  // Runs the work on the spot instead of queuing it, so the order among other control answers is
  // not tested here, just the hold count and the answer itself.
  void runAmongControlAnswers(std::function<void()> work) override { work(); }
  void holdControlAnswers() override { ++holds; }
  void releaseControlAnswers() override { --holds; }
  // Joins connection and window into one string, as in "C1 11", or "C1 none" when the message
  // carries no window, so a single comparison checks both.
  void publishHandoffTarget(RemoteHandoffTargetMessage message, const std::string& connectionID) override {
    answers.push_back(connectionID + (message.windowID ? " " + std::to_string(*message.windowID) : " none"));
  }
  void log(HostLogLevel, HostLogCategory, std::string, std::optional<std::string>) override {}
  void capture(const std::string&, const AnalyticsProperties&) override {}

  std::vector<PairedDevice> devices;
  // Holds minus releases, not a total: 1 means a hold is open, 0 that they balance, and a release
  // too many would show as a negative number.
  int holds = 0;
  std::vector<std::string> answers;
};

class AwayHandoffKeeperTest : public ::testing::Test {
 protected:
  AwayHandoffKeeperTest() {
    PairedDevice phone;
    phone.id = "D1";
    phone.displayName = "Ada's phone";
    context.devices.push_back(phone);
  }
  // Builds and starts a fresh keeper, with the setting and the registration written before start()
  // runs. The registration goes through a temporary store and reaches the keeper by way of the
  // shared keychain, so both must use kKeeperService, and "D1" must match the phone in the
  // context.
  void make(bool enabled, bool registered) {
    settings->setValue(settings::awayHandoffEnabled, enabled);
    if (registered) {
      ASSERT_TRUE(HandoffPushRegistrationStore::make(keychain, kKeeperService)
                      .update("D1", PushRegistration{"handle-1", base64urlEncode(Bytes(32, 7))}));
    }
    // The lambda below copies this window, so the front window is 11 at any call. liveWindow is
    // read through the fixture when the keeper asks, so a test can change it between two resolves.
    MirrorWindow front;
    front.id = 11;
    front.applicationName = "Notes";
    keeper = AwayHandoffKeeper::create(
        AwayHandoffKeeper::Environment{.mainExecutor = main,
                                       .clock = scheduler.clock(),
                                       .settings = settings,
                                       .session = session,
                                       .keychain = keychain,
                                       .keychainService = kKeeperService,
                                       .randomSource = crypto::systemRandomBytes,
                                       .hotKeyRegistry = nullptr,
                                       .pushTransport = relay,
                                       .pushRelayBaseURL = "https://relay.invalid",
                                       .soundPlayer = sounds,
                                       .windowDiscoveryQueue = discovery,
                                       .frontmostWindow = [front] { return std::optional(front); },
                                       .liveWindow = [this](const HandoffTarget&) { return liveWindow; }},
        context);
    keeper->start();
  }

  VirtualScheduler scheduler;
  std::shared_ptr<Executor> main = scheduler.mainQueue();
  std::shared_ptr<Executor> discovery = scheduler.makeQueue("discovery");
  std::shared_ptr<MemorySettingsStore> settings = std::make_shared<MemorySettingsStore>(main);
  std::shared_ptr<SimulatedSession> session = std::make_shared<SimulatedSession>();
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  std::shared_ptr<test::RecordingHttpTransport> relay = std::make_shared<test::RecordingHttpTransport>(main);
  std::shared_ptr<SimulatedSoundPlayer> sounds = std::make_shared<SimulatedSoundPlayer>();
  std::optional<std::uint32_t> liveWindow;
  // Must stay above keeper: members are destroyed in reverse order, so the context outlives the
  // keeper that was given it.
  RecordingHandoffContext context;
  std::shared_ptr<AwayHandoffKeeper> keeper;
};

TEST_F(AwayHandoffKeeperTest, TheRelayIsWarmedWhileHandoffIsOnAndAPhoneIsRegistered) {
  struct Case {
    bool enabled;
    bool registered;
    std::size_t warmUps;  // at start, after two intervals and after a wake
  };
  // Four is one at the start, two for the intervals and one for the wake; taking away either
  // condition brings it to zero. No request is answered here, so an outstanding warm-up must not
  // hold back the next.
  const Case cases[] = {{true, true, 4}, {false, true, 0}, {true, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.enabled << c.registered);
    relay->sent.clear();
    make(c.enabled, c.registered);
    scheduler.advanceBy(2 * AwayHandoffKeeper::kWarmUpIntervalSeconds);
    session->announce(SessionEvent::systemDidWake);
    scheduler.runUntilIdle();
    EXPECT_EQ(relay->sent.size(), c.warmUps);
    // The keychain outlives the keeper, so the phone is unregistered after each case. Otherwise
    // the registration made in the second case would still be there in the third, which expects
    // none.
    keeper.reset();
    (void)HandoffPushRegistrationStore::make(keychain, kKeeperService).remove("D1");
  }
}

TEST_F(AwayHandoffKeeperTest, AnAnswerHoldsLaterControlAnswersOnlyWhileItsWindowIsLookedFor) {
  make(true, true);
  keeper->handOffFrontWindow();
  scheduler.runUntilIdle();
  // An ASSERT, because the next line dereferences begin(), which an empty map does not allow.
  ASSERT_EQ(keeper->service().targets().size(), 1u);
  const std::string token = keeper->service().targets().begin()->first;

  struct Case {
    const char* name;
    std::string token;
    std::optional<std::uint32_t> live;
    int holdsWhileLooking;
    const char* answer;
  };
  // The unknown token comes with a live window, so its "none" can only be due to the token. The
  // last two cases share one token: answering it once must not use it up.
  const Case cases[] = {
      {"an unknown token is answered at once", "unknown", 11, 0, "C1 none"},
      {"the window is still there", token, 11, 1, "C1 11"},
      {"the window is gone", token, std::nullopt, 1, "C1 none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    context.answers.clear();
    liveWindow = c.live;
    keeper->handleResolve("C1", c.token);
    // Checked before the scheduler runs, while the lookup is still waiting. An unknown token needs
    // no lookup, so nothing is held even at this point.
    EXPECT_EQ(context.holds, c.holdsWhileLooking);
    scheduler.runUntilIdle();
    EXPECT_EQ(context.holds, 0);
    EXPECT_THAT(context.answers, ElementsAre(c.answer));
  }
}

}  // namespace
}  // namespace quillmere
