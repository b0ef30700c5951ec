// Control messages: their order, the locked-input gate, the visit over the decoded command, the
// input path and the reads that follow input.

#include "host/ControlDispatcher.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/Overloaded.h"
#include "base/SystemLog.h"
#include "base/Utf8.h"
#include "protocol/ControlCommands.h"

namespace quillmere {

namespace {

const char* gateFlagText(bool value) { return value ? "true" : "false"; }

}  // namespace

ControlDispatcher::ControlDispatcher(PassKey, Environment environment, Context& context)
    : env_(std::move(environment)), context_(context) {}

bool ControlDispatcher::passesLockedInputGate(RemoteControlMessage::Kind kind) {
  return controlKindRule(kind).passesLockedGate;
}

bool ControlDispatcher::isCopyOrCutChord(const control::Input& input) {
  if (!controlKindRule(input.kind).rechecksClipboard || !input.text) return false;
  // Only C or X lower-case to c or x: a longer text is none, and is not lower-cased here.
  if (input.text->size() > 4) return false;
  // Exactly one character once lower-cased: "X" counts, "cc" does not.
  const std::string lowered = lowercased(*input.text);
  if (lowered != "c" && lowered != "x") return false;
  const std::set<RemoteControlMessage::Modifier> modifiers(input.modifiers.begin(), input.modifiers.end());
  return modifiers == std::set{RemoteControlMessage::Modifier::command};
}

void ControlDispatcher::dispatchInOrder(const std::string& connectionID, RemoteControlMessage message,
                                        const Completion& done) {
  if (holds_ == 0 && held_.empty()) {
    handle(connectionID, std::move(message), done);
    return;
  }
  // The server counts the message against its connection until `done`: what waits here is bounded.
  held_.push_back([this, connectionID, message = std::move(message), done]() mutable {
    handle(connectionID, std::move(message), done);
  });
}

void ControlDispatcher::runInOrder(std::function<void()> work) {
  if (holds_ == 0 && held_.empty()) {
    work();
    return;
  }
  held_.push_back(std::move(work));
}

void ControlDispatcher::holdControlMessages() { ++holds_; }

void ControlDispatcher::releaseControlMessages() {
  if (holds_ > 0) --holds_;
  if (holds_ > 0 || held_.empty() || drainPosted_) return;
  // On a turn of its own, after what the released work sends.
  postDrain();
}

void ControlDispatcher::postDrain() {
  drainPosted_ = true;
  env_.mainExecutor->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->drainHeldControlMessages();
  });
}

void ControlDispatcher::drainHeldControlMessages() {
  drainPosted_ = false;
  const double started = env_.clock.steadySeconds();
  while (holds_ == 0 && !held_.empty()) {
    if (env_.clock.steadySeconds() - started > kHeldMessagesSliceSeconds) {
      postDrain();
      return;
    }
    auto next = std::move(held_.front());
    held_.pop_front();
    next();
  }
}

void ControlDispatcher::handle(RemoteControlMessage message) {
  handle(std::string(), std::move(message), [] {});
}

void ControlDispatcher::handle(const std::string& connectionID, RemoteControlMessage message, const Completion& done) {
  const RemoteHostSessionStatusMessage& status = context_.hostSessionStatus();
  if (!status.inputAvailable && !passesLockedInputGate(message.kind)) {
    systemLog(fmt::format("QuillmereLockState host blocked remote input kind={} isScreenLocked={} inputAvailable={}",
                          caseName(message.kind), gateFlagText(status.isScreenLocked),
                          gateFlagText(status.inputAvailable)));
    // The client learns why nothing happened from the status it is sent again.
    context_.publishHostSessionStatus(status);
    done();
    return;
  }
  control::Command command = control::decode(std::move(message));

  // Input and pastes tell `done` from the input path; every other kind is done once handled here.
  bool passedOn = false;
  auto visit = Overloaded{
      [&](control::Input& input) {
        passedOn = true;
        sendToInputPath(connectionID, std::move(input), done);
      },
      [&](control::PasteText& paste) {
        passedOn = true;
        context_.pasteText(connectionID, std::move(paste), done);
      },
      [&](control::RequestWindowList& request) { carryOut(request); },
      [&](control::SelectWindow& select) {
        if (!select.windowID) return;
        context_.selectionRequested(connectionID, *select.windowID);
        carryOut(select);
      },
      [&](control::StartStream& start) { carryOut(start); },
      // The stream server answers these itself.
      [](control::RequestKeyFrame&) {},
      [](control::ResolveHandoff&) {},
      [&](control::RequestMenuTree& request) { carryOut(request); },
      [&](control::PerformMenuItem& perform) { carryOut(perform); },
      [&](control::RequestFocusedInput&) { context_.sendFocusedInput(); },
      [&](control::RotateSimulator& rotate) { carryOut(rotate); },
      [&](control::WakeDisplay& wake) { carryOut(wake); },
      [&](control::ResizeWindow& resize) { carryOut(resize); },
      [&](control::RestoreWindowSize& restore) { carryOut(restore); },
      [&](control::SearchInstalledApps& search) { carryOut(search); },
      [&](control::LaunchApp& launch) { carryOut(launch); },
      [&](control::RequestDeviceControls& request) { carryOut(request); },
      [&](control::PerformDeviceAction& action) { carryOut(action); },
      [&](control::SelectDevice& select) { carryOut(select); },
  };
  std::visit(visit, command);
  if (!passedOn) done();
}

void ControlDispatcher::sendToInputPath(const std::string& connectionID, control::Input input, const Completion& done,
                                        std::optional<RemoteInputInjectionService::PastedText> pasted) {
  const FollowUp followUp{input.kind, isCopyOrCutChord(input)};
  RemoteInputInjectionService::Delivery delivery{connectionID,
                                                 [done, main = env_.mainExecutor, weak = weak_from_this(),
                                                  followUp](RemoteInputInjectionService::Outcome outcome) {
                                                   // The connection may send more as soon as the input went out; the
                                                   // follow-ups belong to the main thread.
                                                   done();
                                                   main->post([weak, followUp, outcome] {
                                                     if (auto self = weak.lock()) self->inputPosted(followUp, outcome);
                                                   });
                                                 },
                                                 std::move(pasted)};
  if (!context_.postInput(std::move(input), std::move(delivery))) {
    done();
    return;
  }
  // What the phone sends after the copy is answered after the copied text. The input's completion
  // reaches the main thread only after this.
  if (followUp.copiesOrCuts) holdControlMessages();
}

void ControlDispatcher::inputPosted(FollowUp followUp, RemoteInputInjectionService::Outcome outcome) {
  using Outcome = RemoteInputInjectionService::Outcome;
  if (outcome == Outcome::dropped) {
    if (followUp.copiesOrCuts) releaseControlMessages();
    return;
  }
  if (outcome == Outcome::failed) {
    systemLog(fmt::format("QuillmereInput host could not post all of remote input kind={}", caseName(followUp.kind)));
  }
  if (followUp.copiesOrCuts) scheduleClipboardRecheck();
  scheduleFocusedInputRecheck(followUp.kind);
}

void ControlDispatcher::scheduleFocusedInputRecheck(RemoteControlMessage::Kind kind) {
  if (!controlKindRule(kind).rechecksFocusedInput) return;
  // A phone that taps faster than the field can be read must not pile up reads on the main
  // thread: input that comes while a read waits is covered by one more read, the same delay after
  // the newest of it.
  ++focusedInputRecheck_.requests;
  focusedInputRecheck_.latestRequest = env_.clock.steadySeconds();
  if (focusedInputRecheck_.pending) return;
  focusedInputRecheck_.pending = true;
  postFocusedInputRecheck(kFocusedInputRecheckSeconds);
}

void ControlDispatcher::postFocusedInputRecheck(double wait) {
  focusedInputRecheck_.covered = focusedInputRecheck_.requests;
  env_.mainExecutor->postAfter(wait, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->context_.sendFocusedInput();
    Recheck& state = self->focusedInputRecheck_;
    if (state.requests == state.covered) {
      state.pending = false;
      return;
    }
    self->postFocusedInputRecheck(
        std::max(0.0, state.latestRequest + kFocusedInputRecheckSeconds - self->env_.clock.steadySeconds()));
  });
}

void ControlDispatcher::scheduleClipboardRecheck() {
  // The messages held since the copy came in go on once the copied text is answered.
  env_.mainExecutor->postAfter(kClipboardRecheckSeconds, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->context_.publishClipboardIfChanged([weak] {
        if (auto dispatcher = weak.lock()) dispatcher->releaseControlMessages();
      });
    }
  });
}

}  // namespace quillmere
