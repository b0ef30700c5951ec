#pragma once

#include <QAbstractTableModel>
#include <QWidget>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/AppLocale.h"
#include "app/CoordinatorRefreshAdapter.h"
#include "app/DeviceSessions.h"
#include "base/Clock.h"

class QLabel;
class QMenu;
class QStackedWidget;
class QTableView;

namespace quillmere {

// The session records as the Sessions table shows them, in the current sort order. Active
// sessions' durations are worked out when a cell is drawn; nothing redraws them on a timer.
class DeviceSessionsTableModel final : public QAbstractTableModel {
 public:
  DeviceSessionsTableModel(const Clock& clock, const AppLocale& locale, QObject* parent = nullptr);

  void setRecords(std::vector<SessionAuditRecord> records);
  // As the pairing manager published them.
  const std::vector<SessionAuditRecord>& records() const { return records_; }
  const std::vector<SessionAuditRecord>& sortedRecords() const { return sorted_; }
  const SessionSortOrder& sortOrder() const { return sortOrder_; }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  // The clicked column's comparator goes first; the others stay behind it as tie-breakers.
  void sort(int column, Qt::SortOrder order) override;

 private:
  void resort();

  const Clock& clock_;
  const AppLocale& locale_;
  std::vector<SessionAuditRecord> records_;
  std::vector<SessionAuditRecord> sorted_;
  SessionSortOrder sortOrder_ = defaultSessionSortOrder();
};

// The Sessions tab: the header with the number of sessions, then the table of the pairing
// manager's session audit, or the empty state while there is none.
class DeviceSessionsPane final : public QWidget {
 public:
  struct Environment {
    HostCoordinator& coordinator;
    Executor& mainExecutor;
    const Clock& clock;
    const AppLocale& locale;
    bool usesHeader = true;
  };

  explicit DeviceSessionsPane(Environment environment, QWidget* parent = nullptr);
  ~DeviceSessionsPane() override;

  void refresh();
  QTableView* table() const { return table_; }
  DeviceSessionsTableModel& model() const { return *model_; }
  // The ids of the selected rows.
  std::set<std::string> selection() const;
  // The context menu for the row at `position` of the table's viewport: for the selection when
  // that row is selected, else for that row alone. Null where no menu shows.
  QMenu* makeContextMenu(const QPoint& position);

 private:
  QWidget* makeEmptyState(const EmptyContent& content);

  Environment env_;
  DeviceSessionsTableModel* model_ = nullptr;
  std::unique_ptr<CoordinatorRefreshAdapter> adapter_;
  QLabel* badge_ = nullptr;
  QStackedWidget* content_ = nullptr;
  QTableView* table_ = nullptr;
};

}  // namespace quillmere
