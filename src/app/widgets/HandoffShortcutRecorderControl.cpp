#include "app/widgets/HandoffShortcutRecorderControl.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>

#include <algorithm>

#include "app/AppLocale.h"
#include "app/widgets/WidgetSupport.h"
#include "base/Localized.h"
#include "host/HostSettings.h"
#include "platform/linux/X11KeyCodes.h"

namespace quillmere {

namespace {

constexpr int kShortcutButtonMinimumWidth = 96;

constexpr std::uint16_t kEscapeKeyCode = 53;
constexpr std::uint64_t kCapsLockFlag = 0x10000;
constexpr std::uint64_t kNumericPadFlag = 0x200000;
// Caps Lock in an X event's state.
constexpr quint32 kX11LockMask = 0x2;

}  // namespace

class HandoffShortcutRecorderControl::KeyFilter final : public QObject {
 public:
  explicit KeyFilter(HandoffShortcutRecorderControl& control) : control_(control) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (control_.handleKeyEvent(event)) return true;
    return QObject::eventFilter(watched, event);
  }

 private:
  HandoffShortcutRecorderControl& control_;
};

// Held down while the recorder records: the focus leaving it or the mouse leaving it mid-press
// would otherwise let it up while recording goes on.
class HandoffShortcutRecorderControl::HeldButton final : public QPushButton {
 public:
  explicit HeldButton(QWidget* parent) : QPushButton(parent) {}
  void hold(bool held) {
    held_ = held;
    setDown(held);
  }

 protected:
  bool event(QEvent* event) override {
    const bool handled = QPushButton::event(event);
    if (held_ && !isDown()) setDown(true);
    return handled;
  }
  // A released key was pressed for the recorder, which took or refused the press: released on a
  // button held down, Space would click it and end the recording.
  void keyReleaseEvent(QKeyEvent* event) override {
    if (held_) return event->ignore();
    QPushButton::keyReleaseEvent(event);
  }

 private:
  bool held_ = false;
};

HandoffShortcutRecorderControl::HandoffShortcutRecorderControl(Environment environment, QWidget* parent)
    : QWidget(parent),
      env_(std::move(environment)),
      recorder_(settings::storedAwayHandoffShortcut(env_.settings),
                [this](const HandoffShortcut& shortcut) {
                  settings::storeAwayHandoffShortcut(env_.settings, shortcut);
                }),
      filter_(std::make_unique<KeyFilter>(*this)) {
  setObjectName(QStringLiteral("shortcutRecorder"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  button_ = new HeldButton(this);
  button_->setObjectName(QStringLiteral("shortcutButton"));
  button_->setFont(systemFont(font().pointSizeF(), 400, true));
  // A push button, not a toggle: a toggle is a check box to a screen reader, which a key recorder
  // is not. It is held down while it records.
  button_->setAccessibleName(qs(localized("Shortcut Recorder")));
  QObject::connect(button_, &QPushButton::clicked, this, [this] {
    recorder_.toggleRecording();
    sync();
  });
  row->addWidget(button_);
  reset_ = new QPushButton(actionText(localized("Reset")), this);
  reset_->setObjectName(QStringLiteral("shortcutReset"));
  QObject::connect(reset_, &QPushButton::clicked, this, [this] {
    recorder_.resetToDefault();
    sync();
  });
  row->addWidget(reset_);
  sync();
}

QPushButton* HandoffShortcutRecorderControl::button() const { return button_; }

HandoffShortcutRecorderControl::~HandoffShortcutRecorderControl() {
  if (filterInstalled_ && qApp) qApp->removeEventFilter(filter_.get());
}

bool HandoffShortcutRecorderControl::isModifierKey(const QKeyEvent& event) {
  switch (event.key()) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_Mode_switch:
      return true;
    default:
      return false;
  }
}

std::optional<KeyDownEvent> HandoffShortcutRecorderControl::keyDownEvent(const QKeyEvent& event) {
  if (isModifierKey(event)) return std::nullopt;
  std::optional<std::uint16_t> keyCode;
  const quint32 scanCode = event.nativeScanCode();
  if (scanCode > 0 && scanCode <= 255) keyCode = virtualKeyForX11KeyCode(static_cast<std::uint8_t>(scanCode));
  // Escape always ends recording, even where the key's code is not known.
  if (!keyCode && event.key() == Qt::Key_Escape) keyCode = kEscapeKeyCode;
  if (!keyCode) return std::nullopt;

  KeyDownEvent key;
  key.keyCode = *keyCode;
  const auto modifiers = event.modifiers();
  if (modifiers & Qt::ShiftModifier) key.modifierFlags |= HandoffShortcut::kShiftFlag;
  if (modifiers & Qt::ControlModifier) key.modifierFlags |= HandoffShortcut::kControlFlag;
  if (modifiers & Qt::AltModifier) key.modifierFlags |= HandoffShortcut::kOptionFlag;
  if (modifiers & Qt::MetaModifier) key.modifierFlags |= HandoffShortcut::kCommandFlag;
  if (modifiers & Qt::KeypadModifier) key.modifierFlags |= kNumericPadFlag;
  if (event.nativeModifiers() & kX11LockMask) key.modifierFlags |= kCapsLockFlag;
  // Qt names a key by the character it types without Control, Alt or Super (upper case for
  // letters); keys that type nothing have codes beyond Unicode's range.
  const int qtKey = event.key();
  if (qtKey >= 0x20 && qtKey <= 0x10FFFF) {
    const char32_t character = static_cast<char32_t>(qtKey);
    key.charactersIgnoringModifiers = QString::fromUcs4(&character, 1).toStdString();
  }
  return key;
}

bool HandoffShortcutRecorderControl::handleKeyEvent(QEvent* event) {
  if (!recorder_.isRecording()) return false;
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride) return false;
  auto* keyEvent = static_cast<QKeyEvent*>(event);
  if (isModifierKey(*keyEvent)) return false;
  // Taking the override keeps the application's shortcuts from acting on the press.
  event->accept();
  if (event->type() == QEvent::ShortcutOverride) return true;

  auto key = keyDownEvent(*keyEvent);
  auto outcome = key ? recorder_.handleKeyDown(*key) : RecorderKeyOutcome::rejected;
  if (outcome == RecorderKeyOutcome::rejected) {
    if (env_.beep) {
      env_.beep();
    } else {
      QApplication::beep();
    }
  }
  sync();
  return true;
}

void HandoffShortcutRecorderControl::stopRecording() {
  recorder_.stopRecording();
  sync();
}

void HandoffShortcutRecorderControl::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  stopRecording();
}

void HandoffShortcutRecorderControl::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::EnabledChange && !isEnabled()) stopRecording();
}

void HandoffShortcutRecorderControl::sync() {
  if (recorder_.isRecording() != filterInstalled_) {
    if (recorder_.isRecording()) {
      qApp->installEventFilter(filter_.get());
    } else {
      qApp->removeEventFilter(filter_.get());
    }
    filterInstalled_ = recorder_.isRecording();
  }
  button_->setText(actionText(recorder_.buttonLabel()));
  // What it shows: the shortcut, or that it waits for one.
  button_->setAccessibleDescription(qs(recorder_.buttonLabel()));
  // The style leaves the monospaced label too little room of its own: "Ctrl+Alt+Super+H" touched
  // the button's border.
  button_->setMinimumWidth(
      std::max(kShortcutButtonMinimumWidth, button_->fontMetrics().horizontalAdvance(button_->text()) + 24));
  button_->hold(recorder_.isRecording());
  reset_->setVisible(recorder_.showsResetButton());
}

}  // namespace quillmere
