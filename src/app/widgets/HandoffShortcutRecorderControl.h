#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "app/HandoffShortcutRecorder.h"
#include "platform/SettingsStore.h"

class QKeyEvent;
class QPushButton;

namespace quillmere {

// The Shortcut row's control: a button that shows the away-handoff shortcut and, once clicked,
// records the next key press that makes one; a Reset button while a shortcut other than the
// default is shown. While recording, every key press of the application comes here first and goes
// no further (application shortcuts included); a press that makes no shortcut beeps.
class HandoffShortcutRecorderControl final : public QWidget {
 public:
  struct Environment {
    SettingsStore& settings;
    // Empty: the system beep.
    std::function<void()> beep = {};
  };

  explicit HandoffShortcutRecorderControl(Environment environment, QWidget* parent = nullptr);
  ~HandoffShortcutRecorderControl() override;

  // A key press as the recorder reads it: the X key code (the native scan code on X11) through the
  // key table to the platform's virtual key code, Qt's modifiers as event flags, and the key's
  // character. Nothing when the key has no virtual key code. Modifier keys alone are no key press
  // of a shortcut and give nothing either.
  static std::optional<KeyDownEvent> keyDownEvent(const QKeyEvent& event);
  static bool isModifierKey(const QKeyEvent& event);

  const HandoffShortcutRecorder& recorder() const { return recorder_; }
  QPushButton* button() const;
  QPushButton* resetButton() const { return reset_; }

 protected:
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  class KeyFilter;
  class HeldButton;

  // True when the event is consumed.
  bool handleKeyEvent(QEvent* event);
  void stopRecording();
  void sync();

  Environment env_;
  HandoffShortcutRecorder recorder_;
  std::unique_ptr<KeyFilter> filter_;
  bool filterInstalled_ = false;
  HeldButton* button_ = nullptr;
  QPushButton* reset_ = nullptr;
};

}  // namespace quillmere
