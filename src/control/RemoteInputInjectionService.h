#pragma once

// Turns a client's pointer, scroll and keyboard messages into synthetic input for the streamed
// window: maps the client's normalised point onto the screen, brings the window forward when
// something else would receive the input, counts clicks into double clicks, holds modifier keys
// around key strokes and types text through the current keyboard layout, or as Unicode text where
// the layout has no key for a character.
//
// Main thread only. After bringing a window forward the input waits a short settle pause; the
// pause does not block the thread: that message's remaining steps, and every message handled
// meanwhile, run in order on the main executor once it is over.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Clock.h"
#include "base/Executor.h"
#include "control/KeyboardLayoutMap.h"
#include "platform/AccessibilityTree.h"
#include "platform/EventPoster.h"
#include "platform/KeyboardLayoutSource.h"
#include "platform/WindowServer.h"
#include "platform/Workspace.h"
#include "protocol/MirrorWindow.h"
#include "protocol/RemoteControlMessage.h"

namespace quillmere {

class RemoteInputInjectionService final {
 public:
  // Seconds between bringing a window forward and posting the input.
  static constexpr double focusSettleDelay = 0.08;
  // Points: how far apart the clicks of a double click may be, and how far a press may move and
  // still be a click.
  static constexpr double clickPointTolerance = 6;
  // Points: the largest scroll per message on each axis.
  static constexpr double maximumScrollDelta = 320;
  // The longest Unicode text one keyboard event carries, in UTF-16 units.
  static constexpr std::size_t unicodeChunkLength = 20;
  static constexpr std::uint16_t returnKeyCode = 36;
  static constexpr std::uint16_t tabKeyCode = 48;

  // The window list's topmost ordinary window at a point.
  struct TopmostWindow {
    std::uint32_t number = 0;
    std::int32_t processID = 0;
    Rect bounds;
    bool operator==(const TopmostWindow&) const = default;
  };

  struct Services {
    EventPoster& events;
    KeyboardLayoutSource& keyboardLayouts;
    WindowServer& windowServer;
    Workspace& workspace;
    AccessibilityTree& accessibility;
  };

  // `mainExecutor` runs what follows a settle pause; `clock` times double clicks. Windows of
  // `ownProcessID` never count as covering another.
  RemoteInputInjectionService(Services services, std::shared_ptr<Executor> mainExecutor, const Clock& clock,
                              std::int32_t ownProcessID);
  ~RemoteInputInjectionService();
  RemoteInputInjectionService(const RemoteInputInjectionService&) = delete;
  RemoteInputInjectionService& operator=(const RemoteInputInjectionService&) = delete;

  // Posts the events for one message aimed at the window; `screenFrame` is the screen rectangle of
  // the latest captured frame, which the client's point is relative to.
  void handle(const RemoteControlMessage& message, const MirrorWindow& window, std::optional<Rect> screenFrame);

  // The window's current bounds from the window list; nothing when it is not listed.
  std::optional<Rect> windowBounds(std::uint32_t windowNumber);
  // Whether input at the point would not reach the window: its application is not in front, or
  // another window lies above it there.
  bool isPointCovered(const MirrorWindow& window, Point point);
  // The application's accessibility window nearest the window's frame (the earlier on a tie).
  std::optional<AXElement> windowElement(const MirrorWindow& window, const AXElement& application);
  // Activates the window's application and raises the window through accessibility when trusted;
  // waits for nothing.
  void raiseWindow(const MirrorWindow& window);
  // The topmost ordinary on-screen window of another process at the point.
  std::optional<TopmostWindow> topmostWindow(Point point);

  // Whether messages wait for a settle pause to end.
  bool isPaused() const { return paused_; }
  KeyboardLayoutMap& keyboardLayout() { return keyboardLayout_; }

 private:
  void enqueue(std::function<void()> step);
  void drain();
  // Raises the window, then runs `rest` (and whatever waits behind it) after the settle pause.
  void raiseThenContinue(const MirrorWindow& window, std::function<void()> rest);
  void process(const RemoteControlMessage& message, const MirrorWindow& window, std::optional<Rect> screenFrame);
  // With the window raised first when the point is covered.
  void whenUncovered(const MirrorWindow& window, Point point, std::function<void()> step);

  void pointerDown(Point point);
  void pointerMove(Point point);
  void pointerUp(Point point);
  std::int64_t clickState(Point point);
  void recordClick(Point point);
  void postMouse(MouseEventType type, Point point, std::int64_t clickState);
  void postScroll(double dx, double dy);
  void postKeyPress(const std::vector<ModifierKey>& modifiers, std::uint16_t keyCode, std::uint64_t flags);
  void postKeyChord(const RemoteControlMessage& message);
  void typeText(std::string_view text);
  void postUnicodeText(std::string_view text);
  void postUnicodeChunk(const std::u16string& chunk);

  EventPoster& events_;
  WindowServer& windowServer_;
  Workspace& workspace_;
  AccessibilityTree& accessibility_;
  std::shared_ptr<Executor> mainExecutor_;
  const Clock& clock_;
  std::int32_t ownProcessID_;
  KeyboardLayoutMap keyboardLayout_;

  bool isPointerDown_ = false;
  std::optional<Point> pointerDownPoint_;
  bool pointerHasDragged_ = false;
  std::int64_t activeClickState_ = 1;
  // Steady-clock seconds.
  std::optional<double> lastClickTime_;
  std::optional<Point> lastClickPoint_;
  int consecutiveClickCount_ = 0;

  std::deque<std::function<void()>> pending_;
  bool paused_ = false;
  bool draining_ = false;
  // Expires with the service, so that a pause ending later does nothing.
  std::shared_ptr<RemoteInputInjectionService*> self_;
};

}  // namespace quillmere
