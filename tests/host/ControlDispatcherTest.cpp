// The control dispatcher on its own, against a recording context: the order of held messages, the
// locked-input gate, what a copy or cut holds back, and the reads of the focused field after input.

#include "host/ControlDispatcher.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/VirtualScheduler.h"

namespace quillmere {
namespace {

using Kind = RemoteControlMessage::Kind;
using Outcome = RemoteInputInjectionService::Outcome;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps the two flags opposite: input is available exactly when the screen is not locked.
RemoteHostSessionStatusMessage statusWithInput(bool available) {
  RemoteHostSessionStatusMessage status;
  status.isScreenLocked = !available;
  status.inputAvailable = available;
  return status;
}

// Serves as both the dispatcher's context and its handlers, so everything lands in one list,
// calls, in the order it happened. Handlers of a family mostly log the same word, such as "menu"
// or "device", since the tests ask whether and when a message got through, not what it contained.
class RecordingDispatchContext final : public ControlDispatcher::Context,
                                       public control::Handler<control::RequestWindowList>,
                                       public control::Handler<control::SelectWindow>,
                                       public control::Handler<control::StartStream>,
                                       public control::Handler<control::RequestMenuTree>,
                                       public control::Handler<control::PerformMenuItem>,
                                       public control::Handler<control::ResizeWindow>,
                                       public control::Handler<control::RestoreWindowSize>,
                                       public control::Handler<control::SearchInstalledApps>,
                                       public control::Handler<control::LaunchApp>,
                                       public control::Handler<control::RotateSimulator>,
                                       public control::Handler<control::RequestDeviceControls>,
                                       public control::Handler<control::PerformDeviceAction>,
                                       public control::Handler<control::SelectDevice>,
                                       public control::Handler<control::WakeDisplay> {
 public:
  const RemoteHostSessionStatusMessage& hostSessionStatus() const override { return status; }
  void publishHostSessionStatus(const RemoteHostSessionStatusMessage&) override { calls.push_back("status"); }
  // Without a window it returns false and drops the delivery with its completion uncalled, so the
  // dispatcher has to report the message done by itself. With a window the delivery is kept until
  // the test calls complete().
  bool postInput(control::Input input, RemoteInputInjectionService::Delivery delivery) override {
    if (!hasWindow) return false;
    calls.push_back("input " + std::string(caseName(input.kind)));
    deliveries.push_back(std::move(delivery));
    return true;
  }
  void selectionRequested(const std::string&, std::uint32_t) override {}
  void sendFocusedInput() override { ++focusedReads; }
  // Keeps the callback instead of calling it, which leaves the clipboard unanswered until the test
  // invokes it. That is how a test can look at the state in between.
  void publishClipboardIfChanged(std::function<void()> done) override {
    calls.push_back("clipboard");
    clipboardReads.push_back(std::move(done));
  }
  void pasteText(const std::string&, control::PasteText, const ControlDispatcher::Completion& done) override {
    calls.push_back("paste");
    done();
  }
  void handle(const control::RequestWindowList&) override { calls.push_back("window 0"); }
  void handle(const control::SelectWindow&) override { calls.push_back("window 1"); }
  void handle(const control::StartStream&) override { calls.push_back("window 2"); }
  void handle(const control::RequestMenuTree&) override { calls.push_back("menu"); }
  void handle(const control::PerformMenuItem&) override { calls.push_back("menu"); }
  void handle(const control::ResizeWindow&) override { calls.push_back("size"); }
  void handle(const control::RestoreWindowSize&) override { calls.push_back("size"); }
  void handle(const control::SearchInstalledApps&) override { calls.push_back("app"); }
  void handle(const control::LaunchApp&) override { calls.push_back("app"); }
  void handle(const control::RotateSimulator&) override { calls.push_back("device"); }
  void handle(const control::RequestDeviceControls&) override { calls.push_back("device"); }
  void handle(const control::PerformDeviceAction&) override { calls.push_back("device"); }
  void handle(const control::SelectDevice&) override { calls.push_back("device"); }
  void handle(const control::WakeDisplay&) override { calls.push_back("wake"); }

  // Completes the oldest input the way the input path would: on its own queue, then done.
  void complete(Outcome outcome) {
    // Taken out of the list before its completion runs, because the completion may let a held
    // message post new input and so change the vector. There must be a delivery waiting: front()
    // on an empty vector is undefined.
    auto delivery = std::move(deliveries.front());
    deliveries.erase(deliveries.begin());
    delivery.completion(outcome);
  }

  RemoteHostSessionStatusMessage status = statusWithInput(true);
  bool hasWindow = true;
  std::vector<std::string> calls;
  std::vector<RemoteInputInjectionService::Delivery> deliveries;
  std::vector<std::function<void()>> clipboardReads;
  int focusedReads = 0;
};

// Sets nothing but the kind and leaves the other fields at their defaults, enough for tests that
// look at gating and order.
RemoteControlMessage kindOf(Kind kind) {
  RemoteControlMessage message;
  message.kind = kind;
  return message;
}

RemoteControlMessage commandCMessage() {
  return RemoteControlMessage::makeTextChord("c", {RemoteControlMessage::Modifier::command}, 1);
}

class ControlDispatcherTest : public ::testing::Test {
 protected:
  // Sends the message from a phone's connection; how many times it was reported done.
  std::shared_ptr<int> send(RemoteControlMessage message) {
    // Shared with the callback, since a held message is reported done long after send() has
    // returned. It is a count rather than a flag, so a message reported twice shows up as 2.
    auto done = std::make_shared<int>(0);
    dispatcher->dispatchInOrder("CONNECTION", std::move(message), [done] { ++*done; });
    return done;
  }

  VirtualScheduler scheduler;
  std::shared_ptr<Executor> main = scheduler.mainQueue();
  RecordingDispatchContext context;
  // The context is passed twice, once as the context and once as the handlers. The order of the
  // members matters: main and context must exist before this initialiser runs, and they outlive
  // the dispatcher because it is destroyed first.
  std::shared_ptr<ControlDispatcher> dispatcher =
      ControlDispatcher::create({.mainExecutor = main, .clock = scheduler.clock()}, context, context);
};

TEST_F(ControlDispatcherTest, WhileInputIsUnavailableABlockedKindIsDoneAndTheStatusSentAgain) {
  context.status = statusWithInput(false);
  struct Case {
    Kind kind;
    std::vector<std::string> calls;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {Kind::pointerDown, {"status"}},
      {Kind::pasteText, {"status"}},
      {Kind::launchApp, {"status"}},
      {Kind::requestWindowList, {"window 0"}},
      {Kind::wakeDisplay, {"wake"}},
      {Kind::requestKeyFrame, {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(caseName(c.kind));
    context.calls.clear();
    auto done = send(kindOf(c.kind));
    // The scheduler has not run since send(), so this also shows that with nothing held a message
    // is handled within the call. A key frame request reaches neither a handler nor the status,
    // yet is still reported done.
    EXPECT_EQ(context.calls, c.calls);
    EXPECT_EQ(*done, 1);
  }
}

TEST_F(ControlDispatcherTest, MessagesHeldBehindWorkRunInOrderOnATurnOfTheirOwnOnceTheLastHoldEnds) {
  // Holds are counted: after two of them, the first release below must let nothing through.
  dispatcher->holdControlMessages();
  dispatcher->holdControlMessages();
  auto first = send(kindOf(Kind::requestMenuTree));
  dispatcher->runInOrder([&] { context.calls.push_back("work"); });
  auto second = send(kindOf(Kind::launchApp));
  scheduler.runUntilIdle();
  EXPECT_THAT(context.calls, IsEmpty());
  EXPECT_EQ(*first, 0);

  dispatcher->releaseControlMessages();
  scheduler.runUntilIdle();
  EXPECT_THAT(context.calls, IsEmpty());
  dispatcher->releaseControlMessages();
  // Checked before the scheduler runs: the last release must not run the held messages inside its
  // own call, but leave them to a later turn.
  EXPECT_THAT(context.calls, IsEmpty());
  scheduler.runUntilIdle();
  EXPECT_THAT(context.calls, ElementsAre("menu", "work", "app"));
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(*second, 1);

  // A release without a hold leaves the next hold whole.
  dispatcher->releaseControlMessages();
  // If the stray release had taken the count to -1, this hold would bring it back to 0 and the
  // wake message would run, adding "wake" to the calls.
  dispatcher->holdControlMessages();
  send(kindOf(Kind::wakeDisplay));
  scheduler.runUntilIdle();
  EXPECT_THAT(context.calls, ElementsAre("menu", "work", "app"));
}

// A clock that moves only when a handler says it took time.
class SteppedClock final : public Clock {
 public:
  // All three readings come from steady, so whichever the dispatcher measures with, it sees the
  // same time pass.
  Date now() const override { return Date{steady}; }
  double steadySeconds() const override { return steady; }
  std::uint64_t uptimeNanoseconds() const override { return static_cast<std::uint64_t>(steady * 1e9); }
  double steady = 0;
};

// Each piece of work takes 3 ms of the stepped clock. After the first, 3 ms have passed and the
// run goes on; after the second it is 6 ms, and the run gives way. "other" was posted after the
// release, so it could not come before "held 2" if the run went on to its end.
TEST_F(ControlDispatcherTest, ALongRunOfHeldMessagesLetsOtherWorkOfTheMainThreadIn) {
  SteppedClock clock;
  auto sliced = ControlDispatcher::create({.mainExecutor = main, .clock = clock}, context, context);
  sliced->holdControlMessages();
  for (int i = 0; i < 3; ++i) {
    sliced->runInOrder([&, i] {
      context.calls.push_back("held " + std::to_string(i));
      clock.steady += 0.003;
    });
  }
  sliced->releaseControlMessages();
  main->post([&] { context.calls.push_back("other"); });
  scheduler.runUntilIdle();
  EXPECT_THAT(context.calls, ElementsAre("held 0", "held 1", "other", "held 2"));
}

TEST_F(ControlDispatcherTest, ACopyHoldsWhatFollowsUntilTheClipboardIsAnsweredUnlessItNeverWentOut) {
  struct Case {
    const char* name;
    bool hasWindow;
    Outcome outcome;
    bool readsClipboard;
  };
  // A failed copy is treated like a posted one, and the clipboard is read. A dropped one, or one
  // with no window to go to, cannot have changed the clipboard, so no read is due. The outcome in
  // the last row is unused, as there is no delivery to complete.
  const Case cases[] = {
      {"posted", true, Outcome::posted, true},
      {"failed", true, Outcome::failed, true},
      {"dropped", true, Outcome::dropped, false},
      {"no window", false, Outcome::posted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    context.calls.clear();
    context.clipboardReads.clear();
    context.hasWindow = c.hasWindow;
    auto copied = send(commandCMessage());
    auto next = send(kindOf(Kind::requestMenuTree));
    if (c.hasWindow) {
      EXPECT_EQ(*copied, 0);
      context.complete(c.outcome);
    }
    // The copy is done as soon as its input has an outcome, before the clipboard is read. What
    // remains held from here on is the message after it.
    EXPECT_EQ(*copied, 1);
    // The read comes a fixed delay after the input, so time is moved just past that delay. In the
    // cases without a read, this also gives the next message the turn it needs to run.
    scheduler.advanceBy(ControlDispatcher::kClipboardRecheckSeconds + 0.01);
    EXPECT_EQ(context.clipboardReads.size(), c.readsClipboard ? 1u : 0u);
    if (c.readsClipboard) {
      EXPECT_EQ(*next, 0);
      // Answers the clipboard read. That alone ends the hold; the next message then runs when the
      // scheduler does.
      context.clipboardReads.front()();
      scheduler.runUntilIdle();
    }
    EXPECT_EQ(*next, 1);
    EXPECT_EQ(context.calls.back(), "menu");
  }
}

TEST_F(ControlDispatcherTest, TheFocusedFieldIsReadOnceMoreAfterTheNewestOfABurstAndNotAfterDroppedInput) {
  // At the read at 0.12 the newest tap is the one at 0.1, which puts the next read at 0.22. By
  // then the newest is at 0.2, which puts the last at 0.32. The loop ends at 0.25, with two reads
  // made and one to come.
  for (int i = 0; i < 5; ++i) {
    send(kindOf(Kind::pointerUp));
    context.complete(Outcome::posted);
    scheduler.advanceBy(0.05);
  }
  // Taps at 0, 0.05, ... 0.2: a read at 0.12, one at 0.22 for the taps until 0.1, and the last
  // 0.12 after the newest tap.
  EXPECT_EQ(context.focusedReads, 2);
  // Brackets the last read to within a millisecond on either side: none yet at 0.319, and one more
  // by 0.321.
  scheduler.advanceTo(0.2 + ControlDispatcher::kFocusedInputRecheckSeconds - 0.001);
  EXPECT_EQ(context.focusedReads, 2);
  scheduler.advanceBy(0.002);
  EXPECT_EQ(context.focusedReads, 3);
  scheduler.advanceBy(1);
  EXPECT_EQ(context.focusedReads, 3);

  // Neither input here may cause a read: the text never went out, and a pointer going down, though
  // posted, is not followed by one either. The wait of one second is far longer than the recheck
  // delay, so a read from either would have raised the count.
  send(kindOf(Kind::textInput));
  context.complete(Outcome::dropped);
  send(kindOf(Kind::pointerDown));
  context.complete(Outcome::posted);
  scheduler.advanceBy(1);
  EXPECT_EQ(context.focusedReads, 3);
}

}  // namespace
}  // namespace quillmere
