// Focused-input discovery against a real application: the Qt test application's text field, read
// through the joined Linux accessibility.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "control/FocusedInputDiscoveryService.h"
#include "platform/sim/SimulatedEventRecorder.h"
#include "support/QtApplicationFixture.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;

class AtspiFocusedInputTest : public test::QtApplicationFixture {};

TEST_F(AtspiFocusedInputTest, TheCaretOfTheFocusedFieldLiesInsideIt) {
  ASSERT_EQ(application_->command("focus"), "done");
  ASSERT_EQ(application_->command("type hello world"), "done");

  // The window as window discovery lists it: its client area.
  AXElement application = tree_->applicationElement(application_->processID());
  auto windows = tree_->copyAttributeValue(application, ax::windows);
  ASSERT_TRUE(windows.ok() && windows->as<AXArray>() && !windows->as<AXArray>()->empty());
  AXElement windowElement = *windows->as<AXArray>()->front().as<AXElement>();
  auto position = tree_->copyAttributeValue(windowElement, ax::position);
  auto size = tree_->copyAttributeValue(windowElement, ax::size);
  ASSERT_TRUE(position.ok() && size.ok());
  MirrorWindow window;
  window.id = application_->window();
  window.processID = application_->processID();
  window.frame = {position->as<Point>()->x, position->as<Point>()->y, size->as<Size>()->width,
                  size->as<Size>()->height};

  SimulatedEventRecorder events;
  FocusedInputDiscoveryService service(*tree_, events);
  RemoteFocusedInputMessage answer;
  // The focus and then the caret's moves reach the bus a moment after the field takes them: wait
  // for an answer whose caret has left the field's left edge, however busy the machine is.
  auto caretHasMoved = [](const RemoteFocusedInputMessage& found) {
    return found.source == RemoteFocusedInputMessage::Source::accessibility && found.normalizedFrame &&
           found.normalizedContainerFrame && found.normalizedFrame->x > found.normalizedContainerFrame->x + 0.05;
  };
  auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    answer = service.discover(window, std::nullopt);
    if (caretHasMoved(answer)) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);

  ASSERT_EQ(answer.source, RemoteFocusedInputMessage::Source::accessibility);
  EXPECT_EQ(answer.windowID, application_->window());
  // The field fills the window below the menu bar, so the caret, not the field, is the answer.
  ASSERT_TRUE(answer.normalizedFrame);
  ASSERT_TRUE(answer.normalizedContainerFrame);
  const Rect& caret = *answer.normalizedFrame;
  const Rect& field = *answer.normalizedContainerFrame;
  EXPECT_GT(field.width, 0.65);
  EXPECT_GT(field.height, 0.45);
  EXPECT_GE(caret.x, field.x);
  EXPECT_LE(caret.x + caret.width, field.x + field.width);
  EXPECT_GE(caret.y, field.y);
  EXPECT_LE(caret.y + caret.height, field.y + field.height);
  // After eleven characters the caret stands well right of the field's left edge.
  EXPECT_GT(caret.x, field.x + 0.05);
}

}  // namespace
}  // namespace quillmere
