#pragma once

// The settings window's control that records the away-handoff shortcut, as a state machine: the
// widget shows buttonLabel() and, while showsResetButton(), a Reset button. While isRecording()
// an application-wide key filter hands every key press to handleKeyDown() and consumes it; the
// filter goes when recording ends or the control leaves the screen (stopRecording()).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "protocol/HandoffRecords.h"

namespace quillmere {

// A key press in the platform's vocabulary: the virtual key code, the event modifier-flag bits
// (shift 0x20000, control 0x40000, option 0x80000, command 0x100000, caps lock 0x10000, ...) and
// the characters the key types without modifiers.
struct KeyDownEvent {
  std::uint16_t keyCode = 0;
  std::uint64_t modifierFlags = 0;
  std::string charactersIgnoringModifiers;
};

// How a shortcut shows its key: "F1" to "F20", the symbols of Return, Tab, Space, Delete,
// Escape and the arrows, else the typed characters upper-cased (empty when there are none).
std::string handoffShortcutEventKeyLabel(const KeyDownEvent& event);

enum class RecorderKeyOutcome {
  passedOn,   // not recording: the key press goes on to the application
  cancelled,  // Escape ended recording; nothing stored
  recorded,   // the shortcut was stored and recording ended
  rejected,   // no usable key or no control, option or command: the caller plays the system beep
};

class HandoffShortcutRecorder {
 public:
  // Writes the setting (JSON of the shortcut; a failed encoding removes it).
  using Store = std::function<void(const HandoffShortcut&)>;

  // `stored` is the setting as decoded, nothing when it is absent or does not decode; a shortcut
  // without control, option and command shows as the default one.
  HandoffShortcutRecorder(const std::optional<HandoffShortcut>& stored, Store store);

  const HandoffShortcut& shortcut() const { return shortcut_; }
  bool isRecording() const { return isRecording_; }

  void toggleRecording();
  void startRecording() { isRecording_ = true; }
  void stopRecording() { isRecording_ = false; }
  RecorderKeyOutcome handleKeyDown(const KeyDownEvent& event);
  void resetToDefault();

  // "Type Shortcut…" while recording, else the shortcut as the user reads it ("Ctrl+Alt+Super+H").
  std::string buttonLabel() const;
  bool showsResetButton() const;

 private:
  HandoffShortcut shortcut_;
  bool isRecording_ = false;
  Store store_;
};

}  // namespace quillmere
