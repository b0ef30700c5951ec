#include "control/RemoteInputInjectionService.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "control/DeviceHubAccessibility.h"
#include "control/LocalizedText.h"

namespace quillmere {
namespace {

double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

Point centre(const Rect& rect) {
  return Point{minX(rect) + std::fabs(rect.width) / 2, minY(rect) + std::fabs(rect.height) / 2};
}

// A scroll delta clamped to the largest step and cut toward zero; what is not a number scrolls
// nothing.
std::int32_t scrollStep(double delta) {
  if (std::isnan(delta)) return 0;
  double limit = RemoteInputInjectionService::maximumScrollDelta;
  return static_cast<std::int32_t>(std::trunc(std::clamp(delta, -limit, limit)));
}

std::vector<ModifierKey> modifiersIn(std::uint64_t flags) {
  std::vector<ModifierKey> modifiers;
  for (ModifierKey modifier : allModifierKeys) {
    if ((flags & modifierMask(modifier)) == modifierMask(modifier)) modifiers.push_back(modifier);
  }
  return modifiers;
}

}  // namespace

RemoteInputInjectionService::RemoteInputInjectionService(Services services, std::shared_ptr<Executor> mainExecutor,
                                                         const Clock& clock, std::int32_t ownProcessID)
    : events_(services.events),
      windowServer_(services.windowServer),
      workspace_(services.workspace),
      accessibility_(services.accessibility),
      mainExecutor_(std::move(mainExecutor)),
      clock_(clock),
      ownProcessID_(ownProcessID),
      keyboardLayout_(services.keyboardLayouts),
      self_(std::make_shared<RemoteInputInjectionService*>(this)) {}

RemoteInputInjectionService::~RemoteInputInjectionService() = default;

void RemoteInputInjectionService::handle(const RemoteControlMessage& message, const MirrorWindow& window,
                                         std::optional<Rect> screenFrame) {
  enqueue([this, message, window, screenFrame] { process(message, window, screenFrame); });
}

void RemoteInputInjectionService::enqueue(std::function<void()> step) {
  pending_.push_back(std::move(step));
  drain();
}

void RemoteInputInjectionService::drain() {
  if (draining_) return;
  draining_ = true;
  while (!paused_ && !pending_.empty()) {
    std::function<void()> step = std::move(pending_.front());
    pending_.pop_front();
    step();
  }
  draining_ = false;
}

void RemoteInputInjectionService::raiseThenContinue(const MirrorWindow& window, std::function<void()> rest) {
  raiseWindow(window);
  pending_.push_front(std::move(rest));
  paused_ = true;
  std::weak_ptr<RemoteInputInjectionService*> weak = self_;
  mainExecutor_->postAfter(focusSettleDelay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    (*self)->paused_ = false;
    (*self)->drain();
  });
}

void RemoteInputInjectionService::whenUncovered(const MirrorWindow& window, Point point, std::function<void()> step) {
  if (isPointCovered(window, point)) {
    raiseThenContinue(window, std::move(step));
  } else {
    step();
  }
}

void RemoteInputInjectionService::process(const RemoteControlMessage& message, const MirrorWindow& window,
                                          std::optional<Rect> screenFrame) {
  MirrorWindow current = window;
  current.frame = windowBounds(window.id).value_or(window.frame);
  Rect mapping = screenFrame.value_or(current.frame);
  Point point{minX(mapping) + std::fabs(mapping.width) * message.normalizedX,
              minY(mapping) + std::fabs(mapping.height) * message.normalizedY};
  Point windowCentre = centre(current.frame);

  using Kind = RemoteControlMessage::Kind;
  switch (message.kind) {
    case Kind::pointerDown:
      whenUncovered(current, point, [this, point] { pointerDown(point); });
      break;
    case Kind::pointerMove:
      pointerMove(point);
      break;
    case Kind::pointerUp:
      pointerUp(point);
      break;
    case Kind::scroll:
      if (isPointCovered(current, point)) raiseWindow(current);
      postMouse(MouseEventType::mouseMoved, point, 0);
      postScroll(message.scrollDeltaX, message.scrollDeltaY);
      break;
    case Kind::textInput:
      if (!message.text || message.text->empty()) break;
      whenUncovered(current, windowCentre, [this, text = *message.text] { typeText(text); });
      break;
    case Kind::keyPress:
      if (!message.key) break;
      whenUncovered(current, windowCentre, [this, key = *message.key] { postKeyPress({}, virtualKeyCode(key), 0); });
      break;
    case Kind::keyChord:
      whenUncovered(current, windowCentre, [this, message] { postKeyChord(message); });
      break;
    case Kind::pasteText:
      whenUncovered(current, windowCentre, [this, sequenceNumber = message.sequenceNumber] {
        postKeyChord(RemoteControlMessage::makeTextChord("v", {RemoteControlMessage::Modifier::command},
                                                         sequenceNumber));
      });
      break;
    default:
      break;
  }
}

void RemoteInputInjectionService::pointerDown(Point point) {
  pointerDownPoint_ = point;
  pointerHasDragged_ = false;
  activeClickState_ = clickState(point);
  isPointerDown_ = true;
  postMouse(MouseEventType::leftMouseDown, point, activeClickState_);
}

void RemoteInputInjectionService::pointerMove(Point point) {
  MouseEventType type = MouseEventType::mouseMoved;
  if (isPointerDown_) {
    type = MouseEventType::leftMouseDragged;
    if (!pointerHasDragged_ && pointerDownPoint_) {
      pointerHasDragged_ = distance(*pointerDownPoint_, point) > clickPointTolerance;
    }
  }
  postMouse(type, point, 0);
}

void RemoteInputInjectionService::pointerUp(Point point) {
  postMouse(MouseEventType::leftMouseUp, point, activeClickState_);
  recordClick(point);
  pointerDownPoint_.reset();
  pointerHasDragged_ = false;
  activeClickState_ = 1;
  isPointerDown_ = false;
}

std::int64_t RemoteInputInjectionService::clickState(Point point) {
  if (!lastClickTime_ || !lastClickPoint_) {
    consecutiveClickCount_ = 1;
    return 1;
  }
  double elapsed = clock_.steadySeconds() - *lastClickTime_;
  if (elapsed <= events_.doubleClickInterval() && distance(*lastClickPoint_, point) <= clickPointTolerance) {
    consecutiveClickCount_ = std::min(consecutiveClickCount_ + 1, 2);
    return consecutiveClickCount_;
  }
  consecutiveClickCount_ = 1;
  return 1;
}

void RemoteInputInjectionService::recordClick(Point point) {
  if (pointerHasDragged_) {
    consecutiveClickCount_ = 0;
    lastClickTime_.reset();
    lastClickPoint_.reset();
    return;
  }
  lastClickTime_ = clock_.steadySeconds();
  lastClickPoint_ = point;
}

void RemoteInputInjectionService::postMouse(MouseEventType type, Point point, std::int64_t clickState) {
  (void)events_.postMouseEvent(MouseEvent{type, point, clickState});
}

void RemoteInputInjectionService::postScroll(double dx, double dy) {
  std::int32_t horizontal = scrollStep(dx);
  std::int32_t vertical = scrollStep(dy);
  if (horizontal == 0 && vertical == 0) return;
  (void)events_.postScrollWheelEvent(
      ScrollWheelEvent{vertical, horizontal, true, double(vertical), double(horizontal)});
}

void RemoteInputInjectionService::postKeyPress(const std::vector<ModifierKey>& modifiers, std::uint16_t keyCode,
                                               std::uint64_t flags) {
  std::uint64_t running = 0;
  for (ModifierKey modifier : modifiers) {
    running |= modifierMask(modifier);
    (void)events_.postKeyboardEvent(KeyboardEvent{modifierKeyCode(modifier), true, running, true, {}});
  }
  (void)events_.postKeyboardEvent(KeyboardEvent{keyCode, true, flags, false, {}});
  (void)events_.postKeyboardEvent(KeyboardEvent{keyCode, false, flags, false, {}});
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
    running &= ~modifierMask(*it);
    (void)events_.postKeyboardEvent(KeyboardEvent{modifierKeyCode(*it), false, running, true, {}});
  }
}

void RemoteInputInjectionService::postKeyChord(const RemoteControlMessage& message) {
  std::vector<RemoteControlMessage::Modifier> names = message.modifierList();
  auto named = [&](ModifierKey modifier) {
    return std::find(names.begin(), names.end(), messageModifier(modifier)) != names.end();
  };
  std::vector<ModifierKey> modifiers;
  std::uint64_t flags = 0;
  if (message.key) {
    for (ModifierKey modifier : allModifierKeys) {
      if (!named(modifier)) continue;
      modifiers.push_back(modifier);
      flags |= modifierMask(modifier);
    }
    postKeyPress(modifiers, virtualKeyCode(*message.key), flags);
    return;
  }
  std::optional<std::string> character = message.chordCharacter();
  if (!character) return;
  std::optional<KeyStroke> stroke = keyboardLayout_.commandKeyStroke(*character);
  if (!stroke) return;
  flags = stroke->flags;
  for (ModifierKey modifier : allModifierKeys) {
    bool held = (stroke->flags & modifierMask(modifier)) == modifierMask(modifier);
    if (!held && !named(modifier)) continue;
    modifiers.push_back(modifier);
    flags |= modifierMask(modifier);
  }
  postKeyPress(modifiers, stroke->keyCode, flags);
}

void RemoteInputInjectionService::typeText(std::string_view text) {
  bool unicodeOnly = keyboardLayout_.isInputMethodActive();
  std::string pending;
  auto flush = [&] {
    if (pending.empty()) return;
    postUnicodeText(pending);
    pending.clear();
  };
  for (const std::string& character : graphemeClusters(text)) {
    if (character == "\n" || character == "\t") {
      flush();
      postKeyPress({}, character == "\n" ? returnKeyCode : tabKeyCode, 0);
      continue;
    }
    if (!unicodeOnly) {
      keyboardLayout_.refresh();
      auto found = keyboardLayout_.typingKeyStrokes.find(character);
      if (found != keyboardLayout_.typingKeyStrokes.end()) {
        KeyStroke stroke = found->second;
        flush();
        postKeyPress(modifiersIn(stroke.flags), stroke.keyCode, stroke.flags);
        continue;
      }
    }
    pending += character;
  }
  flush();
}

void RemoteInputInjectionService::postUnicodeText(std::string_view text) {
  std::u16string chunk;
  for (const std::string& character : graphemeClusters(text)) {
    std::u16string units = toUTF16(character);
    if (!chunk.empty() && chunk.size() + units.size() > unicodeChunkLength) {
      postUnicodeChunk(chunk);
      chunk.clear();
    }
    chunk += units;
  }
  if (!chunk.empty()) postUnicodeChunk(chunk);
}

void RemoteInputInjectionService::postUnicodeChunk(const std::u16string& chunk) {
  (void)events_.postKeyboardEvent(KeyboardEvent{0, true, 0, false, chunk});
  (void)events_.postKeyboardEvent(KeyboardEvent{0, false, 0, false, chunk});
}

std::optional<Rect> RemoteInputInjectionService::windowBounds(std::uint32_t windowNumber) {
  auto entries = windowServer_.copyWindowInfo(window_list::includingWindow, windowNumber);
  if (!entries || entries->empty()) return std::nullopt;
  return windowListBounds(entries->front());
}

bool RemoteInputInjectionService::isPointCovered(const MirrorWindow& window, Point point) {
  std::optional<RunningApplication> front = workspace_.frontmostApplication();
  if (!front || front->processIdentifier != window.processID) return true;
  std::optional<TopmostWindow> top = topmostWindow(point);
  return top && top->number != window.id;
}

std::optional<RemoteInputInjectionService::TopmostWindow> RemoteInputInjectionService::topmostWindow(Point point) {
  auto top = windowServer_.topmostWindowAt(point, ownProcessID_);
  if (!top) return std::nullopt;
  return TopmostWindow{top->number, top->processID.value_or(0), top->bounds};
}

std::optional<AXElement> RemoteInputInjectionService::windowElement(const MirrorWindow& window,
                                                                    const AXElement& application) {
  auto candidates = DeviceHubAccessibility::windowCandidates(accessibility_, application);
  if (!candidates) return std::nullopt;
  auto nearest = DeviceHubAccessibility::nearestWindow(*candidates, window.frame);
  if (!nearest) return std::nullopt;
  return nearest->first;
}

void RemoteInputInjectionService::raiseWindow(const MirrorWindow& window) {
  if (workspace_.runningApplication(window.processID)) {
    (void)workspace_.activate(window.processID, activation::allWindows);
  }
  if (accessibility_.isProcessTrusted()) {
    AXElement application = accessibility_.applicationElement(window.processID);
    if (std::optional<AXElement> element = windowElement(window, application)) {
      (void)accessibility_.setAttributeValue(application, ax::frontmost, AXValue(true));
      (void)accessibility_.setAttributeValue(application, ax::focusedWindow, AXValue(*element));
      (void)accessibility_.setAttributeValue(*element, ax::main, AXValue(true));
      (void)accessibility_.setAttributeValue(*element, ax::focused, AXValue(true));
      (void)accessibility_.performAction(*element, ax::raiseAction);
    }
  }
  // Last, the window itself by its number (accessibility finds it by its frame, which a sibling may
  // share), waiting until it is in front.
  (void)windowServer_.raiseWindow(window.id);
}

}  // namespace quillmere
