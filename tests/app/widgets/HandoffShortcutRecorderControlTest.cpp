/*
 * Checks how Qt key presses turn into the recorder's key events, and how the control records a
 * shortcut from them. The first test feeds a table of presses to the static conversion. The others
 * build a window with a line edit, the control and a Ctrl+F action, and send their keys to the
 * line edit: while recording, the control takes them before the edit does, and when idle they
 * arrive there as text. Outcomes are read from the settings store, the button's text and the beep
 * and find counters.
 */
#include "app/widgets/HandoffShortcutRecorderControl.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

#include "app/widgets/WidgetTestSupport.h"
#include "host/HostSettings.h"
#include "platform/sim/MemorySettingsStore.h"

namespace quillmere {
namespace {

// X key codes of the evdev keymap: the key's evdev code + 8.
constexpr quint32 kX11K = 45;
// F5 is evdev code 63, and 63 + 8 = 71.
constexpr quint32 kX11F5 = 71;
constexpr quint32 kX11Escape = 9;
constexpr quint32 kX11A = 38;
constexpr quint32 kX11ControlL = 37;
// Caps lock has no flag in Qt::KeyboardModifiers, so it can be seen only in the native modifiers.
constexpr quint32 kX11LockMask = 0x2;

constexpr std::uint64_t kShift = HandoffShortcut::kShiftFlag;
constexpr std::uint64_t kControl = HandoffShortcut::kControlFlag;
constexpr std::uint64_t kOption = HandoffShortcut::kOptionFlag;
constexpr std::uint64_t kCommand = HandoffShortcut::kCommandFlag;

TEST(HandoffShortcutRecorderKeyEventTest, QtKeyPressesReadAsThePlatformsKeyEvents) {
  // An empty `read` means that the press yields no key event at all.
  struct Case {
    const char* name;
    int key;
    Qt::KeyboardModifiers modifiers;
    quint32 scanCode;
    quint32 nativeModifiers;
    std::optional<KeyDownEvent> read;
  };
  // The key code follows from the scan code: 45 gives 40 for K, and 38 gives 0 for A, so zero is a
  // real key and not a missing one. Escape is still read as 53 without a scan code, while K
  // without one yields nothing.
  const std::vector<Case> cases{
      {"control alt K", Qt::Key_K, Qt::ControlModifier | Qt::AltModifier, kX11K, 0,
       KeyDownEvent{40, kControl | kOption, "K"}},
      {"super shift A", Qt::Key_A, Qt::MetaModifier | Qt::ShiftModifier, kX11A, 0,
       KeyDownEvent{0, kCommand | kShift, "A"}},
      {"control caps lock F5", Qt::Key_F5, Qt::ControlModifier, kX11F5, kX11LockMask,
       KeyDownEvent{96, kControl | 0x10000, ""}},
      {"escape", Qt::Key_Escape, Qt::NoModifier, kX11Escape, 0, KeyDownEvent{53, 0, ""}},
      {"escape without a scan code", Qt::Key_Escape, Qt::NoModifier, 0, 0, KeyDownEvent{53, 0, ""}},
      {"a key without a scan code", Qt::Key_K, Qt::ControlModifier, 0, 0, std::nullopt},
      {"a scan code the table lacks (Print Screen)", Qt::Key_Print, Qt::ControlModifier, 107, 0, std::nullopt},
      {"the control key alone", Qt::Key_Control, Qt::ControlModifier, kX11ControlL, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The event carries no text, so the "K" expected in the result has to come from the key
    // itself.
    const QKeyEvent event(QEvent::KeyPress, c.key, c.modifiers, c.scanCode, 0, c.nativeModifiers);
    auto read = HandoffShortcutRecorderControl::keyDownEvent(event);
    // Stops the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(read.has_value(), c.read.has_value());
    if (!read) continue;
    EXPECT_EQ(read->keyCode, c.read->keyCode);
    EXPECT_EQ(read->modifierFlags, c.read->modifierFlags);
    EXPECT_EQ(read->charactersIgnoringModifiers, c.read->charactersIgnoringModifiers);
  }
}

class HandoffShortcutRecorderControlTest : public ::testing::Test {
 protected:
  HandoffShortcutRecorderControlTest() {
    apptest::application();
    window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    field = new QLineEdit(window.get());
    layout->addWidget(field);
    // The window owns the control and the line edit as their parent, so both raw pointers are
    // invalid once the window is reset.
    control =
        new HandoffShortcutRecorderControl(HandoffShortcutRecorderControl::Environment{.settings = settings,
                                                                                       .beep = [this] { ++beeps; }},
                                           window.get());
    layout->addWidget(control);
    // An application shortcut, as the host window's menu commands are.
    auto* find = new QAction(window.get());
    find->setShortcut(QKeySequence(QStringLiteral("Ctrl+F")));
    find->setShortcutContext(Qt::ApplicationShortcut);
    QObject::connect(find, &QAction::triggered, [this] { ++finds; });
    window->addAction(find);
    window->show();
    window->activateWindow();
    field->setFocus();
    apptest::processEvents();
  }
  // Deletes the control while the settings and the counter its beep callback uses are still alive.
  ~HandoffShortcutRecorderControlTest() override {
    window.reset();
    apptest::processEvents();
  }

  // A key press as it reaches the application: to the focused widget.
  void press(int key, Qt::KeyboardModifiers modifiers, quint32 scanCode, const QString& text = {}) {
    QKeyEvent event(QEvent::KeyPress, key, modifiers, scanCode, 0, 0, text);
    QApplication::sendEvent(field, &event);
  }
  std::optional<HandoffShortcut> stored() {
    // Checking for the key first lets a test tell an untouched store from one that holds the
    // default shortcut.
    if (!settings.value(settings::awayHandoffShortcut)) return std::nullopt;
    return settings::storedAwayHandoffShortcut(settings);
  }

  VirtualScheduler scheduler;
  apptest::VirtualTimeQtExecutor executor{scheduler};
  // The store wants a shared pointer, but the executor is a member of the fixture; the empty
  // deleter keeps the pointer from destroying it.
  MemorySettingsStore settings{std::shared_ptr<Executor>(&executor, [](Executor*) {})};
  std::unique_ptr<QWidget> window;
  QLineEdit* field = nullptr;
  HandoffShortcutRecorderControl* control = nullptr;
  int beeps = 0;
  int finds = 0;
};

TEST_F(HandoffShortcutRecorderControlTest, RecordingTakesEveryKeyPressUntilOneMakesAShortcut) {
  EXPECT_EQ(control->button()->text(), "Ctrl+Alt+Super+H");
  EXPECT_FALSE(control->resetButton()->isVisible());
  control->button()->click();
  EXPECT_EQ(control->button()->text(), "Type Shortcut\u2026");

  // Neither K nor shift+K makes a shortcut: a beep each, nothing typed, still recording.
  press(Qt::Key_K, Qt::NoModifier, kX11K, QStringLiteral("k"));
  press(Qt::Key_K, Qt::ShiftModifier, kX11K, QStringLiteral("K"));
  EXPECT_EQ(beeps, 2);
  EXPECT_TRUE(field->text().isEmpty());
  EXPECT_TRUE(control->recorder().isRecording());
  // The modifier keys on their way down neither beep nor end anything.
  press(Qt::Key_Control, Qt::ControlModifier, kX11ControlL);
  EXPECT_EQ(beeps, 2);

  // Ctrl+K types the control character 0x0b, K being the 11th letter. The stored shortcut must
  // still say "K".
  press(Qt::Key_K, Qt::ControlModifier | Qt::AltModifier, kX11K, QStringLiteral("\x0b"));
  EXPECT_FALSE(control->recorder().isRecording());
  EXPECT_EQ(stored(), (HandoffShortcut{40, kControl | kOption, "K"}));
  EXPECT_EQ(control->button()->text(), "Ctrl+Alt+K");
  EXPECT_TRUE(control->resetButton()->isVisible());
  apptest::screenshot(*control, "settings-shortcut-recorded");

  // Idle again: key presses reach the application.
  press(Qt::Key_K, Qt::NoModifier, kX11K, QStringLiteral("k"));
  EXPECT_EQ(field->text(), "k");

  control->resetButton()->click();
  // Reset writes the default shortcut to the store; if it removed the key, stored() would be empty
  // here.
  EXPECT_EQ(stored(), HandoffShortcut::defaultShortcut());
  EXPECT_FALSE(control->resetButton()->isVisible());
  EXPECT_EQ(beeps, 2);
}

TEST_F(HandoffShortcutRecorderControlTest, EscapeEndsRecordingWithoutStoringOrBeeping) {
  control->button()->click();
  apptest::screenshot(*control, "settings-shortcut-recording");
  press(Qt::Key_Escape, Qt::NoModifier, kX11Escape);
  EXPECT_FALSE(control->recorder().isRecording());
  EXPECT_FALSE(stored());
  EXPECT_EQ(beeps, 0);
  EXPECT_EQ(control->button()->text(), "Ctrl+Alt+Super+H");
}

TEST_F(HandoffShortcutRecorderControlTest, ApplicationShortcutsWaitWhileRecording) {
  control->button()->click();
  // Qt offers a key as ShortcutOverride before it matches shortcuts, and accepting it turns the
  // key into an ordinary press. sendEvent() skips that step, so the test sends the offer itself.
  QKeyEvent override(QEvent::ShortcutOverride, Qt::Key_F, Qt::ControlModifier, 41, 0, 0);
  // Cleared first, so that an accepted event afterwards shows that someone accepted it during
  // delivery.
  override.ignore();
  QApplication::sendEvent(field, &override);
  EXPECT_TRUE(override.isAccepted());
  press(Qt::Key_F, Qt::ControlModifier, 41);
  // Scan code 41 is F, evdev 33 + 8, and reads as key code 3.
  EXPECT_EQ(stored(), (HandoffShortcut{3, kControl, "F"}));
  EXPECT_EQ(finds, 0);
}

TEST_F(HandoffShortcutRecorderControlTest, LeavingTheScreenOrBeingDisabledEndsRecording) {
  control->button()->click();
  control->hide();
  EXPECT_FALSE(control->recorder().isRecording());
  press(Qt::Key_K, Qt::NoModifier, kX11K, QStringLiteral("k"));
  EXPECT_EQ(field->text(), "k");
  EXPECT_EQ(beeps, 0);

  // Shown again so that the second half tests disabling by itself, from a new recording.
  control->show();
  control->button()->click();
  control->setEnabled(false);
  EXPECT_FALSE(control->recorder().isRecording());
  // Ctrl+K would be stored if recording went on, just as Ctrl+F is in the test above.
  press(Qt::Key_K, Qt::ControlModifier, kX11K);
  EXPECT_FALSE(stored());
}

}  // namespace
}  // namespace quillmere
