// What waits for the coordinator on behalf of one connection: which waiting messages merge, the
// order they are handed over in, and the bounds above which the connection is not read.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "protocol/RemoteControlMessage.h"
#include "streaming/ConnectionIntake.h"
#include "streaming/ConnectionLimits.h"

namespace quillmere {
namespace {

using IntakeKind = RemoteControlMessage::Kind;
using IntakePhase = RemoteControlMessage::ScrollPhase;

// Fields that aren't passed keep their defaults, so messages built from the same arguments compare
// equal. The sequence number is 0 unless a case has to show which of two messages a merge kept.
RemoteControlMessage intakePointer(IntakeKind kind, double x, double y = 0.5, std::uint64_t sequence = 0) {
  RemoteControlMessage message;
  message.kind = kind;
  message.normalizedX = x;
  message.normalizedY = y;
  message.sequenceNumber = sequence;
  return message;
}

RemoteControlMessage intakeScroll(std::optional<IntakePhase> phase, double dx, double dy, double x = 0.5) {
  RemoteControlMessage message = intakePointer(IntakeKind::scroll, x);
  message.scrollPhase = phase;
  message.scrollDeltaX = dx;
  message.scrollDeltaY = dy;
  return message;
}

RemoteControlMessage intakeText(std::string typed) {
  RemoteControlMessage message;
  message.kind = IntakeKind::textInput;
  message.text = std::move(typed);
  return message;
}

RemoteControlMessage intakeKey(RemoteControlMessage::Key pressed, IntakeKind kind = IntakeKind::keyPress) {
  RemoteControlMessage message;
  message.kind = kind;
  message.key = pressed;
  return message;
}

// Calls the merge rule directly, without an intake, so each row shows the decision for one pair.
// Two messages merge when both are moves, or when both are scrolls of one mergeable phase whose
// summed deltas stay within the largest single scroll; the other rows stay separate.
TEST(ConnectionIntakeTest, WhichWaitingMessagesMerge) {
  struct Case {
    std::string name;
    RemoteControlMessage earlier;
    RemoteControlMessage later;
    std::optional<RemoteControlMessage> merged;
  };
  // The limit applies to the sum on each axis, in either direction: 300 + 20 gives 320 and merges,
  // 300 + 21 gives 321 and does not, nor does -310 - 11. Opposite deltas cancel, as -20 + 20
  // leaves 0. Began and ended scrolls stay apart even with tiny deltas, since folding one into a
  // changed scroll would lose the start or end of the gesture.
  const std::vector<Case> cases{
      {"moves: the later position wins", intakePointer(IntakeKind::pointerMove, 0.1, 0.2, 1),
       intakePointer(IntakeKind::pointerMove, 0.3, 0.4, 2), intakePointer(IntakeKind::pointerMove, 0.3, 0.4, 2)},
      {"scrolls of one phase: deltas add, the later position wins", intakeScroll(IntakePhase::changed, 3, 4, 0.1),
       intakeScroll(IntakePhase::changed, 1, -6, 0.9), intakeScroll(IntakePhase::changed, 4, -2, 0.9)},
      {"scrolls without a phase", intakeScroll(std::nullopt, 1, 1), intakeScroll(std::nullopt, 2, 2),
       intakeScroll(std::nullopt, 3, 3)},
      {"momentum scrolls", intakeScroll(IntakePhase::momentumChanged, 0, 5),
       intakeScroll(IntakePhase::momentumChanged, 0, 7), intakeScroll(IntakePhase::momentumChanged, 0, 12)},
      {"scrolls that add up to one full scroll", intakeScroll(IntakePhase::changed, -20, 300),
       intakeScroll(IntakePhase::changed, 20, 20), intakeScroll(IntakePhase::changed, 0, 320)},
      {"scrolls that add up to more than one scroll goes", intakeScroll(IntakePhase::changed, 0, 300),
       intakeScroll(IntakePhase::changed, 0, 21), std::nullopt},
      {"the same sideways and upwards", intakeScroll(IntakePhase::changed, -310, 0),
       intakeScroll(IntakePhase::changed, -11, 0), std::nullopt},
      {"a scroll that begins a gesture stays its own", intakeScroll(IntakePhase::began, 0, 1),
       intakeScroll(IntakePhase::changed, 0, 1), std::nullopt},
      {"a scroll that ends a gesture stays its own", intakeScroll(IntakePhase::changed, 0, 1),
       intakeScroll(IntakePhase::ended, 0, 0), std::nullopt},
      {"presses", intakePointer(IntakeKind::pointerDown, 0.1), intakePointer(IntakeKind::pointerDown, 0.2),
       std::nullopt},
      {"releases", intakePointer(IntakeKind::pointerUp, 0.1), intakePointer(IntakeKind::pointerUp, 0.2), std::nullopt},
      {"a move after a press", intakePointer(IntakeKind::pointerDown, 0.1), intakePointer(IntakeKind::pointerMove, 0.2),
       std::nullopt},
      {"a release after a move", intakePointer(IntakeKind::pointerMove, 0.1), intakePointer(IntakeKind::pointerUp, 0.2),
       std::nullopt},
      {"a move after a scroll", intakeScroll(IntakePhase::changed, 0, 1), intakePointer(IntakeKind::pointerMove, 0.2),
       std::nullopt},
      {"texts", intakeText("a"), intakeText("b"), std::nullopt},
      {"keys", intakeKey(RemoteControlMessage::Key::tab), intakeKey(RemoteControlMessage::Key::tab), std::nullopt},
      {"chords", intakeKey(RemoteControlMessage::Key::leftArrow, IntakeKind::keyChord),
       intakeKey(RemoteControlMessage::Key::leftArrow, IntakeKind::keyChord), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConnectionIntake::merged(c.earlier, c.later), c.merged);
  }
}

// Each scroll is cut to the largest one message makes as it arrives, as it would be when posted, and
// a backlog of scrolls merges without losing any of what is left: the same distance arrives as when
// each is posted on its own.
TEST(ConnectionIntakeTest, AScrollIsCutAsItArrivesAndABacklogMergesWithoutLosingDistance) {
  ConnectionIntake intake(ConnectionLimits{});
  // The first scroll is cut from -1000 to -320. The next, -300, can't join it, as the sum would be
  // -620, and the third can't join the second at -600. From there on all fit: -300 - 10 - 10
  // reaches exactly -320, and + 250 brings it to -70, with the 5 sideways carried along.
  const std::vector<RemoteControlMessage> sent{
      intakeScroll(IntakePhase::changed, 0, -1000), intakeScroll(IntakePhase::changed, 0, -300),
      intakeScroll(IntakePhase::changed, 0, -300),  intakeScroll(IntakePhase::changed, 5, -10),
      intakeScroll(IntakePhase::changed, 0, -10),   intakeScroll(IntakePhase::changed, 0, 250),
  };
  // The distance when each message is posted alone and cut to the limit: -320 - 300 - 300 - 10 -
  // 10 + 250 = -690, which the three scrolls handed over must also total.
  double alone = 0;
  for (const auto& message : sent) {
    alone += std::clamp(message.scrollDeltaY, -RemoteControlMessage::maximumScrollDelta,
                        RemoteControlMessage::maximumScrollDelta);
    intake.add({message, 100});
  }
  std::vector<std::pair<double, double>> handed;
  double merged = 0;
  while (auto next = intake.takeNext()) {
    const auto& scroll = *next->control();
    handed.emplace_back(scroll.scrollDeltaX, scroll.scrollDeltaY);
    merged += scroll.scrollDeltaY;
    // Gives the slot back each round, so the bound on handed-over messages can't end the loop
    // before the queue is empty.
    intake.done(next->bytes, false);
  }
  EXPECT_EQ(handed, (std::vector<std::pair<double, double>>{{0, -320}, {0, -300}, {5, -70}}));
  EXPECT_EQ(merged, alone);
}

// Only neighbours still waiting merge: nothing moves past a press, release, key or text, and a
// message already handed over is never changed.
TEST(ConnectionIntakeTest, MessagesAreHandedOverInOrderAndOnlyWaitingNeighboursMerge) {
  ConnectionLimits limits;
  limits.maximumHandedMessages = 1;
  ConnectionIntake intake(limits);
  const std::vector<RemoteControlMessage> sent{
      intakePointer(IntakeKind::pointerMove, 0.1), intakePointer(IntakeKind::pointerMove, 0.15),
      intakePointer(IntakeKind::pointerDown, 0.2), intakePointer(IntakeKind::pointerMove, 0.3),
      intakePointer(IntakeKind::pointerMove, 0.4), intakePointer(IntakeKind::pointerMove, 0.5),
      intakePointer(IntakeKind::pointerUp, 0.5),   intakeScroll(IntakePhase::changed, 0, 2),
      intakeScroll(IntakePhase::changed, 0, 3),    intakeText("hi"),
      intakeScroll(IntakePhase::changed, 0, 4),
  };
  for (const auto& message : sent) intake.add({message, 100});
  const std::vector<RemoteControlMessage> expected{
      intakePointer(IntakeKind::pointerMove, 0.15), intakePointer(IntakeKind::pointerDown, 0.2),
      intakePointer(IntakeKind::pointerMove, 0.5),  intakePointer(IntakeKind::pointerUp, 0.5),
      intakeScroll(IntakePhase::changed, 0, 5),     intakeText("hi"),
      intakeScroll(IntakePhase::changed, 0, 4),
  };
  // Eleven messages shrink to seven: two moves become one, then three moves do, then two scrolls.
  // A merged message counts 100 bytes like those it came from, not their sum, so the total is 700.
  EXPECT_EQ(intake.waitingCount(), expected.size());
  EXPECT_EQ(intake.bytes(), 100 * expected.size());

  std::vector<RemoteControlMessage> handed;
  auto first = intake.takeNext();
  ASSERT_TRUE(first);
  // The handed-over move is not the one a newer move merges into.
  intake.add({intakePointer(IntakeKind::pointerMove, 0.9), 100});
  // The first move is still held and the limit is one, so nothing more comes out until done is
  // called for it.
  EXPECT_FALSE(intake.takeNext());
  handed.push_back(*first->control());
  intake.done(first->bytes, false);
  while (auto next = intake.takeNext()) {
    handed.push_back(*next->control());
    intake.done(next->bytes, false);
  }
  std::vector<RemoteControlMessage> all = expected;
  all.push_back(intakePointer(IntakeKind::pointerMove, 0.9));
  EXPECT_EQ(handed, all);
  // The bytes passed to done must match what add counted, or the total would not return to zero.
  EXPECT_EQ(intake.bytes(), 0u);
}

TEST(ConnectionIntakeTest, TheBoundsStopReadingUntilEnoughIsDone) {
  ConnectionLimits limits;
  limits.maximumWaitingMessages = 4;
  limits.maximumWaitingMessageBytes = 1000;
  limits.maximumHandedMessages = 2;
  ConnectionIntake intake(limits);

  // Handed-over messages count as long as their handler holds them.
  for (int i = 0; i < 4; ++i) {
    // Presses never merge, so each add raises the count by one. The third and fourth find two
    // already handed over, so takeNext gives nothing and they wait. Two held plus two waiting
    // reach the bound of four, while their 40 bytes stay far below 1000.
    EXPECT_TRUE(intake.mayRead()) << i;
    intake.add({intakePointer(IntakeKind::pointerDown, 0.1 * i), 10});
    (void)intake.takeNext();
  }
  EXPECT_EQ(intake.handedCount(), 2u);
  EXPECT_FALSE(intake.mayRead());
  // Finishing one leaves three, below the bound of four, so reading resumes at once.
  intake.done(10, false);
  EXPECT_TRUE(intake.mayRead());

  // One large message is read whole, and then nothing more until it is done.
  ConnectionIntake bytes(limits);
  bytes.add({intakeText("large"), 999});
  // 999 is still under 1000, so another message may be read whatever its size. Its 5 bytes take
  // the total to 1004 and reading stops; finishing the large one leaves 5.
  EXPECT_TRUE(bytes.mayRead());
  bytes.add({intakeText("more"), 5});
  EXPECT_FALSE(bytes.mayRead());
  auto large = bytes.takeNext();
  ASSERT_TRUE(large);
  bytes.done(large->bytes, false);
  EXPECT_TRUE(bytes.mayRead());

  // A clipboard message is applied before anything after it is handed over or read.
  ConnectionIntake clipboard(limits);
  clipboard.add({RemoteClipboardMessage{RemoteClipboardMessage::ContentKind::plainText, "x", 1}, 10});
  clipboard.add({intakePointer(IntakeKind::pointerDown, 0.5), 10});
  auto applied = clipboard.takeNext();
  ASSERT_TRUE(applied && applied->isBarrier());
  // Two messages and 20 bytes are within the bounds set above, so only the barrier can be holding
  // back the next message and the reading.
  EXPECT_FALSE(clipboard.takeNext());
  EXPECT_FALSE(clipboard.mayRead());
  // Passing true says that the finished message was the barrier, which lifts the hold; ordinary
  // messages pass false.
  clipboard.done(applied->bytes, true);
  EXPECT_TRUE(clipboard.mayRead());
  EXPECT_TRUE(clipboard.takeNext());
}

}  // namespace
}  // namespace quillmere
