/*
 * Drives the presenter of on-screen notices through a real Qt panel while time is virtual. A test
 * enqueues notices, runs the Qt events so that the panel appears, and then reads its geometry,
 * flags or title. Advancing the scheduler ends a notice's four seconds and lets the next one in.
 * The fixture's presenter, executor and settings work together, so a changed setting affects where
 * the next notice is placed.
 */
#include "app/widgets/SecurityAlertPanel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QScreen>
#include <QVBoxLayout>

#include <memory>

#include "app/widgets/WidgetTestSupport.h"
#include "host/HostSettings.h"
#include "platform/sim/MemorySettingsStore.h"

namespace quillmere {
namespace {

class SecurityAlertPanelTest : public ::testing::Test {
 protected:
  SecurityAlertPanelTest() { apptest::application(); }
  ~SecurityAlertPanelTest() override {
    // The presenter goes first, and events then run while the executor and settings still exist,
    // so work left over from its end has what it needs.
    presenter.reset();
    apptest::processEvents();
  }

  VirtualScheduler scheduler;
  apptest::VirtualTimeQtExecutor executor{scheduler};
  MemorySettingsStore settings{std::shared_ptr<Executor>(&executor, [](Executor*) {})};
  std::unique_ptr<SecurityAlertPresenter> presenter = std::make_unique<SecurityAlertPresenter>(
      SecurityAlertPresenter::Environment{.mainExecutor = executor, .settings = settings});
};

TEST_F(SecurityAlertPanelTest, ANoticeNeverTakesTheFocus) {
  QWidget front;
  auto* field = new QLineEdit(&front);
  (new QVBoxLayout(&front))->addWidget(field);
  front.show();
  front.activateWindow();
  field->setFocus();
  apptest::processEvents();
  // The field must hold the focus beforehand, or finding it there after the notice would prove
  // nothing.
  ASSERT_EQ(QApplication::focusWidget(), field);

  presenter->enqueue({"Started streaming notes.txt", "record.circle", HostSecurityAlert::Tint::accent});
  apptest::processEvents();
  auto* panel = presenter->panel();
  ASSERT_TRUE(panel);
  EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(panel->size(), QSize(340, 72));
  EXPECT_TRUE(panel->windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
  EXPECT_EQ(QApplication::focusWidget(), field);
  EXPECT_EQ(QApplication::activeWindow(), &front);
  apptest::screenshot(*panel, "notice-started-streaming");
}

TEST_F(SecurityAlertPanelTest, PlacedAtTheTopRightWithoutATrayIconAndGoneAfterFourSeconds) {
  // An empty rectangle stands for no known tray icon, which sends the panel to the screen corner.
  presenter->setAnchorSource([] { return QRect(); });
  presenter->enqueue({"Ada's iPhone connected", "iphone", HostSecurityAlert::Tint::green});
  apptest::processEvents();
  QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
  // QRect::right() is the last pixel inside, hence the + 1. On an area 1920 wide starting at 0,
  // the left edge is 1919 + 1 - 340 - 12 = 1568.
  EXPECT_EQ(presenter->panel()->geometry(), QRect(visible.right() + 1 - 340 - 12, visible.top() + 8, 340, 72));

  // Under a known tray icon, unless the icon is turned off.
  presenter->setAnchorSource([] { return QRect(300, 0, 22, 22); });
  presenter->enqueue({"Ada's iPhone disconnected", "iphone", HostSecurityAlert::Tint::orange});
  // This notice waits behind the one on screen and is placed only when those four seconds are
  // over.
  scheduler.advanceBy(4);
  apptest::processEvents();
  // The icon spans 300 to 322, so its middle is 311 and half the panel's width puts the left edge
  // at 141. The top is the icon's height of 22 plus a gap of 8.
  EXPECT_EQ(presenter->panel()->geometry(), QRect(311 - 170, 30, 340, 72));
  // The anchor source still returns the icon's rectangle, but the setting overrides it and the
  // corner is used again.
  settings::setShowInMenuBar(settings, false);
  presenter->enqueue({"Stopped streaming Editor", "stop.circle", HostSecurityAlert::Tint::gray});
  scheduler.advanceBy(4);
  apptest::processEvents();
  EXPECT_EQ(presenter->panel()->geometry(), QRect(visible.right() + 1 - 340 - 12, visible.top() + 8, 340, 72));

  // Nothing is queued behind the third notice, so the panel hides; the object itself remains and
  // can still be asked.
  scheduler.advanceBy(4);
  apptest::processEvents();
  EXPECT_FALSE(presenter->panel()->isVisible());
}

TEST_F(SecurityAlertPanelTest, ALongTitleIsCutAtTheEndOfItsSecondLine) {
  std::string name(200, 'x');
  // Puts a space at 7, 15 and so on up to 199, giving words of seven letters between which the
  // title can wrap.
  for (std::size_t i = 7; i < name.size(); i += 8) name[i] = ' ';
  presenter->enqueue({"<b>" + name + "</b> connected", "unknown.symbol", HostSecurityAlert::Tint::green});
  apptest::processEvents();
  auto title = presenter->panel()->titleText();
  // One line break means two lines; the ellipsis checked next marks the cut.
  EXPECT_EQ(title.count(QLatin1Char('\n')), 1);
  EXPECT_TRUE(title.endsWith(QChar(0x2026)));
  EXPECT_TRUE(title.startsWith(QStringLiteral("<b>")));
  EXPECT_EQ(presenter->panel()->size(), QSize(340, 72));
  apptest::screenshot(*presenter->panel(), "notice-long-title");
}

}  // namespace
}  // namespace quillmere
