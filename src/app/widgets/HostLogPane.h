#pragma once

#include <QWidget>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/AppLocale.h"
#include "app/HostLogPaneModel.h"
#include "base/Clock.h"
#include "base/Executor.h"
#include "host/HostEventLogStore.h"
#include "platform/SettingsStore.h"

class QAbstractButton;
class QButtonGroup;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace quillmere {

// The Log tab: the number of retained events, Copy and Clear, the category filter and the search
// field, then the visible events by day, newest first, with a marker for every start of the host.
// Titles and details are shown as plain text. The filter is a setting shared by every window; the
// search text is kept with the window.
class HostLogPane final : public QWidget {
 public:
  struct Environment {
    HostEventLogStore& eventLog;
    Executor& mainExecutor;
    const Clock& clock;
    SettingsStore& settings;
    const AppLocale& locale;
  };

  explicit HostLogPane(Environment environment, QWidget* parent = nullptr);
  ~HostLogPane() override;

  // Shows the store, the filter and the search text as they are now: entries the store appended
  // go on top and those it dropped go from the bottom, the other rows stay as they are.
  void refresh();
  HostLogPaneState state() const;

  // "Find in Log": the search field takes the keyboard focus.
  void focusSearchField();
  // "Clear Log...": asks for confirmation while the log holds something.
  void handleClearRequest();
  void presentClearConfirmation();
  // Empties the log and its file; nothing is logged about it.
  void clearLog();
  void copyVisibleEntries();

  QLineEdit* searchField() const { return search_; }
  QPushButton* copyButton() const { return copy_; }
  QPushButton* clearButton() const { return clear_; }
  QAbstractButton* filterButton(HostLogFilter filter) const;
  // The confirmation being shown, if any.
  QMessageBox* openConfirmation() const { return confirmation_; }
  // The widget drawn for the entry, while it is in the list.
  QWidget* rowFor(const std::string& entryID) const;
  // The list's scrolled content, whole.
  QWidget* listContent() const { return list_; }

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  // One row of the list, and the rule drawn above it when a row of its day comes before it (in
  // the row's run).
  struct ShownRow {
    std::uint64_t number = 0;
    std::string entryID;
    QWidget* row = nullptr;
    QWidget* ruleAbove = nullptr;
  };
  // A run of neighbouring rows of one day, laid out together: a new row lays out its own run again
  // while the others only move, as a whole.
  struct ShownRun {
    QWidget* widget = nullptr;
    QVBoxLayout* rows = nullptr;
    std::size_t count = 0;
  };
  // One day: its header and the card that holds its runs of rows, top to bottom.
  struct ShownSection {
    Date date;
    QWidget* header = nullptr;
    QLabel* title = nullptr;
    QVBoxLayout* runs = nullptr;
    QWidget* card = nullptr;
    std::deque<ShownRun> runsShown;
    std::deque<ShownRow> shown;
  };

  void requestRefresh();
  void rebuildList();
  void removeBottomRows(std::size_t count);
  void addTopRows(std::size_t count);
  ShownSection& addSection(Date date, bool onTop);
  ShownRun& addRun(ShownSection& section, bool onTop);
  void updateDayTitles();
  // The row drawn for the visible entry: made once and kept while the store keeps the entry.
  QWidget* rowOf(const VisibleHostLogEntry& visible);
  QWidget* makeRow(const HostLogEntry& entry);
  QWidget* makeDateHeader(Date date, QLabel** title);
  int dateColumnWidth();

  Environment env_;
  HostLogVisibleList visible_;
  std::shared_ptr<bool> refreshPending_;
  Observation settingsObservation_;

  QLabel* count_ = nullptr;
  QPushButton* copy_ = nullptr;
  QPushButton* clear_ = nullptr;
  QButtonGroup* filters_ = nullptr;
  QLineEdit* search_ = nullptr;
  QStackedWidget* content_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* list_ = nullptr;
  QVBoxLayout* listLayout_ = nullptr;
  QLabel* emptyDescription_ = nullptr;
  QMessageBox* confirmation_ = nullptr;

  // What the list shows, top to bottom.
  std::deque<ShownSection> sections_;
  // Every row made so far, by the entry's number in the store, shown or not.
  std::map<std::uint64_t, QWidget*> rows_;
  int dateColumnWidth_ = 0;
};

}  // namespace quillmere
