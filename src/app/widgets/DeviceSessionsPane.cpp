/*
 * Lists the pairing manager's session records in a sortable table, or an empty state while there
 * are none. The refresh adapter and the constructor call DeviceSessionsPane::refresh(), which
 * compares the published records with the model's and replaces them whole when they differ. The
 * model keeps them twice, as published and sorted, and table rows index the sorted copy. Row
 * numbers change with every sort or replacement, so selection, restoring it and the context menu
 * all identify a session by its id, which the model gives out under Qt::UserRole.
 */
#include "app/widgets/DeviceSessionsPane.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QStackedWidget>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

#include "app/widgets/WidgetSupport.h"
#include "base/Localized.h"

namespace quillmere {

// The clock and locale are kept as references, so both must outlive the model.
DeviceSessionsTableModel::DeviceSessionsTableModel(const Clock& clock, const AppLocale& locale, QObject* parent)
    : QAbstractTableModel(parent), clock_(clock), locale_(locale) {}

// A reset invalidates the view's indexes and clears its selection; DeviceSessionsPane::refresh()
// saves the selection beforehand and puts it back afterwards.
void DeviceSessionsTableModel::setRecords(std::vector<SessionAuditRecord> records) {
  beginResetModel();
  records_ = std::move(records);
  sorted_ = sortedSessionRecords(records_, sortOrder_, clock_.now());
  endResetModel();
}

int DeviceSessionsTableModel::rowCount(const QModelIndex& parent) const {
  // A valid parent is a cell, and cells have no children in a flat table.
  return parent.isValid() ? 0 : static_cast<int>(sorted_.size());
}

int DeviceSessionsTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(kDeviceSessionsColumns.size());
}

QVariant DeviceSessionsTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
  const auto& record = sorted_[static_cast<std::size_t>(index.row())];
  // Worked out anew for every role asked for, with the time of the call, so nothing here has to be
  // updated as time passes.
  const auto cell = sessionCell(record, kDeviceSessionsColumns[static_cast<std::size_t>(index.column())], clock_.now(),
                                locale_);
  switch (role) {
    case Qt::DisplayRole:
      return qs(cell.text);
    case Qt::ForegroundRole:
      // An empty value leaves the text in the view's own palette colour.
      if (cell.color == NamedColor::primary) return {};
      return namedColor(cell.color);
    case Qt::DecorationRole:
      if (!cell.symbolName) return {};
      return symbolIcon(*cell.symbolName, namedColor(cell.symbolColor));
    case Qt::ToolTipRole:
      if (!cell.helpText) return {};
      return plainToolTip(*cell.helpText);
    case Qt::AccessibleDescriptionRole:
      if (!cell.helpText) return {};
      return qs(*cell.helpText);
    // The record's id, the same in every column; selection() and the context menu depend on it.
    case Qt::UserRole:
      return qs(record.id);
    default:
      return {};
  }
}

QVariant DeviceSessionsTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
  if (role == Qt::DisplayRole)
    return qs(deviceSessionsColumnTitle(kDeviceSessionsColumns[static_cast<std::size_t>(section)]));
  // A column clicked for the first time sorts ascending.
  if (role == Qt::InitialSortOrderRole) return static_cast<int>(Qt::AscendingOrder);
  return {};
}

// Puts the clicked column in front and keeps the rest in order. From {1 descending, 0 ascending},
// a click that sorts column 0 descending gives {0 descending, 1 descending}. A column out of
// range, such as -1 for no sorting, leaves the order as it is.
void DeviceSessionsTableModel::sort(int column, Qt::SortOrder order) {
  if (column < 0 || column >= columnCount()) return;
  const SessionSortComparator first{kDeviceSessionsColumns[static_cast<std::size_t>(column)],
                                    order == Qt::DescendingOrder};
  SessionSortOrder updated{first};
  for (const auto& comparator : sortOrder_) {
    // The column's earlier comparator is left out, so it is not listed a second time behind the
    // new one.
    if (comparator.column != first.column) updated.push_back(comparator);
  }
  if (updated == sortOrder_) return;
  sortOrder_ = std::move(updated);
  resort();
}

// Sorts again without a reset, which would lose the selection. If "a" and "b" are in rows 0 and 1
// and change places, an index at row 1, column 2 is looked up as "b" and becomes row 0, column 2.
void DeviceSessionsTableModel::resort() {
  // The rows move; the selection follows them through the persistent indexes.
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  // Persistent indexes still hold old row numbers, so the ids by old row are saved before sorted_
  // is replaced.
  std::vector<std::string> oldIDs;
  oldIDs.reserve(sorted_.size());
  for (const auto& record : sorted_) oldIDs.push_back(record.id);
  sorted_ = sortedSessionRecords(records_, sortOrder_, clock_.now());
  // Read after the signal above, because the selection model turns its ranges into persistent
  // indexes when it receives that signal.
  QModelIndexList from = persistentIndexList();
  QModelIndexList to;
  for (const auto& old : from) {
    const auto& id = oldIDs[static_cast<std::size_t>(old.row())];
    auto found = std::find_if(sorted_.begin(), sorted_.end(), [&](const SessionAuditRecord& r) { return r.id == id; });
    // Each old index adds one entry, invalid if its id is gone, because the two lists are matched
    // by position. Ids have to be unique: a repeated one would lead to its first row.
    to.append(found == sorted_.end() ? QModelIndex() : index(static_cast<int>(found - sorted_.begin()), old.column()));
  }
  changePersistentIndexList(from, to);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

DeviceSessionsPane::DeviceSessionsPane(Environment environment, QWidget* parent)
    : QWidget(parent), env_(std::move(environment)) {
  setObjectName(QStringLiteral("sessionsPane"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  // Without a header badge_ stays null, which refresh() checks for. The count of 0 here is a
  // placeholder until the refresh() at the end.
  if (env_.usesHeader) {
    const auto texts = deviceSessionsHeader(0);
    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(24, 16, 24, 16);
    row->setSpacing(12);
    row->addLayout(paneTitleBlock(texts.title, texts.subtitle, header));
    row->addStretch(1);
    badge_ = plainLabel(texts.countBadge, header);
    badge_->setObjectName(QStringLiteral("sessionCount"));
    badge_->setFont(systemFont(12, 500));
    badge_->setForegroundRole(QPalette::PlaceholderText);
    badge_->setAlignment(Qt::AlignCenter);
    // A capsule: the corners are half the badge's height.
    const int height = badge_->fontMetrics().height() + 12;
    // With a font 16 high this is 16 + 12 = 28, which leaves room for the padding of 6 above and
    // below, and the radius is 14.
    badge_->setMinimumHeight(height);
    badge_->setStyleSheet(
        QStringLiteral("background: palette(base); border-radius: %1px; padding: 6px 10px;").arg(height / 2));
    row->addWidget(badge_, 0, Qt::AlignVCenter);
    layout->addWidget(header);
    layout->addWidget(paneDivider(this));
  }

  content_ = new QStackedWidget(this);
  // The empty state has to be page 0 and the table page 1, as refresh() picks them by number.
  content_->addWidget(emptyStateView(deviceSessionsEmptyContent(), content_));
  model_ = new DeviceSessionsTableModel(env_.clock, env_.locale, this);
  table_ = new QTableView(content_);
  table_->setObjectName(QStringLiteral("sessionsTable"));
  table_->setAccessibleName(qs(localized("Device sessions")));
  table_->setModel(model_);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // One Tab stop, as every list: the arrows move inside it, Tab and Ctrl+Tab go on.
  table_->setTabKeyNavigation(false);
  table_->setWordWrap(false);
  table_->setShowGrid(false);
  table_->setAlternatingRowColors(true);
  table_->setFrameShape(QFrame::NoFrame);
  table_->verticalHeader()->hide();
  table_->setContextMenuPolicy(Qt::CustomContextMenu);
  table_->setSortingEnabled(true);
  // Must follow setSortingEnabled(), which itself sorts by the header's current section. The last
  // sort leads, so column 1 comes first, descending, and the earlier order just breaks ties.
  table_->sortByColumn(1, Qt::DescendingOrder);
  auto* columns = table_->horizontalHeader();
  columns->setHighlightSections(false);
  columns->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  const int widths[] = {200, 180, 90, 130, 260, 80};
  // Widths go by position in kDeviceSessionsColumns, so a change to the columns there needs one
  // here and in the stretched column below.
  for (int column = 0; column < 6; ++column) table_->setColumnWidth(column, widths[column]);
  // Takes whatever width the other columns leave, in place of its 260 above.
  columns->setSectionResizeMode(4, QHeaderView::Stretch);
  QObject::connect(table_, &QTableView::customContextMenuRequested, this, [this](const QPoint& position) {
    if (auto* menu = makeContextMenu(position)) menu->popup(table_->viewport()->mapToGlobal(position));
  });
  content_->addWidget(table_);
  layout->addWidget(content_, 1);

  // Created once the widgets and the model exist, because its callback uses them.
  adapter_ = std::make_unique<CoordinatorRefreshAdapter>(env_.mainExecutor, env_.coordinator, [this] { refresh(); });
  refresh();
}

// Members go before the QWidget base deletes the children, so the adapter is gone before the table
// and the model are.
DeviceSessionsPane::~DeviceSessionsPane() = default;

std::set<std::string> DeviceSessionsPane::selection() const {
  std::set<std::string> ids;
  // One index for each fully selected row, so an id is read once per row and not once per cell.
  for (const auto& row : table_->selectionModel()->selectedRows())
    ids.insert(row.data(Qt::UserRole).toString().toStdString());
  return ids;
}

void DeviceSessionsPane::refresh() {
  const auto& records = env_.coordinator.pairingManager().auditRecords();
  // The badge and the page are set before the early return below, so they are right even when the
  // table needs no change.
  if (badge_) setPlainText(badge_, deviceSessionsHeader(records.size()).countBadge);
  content_->setCurrentIndex(records.empty() ? 0 : 1);
  // The coordinator announces much else (stream previews among it); only new records touch the table.
  if (std::ranges::equal(records, model_->records())) return;
  // The records are replaced whole; the selection stays with the sessions that remain.
  const auto selected = selection();
  model_->setRecords({records.begin(), records.end()});
  // Rebuilt by id, since rows may have moved: with "a" and "c" selected and "b", "c" and "d"
  // arriving, just "c" is selected again. The Rows flag below widens the single cells to whole
  // rows.
  QItemSelection keep;
  for (int row = 0; row < model_->rowCount(); ++row) {
    auto index = model_->index(row, 0);
    if (selected.contains(index.data(Qt::UserRole).toString().toStdString())) keep.select(index, index);
  }
  table_->selectionModel()->select(keep, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

QMenu* DeviceSessionsPane::makeContextMenu(const QPoint& position) {
  auto clicked = table_->indexAt(position);
  // The space beside or below the rows has no index, so no menu shows there.
  if (!clicked.isValid()) return nullptr;
  std::set<std::string> rows;
  if (table_->selectionModel()->isRowSelected(clicked.row(), {})) {
    rows = selection();
  } else {
    rows.insert(clicked.data(Qt::UserRole).toString().toStdString());
  }
  auto items = sessionContextMenu(model_->sortedRecords(), rows, env_.clock.now(), env_.locale);
  if (items.empty()) return nullptr;
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("sessionMenu"));
  // Closing the menu deletes it, so callers need not. One that is never shown lives until the
  // pane, its parent, goes.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  for (const auto& item : items) {
    auto* action = menu->addAction(actionText(item.title));
    // The text is copied into the handler, so what reaches the clipboard is what the menu was
    // built with, even if the records are replaced while it is open.
    QObject::connect(action, &QAction::triggered, menu, [text = item.pasteboardText] { copyToClipboard(text); });
  }
  return menu;
}

}  // namespace quillmere
