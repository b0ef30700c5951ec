#pragma once

#include <QWidget>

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

  // Shows the store, the filter and the search text as they are now.
  void refresh();
  const HostLogPaneState& state() const { return state_; }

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
  void requestRefresh();
  void rebuildList();
  QWidget* makeRow(const HostLogEntry& entry);
  QWidget* makeDateHeader(Date date);
  int dateColumnWidth();

  Environment env_;
  HostLogPaneState state_;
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

  // What the list shows now: each section's title and its rows' keys.
  std::vector<std::string> shownList_;
  // The rows drawn so far, by entry id (and occurrence, should an id repeat).
  std::map<std::string, QWidget*> rows_;
  std::vector<QWidget*> sectionWidgets_;
  int dateColumnWidth_ = 0;
};

}  // namespace quillmere
