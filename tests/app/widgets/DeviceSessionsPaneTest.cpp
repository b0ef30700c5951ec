/*
 * Drives a real sessions pane on top of a fake host coordinator and checks what a user would see,
 * sort and copy. Each test calls open() first: it writes an audit file, builds the coordinator on
 * that folder and then the pane, and until then the pane pointer is null. Results are read back
 * through the table's model, the context menu's actions and the clipboard. Time comes from a
 * virtual scheduler, so the durations shown are fixed numbers.
 */
#include "app/widgets/DeviceSessionsPane.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QStackedWidget>
#include <QTableView>

#include <fstream>
#include <memory>

#include "app/AppTestSupport.h"
#include "app/FakeHostCoordinator.h"
#include "app/widgets/WidgetTestSupport.h"
#include "pairing/SessionAuditStore.h"
#include "support/TempFolder.h"

namespace quillmere {
namespace {

using apptest::at;
using NetworkKind = SessionNetworkKind;

using apptest::sessionRecord;

class DeviceSessionsPaneTest : public ::testing::Test {
 protected:
  // Widgets need a QApplication, so it is set up before open() can create the pane.
  DeviceSessionsPaneTest() { apptest::application(); }
  // The pane was built on *coordinator, so it goes first. Events still queued are then run while
  // the executor, scheduler and folder exist, because members are destroyed after this body.
  ~DeviceSessionsPaneTest() override {
    pane.reset();
    coordinator.reset();
    apptest::processEvents();
  }

  // The session audit as the pairing manager finds it at start.
  void open(const std::vector<SessionAuditRecord>& stored = {}) {
    // The unnamed stream closes at the end of this statement, which flushes the file before the
    // coordinator on the next line is given the folder. A named stream could still hold the text
    // in its buffer.
    std::ofstream(folder.path / SessionAuditStore::kFileName) << encodeSessionAuditFile(stored).value();
    coordinator = std::make_unique<apptest::FakeHostCoordinator>(executor, scheduler.clock(), folder.path);
    pane = std::make_unique<DeviceSessionsPane>(DeviceSessionsPane::Environment{.coordinator = *coordinator,
                                                                                .mainExecutor = executor,
                                                                                .clock = scheduler.clock(),
                                                                                .locale = apptest::englishUS()});
    pane->resize(1080, 560);
    pane->show();
    apptest::processEvents();
  }
  QTableView* table() { return pane->table(); }
  QString cell(int row, int column, int role = Qt::DisplayRole) {
    return table()->model()->index(row, column).data(role).toString();
  }
  QStringList column(int index) {
    QStringList texts;
    for (int row = 0; row < table()->model()->rowCount(); ++row) texts << cell(row, index);
    return texts;
  }
  // Sends the press and release to the header's viewport, which is where a scroll area receives
  // its mouse events. The point lies 10 pixels into the section, away from the edge where a press
  // would start a resize.
  void clickHeader(int section) {
    auto* header = table()->horizontalHeader();
    QPointF at(header->sectionViewportPosition(section) + 10, header->height() / 2);
    QMouseEvent press(QEvent::MouseButtonPress, at, header->viewport()->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(header->viewport(), &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, header->viewport()->mapToGlobal(at), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(header->viewport(), &release);
    apptest::processEvents();
  }
  // The result is in viewport coordinates, as makeContextMenu() is given them, and depends on the
  // table having been laid out by open().
  QPoint rowPosition(int row) { return table()->visualRect(table()->model()->index(row, 0)).center(); }
  QStringList menuTitles(QMenu* menu) {
    QStringList titles;
    for (auto* action : menu->actions()) titles << action->text();
    return titles;
  }

  // Noon is two hours after the start of the session that has no end. The scheduler comes before
  // the executor built on it, so it also outlives it.
  VirtualScheduler scheduler{at("2026-12-15T12:00:00-05:00")};
  apptest::VirtualTimeQtExecutor executor{scheduler};
  test::TempFolder folder;
  std::unique_ptr<apptest::FakeHostCoordinator> coordinator;
  std::unique_ptr<DeviceSessionsPane> pane;
  // As the pairing manager publishes them: newest first.
  std::vector<SessionAuditRecord> records{
      sessionRecord("d", "adam's iPad", "2026-12-15T11:00:00-05:00", "2026-12-15T11:01:00-05:00", NetworkKind::tailnet,
                    "100.64.0.7:50122"),
      sessionRecord("c", "Zoe's iPhone", "2026-12-15T10:00:00-05:00", std::nullopt, NetworkKind::localNetwork,
                    "192.168.1.40:61000"),
      sessionRecord("b", "Bea's iPhone", "2026-12-15T09:00:00-05:00", "2026-12-15T09:30:00-05:00",
                    NetworkKind::loopback),
      sessionRecord("a", "Bea's iPhone", "2026-12-14T09:00:00-05:00", "2026-12-14T10:05:00-05:00",
                    NetworkKind::privateNetwork),
  };
};

TEST_F(DeviceSessionsPaneTest, NoSessionsShowTheEmptyStateUnderACountOfZero) {
  open();
  EXPECT_EQ(pane->findChild<QLabel*>(QStringLiteral("sessionCount"))->text(), "0");
  // The labels are looked up below the current page, since a stacked widget keeps its hidden pages
  // as children too; a search from the pane would also find them there.
  auto* content = pane->findChild<QStackedWidget*>();
  EXPECT_EQ(content->currentWidget()->findChild<QLabel*>(QStringLiteral("emptyTitle"))->text(), "No Sessions Yet");
  EXPECT_EQ(content->currentWidget()->findChild<QLabel*>(QStringLiteral("emptyDescription"))->text(),
            "Connected device sessions will appear here.");
  apptest::screenshot(*pane, "sessions-empty");
}

TEST_F(DeviceSessionsPaneTest, TheTableShowsSixColumnsNewestFirstAndSortsByTheClickedColumn) {
  // Must happen before open(), which writes the records to the file.
  records[0].selectedWindows = {{"Safari", "Start Page", at("2026-12-15T11:00:30-05:00")}};
  open(records);
  EXPECT_EQ(pane->findChild<QLabel*>(QStringLiteral("sessionCount"))->text(), "4");
  QStringList titles;
  for (int c = 0; c < 6; ++c) titles << table()->model()->headerData(c, Qt::Horizontal).toString();
  EXPECT_EQ(titles, (QStringList{"Device", "Started", "Duration", "Network", "Last App", "Result"}));
  EXPECT_EQ(column(0), (QStringList{"adam's iPad", "Zoe's iPhone", "Bea's iPhone", "Bea's iPhone"}));
  // 11:00 to 11:01 is 1m, 09:00 to 09:30 is 30m, and 09:00 to 10:05 is 65 minutes, so 1h 5m. Zoe's
  // session has no end and is measured to the clock: 10:00 to 12:00 is 2h.
  EXPECT_EQ(column(2), (QStringList{"1m", "2h", "30m", "1h 5m"}));
  EXPECT_EQ(column(3), (QStringList{"Tailnet", "Local Network", "Loopback", "Private Network"}));
  EXPECT_EQ(column(4), (QStringList{"Safari - Start Page", "None", "None", "None"}));
  EXPECT_EQ(column(5), (QStringList{"Ended", "Active", "Ended", "Ended"}));
  EXPECT_EQ(cell(1, 0, Qt::ToolTipRole), "Connected now");
  EXPECT_EQ(cell(2, 0, Qt::ToolTipRole), "Connected from this computer");
  EXPECT_EQ(table()->model()->index(1, 5).data(Qt::ForegroundRole).value<QColor>(), QColor(40, 167, 69));
  apptest::screenshot(*pane, "sessions-table");

  clickHeader(5);
  EXPECT_EQ(column(5), (QStringList{"Active", "Ended", "Ended", "Ended"}));
  // Ended sessions keep the order they had: newest first.
  EXPECT_EQ(column(0), (QStringList{"Zoe's iPhone", "adam's iPad", "Bea's iPhone", "Bea's iPhone"}));
  // A second click on the same header reverses the order.
  clickHeader(5);
  EXPECT_EQ(column(5), (QStringList{"Ended", "Ended", "Ended", "Active"}));
  // A newly clicked column starts ascending, even after a descending one. Names compare by case:
  // "Z" (0x5A) comes before "a" (0x61), which puts adam last.
  clickHeader(0);
  EXPECT_EQ(column(0), (QStringList{"Bea's iPhone", "Bea's iPhone", "Zoe's iPhone", "adam's iPad"}));
}

TEST_F(DeviceSessionsPaneTest, SelectedRowsAreCopiedInTableOrderAndSurviveNewRecords) {
  open(records);
  auto* selection = table()->selectionModel();
  // Selected out of order on purpose: the copy must come out as rows 0, 2, 3, not 3, 0, 2.
  for (int row : {3, 0, 2}) {
    selection->select(table()->model()->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  // The caller owns the menu. Row 2 is part of the selection, so the menu acts on all three rows.
  std::unique_ptr<QMenu> menu(pane->makeContextMenu(rowPosition(2)));
  ASSERT_TRUE(menu);
  EXPECT_EQ(menuTitles(menu.get()), QStringList{"Copy 3 Sessions"});
  menu->actions().front()->trigger();
  // One line per session with tabs between fields. A newline at the end would make split() return
  // a fourth, empty entry.
  const auto copied = QGuiApplication::clipboard()->text().split('\n');
  ASSERT_EQ(copied.size(), 3);
  EXPECT_TRUE(copied[0].startsWith("adam's iPad\t"));
  EXPECT_TRUE(copied[1].startsWith("Bea's iPhone\tDec 15, 2026"));
  EXPECT_TRUE(copied[2].startsWith("Bea's iPhone\tDec 14, 2026"));
  EXPECT_TRUE(copied[0].endsWith("\t100.64.0.7:50122"));

  // A row outside the selection has its own menu, with the address it has.
  menu.reset(pane->makeContextMenu(rowPosition(1)));
  ASSERT_TRUE(menu);
  EXPECT_EQ(menuTitles(menu.get()), (QStringList{"Copy Session", "Copy Address"}));
  menu->actions().back()->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "192.168.1.40:61000");
  // Two pixels above the bottom of the viewport there is no row, and the result is null.
  EXPECT_FALSE(pane->makeContextMenu(QPoint(10, table()->viewport()->height() - 2)));

  // A session that starts changes the records; the chosen ones stay chosen.
  coordinator->manager->startSessionAudit(apptest::pairedDevice("e", "Eve's iPhone"), "192.168.1.50:60100");
  apptest::processEvents();
  // The selection is kept by record id, not by row: a, b and d were in rows 3, 2 and 0 and are now
  // one row lower, below Eve's.
  EXPECT_EQ(pane->selection(), (std::set<std::string>{"a", "b", "d"}));
  EXPECT_EQ(table()->model()->rowCount(), 5);
  EXPECT_EQ(cell(0, 0), "Eve's iPhone");
}

TEST_F(DeviceSessionsPaneTest, ThePairedDeviceIDAndDisconnectReasonAreNeitherShownNorCopied) {
  open(records);
  // With every row selected, the first menu action copies all four sessions.
  table()->selectAll();
  QStringList seen;
  for (int row = 0; row < 4; ++row) {
    for (int c = 0; c < 6; ++c) {
      // Tooltips and accessible descriptions reach the user as well, so they are searched along
      // with the visible text.
      for (int role : {Qt::DisplayRole, Qt::ToolTipRole, Qt::AccessibleDescriptionRole}) seen << cell(row, c, role);
    }
  }
  std::unique_ptr<QMenu> menu(pane->makeContextMenu(rowPosition(0)));
  menu->actions().front()->trigger();
  seen << QGuiApplication::clipboard()->text();
  for (const auto& text : seen) {
    EXPECT_FALSE(text.contains("PAIRED-DEVICE-ID")) << text.toStdString();
    EXPECT_FALSE(text.contains("DISCONNECT-REASON")) << text.toStdString();
  }
}

}  // namespace
}  // namespace quillmere
