/*
 * Tests the host log pane by appending to an event log, letting queued work run, and reading back
 * labels, row widgets, the clipboard and the log file. Time is virtual and settings live in
 * memory, so day headers and delayed file writes are moved on by the scheduler instead of by
 * waiting. The pane reads the log and settings it is opened with, so what a test sets up before
 * opening checks the first display and what it changes later checks the updates. A second fixture
 * puts the application shell over the same log and settings to run menu commands while no window
 * exists.
 */
#include "app/widgets/HostLogPane.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/AppTestSupport.h"
#include "app/FakeHostCoordinator.h"
#include "app/RecordingAnalyticsClient.h"
#include "app/widgets/HostApplicationShell.h"
#include "app/widgets/WidgetTestSupport.h"
#include "pairing/PairingKeychainStore.h"
#include "platform/sim/MemoryKeychain.h"
#include "platform/sim/MemorySettingsStore.h"
#include "support/TempFolder.h"

namespace quillmere {
namespace {

using apptest::at;
using L = HostLogLevel;
using C = HostLogCategory;

// A file that cannot be opened gives an empty string, so a missing file and an empty one look the
// same to the caller.
std::string fileText(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Labels come in the order Qt finds the children, which follows how the widgets were made and not
// where they sit. Visibility is judged relative to the given widget, so a label counts as hidden
// when it or a parent below that widget is hidden.
QStringList labelTexts(QWidget* widget, const char* name) {
  QStringList texts;
  for (auto* label : widget->findChildren<QLabel*>(QString::fromLatin1(name))) {
    if (label->isVisibleTo(widget)) texts << label->text();
  }
  return texts;
}

// The same, top to bottom as drawn, wherever the widgets were made.
QStringList labelTextsAsDrawn(QWidget* widget, const char* name) {
  // The labels have different parents, so each position is mapped into the one shared widget
  // before the heights are compared.
  std::vector<std::pair<int, QString>> placed;
  for (auto* label : widget->findChildren<QLabel*>(QString::fromLatin1(name))) {
    if (label->isVisibleTo(widget)) placed.emplace_back(label->mapTo(widget, QPoint(0, 0)).y(), label->text());
  }
  // Comparing the height alone keeps labels on the same line in the order they were found;
  // comparing whole pairs would sort those by their text.
  std::stable_sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  QStringList texts;
  for (const auto& [y, text] : placed) texts << text;
  return texts;
}

class HostLogPaneTest : public ::testing::Test {
 protected:
  // Qt needs its application object before a widget can be made. The coordinator is built in the
  // body from the executor, clock and folder, which as members exist by then.
  HostLogPaneTest() {
    apptest::application();
    coordinator = std::make_unique<apptest::FakeHostCoordinator>(executor, scheduler.clock(), folder.path);
  }
  // The pane goes before the coordinator, executor and settings it was built from. The event pass
  // then lets work still queued run while those exist.
  ~HostLogPaneTest() override {
    pane.reset();
    shell.reset();
    apptest::processEvents();
  }

  // Showing the pane and running events lets the layouts settle, which labelTextsAsDrawn needs
  // because it compares real positions. The fixed size keeps those positions the same from run to
  // run.
  HostLogPane& open() {
    pane = std::make_unique<HostLogPane>(HostLogPane::Environment{.eventLog = log(),
                                                                  .mainExecutor = executor,
                                                                  .clock = scheduler.clock(),
                                                                  .settings = settings,
                                                                  .locale = apptest::englishUS()});
    pane->resize(1080, 620);
    pane->show();
    apptest::processEvents();
    return *pane;
  }
  HostEventLogStore& log() { return coordinator->eventLog(); }
  // Adds four entries across midnight at -05:00: two at 23:58 and 23:59 on December 14, two at
  // 00:01 and 00:02 on the 15th. In UTC all four fall on the 15th (23:58 is 04:58Z), so the day
  // split tests grouping by local day. The log keeps the oldest first: index 0 is the start, 1 the
  // slow frame, 2 the connection and 3 the failed capture.
  void fill() {
    log().append(L::info, C::system, "Host started", "Retaining the latest 600 diagnostic events.",
                 at("2026-12-14T23:58:00-05:00"));
    log().append(L::warning, C::performance, "Slow frame", "capture 12 ms, encode 312 ms, send 4 ms",
                 at("2026-12-14T23:59:00-05:00"));
    log().append(L::success, C::connection, "Ada's iPhone connected", std::nullopt, at("2026-12-15T00:01:00-05:00"));
    log().append(L::error, C::stream, "Capture <b>failed</b>", "<img src=\"/etc/passwd\"> & more",
                 at("2026-12-15T00:02:00-05:00"));
    apptest::processEvents();
  }
  std::filesystem::path logFile() const { return folder.path / "HostLog.json"; }
  // The file once the store has written what it holds, which it does within its write interval.
  std::string logFileText() {
    scheduler.advanceBy(HostEventLogStore::kWriteInterval);
    apptest::processEvents();
    return fileText(logFile());
  }

  // Starts at 08:00 on December 15, which makes the entries from fill() belong to today and
  // yesterday.
  VirtualScheduler scheduler{at("2026-12-15T08:00:00-05:00")};
  apptest::VirtualTimeQtExecutor executor{scheduler};
  // The settings want shared ownership of an executor that is a plain member here, so the deleter
  // does nothing; a normal one would delete a member. The executor must stay declared before the
  // settings.
  MemorySettingsStore settings{std::shared_ptr<Executor>(&executor, [](Executor*) {})};
  test::TempFolder folder;
  std::unique_ptr<apptest::FakeHostCoordinator> coordinator;
  std::unique_ptr<HostLogPane> pane;
  std::unique_ptr<HostApplicationShell> shell;
};

TEST_F(HostLogPaneTest, EntriesShowByDayNewestFirstWithRestartMarkersAndPlainText) {
  fill();
  open();
  // The count takes in the start entry, which is why it says four while three titles follow.
  EXPECT_EQ(pane->findChild<QLabel*>(QStringLiteral("logCount"))->text(), "4 of 600 retained events");
  EXPECT_EQ(labelTexts(pane->listContent(), "logDayTitle"), (QStringList{"Today", "Yesterday"}));
  EXPECT_EQ(labelTexts(pane->listContent(), "logTitle"),
            (QStringList{"Capture <b>failed</b>", "Ada's iPhone connected", "Slow frame"}));
  // Without a fixed plain format Qt guesses from the text, and a title with a bold tag in it would
  // be drawn as rich text.
  EXPECT_EQ(pane->findChild<QLabel*>(QStringLiteral("logTitle"))->textFormat(), Qt::PlainText);

  // The restart entry is a marker without its title or detail.
  auto* restart = pane->rowFor(log().entries()[0].id);
  // Stops the test here, since the lines below use the pointer.
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->objectName(), "logRestartRow");
  EXPECT_EQ(labelTexts(restart, "logRestartTitle"), QStringList{"App Restart"});
  // The exact number catches an extra label of whatever name, such as the entry's detail sneaking
  // in.
  EXPECT_EQ(restart->findChildren<QLabel*>().size(), 3);
  EXPECT_FALSE(restart->findChild<QLabel*>(QStringLiteral("logTitle")));
  // This is the policy a Qt widget starts with, so nothing has set the marker up for a custom
  // menu.
  EXPECT_EQ(restart->contextMenuPolicy(), Qt::DefaultContextMenu);

  // Markup in a detail is shown as the characters it is made of; only the slow part is orange.
  auto details = pane->listContent()->findChildren<QLabel*>(QStringLiteral("logDetail"));
  // Two of the four entries show a detail: the connection has none and the marker leaves its own
  // out. Newest first, index 0 is the failed capture and index 1 the slow frame.
  ASSERT_EQ(details.size(), 2);
  // The one span is the pane's own styling; the image tag from the entry has to appear in escaped
  // form.
  EXPECT_EQ(details[0]->text().count("<span"), 1);
  EXPECT_TRUE(details[0]->text().contains("&lt;img src=&quot;/etc/passwd&quot;&gt; &amp; more"));
  // The colour is written as alpha, red, green, blue: e6, 7e and 00 are 230, 126 and 0. A count of
  // one means a single part of the three timings is marked.
  EXPECT_EQ(details[1]->text().count("#ffe67e00"), 1);
  // The brackets on both sides show that the coloured run starts at the comma and ends right after
  // the encode time, leaving capture and send outside it.
  EXPECT_TRUE(details[1]->text().contains(">, encode 312 ms<"));
  apptest::screenshot(*pane, "log-entries");
}

TEST_F(HostLogPaneTest, FilterAndSearchNarrowTheListAtOnce) {
  fill();
  // Stored before the pane opens, because the pane takes its filter from the settings then. The
  // capital letter is what makes it unknown: the name written by the click below is "issues".
  settings.setValue(kHostLogFilterKey, std::string("Issues"));
  open();
  // A stored text that names no filter shows everything and stays stored.
  EXPECT_TRUE(pane->filterButton(HostLogFilter::all)->isChecked());
  EXPECT_EQ(pane->state().visibleEntries.size(), 4u);
  EXPECT_EQ(settings.valueOf<std::string>(kHostLogFilterKey), "Issues");

  pane->filterButton(HostLogFilter::issues)->click();
  EXPECT_EQ(settings.valueOf<std::string>(kHostLogFilterKey), "issues");
  // Issues covers the warning and the error, and leaves out the info and success entries.
  EXPECT_EQ(labelTexts(pane->listContent(), "logTitle"), (QStringList{"Capture <b>failed</b>", "Slow frame"}));

  // Spaces and capitals are there on purpose. No issue matches, yet the same text finds
  // "connected" under the connections filter below, so the search ignores both.
  pane->searchField()->setText(QStringLiteral("  CONNECT "));
  EXPECT_TRUE(pane->state().visibleEntries.empty());
  // Copy depends on what is visible and Clear on what the store holds, so an empty result disables
  // the first and not the second.
  EXPECT_FALSE(pane->copyButton()->isEnabled());
  EXPECT_TRUE(pane->clearButton()->isEnabled());
  EXPECT_EQ(pane->findChild<QLabel*>(QStringLiteral("emptyDescription"))->text(), "Adjust the filter or search text.");
  apptest::screenshot(*pane, "log-no-match");

  // The search text stays in the field while the filter changes, and the two apply together.
  pane->filterButton(HostLogFilter::connections)->click();
  EXPECT_EQ(labelTexts(pane->listContent(), "logTitle"), QStringList{"Ada's iPhone connected"});

  // Copy takes what is visible, newest first, one line each.
  pane->filterButton(HostLogFilter::all)->click();
  pane->searchField()->clear();
  pane->copyButton()->click();
  auto lines = QGuiApplication::clipboard()->text().split('\n');
  // Four lines for four entries also means that no line break follows the last one.
  ASSERT_EQ(lines.size(), 4);
  // Fields are separated by tabs and times are in UTC, so 00:02 at -05:00 becomes 05:02Z. Title
  // and detail are copied raw, without the escaping used on screen.
  EXPECT_EQ(lines[0], "2026-12-15T05:02:00Z\tError\tStream\tCapture <b>failed</b>\t<img src=\"/etc/passwd\"> & more");
  // The start entry, drawn as a marker without its text, is copied with its full title and detail.
  // Its time moves from 23:58 on the 14th to 04:58Z on the 15th.
  EXPECT_EQ(lines[3], "2026-12-15T04:58:00Z\tInfo\tSystem\tHost started\tRetaining the latest 600 diagnostic events.");
}

TEST_F(HostLogPaneTest, AnEntryAppendedShowsAtTheTopOfToday) {
  open();
  EXPECT_EQ(pane->findChild<QLabel*>(QStringLiteral("emptyDescription"))->text(),
            "Host events will appear here as devices connect and streams run.");
  EXPECT_FALSE(pane->clearButton()->isEnabled());
  apptest::screenshot(*pane, "log-empty");
  // A clear request with nothing to clear asks nothing.
  pane->handleClearRequest();
  EXPECT_FALSE(pane->openConfirmation());

  // The pane is already open, so this entry reaches it as an update. No time is passed, and it
  // lands under today by the virtual clock.
  log().append(L::info, C::pairing, "Pairing code created", "192.168.1.20:58224");
  apptest::processEvents();
  EXPECT_EQ(labelTexts(pane->listContent(), "logDayTitle"), QStringList{"Today"});
  EXPECT_EQ(labelTexts(pane->listContent(), "logTitle"), QStringList{"Pairing code created"});
  EXPECT_EQ(pane->findChild<QLabel*>(QStringLiteral("logCount"))->text(), "1 of 600 retained events");
}

TEST_F(HostLogPaneTest, NewEntriesJoinTheListAndDroppedOnesLeaveItWhileTheOtherRowsStay) {
  fill();
  open();
  std::vector<std::string> ids;
  // A QPointer turns null when its widget is deleted. A raw pointer could not tell a row that
  // stayed from a new one built at the same address.
  std::vector<QPointer<QWidget>> rows;
  // The day's card each row sits in: rows that stay stay where they are.
  std::vector<QPointer<QWidget>> cards;
  for (const auto& entry : log().entries()) {
    ids.push_back(entry.id);
    rows.emplace_back(pane->rowFor(entry.id));
    ASSERT_TRUE(rows.back());
    cards.emplace_back(rows.back()->parentWidget());
  }
  std::vector<bool> shown(ids.size(), true);
  // Checks the entries from the given index on: the row still exists, the pane still returns that
  // same widget, and its parent card is unchanged. A failed ASSERT leaves only this lambda, so the
  // test itself goes on.
  auto sameRows = [&](std::size_t from) {
    for (std::size_t i = from; i < ids.size(); ++i) {
      if (!shown[i]) continue;
      ASSERT_TRUE(rows[i] && cards[i]) << i;
      EXPECT_EQ(pane->rowFor(ids[i]), rows[i].data()) << i;
      EXPECT_EQ(rows[i]->parentWidget(), cards[i].data()) << i;
    }
  };

  // A new entry leads today's section; nothing else is drawn again.
  log().append(L::info, C::app, "App selected", "Notes - Draft");
  apptest::processEvents();
  sameRows(0);
  // Position has to be read as drawn here, since the new row was made after the others although it
  // sits above them.
  EXPECT_EQ(labelTextsAsDrawn(pane->listContent(), "logTitle").front(), "App selected");
  EXPECT_EQ(labelTextsAsDrawn(pane->listContent(), "logDayTitle"), (QStringList{"Today", "Yesterday"}));

  // A day later the headers say so, over the same rows.
  scheduler.advanceBy(24 * 3600);
  log().append(L::info, C::app, "App selected", "Notes - Draft");
  apptest::processEvents();
  sameRows(0);
  // The clock now stands at 08:00 on December 16, so the 15th has become yesterday and the 14th is
  // old enough to be named by its date.
  EXPECT_EQ(labelTextsAsDrawn(pane->listContent(), "logDayTitle"), (QStringList{"Today", "Yesterday", "Dec 14, 2026"}));

  // Once the store is full its oldest entries go, and with them their rows only.
  pane->filterButton(HostLogFilter::issues)->click();
  // The filter changes which rows exist, so the record is taken again. Rows 0 and 2 are filtered
  // out, have no widget, and are skipped by sameRows from here on.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    rows[i] = pane->rowFor(ids[i]);
    shown[i] = rows[i] != nullptr;
    cards[i] = shown[i] ? rows[i]->parentWidget() : nullptr;
  }
  ASSERT_TRUE(rows[1] && rows[3]);  // the slow frame and the failed capture
  while (log().entries().front().id != ids[1]) log().append(L::info, C::performance, "App list sent");
  // Six entries were held before the loop, so 594 appends filled the store and one more pushed out
  // the start entry. The slow frame is now the oldest and is next to go.
  apptest::processEvents();
  sameRows(3);
  // This single append drops the slow frame. The new entry is hidden by the filter, so the visible
  // change is one row leaving.
  log().append(L::info, C::performance, "App list sent");
  apptest::processEvents();
  EXPECT_FALSE(rows[1]);
  EXPECT_FALSE(pane->rowFor(ids[1]));
  sameRows(3);
  EXPECT_EQ(labelTextsAsDrawn(pane->listContent(), "logTitle"), QStringList{"Capture <b>failed</b>"});
  // Hidden entries count too: one title is visible while the store is full.
  EXPECT_EQ(pane->findChild<QLabel*>(QStringLiteral("logCount"))->text(), "600 of 600 retained events");
}

TEST_F(HostLogPaneTest, ManyRowsStayInOrderWithOneRuleBetweenNeighboursWhileTheyComeAndGo) {
  settings.setValue(kHostLogFilterKey, std::string("issues"));
  open();
  // Returns the titles from top to bottom with the number of visible horizontal lines, after
  // running pending events, so one comparison covers both.
  auto drawn = [&] {
    apptest::processEvents();
    std::size_t rules = 0;
    for (auto* line : pane->listContent()->findChildren<QFrame*>()) {
      rules += line->frameShape() == QFrame::HLine && line->isVisibleTo(pane->listContent());
    }
    return std::pair(labelTextsAsDrawn(pane->listContent(), "logTitle"), rules);
  };
  // Counts down because the list is newest first: titles(26, 28) gives Issue 28, 27, 26.
  auto titles = [](int from, int to) {
    QStringList list;
    for (int n = to; n >= from; --n) list << QStringLiteral("Issue %1").arg(n);
    return list;
  };
  // One at a time and in bursts, as the host logs them.
  for (int n = 0; n < 40; ++n) {
    log().append(L::warning, C::stream, "Issue " + std::to_string(n));
    // Events run after entries 0, 7, 14 and so on up to 35, so the pane takes in one entry, then
    // groups of seven. The last four, 36 to 39, wait for drawn().
    if (n % 7 == 0) apptest::processEvents();
  }
  // Today's header has its rule too.
  EXPECT_EQ(drawn(), std::pair(titles(0, 39), std::size_t{40}));

  // Entries the filter hides fill the store; the oldest issues then leave from the bottom.
  while (log().entries().size() < HostEventLogStore::retainedEntryLimit) log().append(L::info, C::app, "Hidden");
  // The 40 issues and 560 hidden entries just reach the limit, so nothing has been dropped yet.
  EXPECT_EQ(drawn(), std::pair(titles(0, 39), std::size_t{40}));
  for (int n = 0; n < 25; ++n) log().append(L::info, C::app, "Hidden");
  // Twenty-five more entries push out issues 0 to 24. Fifteen rows remain, with 14 rules between
  // them and one for the header.
  EXPECT_EQ(drawn(), std::pair(titles(25, 39), std::size_t{15}));
  log().append(L::warning, C::stream, "Issue 40");
  // One append changes both ends: Issue 40 comes in at the top and Issue 25 leaves the store, so
  // the number of rules stays at 15.
  EXPECT_EQ(drawn(), std::pair(titles(26, 40), std::size_t{15}));
}

TEST_F(HostLogPaneTest, ARowCopiesItsEntry) {
  fill();
  open();
  auto* row = pane->rowFor(log().entries()[2].id);
  ASSERT_TRUE(row);
  // The event carries the same point twice, in the row's coordinates and on the screen.
  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(20, 10), row->mapToGlobal(QPoint(20, 10)));
  // The event is delivered before this call returns, so the menu has to open without blocking; one
  // that waited for a choice would hang the test here.
  QApplication::sendEvent(row, &event);
  auto* menu = row->findChild<QMenu*>(QStringLiteral("logRowMenu"));
  ASSERT_TRUE(menu);
  ASSERT_EQ(menu->actions().size(), 1);
  EXPECT_EQ(menu->actions().front()->text(), "Copy Entry");
  menu->actions().front()->trigger();
  // An entry without a detail ends after its title, with no trailing tab.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "2026-12-15T05:01:00Z\tSuccess\tConnection\tAda's iPhone connected");
  menu->close();
}

TEST_F(HostLogPaneTest, ClearingAsksFirstThenEmptiesTheStoreAndItsFile) {
  fill();
  open();
  // Reading the file this way first writes out what is pending, so the later comparison starts
  // from a settled file.
  const auto before = logFileText();
  pane->clearButton()->click();
  apptest::processEvents();
  auto* box = pane->openConfirmation();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text(), "Clear host log?");
  EXPECT_EQ(box->informativeText(), "This removes all retained diagnostic events from this computer.");
  box->findChild<QPushButton*>(QStringLiteral("confirmCancel"))->click();
  apptest::processEvents();
  EXPECT_EQ(log().entries().size(), 4u);
  // A further write interval passes inside this call, so a write caused by cancelling would have
  // reached the file.
  EXPECT_EQ(logFileText(), before);

  pane->clearButton()->click();
  apptest::processEvents();
  pane->openConfirmation()->findChild<QPushButton*>(QStringLiteral("confirmClear"))->click();
  apptest::processEvents();
  EXPECT_TRUE(log().entries().empty());
  // Clearing leaves a file with an empty JSON array instead of removing it.
  EXPECT_EQ(logFileText(), "[]");
  EXPECT_EQ(pane->findChild<QLabel*>(QStringLiteral("logCount"))->text(), "0 of 600 retained events");
  EXPECT_FALSE(pane->copyButton()->isEnabled());
  EXPECT_FALSE(pane->clearButton()->isEnabled());
}

// The application's commands with the host window closed.
class ShellCommandsTest : public HostLogPaneTest {
 protected:
  HostApplicationShell& makeShell() {
    HostApplicationShell::Environment environment{.coordinator = *coordinator,
                                                  .mainExecutor = executor,
                                                  .clock = scheduler.clock(),
                                                  .settings = settings,
                                                  .locale = apptest::englishUS(),
                                                  .analytics = *analytics,
                                                  .analyticsConfiguration = std::nullopt,
                                                  .launchAtLogin = &launchAtLogin};
    // A desktop with a tray, where a closed window goes away.
    environment.isTrayAvailable = [] { return true; };
    shell = std::make_unique<HostApplicationShell>(std::move(environment));
    return *shell;
  }

  // The autostart folder lies in the temporary folder, so the tests leave the user's own login
  // items alone.
  LaunchAtLogin launchAtLogin{
      {folder.path / "autostart", "/usr/bin/quillmere-host", {}, "com.brevon7.quillmere", "Quillmere Host"}};

  apptest::RecordingAnalyticsClient client;
  // Must stay declared after the client it is built with. The keychain is held in memory, so the
  // system's is not touched.
  std::unique_ptr<ProductAnalytics> analytics = std::make_unique<ProductAnalytics>(
      ProductAnalytics::Environment{.mainExecutor = executor,
                                    .clock = scheduler.clock(),
                                    .settings = settings,
                                    .client = client,
                                    .keychain = std::make_shared<MemoryKeychain>(),
                                    .keychainService = pairingKeychainService(),
                                    .isLaunchAtLoginEnabled = [] { return false; },
                                    .appVersion = std::nullopt,
                                    .appBuild = std::nullopt});
};

TEST_F(ShellCommandsTest, ClearLogFromTheMenuWithTheWindowClosedOpensTheLogTabAndAsks) {
  fill();
  auto& app = makeShell();
  // Building the shell opens no window by itself, which is the starting point this test needs.
  ASSERT_FALSE(app.hostWindow());
  app.runCommand(HostMenuCommand::clearLog);
  apptest::processEvents();
  auto* window = app.hostWindow();
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->isVisible());
  // Tabs count from 0, so the log is the fourth.
  EXPECT_EQ(window->tabs()->currentIndex(), 3);
  auto* box = window->logPane()->openConfirmation();
  ASSERT_TRUE(box);
  apptest::screenshot(*window, *box, "log-clear-confirmation");
  box->findChild<QPushButton*>(QStringLiteral("confirmClear"))->click();
  apptest::processEvents();
  EXPECT_TRUE(log().entries().empty());
  EXPECT_EQ(logFileText(), "[]");
}

TEST_F(ShellCommandsTest, FindInLogFocusesTheSearchFieldAndTheSearchComesBackWithTheWindow) {
  fill();
  auto& app = makeShell();
  app.runCommand(HostMenuCommand::findInLog);
  apptest::processEvents();
  auto* field = app.hostWindow()->logPane()->searchField();
  EXPECT_TRUE(field->hasFocus());
  field->setText(QStringLiteral("slow"));
  // Of the four entries, just "Slow frame" contains the text, in another case.
  EXPECT_EQ(app.hostWindow()->logPane()->state().visibleEntries.size(), 1u);

  app.hostWindow()->close();
  apptest::processEvents();
  // Closing destroys the window and its pane with it, so the text found after reopening was kept
  // outside both. The field pointer above is dead from here on, and the new one is fetched through
  // the new window.
  ASSERT_FALSE(app.hostWindow());
  app.reopen();
  apptest::processEvents();
  ASSERT_TRUE(app.hostWindow());
  EXPECT_EQ(app.hostWindow()->logPane()->searchField()->text(), "slow");
}

TEST_F(ShellCommandsTest, SettingsOpensOneSettingsWindow) {
  auto& app = makeShell();
  app.runCommand(HostMenuCommand::settings);
  apptest::processEvents();
  QPointer<QWidget> first = app.settingsWindow();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isVisible());
  EXPECT_EQ(first->windowTitle(), "Quillmere Host Settings");
  app.openHostWindow();
  // The same command comes this time through the host window, and has to find the settings window
  // that is already open.
  app.hostWindow()->runCommand(HostMenuCommand::settings);
  apptest::processEvents();
  EXPECT_EQ(app.settingsWindow(), first.data());

  // Closed, it goes; the next command builds it anew.
  first->close();
  apptest::processEvents();
  EXPECT_FALSE(first);
  app.runCommand(HostMenuCommand::settings);
  // No events are run before this check: the window exists as soon as the command returns.
  EXPECT_TRUE(app.settingsWindow());
}

}  // namespace
}  // namespace quillmere
