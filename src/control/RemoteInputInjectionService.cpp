#include "control/RemoteInputInjectionService.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/SystemLog.h"
#include "base/Utf8.h"
#include "control/DeviceHubAccessibility.h"
#include "control/LocalizedText.h"

namespace quillmere {
namespace {

using Outcome = RemoteInputInjectionService::Outcome;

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

// Command-V: what a paste presses once its text is on the clipboard.
control::Input pasteChord() {
  control::Input chord;
  chord.kind = RemoteControlMessage::Kind::keyChord;
  chord.text = "v";
  chord.modifiers = {RemoteControlMessage::Modifier::command};
  return chord;
}

}  // namespace

class RemoteInputInjectionService::Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(Services services, std::shared_ptr<Executor> queue, const Clock& clock, std::int32_t ownProcessID)
      : services_(std::move(services)),
        queue_(std::move(queue)),
        clock_(clock),
        ownProcessID_(ownProcessID),
        keyboardLayout_(*services_.keyboardLayouts) {}

  ~Engine() {
    for (Lane& lane : lanes_) {
      for (Job& job : lane.jobs) complete(job, Outcome::dropped);
    }
  }

  struct Typing;

  enum class PasteStage {
    unchecked,
    // Being looked for on the clipboard.
    checking,
    offered,
    // The clipboard holds something else.
    gone,
    // The chord is pressed; waiting for an application to take the text.
    pressed,
    fetched,
  };

  struct Job {
    control::Input input;
    MirrorWindow window;
    std::optional<Rect> screenFrame;
    Delivery delivery;
    // Only brings the window forward.
    bool bringsForward = false;
    // The window with its bounds as the window list has them when the message's turn came.
    std::optional<MirrorWindow> current;
    // The window was raised for it in this turn and the settle pause is over.
    bool raised = false;
    // How often the window was activated for it since it was last seen holding the keyboard focus.
    int activations = 0;
    bool failed = false;
    // A text while it is being typed.
    std::shared_ptr<Typing> typing;
    // Where a paste with a text of its own stands, and the number the clipboard's answers carry.
    PasteStage pasteStage = PasteStage::unchecked;
    std::uint64_t pasteID = 0;
  };

  void enqueue(Job job) {
    laneOf(job.delivery.origin).jobs.push_back(std::move(job));
    pump();
  }

  void dropTyping(const std::string& origin) {
    auto lane = std::find_if(lanes_.begin(), lanes_.end(), [&](const Lane& each) { return each.origin == origin; });
    if (lane == lanes_.end()) return;
    bool dropsCurrent = false;
    for (auto it = lane->jobs.begin(); it != lane->jobs.end();) {
      if (it->bringsForward || it->input.kind != RemoteControlMessage::Kind::textInput) {
        ++it;
        continue;
      }
      dropsCurrent = dropsCurrent || it == lane->jobs.begin();
      complete(*it, Outcome::dropped);
      it = lane->jobs.erase(it);
    }
    if (!dropsCurrent) return;
    if (lane->waiting) {
      lane->wait.cancel();
      lane->waiting = false;
    }
    if (settling_ && resumingOrigin_ == origin) {
      settle_.cancel();
      settling_ = false;
    }
    pump();
  }

  bool isPaused() const { return paused_; }

  // Queries.
  std::optional<Rect> windowBounds(std::uint32_t windowNumber) {
    auto entries = services_.windowServer->copyWindowInfo(window_list::includingWindow, windowNumber);
    if (!entries || entries->empty()) return std::nullopt;
    return windowListBounds(entries->front());
  }

  bool isPointCovered(const MirrorWindow& window, Point point) {
    std::optional<RunningApplication> front = services_.workspace->frontmostApplication();
    if (!front || front->processIdentifier != window.processID) return true;
    std::optional<TopmostWindow> top = topmostWindow(point);
    return top && top->number != window.id;
  }

  std::optional<TopmostWindow> topmostWindow(Point point) {
    auto top = services_.windowServer->topmostWindowAt(point, ownProcessID_);
    if (!top) return std::nullopt;
    return TopmostWindow{top->number, top->processID.value_or(0), top->bounds};
  }

  std::optional<AXElement> windowElement(const MirrorWindow& window, const AXElement& application) {
    auto candidates = DeviceHubAccessibility::windowCandidates(*services_.accessibility, application);
    if (!candidates) return std::nullopt;
    auto nearest = DeviceHubAccessibility::nearestWindow(*candidates, window.frame);
    if (!nearest) return std::nullopt;
    return nearest->first;
  }

  void raiseWindow(const MirrorWindow& window) {
    Workspace& workspace = *services_.workspace;
    AccessibilityTree& accessibility = *services_.accessibility;
    if (workspace.runningApplication(window.processID)) {
      (void)workspace.activate(window.processID, activation::allWindows);
    }
    if (accessibility.isProcessTrusted()) {
      AXElement application = accessibility.applicationElement(window.processID);
      if (std::optional<AXElement> element = windowElement(window, application)) {
        (void)accessibility.setAttributeValue(application, ax::frontmost, AXValue(true));
        (void)accessibility.setAttributeValue(application, ax::focusedWindow, AXValue(*element));
        (void)accessibility.setAttributeValue(*element, ax::main, AXValue(true));
        (void)accessibility.setAttributeValue(*element, ax::focused, AXValue(true));
        (void)accessibility.performAction(*element, ax::raiseAction);
      }
    }
    // Last, the window itself by its number (accessibility finds it by its frame, which a sibling
    // may share), waiting until it is in front.
    (void)services_.windowServer->raiseWindow(window.id);
  }

  // The characters (extended grapheme clusters) of a text one after another, found as they are
  // asked for, so that a long text costs nothing up front.
  class TypedCharacters {
   public:
    explicit TypedCharacters(std::string_view text) : text_(icu::UnicodeString::fromUTF8(text)) {
      UErrorCode status = U_ZERO_ERROR;
      iterator_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
      if (U_FAILURE(status)) iterator_.reset();
      if (iterator_) {
        iterator_->setText(text_);
        iterator_->first();
      }
    }
    TypedCharacters(const TypedCharacters&) = delete;
    TypedCharacters& operator=(const TypedCharacters&) = delete;

    // The next character's UTF-16 units; nothing at the end.
    std::optional<std::u16string> next() {
      if (start_ >= text_.length()) return std::nullopt;
      std::int32_t end = iterator_ ? iterator_->next() : text_.moveIndex32(start_, 1);
      if (end == icu::BreakIterator::DONE || end <= start_) end = text_.length();
      std::u16string units(reinterpret_cast<const char16_t*>(text_.getBuffer()) + start_,
                           static_cast<std::size_t>(end - start_));
      start_ = end;
      return units;
    }

   private:
    // The iterator refers to it: neither moves.
    icu::UnicodeString text_;
    std::unique_ptr<icu::BreakIterator> iterator_;
    std::int32_t start_ = 0;
  };

  struct KeyPress {
    std::vector<ModifierKey> modifiers;
    std::uint16_t keyCode = 0;
    std::uint64_t flags = 0;
  };

  // Something ready to post, and how many characters of the text it types.
  struct Ready {
    std::variant<std::u16string, KeyPress> what;
    std::size_t characters = 1;
  };

  // Text being typed: the characters not yet looked at, the Unicode chunk being gathered, and what
  // is ready to post, in order.
  struct Typing {
    Typing(std::string_view text, bool unicodeOnly) : characters(text), unicodeOnly(unicodeOnly) {}
    TypedCharacters characters;
    bool unicodeOnly;
    std::u16string chunk;
    std::size_t chunkCharacters = 0;
    std::deque<Ready> ready;
    bool ended = false;
    // Characters posted since the focus was last looked at, and in all.
    std::size_t piece = 0;
    std::size_t typed = 0;
  };

 private:
  // One sender's messages, carried out in the order they came. Senders take turns.
  struct Lane {
    std::string origin;
    std::deque<Job> jobs;
    // Its front message waits for the poster (a key code to lend) or for the clipboard (a paste)
    // while the others go on.
    bool waiting = false;
    TaskHandle wait;
    // The number of its last turn; 0 before its first.
    std::uint64_t lastTurn = 0;
  };

  // What a turn of work on a message came to.
  enum class Step {
    done,
    // The window was brought forward: every sender's input waits for the settle pause.
    settle,
    // The poster has no room yet, or a paste waits for the clipboard: this sender's input waits,
    // the others' goes on.
    wait,
    // The turn's share is posted.
    yield,
  };

  static void complete(Job& job, Outcome outcome) {
    if (!job.delivery.completion) return;
    auto completion = std::move(job.delivery.completion);
    job.delivery.completion = nullptr;
    completion(outcome);
  }

  Lane& laneOf(const std::string& origin) {
    for (Lane& lane : lanes_) {
      if (lane.origin == origin) return lane;
    }
    lanes_.push_back(Lane{origin, {}, false, {}, 0});
    return lanes_.back();
  }

  void updatePaused() {
    paused_ = settling_ || std::any_of(lanes_.begin(), lanes_.end(), [](const Lane& lane) { return lane.waiting; });
  }

  void postPump() {
    queue_->post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->pump();
    });
  }

  // One turn: of the senders whose input may go, the one whose last turn lies furthest back posts
  // up to a slice of it, so that a long text never holds up another phone's tap for more than a
  // slice. A sender whose window was just brought forward goes on first.
  void pump() {
    if (settling_ || pumping_) return;
    pumping_ = true;
    auto lane = lanes_.end();
    for (auto it = lanes_.begin(); it != lanes_.end(); ++it) {
      if (it->waiting || it->jobs.empty()) continue;
      if (it->origin == resumingOrigin_) {
        lane = it;
        break;
      }
      if (lane == lanes_.end() || it->lastTurn < lane->lastTurn) lane = it;
    }
    resumingOrigin_.reset();
    if (lane != lanes_.end()) {
      lane->lastTurn = ++turns_;
      turn(lane);
    }
    forgetIdleLanes();
    updatePaused();
    if (!settling_ && std::any_of(lanes_.begin(), lanes_.end(),
                                  [](const Lane& each) { return !each.waiting && !each.jobs.empty(); })) {
      postPump();
    }
    pumping_ = false;
  }

  void turn(std::deque<Lane>::iterator lane) {
    std::size_t budget = sliceLength;
    double wait = 0;
    Step step = Step::done;
    while (!lane->jobs.empty()) {
      step = run(lane->jobs.front(), budget, wait);
      if (step != Step::done) break;
      Job finished = std::move(lane->jobs.front());
      lane->jobs.pop_front();
      complete(finished, finished.failed ? Outcome::failed : Outcome::posted);
    }
    if (step == Step::settle) {
      settling_ = true;
      resumingOrigin_ = lane->origin;
      settle_ = queue_->postAfter(wait, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->settling_ = false;
        self->pump();
      });
      return;
    }
    // The next turn looks at the focus again: others may have taken it meanwhile.
    if (!lane->jobs.empty()) lane->jobs.front().raised = false;
    if (step == Step::wait) {
      lane->waiting = true;
      lane->wait = queue_->postAfter(wait, [weak = weak_from_this(), origin = lane->origin] {
        auto self = weak.lock();
        if (!self) return;
        for (Lane& each : self->lanes_) {
          if (each.origin == origin) each.waiting = false;
        }
        self->pump();
      });
    }
  }

  // A sender with nothing waiting keeps its place in the turns while a sender that has input
  // waiting had its last turn before it: what it sends next waits for that one's turn.
  void forgetIdleLanes() {
    std::uint64_t oldestWaiting = turns_ + 1;
    for (const Lane& lane : lanes_) {
      if (!lane.jobs.empty()) oldestWaiting = std::min(oldestWaiting, lane.lastTurn);
    }
    std::erase_if(lanes_, [&](const Lane& lane) { return lane.jobs.empty() && lane.lastTurn <= oldestWaiting; });
  }

  Step run(Job& job, std::size_t& budget, double& wait) {
    if (budget == 0) return Step::yield;
    if (!job.current) {
      job.current = job.window;
      job.current->frame = windowBounds(job.window.id).value_or(job.window.frame);
    }
    const MirrorWindow& current = *job.current;
    const Point windowCentre = centre(current.frame);
    if (job.bringsForward) {
      --budget;
      if (isPointCovered(current, windowCentre)) raiseWindow(current);
      return Step::done;
    }
    const control::Input& input = job.input;
    Rect mapping = job.screenFrame.value_or(current.frame);
    Point point{minX(mapping) + std::fabs(mapping.width) * input.normalizedX,
                minY(mapping) + std::fabs(mapping.height) * input.normalizedY};
    auto settling = [&](Point at) { return settlingAt(job, at, wait); };
    auto focusing = [&] { return lookAtFocus(job, wait); };

    using Kind = RemoteControlMessage::Kind;
    // A text counts its characters; any other message counts once.
    if (input.kind != Kind::textInput) --budget;
    switch (input.kind) {
      case Kind::pointerDown:
        if (settling(point)) return Step::settle;
        pointerDown(job, point);
        return Step::done;
      case Kind::pointerMove:
        pointerMove(job, point);
        return Step::done;
      case Kind::pointerUp:
        pointerUp(job, point);
        return Step::done;
      case Kind::scroll:
        if (isPointCovered(current, point)) raiseWindow(current);
        postMouse(job, MouseEventType::mouseMoved, point, 0);
        postScroll(job, input.scrollDeltaX, input.scrollDeltaY);
        return Step::done;
      case Kind::textInput:
        if (!input.text || input.text->empty()) return Step::done;
        return typeSome(job, budget, wait);
      case Kind::keyPress:
        if (!input.key) return Step::done;
        if (auto step = focusing()) return *step;
        postKeyPress(job, {}, virtualKeyCode(*input.key), 0);
        return Step::done;
      case Kind::keyChord:
        if (auto step = focusing()) return *step;
        postKeyChord(job, input);
        return Step::done;
      case Kind::pasteText:
        // The window holds the focus before the clipboard is looked at, so that no activation comes
        // between that look and the chord, and again once the clipboard answered.
        if (job.pasteStage == PasteStage::unchecked || job.pasteStage == PasteStage::offered) {
          if (auto step = focusing()) return *step;
        }
        if (std::optional<Step> step = beforePasteChord(job, wait)) return *step;
        postKeyChord(job, pasteChord());
        return afterPasteChord(job, wait);
      default:
        return Step::done;
    }
  }

  // Where a paste with a text of its own stands before its chord: nothing when the chord may go.
  std::optional<Step> beforePasteChord(Job& job, double& wait) {
    if (!job.delivery.pasted) return std::nullopt;
    switch (job.pasteStage) {
      case PasteStage::unchecked:
        lookForPastedText(job);
        wait = pasteCheckBound;
        return Step::wait;
      case PasteStage::offered:
        return std::nullopt;
      case PasteStage::checking:
      case PasteStage::gone:
        job.failed = true;
        systemLog(fmt::format("QuillmereInput host did not paste into window={}: {}", job.window.id,
                              job.pasteStage == PasteStage::gone ? "its text is no longer on the clipboard"
                                                                 : "the clipboard did not answer in time"));
        return Step::done;
      case PasteStage::pressed:
        systemLog(
            fmt::format("QuillmereInput no application took the pasted text within {} s window={}; the "
                        "sender's input goes on",
                        pasteFetchBound, job.window.id));
        return Step::done;
      case PasteStage::fetched:
        return Step::done;
    }
    return Step::done;
  }

  Step afterPasteChord(Job& job, double& wait) {
    if (!job.delivery.pasted || job.failed) return Step::done;
    job.pasteStage = PasteStage::pressed;
    wait = pasteFetchBound;
    return Step::wait;
  }

  // Asks on the clipboard's queue whether the host still offers the paste's text, and from then on
  // to hear when an application takes it; the answers come back to the input queue.
  void lookForPastedText(Job& job) {
    job.pasteStage = PasteStage::checking;
    job.pasteID = ++pastes_;
    const PastedText& pasted = *job.delivery.pasted;
    auto heard = [queue = queue_, weak = weak_from_this(), id = job.pasteID](PasteStage stage) {
      queue->post([weak, id, stage] {
        if (auto self = weak.lock()) self->pasteHeard(id, stage);
      });
    };
    pasted.clipboardQueue->post([pasteboard = pasted.pasteboard, changeCount = pasted.changeCount, heard] {
      bool offered = pasteboard->watchFetch(changeCount, [heard] { heard(PasteStage::fetched); });
      heard(offered ? PasteStage::offered : PasteStage::gone);
    });
  }

  // The clipboard's answer for a paste: its sender's input goes on at once when the paste waits for
  // it. A fetch counts only once the chord is pressed.
  void pasteHeard(std::uint64_t id, PasteStage heard) {
    for (Lane& lane : lanes_) {
      if (lane.jobs.empty() || lane.jobs.front().pasteID != id) continue;
      Job& job = lane.jobs.front();
      if (job.pasteStage != (heard == PasteStage::fetched ? PasteStage::pressed : PasteStage::checking)) return;
      job.pasteStage = heard;
      if (lane.waiting) {
        lane.wait.cancel();
        lane.waiting = false;
      }
      pump();
      return;
    }
  }

  // Raises the window when input at the point would not reach it, once a turn; true when the input
  // waits for the settle pause.
  bool settlingAt(Job& job, Point at, double& wait) {
    const MirrorWindow& current = *job.current;
    if (job.raised || !isPointCovered(current, at)) return false;
    raiseWindow(current);
    job.raised = true;
    wait = focusSettleDelay;
    return true;
  }

  // Whether the job's keys may go now; else what its turn does instead. Keys go where the keyboard
  // focus is, which may be another window (a sibling of the same application, or one that took
  // the focus meanwhile) even when nothing covers this one: unless the window holds the focus it
  // is activated and looked at again after the settle pause, once more if it still does not hold
  // it, and then the message posts nothing more. Where the focus cannot be told, whether the window
  // is covered stands in for it: looked at only with `coveringLook`, as it reads the whole window
  // list.
  std::optional<Step> lookAtFocus(Job& job, double& wait, bool coveringLook = true) {
    const MirrorWindow& current = *job.current;
    std::optional<bool> holds = services_.windowServer->holdsKeyboardFocus(current.id);
    if (!holds) {
      if (!coveringLook) return std::nullopt;
      return settlingAt(job, centre(current.frame), wait) ? std::optional(Step::settle) : std::nullopt;
    }
    if (*holds) {
      job.activations = 0;
      return std::nullopt;
    }
    if (job.activations >= focusAttempts) {
      job.failed = true;
      const std::string typed = job.typing ? fmt::format(" after {} characters", job.typing->typed) : "";
      systemLog(
          fmt::format("QuillmereInput host posts no more of remote input kind={}{}: window {} of process {} "
                      "did not take the keyboard focus after {} activations",
                      caseName(job.input.kind), typed, current.id, current.processID, focusAttempts));
      return Step::done;
    }
    ++job.activations;
    raiseWindow(current);
    wait = focusSettleDelay;
    return Step::settle;
  }

  void pointerDown(Job& job, Point point) {
    pointerDownPoint_ = point;
    pointerHasDragged_ = false;
    activeClickState_ = clickState(point);
    isPointerDown_ = true;
    postMouse(job, MouseEventType::leftMouseDown, point, activeClickState_);
  }

  void pointerMove(Job& job, Point point) {
    MouseEventType type = MouseEventType::mouseMoved;
    if (isPointerDown_) {
      type = MouseEventType::leftMouseDragged;
      if (!pointerHasDragged_ && pointerDownPoint_) {
        pointerHasDragged_ = distance(*pointerDownPoint_, point) > clickPointTolerance;
      }
    }
    postMouse(job, type, point, 0);
  }

  void pointerUp(Job& job, Point point) {
    postMouse(job, MouseEventType::leftMouseUp, point, activeClickState_);
    recordClick(point);
    pointerDownPoint_.reset();
    pointerHasDragged_ = false;
    activeClickState_ = 1;
    isPointerDown_ = false;
  }

  std::int64_t clickState(Point point) {
    if (!lastClickTime_ || !lastClickPoint_) {
      consecutiveClickCount_ = 1;
      return 1;
    }
    double elapsed = clock_.steadySeconds() - *lastClickTime_;
    if (elapsed <= services_.events->doubleClickInterval() &&
        distance(*lastClickPoint_, point) <= clickPointTolerance) {
      consecutiveClickCount_ = std::min(consecutiveClickCount_ + 1, 2);
      return consecutiveClickCount_;
    }
    consecutiveClickCount_ = 1;
    return 1;
  }

  void recordClick(Point point) {
    if (pointerHasDragged_) {
      consecutiveClickCount_ = 0;
      lastClickTime_.reset();
      lastClickPoint_.reset();
      return;
    }
    lastClickTime_ = clock_.steadySeconds();
    lastClickPoint_ = point;
  }

  void postMouse(Job& job, MouseEventType type, Point point, std::int64_t clickState) {
    if (!services_.events->postMouseEvent(MouseEvent{type, point, clickState})) job.failed = true;
  }

  void postScroll(Job& job, double dx, double dy) {
    std::int32_t horizontal = scrollStep(dx);
    std::int32_t vertical = scrollStep(dy);
    if (horizontal == 0 && vertical == 0) return;
    if (!services_.events->postScrollWheelEvent(
            ScrollWheelEvent{vertical, horizontal, true, double(vertical), double(horizontal)})) {
      job.failed = true;
    }
  }

  void postKey(Job& job, const KeyboardEvent& event) {
    if (!services_.events->postKeyboardEvent(event)) job.failed = true;
  }

  // `text`, when not empty, is what the key types instead of a key of the layout.
  void postKeyPress(Job& job, const std::vector<ModifierKey>& modifiers, std::uint16_t keyCode, std::uint64_t flags,
                    const std::u16string& text = {}) {
    std::uint64_t running = 0;
    for (ModifierKey modifier : modifiers) {
      running |= modifierMask(modifier);
      postKey(job, KeyboardEvent{modifierKeyCode(modifier), true, running, true, {}});
    }
    postKey(job, KeyboardEvent{keyCode, true, flags, false, text});
    postKey(job, KeyboardEvent{keyCode, false, flags, false, text});
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
      running &= ~modifierMask(*it);
      postKey(job, KeyboardEvent{modifierKeyCode(*it), false, running, true, {}});
    }
  }

  void postKeyChord(Job& job, const control::Input& chord) {
    const std::vector<RemoteControlMessage::Modifier>& names = chord.modifiers;
    auto named = [&](ModifierKey modifier) {
      return std::find(names.begin(), names.end(), messageModifier(modifier)) != names.end();
    };
    std::vector<ModifierKey> modifiers;
    std::uint64_t flags = 0;
    // The modifiers named, and those the stroke's flags hold, in their fixed order.
    auto hold = [&](std::uint64_t strokeFlags) {
      flags = strokeFlags;
      for (ModifierKey modifier : allModifierKeys) {
        bool held = (strokeFlags & modifierMask(modifier)) == modifierMask(modifier);
        if (!held && !named(modifier)) continue;
        modifiers.push_back(modifier);
        flags |= modifierMask(modifier);
      }
    };
    if (chord.key) {
      hold(0);
      postKeyPress(job, modifiers, virtualKeyCode(*chord.key), flags);
      return;
    }
    std::optional<std::string> character = chord.chordCharacter();
    if (!character) return;
    if (std::optional<KeyStroke> stroke = keyboardLayout_.chordKeyStroke(*character)) {
      hold(stroke->flags);
      postKeyPress(job, modifiers, stroke->keyCode, flags);
      return;
    }
    // No key of the layout gives the character (a Latin letter on a Cyrillic layout): applications
    // match shortcuts by what the key gives, so the chord goes on a key that types the character
    // itself, a capital letter as its small one with Shift, as on the US keys. A character that no
    // US key gives either (an accented letter) has no shortcut key anywhere, and is dropped.
    if (!KeyboardLayoutMap::usFallbackTypingMap().contains(*character)) return;
    const std::string small = lowercased(*character);
    hold(small != *character ? event_flags::shift : 0);
    postKeyPress(job, modifiers, 0, flags, toUTF16(small));
  }

  // Types on from where the text's last turn stopped: each character through the layout's key
  // when it has one, the others gathered into Unicode chunks of whole characters. A turn posts at
  // most `budget` characters, and never part of a key press or chunk; each piece of at most
  // pieceLength characters goes out only once the window was seen holding the keyboard focus.
  Step typeSome(Job& job, std::size_t& budget, double& wait) {
    if (!job.typing) job.typing = std::make_shared<Typing>(*job.input.text, keyboardLayout_.isInputMethodActive());
    Typing& typing = *job.typing;
    // Another sender's turn may have moved the focus.
    typing.piece = 0;
    auto gather = [&] {
      if (typing.chunk.empty()) return;
      typing.ready.push_back(Ready{std::move(typing.chunk), typing.chunkCharacters});
      typing.chunk.clear();
      typing.chunkCharacters = 0;
    };
    while (budget > 0) {
      if (!typing.ready.empty()) {
        Ready& next = typing.ready.front();
        if (next.characters > budget && budget < sliceLength) return Step::yield;
        if (typing.piece == 0 || typing.piece + next.characters > pieceLength) {
          // The covering look, where it stands in, once a turn.
          if (auto step = lookAtFocus(job, wait, typing.piece == 0)) return *step;
          typing.piece = 0;
        }
        typing.piece += next.characters;
        budget -= std::min(budget, next.characters);
        if (auto* press = std::get_if<KeyPress>(&next.what)) {
          postKeyPress(job, press->modifiers, press->keyCode, press->flags);
          ++typing.typed;
          typing.ready.pop_front();
          continue;
        }
        auto& chunk = std::get<std::u16string>(next.what);
        TextPosting posted = services_.events->postText(chunk);
        if (posted.failed) job.failed = true;
        if (posted.postedUnits >= chunk.size()) {
          typing.typed += next.characters;
          typing.ready.pop_front();
          continue;
        }
        chunk.erase(0, posted.postedUnits);
        wait = posted.retryAfter;
        return Step::wait;
      }
      if (typing.ended) return Step::done;
      std::optional<std::u16string> units = typing.characters.next();
      if (!units) {
        typing.ended = true;
        gather();
        continue;
      }
      if (*units == u"\n" || *units == u"\t") {
        gather();
        typing.ready.push_back(Ready{KeyPress{{}, *units == u"\n" ? returnKeyCode : tabKeyCode, 0}});
        continue;
      }
      if (!typing.unicodeOnly) {
        keyboardLayout_.refresh();
        auto found = keyboardLayout_.typingKeyStrokes.find(fromUTF16(*units));
        if (found != keyboardLayout_.typingKeyStrokes.end()) {
          const KeyStroke stroke = found->second;
          gather();
          typing.ready.push_back(Ready{KeyPress{modifiersIn(stroke.flags), stroke.keyCode, stroke.flags}});
          continue;
        }
      }
      if (!typing.chunk.empty() &&
          (typing.chunk.size() + units->size() > unicodeChunkLength || typing.chunkCharacters == pieceLength)) {
        gather();
      }
      typing.chunk += *units;
      ++typing.chunkCharacters;
    }
    return Step::yield;
  }

  Services services_;
  std::shared_ptr<Executor> queue_;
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

  // The senders with input waiting, the next to take a turn first.
  std::deque<Lane> lanes_;
  std::uint64_t turns_ = 0;
  std::uint64_t pastes_ = 0;
  // Everyone's input waits for the settle pause after a window was brought forward for a sender,
  // who then goes on first.
  bool settling_ = false;
  std::optional<std::string> resumingOrigin_;
  TaskHandle settle_;
  std::atomic<bool> paused_ = false;
  bool pumping_ = false;
};

RemoteInputInjectionService::RemoteInputInjectionService(Services services, std::shared_ptr<Executor> inputQueue,
                                                         const Clock& clock, std::int32_t ownProcessID)
    : engine_(std::make_shared<Engine>(std::move(services), inputQueue, clock, ownProcessID)),
      inputQueue_(std::move(inputQueue)) {}

RemoteInputInjectionService::~RemoteInputInjectionService() = default;

void RemoteInputInjectionService::handle(control::Input input, const MirrorWindow& window,
                                         std::optional<Rect> screenFrame, Delivery delivery) {
  Engine::Job job;
  job.input = std::move(input);
  job.window = window;
  job.screenFrame = screenFrame;
  job.delivery = std::move(delivery);
  inputQueue_->post([weak = std::weak_ptr<Engine>(engine_), job = std::move(job)]() mutable {
    if (auto engine = weak.lock()) {
      engine->enqueue(std::move(job));
    } else if (job.delivery.completion) {
      job.delivery.completion(Outcome::dropped);
    }
  });
}

void RemoteInputInjectionService::handle(control::Input input, const MirrorWindow& window,
                                         std::optional<Rect> screenFrame) {
  handle(std::move(input), window, screenFrame, Delivery{});
}

void RemoteInputInjectionService::dropTyping(std::string origin) {
  inputQueue_->post([weak = std::weak_ptr<Engine>(engine_), origin = std::move(origin)] {
    if (auto engine = weak.lock()) engine->dropTyping(origin);
  });
}

void RemoteInputInjectionService::bringForward(const MirrorWindow& window) {
  Engine::Job job;
  job.window = window;
  job.bringsForward = true;
  inputQueue_->post([weak = std::weak_ptr<Engine>(engine_), job = std::move(job)]() mutable {
    if (auto engine = weak.lock()) engine->enqueue(std::move(job));
  });
}

std::optional<Rect> RemoteInputInjectionService::windowBounds(std::uint32_t windowNumber) {
  return engine_->windowBounds(windowNumber);
}

bool RemoteInputInjectionService::isPointCovered(const MirrorWindow& window, Point point) {
  return engine_->isPointCovered(window, point);
}

std::optional<AXElement> RemoteInputInjectionService::windowElement(const MirrorWindow& window,
                                                                    const AXElement& application) {
  return engine_->windowElement(window, application);
}

void RemoteInputInjectionService::raiseWindow(const MirrorWindow& window) { engine_->raiseWindow(window); }

std::optional<RemoteInputInjectionService::TopmostWindow> RemoteInputInjectionService::topmostWindow(Point point) {
  return engine_->topmostWindow(point);
}

bool RemoteInputInjectionService::isPaused() const { return engine_->isPaused(); }

}  // namespace quillmere
