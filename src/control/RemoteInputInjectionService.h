#pragma once

// Turns a client's pointer, scroll and keyboard messages into synthetic input for the streamed
// window: maps the client's normalised point onto the screen, brings the window forward when
// something else would receive the input (for keys, text, chords and pastes: whenever it does not
// hold the keyboard focus), counts clicks into double clicks, holds modifier keys around key
// strokes and types text through the current keyboard layout, or as Unicode text where the layout
// has no key for a character.
//
// Keys, chords, pastes and every piece of a text (pieceLength characters) go out only once the
// window was seen holding the keyboard focus, so that a focus moved while a text is typed takes at
// most a piece with it. A window that does not hold the focus is activated and looked at again
// after the settle pause, twice at most (focusAttempts); then the message posts nothing more, the
// window and the reason are logged, and its completion says failed.
//
// Threads: every message goes onto the input queue and is carried out there; nothing of it runs
// on the caller's thread. Each sender's messages are carried out in the order of the calls, one
// message's input whole before the next one's starts. Senders take turns: a turn posts at most a
// slice of a sender's input (sliceLength characters of a text, or messages), never part of a key
// press, and then the other senders' waiting input goes first, so that a long text holds up
// another phone's tap by one slice at most. The settle pause after bringing a window forward holds
// up every sender's input (another sender's input could take the window's place meanwhile); the
// wait for a key code to lend (see EventPoster::postText) holds up only that sender's. Neither
// holds the queue's thread. Each message's completion runs on the input queue once its input is
// all posted, or failed, or was dropped.
//
// A paste presses the paste chord only while the host still offers the paste's text on the
// clipboard (looked at on the clipboard's queue just before), and then holds up its sender's later
// input, the paste's completion included, until an application has taken that text or
// pasteFetchBound passed: an application asks for the clipboard only when it gets to the chord, and
// a copy behind it could otherwise replace the text first.
//
// The query operations (windowBounds, isPointCovered, windowElement, raiseWindow, topmostWindow)
// keep no state and may be called from any thread; so the backends must be safe from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Clock.h"
#include "base/Executor.h"
#include "control/KeyboardLayoutMap.h"
#include "platform/AccessibilityTree.h"
#include "platform/EventPoster.h"
#include "platform/KeyboardLayoutSource.h"
#include "platform/Pasteboard.h"
#include "platform/WindowServer.h"
#include "platform/Workspace.h"
#include "protocol/ControlCommands.h"
#include "protocol/MirrorWindow.h"

namespace quillmere {

class RemoteInputInjectionService final {
 public:
  // Seconds between bringing a window forward and posting the input.
  static constexpr double focusSettleDelay = 0.08;
  // Points: how far apart the clicks of a double click may be, and how far a press may move and
  // still be a click.
  static constexpr double clickPointTolerance = 6;
  // Points: the largest scroll per message on each axis.
  static constexpr double maximumScrollDelta = RemoteControlMessage::maximumScrollDelta;
  // The longest Unicode text one keyboard event carries, in UTF-16 units (and pieceLength
  // characters at most).
  static constexpr std::size_t unicodeChunkLength = 20;
  // How many characters (or other messages) one sender's turn posts at most.
  static constexpr std::size_t sliceLength = 64;
  // How many characters of a text go out between two looks at the keyboard focus (a Unicode chunk
  // holds no more either).
  static constexpr std::size_t pieceLength = 4;
  // How often the window is activated for one message while it does not take the keyboard focus.
  static constexpr int focusAttempts = 2;
  static constexpr std::uint16_t returnKeyCode = 36;
  static constexpr std::uint16_t tabKeyCode = 48;
  // Seconds a paste waits at most for the clipboard's queue to say whether its text is still there
  // (it may be behind a read from a slow owner), and then for an application to take the text.
  static constexpr double pasteCheckBound = 5.0;
  static constexpr double pasteFetchBound = 1.0;

  // The window list's topmost ordinary window at a point.
  struct TopmostWindow {
    std::uint32_t number = 0;
    std::int32_t processID = 0;
    Rect bounds;
    bool operator==(const TopmostWindow&) const = default;
  };

  // Shared with the work on the input queue, which may outlast the service by one task.
  struct Services {
    std::shared_ptr<EventPoster> events;
    std::shared_ptr<KeyboardLayoutSource> keyboardLayouts;
    std::shared_ptr<WindowServer> windowServer;
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<AccessibilityTree> accessibility;
  };

  enum class Outcome {
    posted,
    // Some of the input could not be made or delivered.
    failed,
    // Dropped before all of it was posted (dropTyping, or the service went away).
    dropped,
  };
  // The text a paste put on the clipboard: the write of `pasteboard` that left the change count at
  // `changeCount`, looked at on `clipboardQueue`.
  struct PastedText {
    std::shared_ptr<Pasteboard> pasteboard;
    std::shared_ptr<Executor> clipboardQueue;
    std::int64_t changeCount = 0;
  };
  struct Delivery {
    // Who sent the message: senders take turns, and a sender's typing can be dropped. Empty for
    // the host's own.
    std::string origin;
    std::function<void(Outcome)> completion;
    // A paste's text; without it the paste presses the chord alone.
    std::optional<PastedText> pasted{};
  };

  // `inputQueue` is the serial queue input is posted from; `clock` times double clicks. Windows of
  // `ownProcessID` never count as covering another.
  RemoteInputInjectionService(Services services, std::shared_ptr<Executor> inputQueue, const Clock& clock,
                              std::int32_t ownProcessID);
  // Messages not yet carried out are dropped (their completions run, on whatever thread this is).
  ~RemoteInputInjectionService();
  RemoteInputInjectionService(const RemoteInputInjectionService&) = delete;
  RemoteInputInjectionService& operator=(const RemoteInputInjectionService&) = delete;

  // Queues the events for one input aimed at the window; `screenFrame` is the screen rectangle
  // of the latest captured frame, which the client's point is relative to. From any thread.
  void handle(control::Input input, const MirrorWindow& window, std::optional<Rect> screenFrame, Delivery delivery);
  void handle(control::Input input, const MirrorWindow& window, std::optional<Rect> screenFrame);
  // Drops the text that `origin` sent and that is not typed yet, the text being typed included,
  // behind whatever was queued before this call. From any thread.
  void dropTyping(std::string origin);
  // Brings the window forward, on the input queue behind the messages before it, when input at
  // its centre would not reach it; without a settle pause. From any thread.
  void bringForward(const MirrorWindow& window);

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

  // Whether input on the input queue waits for a settle pause or a key code to lend.
  bool isPaused() const;

 private:
  class Engine;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Executor> inputQueue_;
};

}  // namespace quillmere
