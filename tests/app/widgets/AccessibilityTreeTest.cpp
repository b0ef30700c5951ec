// What a screen reader gets of the windows: the accessibility tree that the desktop's accessibility
// bridge publishes (Qt's accessible interfaces, which the AT-SPI bridge hands on as they are),
// walked from each window. Every element that takes the keyboard focus has a name (a combo box, whose
// name on this system is its value, is labelled by its row) and the role of what it is, no name or
// description carries markup, and every focus stop of the window is in the tree; every focus stop
// shows that it has the focus. Tab visits each stop of a tab once (a table or a list is one stop,
// its arrows move inside), and Ctrl+Tab changes the tab from every one of them.

#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QToolButton>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/AppTestSupport.h"
#include "app/FakeHostCoordinator.h"
#include "app/widgets/HandoffShortcutRecorderControl.h"
#include "app/widgets/HostSettingsWindow.h"
#include "app/widgets/HostWindow.h"
#include "app/widgets/PairingFlowWidget.h"
#include "app/widgets/WidgetSupport.h"
#include "app/widgets/WidgetTestSupport.h"
#include "platform/BoundedKeychain.h"
#include "platform/sim/MemorySettingsStore.h"
#include "support/TempFolder.h"

namespace quillmere {
namespace {

using Kind = HostConnectionHint::Kind;

std::string describe(QAccessibleInterface* node) {
  QObject* object = node->object();
  return "role " + std::to_string(node->role()) + " \"" + node->text(QAccessible::Name).toStdString() + "\" (" +
         (object ? std::string(object->metaObject()->className()) + " " + object->objectName().toStdString()
                 : std::string("no object")) +
         ")";
}

// The role a screen reader announces for a focus stop of this kind; none for a kind this test does
// not know yet, which it then reports.
std::optional<QAccessible::Role> roleOfKind(QWidget* widget) {
  if (qobject_cast<QCheckBox*>(widget)) return QAccessible::CheckBox;
  if (qobject_cast<QRadioButton*>(widget)) return QAccessible::RadioButton;
  if (auto* button = qobject_cast<QPushButton*>(widget)) {
    if (button->menu()) return QAccessible::ButtonMenu;
    // A toggle; one of a choice of several when only one is on at a time.
    if (button->isCheckable()) return button->autoExclusive() ? QAccessible::RadioButton : QAccessible::CheckBox;
    return QAccessible::Button;
  }
  if (qobject_cast<QToolButton*>(widget)) return QAccessible::Button;
  if (qobject_cast<QComboBox*>(widget)) return QAccessible::ComboBox;
  if (qobject_cast<QLineEdit*>(widget)) return QAccessible::EditableText;
  if (qobject_cast<QTabBar*>(widget)) return QAccessible::PageTabList;
  if (qobject_cast<QTableView*>(widget)) return QAccessible::Table;
  if (qobject_cast<QListView*>(widget)) return QAccessible::List;
  // Text to select and copy.
  if (qobject_cast<QLabel*>(widget)) return QAccessible::StaticText;
  // A stop so that the keys scroll it; what it holds is read in the tree beneath it.
  if (qobject_cast<QAbstractScrollArea*>(widget)) return QAccessible::Client;
  return std::nullopt;
}

bool carriesMarkup(const QString& text) {
  static const QRegularExpression markup(QStringLiteral(R"(<\s*/?\s*[A-Za-z][^>]*>|&(amp|lt|gt|quot|nbsp|#\d+);)"));
  return markup.match(text).hasMatch();
}

// The tree below `node` as a screen reader walks it; what it finds wrong goes to `problems`, the
// widgets it reaches to `reached`.
void walk(QAccessibleInterface* node, std::set<QObject*>& reached, std::vector<std::string>& problems, int depth = 0) {
  if (!node || !node->isValid() || depth > 60) return;
  const auto state = node->state();
  if (state.invisible) return;
  if (node->object()) reached.insert(node->object());
  const QString name = node->text(QAccessible::Name);
  const QString description = node->text(QAccessible::Description);
  if (carriesMarkup(name)) problems.push_back("markup in the name of " + describe(node));
  if (carriesMarkup(description)) {
    problems.push_back("markup in the description \"" + description.toStdString() + "\" of " + describe(node));
  }
  // A widget that hands its focus on (a tab widget to its tabs) is no stop itself.
  auto* widget = qobject_cast<QWidget*>(node->object());
  const bool stop = state.focusable && !(widget && widget->focusProxy());
  if (stop && name.trimmed().isEmpty()) problems.push_back("a focus stop without a name: " + describe(node));
  if (stop && node->role() == QAccessible::ComboBox && node->relations(QAccessible::Label).isEmpty()) {
    problems.push_back("a combo box no label names: " + describe(node));
  }
  if (stop && widget && (widget->focusPolicy() & Qt::TabFocus)) {
    const auto role = roleOfKind(widget);
    if (!role) {
      problems.push_back("a focus stop of a kind whose role this test does not know: " + describe(node));
    } else if (node->role() != *role) {
      problems.push_back("a focus stop announced as role " + std::to_string(node->role()) + " instead of " +
                         std::to_string(*role) + ": " + describe(node));
    }
  }
  for (int index = 0; index < node->childCount(); ++index) walk(node->child(index), reached, problems, depth + 1);
}

// Everything wrong with the window as a screen reader and a keyboard user meet it.
std::vector<std::string> accessibilityProblems(QWidget& window) {
  std::set<QObject*> reached;
  std::vector<std::string> problems;
  walk(QAccessible::queryAccessibleInterface(&window), reached, problems);
  for (auto* widget : window.findChildren<QWidget*>()) {
    if (!widget->isVisible() || !(widget->focusPolicy() & Qt::TabFocus) || widget->focusProxy()) continue;
    if (!reached.contains(widget)) {
      problems.push_back(std::string("a focus stop the tree does not show: ") + widget->metaObject()->className() +
                         " " + widget->objectName().toStdString());
    }
  }
  return problems;
}

// The focus stops that look the same with and without the keyboard focus.
std::vector<std::string> focusStopsWithoutVisibleFocus(QWidget& window) {
  window.activateWindow();
  window.setAttribute(Qt::WA_KeyboardFocusChange);
  apptest::processEvents();
  std::vector<std::string> unseen;
  for (auto* widget : window.findChildren<QWidget*>()) {
    if (!widget->isVisible() || !widget->isEnabled() || !(widget->focusPolicy() & Qt::TabFocus) ||
        widget->focusProxy()) {
      continue;
    }
    widget->clearFocus();
    apptest::processEvents();
    const QImage before = widget->grab().toImage();
    widget->setFocus(Qt::TabFocusReason);
    apptest::processEvents();
    const QImage focused = widget->grab().toImage();
    widget->clearFocus();
    apptest::processEvents();
    if (before == focused) {
      unseen.push_back(std::string(widget->metaObject()->className()) + " " + widget->objectName().toStdString());
    }
  }
  return unseen;
}

// What a screen reader names the widget by.
std::string spokenName(QWidget* widget) {
  if (!widget) return "nothing";
  return QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name).toStdString();
}

// The names of the focus stops Tab (or Shift+Tab) visits from `start` until it is back there,
// `start` first; a stop Tab does not leave, or a ring that does not close within `limit` presses,
// ends it with "(still at ...)".
std::vector<std::string> tabRing(QWidget& start, bool backwards, int limit = 60) {
  start.setFocus(Qt::TabFocusReason);
  apptest::processEvents();
  std::vector<std::string> ring{spokenName(&start)};
  for (int press = 0; press < limit; ++press) {
    QWidget* before = QApplication::focusWidget();
    QTest::keyClick(before, backwards ? Qt::Key_Backtab : Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
    apptest::processEvents();
    QWidget* after = QApplication::focusWidget();
    if (after == &start) return ring;
    if (after == before) break;
    ring.push_back(spokenName(after));
  }
  ring.push_back("(still at " + spokenName(QApplication::focusWidget()) + ")");
  return ring;
}

// The window's focus stops that the person can reach now.
std::vector<QWidget*> focusStops(QWidget& window) {
  std::vector<QWidget*> stops;
  for (auto* widget : window.findChildren<QWidget*>()) {
    if (widget->isVisible() && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus) && !widget->focusProxy())
      stops.push_back(widget);
  }
  return stops;
}

// A tooltip shows its text literally, as markup only where the text could be taken for markup
// itself; the description a screen reader reads is the text, never the tooltip's markup.
TEST(PlainToolTipTest, TheTooltipShowsTheTextAndTheDescriptionIsTheText) {
  apptest::application();
  struct Case {
    const char* text;
    const char* toolTip;
  } cases[] = {
      {"Refresh", "Refresh"},
      {"Copy 192.168.1.20:58224", "Copy 192.168.1.20:58224"},
      {"Revoke <b>Ada</b> & Bo", "<span>Revoke &lt;b&gt;Ada&lt;/b&gt; &amp; Bo</span>"},
  };
  for (const auto& c : cases) {
    QWidget widget;
    setPlainToolTip(&widget, c.text);
    EXPECT_EQ(widget.toolTip().toStdString(), c.toolTip);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&widget)->text(QAccessible::Description).toStdString(), c.text);
  }
}

class AccessibilityTreeTest : public ::testing::Test {
 protected:
  AccessibilityTreeTest() {
    apptest::application();
    PairedDevice long1 = apptest::pairedDevice("a", "Ada's iPhone");
    long1.kind = QuillmereDeviceKind::iPhone;
    long1.pairedAt = apptest::at("2026-12-13T09:39:00-05:00");
    long1.lastEndpoint = "[fe80::1c2b:3a4d:5e6f:7081%enp3s0]:61000";
    PairedDevice tagged = apptest::pairedDevice("b", "Bo's iPad & Pencil");
    tagged.kind = QuillmereDeviceKind::iPad;
    tagged.symbolName = "ipad";
    coordinator = std::make_unique<apptest::FakeHostCoordinator>(executor, scheduler.clock(), folder.path,
                                                                 std::vector<PairedDevice>{long1, tagged});
    coordinator->hints = {{Kind::localNetwork, "192.168.1.20", 58224, "enp3s0", "Ethernet"},
                          {Kind::tailscale, "100.101.102.103", 58224, "tailscale0", std::nullopt}};
    coordinator->frameServerStatusValue = FrameServerStatus::online(58224, {});
    coordinator->eventLog().append(HostLogLevel::info, HostLogCategory::app, "Host started", "Listening & ready.");
    coordinator->eventLog().append(HostLogLevel::warning, HostLogCategory::connection, "Client disconnected",
                                   "Ada's iPhone left.");
    coordinator->manager->startSessionAudit(long1, "192.168.1.50:60100");
  }
  ~AccessibilityTreeTest() override {
    hostWindow.reset();
    pairingWindow.reset();
    settingsWindow.reset();
    apptest::processEvents();
  }

  void openHostWindow() {
    hostWindow = std::make_unique<HostWindow>(HostWindow::Environment{.coordinator = *coordinator,
                                                                      .mainExecutor = executor,
                                                                      .clock = scheduler.clock(),
                                                                      .settings = settings,
                                                                      .locale = apptest::englishUS(),
                                                                      .openPairingWindow = [] {},
                                                                      .logFindRequested = [] {},
                                                                      .logClearRequested = [] {}});
    hostWindow->show();
  }

  VirtualScheduler scheduler;
  apptest::VirtualTimeQtExecutor executor{scheduler};
  MemorySettingsStore settings{std::shared_ptr<Executor>(&executor, [](Executor*) {})};
  test::TempFolder folder;
  std::unique_ptr<apptest::FakeHostCoordinator> coordinator;
  LaunchAtLogin launchAtLogin{
      {folder.path / "autostart", "/usr/bin/quillmere-host", {}, "com.brevon7.quillmere", "Quillmere Host"}};
  std::unique_ptr<HostWindow> hostWindow;
  std::unique_ptr<PairingWindow> pairingWindow;
  std::unique_ptr<HostSettingsWindow> settingsWindow;
};

TEST_F(AccessibilityTreeTest, TheMainWindowOnEveryTab) {
  openHostWindow();
  apptest::processEvents();
  // Announced as a window when it opens.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(hostWindow.get())->role(), QAccessible::Window);
  for (int tab = 0; tab < hostWindow->tabs()->count(); ++tab) {
    SCOPED_TRACE(hostWindow->tabs()->tabText(tab).toStdString());
    hostWindow->tabs()->setCurrentIndex(tab);
    apptest::processEvents();
    EXPECT_EQ(accessibilityProblems(*hostWindow), std::vector<std::string>{});
    EXPECT_EQ(focusStopsWithoutVisibleFocus(*hostWindow), std::vector<std::string>{});
  }

  // The device list's rows are named by their device.
  auto* list = hostWindow->findChild<QListWidget*>(QStringLiteral("deviceList"));
  ASSERT_TRUE(list);
  auto* listNode = QAccessible::queryAccessibleInterface(list);
  QStringList rows;
  for (int index = 0; index < listNode->childCount(); ++index) {
    auto* row = listNode->child(index);
    if (row->role() == QAccessible::ListItem) rows << row->text(QAccessible::Name);
  }
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows.join(QStringLiteral(" | ")).toStdString(), "Ada's iPhone, iPhone | Bo's iPad & Pencil, iPad");
}

// Tab goes round the stops of each tab once, in reading order, and back to the tab bar, and
// Shift+Tab the same way back: a table or a list is one stop, which Tab leaves. Ctrl+Tab and
// Ctrl+Shift+Tab change the tab from every stop.
TEST_F(AccessibilityTreeTest, TabVisitsEveryStopOnceAndCtrlTabChangesTheTabFromEach) {
  openHostWindow();
  hostWindow->activateWindow();
  apptest::processEvents();
  auto* tabs = hostWindow->tabs();
  const int count = tabs->count();
  // In reading order, the tab bar first.
  const std::vector<std::vector<std::string>> expected{
      {"Connect", "Pair Device", "Allow", "Open", "Copy address 192.168.1.20:58224",
       "Copy address 100.101.102.103:58224"},
      {"Paired Devices", "Pair Device", "Paired devices", "Remove Pairing"},
      {"Sessions", "Device sessions"},
      // The filter is one stop, its choice's; the arrows move the choice.
      {"Log", "Copy visible log entries", "Clear log", "All", "Search log", "Log entries"},
  };
  ASSERT_EQ(static_cast<int>(expected.size()), count);
  for (int tab = 0; tab < count; ++tab) {
    SCOPED_TRACE(tabs->tabText(tab).toStdString());
    tabs->setCurrentIndex(tab);
    apptest::processEvents();
    const auto ring = tabRing(*tabs->tabBar(), false);
    EXPECT_EQ(ring, expected[static_cast<std::size_t>(tab)]);
    auto back = tabRing(*tabs->tabBar(), true);
    std::reverse(back.begin() + 1, back.end());
    EXPECT_EQ(back, ring);
    // Every stop the tab has is on the ring.
    const auto stops = focusStops(*hostWindow);
    std::vector<std::string> every;
    for (auto* stop : stops) every.push_back(spokenName(stop));
    auto visited = ring;
    std::sort(visited.begin(), visited.end());
    std::sort(every.begin(), every.end());
    EXPECT_EQ(visited, every);

    struct Switch {
      Qt::Key key;
      Qt::KeyboardModifiers modifiers;
      int to;
    };
    for (auto* stop : stops) {
      for (const Switch& change :
           {Switch{Qt::Key_Tab, Qt::ControlModifier, (tab + 1) % count},
            Switch{Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, (tab + count - 1) % count}}) {
        tabs->setCurrentIndex(tab);
        stop->setFocus(Qt::TabFocusReason);
        apptest::processEvents();
        QTest::keyClick(stop, change.key, change.modifiers);
        apptest::processEvents();
        EXPECT_EQ(tabs->currentIndex(), change.to) << spokenName(stop);
      }
    }
  }
}

TEST_F(AccessibilityTreeTest, ThePairingWindowInEveryPhase) {
  auto open = [&] {
    pairingWindow = std::make_unique<PairingWindow>(
        PairingWindow::Environment{.coordinator = *coordinator, .mainExecutor = executor, .clock = scheduler.clock()});
    pairingWindow->setAttribute(Qt::WA_DeleteOnClose, false);
    pairingWindow->show();
    apptest::processEvents();
  };
  auto check = [&](const char* phase) {
    SCOPED_TRACE(phase);
    EXPECT_EQ(accessibilityProblems(*pairingWindow), std::vector<std::string>{});
    EXPECT_EQ(focusStopsWithoutVisibleFocus(*pairingWindow), std::vector<std::string>{});
  };
  open();
  EXPECT_EQ(QAccessible::queryAccessibleInterface(pairingWindow.get())->role(), QAccessible::Dialog);
  check("code");
  auto* qr = pairingWindow->findChild<QLabel*>(QStringLiteral("qrTile"));
  EXPECT_EQ(QAccessible::queryAccessibleInterface(qr)->text(QAccessible::Name), "Pairing QR code");
  auto* address = QAccessible::queryAccessibleInterface(pairingWindow->findChild<QComboBox*>());
  ASSERT_EQ(address->relations(QAccessible::Label).size(), 1);
  EXPECT_EQ(address->relations(QAccessible::Label).front().first->text(QAccessible::Name), "Address");

  coordinator->receivePairingRequest({"PHONE-1", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"});
  apptest::processEvents();
  check("pending");
  coordinator->rejectPendingPairing(coordinator->pendingRequestNumber());
  scheduler.advanceBy(121);
  apptest::processEvents();
  check("expired");

  pairingWindow.reset();
  coordinator->cancelPairing();
  coordinator->keychain->failLoads(KeychainError{kKeychainDidNotAnswerStatus, "no answer"}, 100);
  coordinator->restartPairingManager(executor, folder.path);
  open();
  check("no code");
}

TEST_F(AccessibilityTreeTest, TheSettingsWindow) {
  settingsWindow = std::make_unique<HostSettingsWindow>(HostSettingsWindow::Environment{.coordinator = *coordinator,
                                                                                        .mainExecutor = executor,
                                                                                        .settings = settings,
                                                                                        .launchAtLogin = launchAtLogin,
                                                                                        .locale = apptest::englishUS(),
                                                                                        .beep = [] {}});
  settingsWindow->show();
  apptest::processEvents();
  // Announced as a window when it opens.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(settingsWindow.get())->role(), QAccessible::Window);
  EXPECT_EQ(accessibilityProblems(*settingsWindow), std::vector<std::string>{});
  EXPECT_EQ(focusStopsWithoutVisibleFocus(*settingsWindow), std::vector<std::string>{});

  // The picker and the recorder are named by their row, and still tell their value.
  auto* picker = QAccessible::queryAccessibleInterface(settingsWindow->idleTimeoutPicker());
  ASSERT_EQ(picker->relations(QAccessible::Label).size(), 1);
  EXPECT_EQ(picker->relations(QAccessible::Label).front().first->text(QAccessible::Name), "No-Client Timeout");
  EXPECT_EQ(picker->text(QAccessible::Value), "5 Minutes");
  // The recorder is a button that records a shortcut, and tells the one it holds, or that it waits
  // for one.
  auto* button = settingsWindow->shortcutRecorder()->button();
  auto* recorder = QAccessible::queryAccessibleInterface(button);
  EXPECT_EQ(recorder->role(), QAccessible::Button);
  EXPECT_EQ(recorder->text(QAccessible::Name).toStdString(), "Shortcut Recorder");
  EXPECT_EQ(recorder->text(QAccessible::Description).toStdString(), "Ctrl+Alt+Super+H");
  EXPECT_FALSE(recorder->state().pressed);
  button->click();
  EXPECT_EQ(recorder->role(), QAccessible::Button);
  EXPECT_TRUE(recorder->state().pressed);
  EXPECT_EQ(recorder->text(QAccessible::Description).toStdString(), "Type Shortcut\u2026");
  // It records on while the person clicks elsewhere or another window takes the focus, and stays
  // pressed meanwhile.
  for (const auto reason : {Qt::MouseFocusReason, Qt::ActiveWindowFocusReason}) {
    button->setFocus(Qt::TabFocusReason);
    settingsWindow->idleTimeoutPicker()->setFocus(reason);
    apptest::processEvents();
    ASSERT_TRUE(settingsWindow->shortcutRecorder()->recorder().isRecording());
    EXPECT_TRUE(recorder->state().pressed) << reason;
    EXPECT_TRUE(button->isDown()) << reason;
  }
  // Space, which makes no shortcut, is refused, and its release clicks nothing: it records on.
  button->setFocus(Qt::TabFocusReason);
  QTest::keyClick(button, Qt::Key_Space);
  apptest::processEvents();
  EXPECT_TRUE(settingsWindow->shortcutRecorder()->recorder().isRecording());
  EXPECT_TRUE(recorder->state().pressed);
  button->click();
  EXPECT_FALSE(recorder->state().pressed);
  EXPECT_EQ(recorder->text(QAccessible::Description).toStdString(), "Ctrl+Alt+Super+H");
}

}  // namespace
}  // namespace quillmere
