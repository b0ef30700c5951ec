#include "app/widgets/HostLogPane.h"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

#include "app/ShownName.h"
#include "app/widgets/WidgetSupport.h"
#include "base/Localized.h"

namespace quillmere {

namespace {

constexpr int kDateColumnWidth = 138;
constexpr double kCaptionSize = 10;
constexpr double kCalloutSize = 12;

QFrame* rule(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setFixedHeight(1);
  line->setStyleSheet(QStringLiteral("color: palette(mid);"));
  line->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  return line;
}

QLabel* logTextLabel(std::string_view text, double size, int weight, bool monospaced, QWidget* parent) {
  auto* label = plainLabel(text, parent);
  label->setFont(systemFont(size, weight, monospaced));
  // The row's own menu answers a right click anywhere on it.
  label->setContextMenuPolicy(Qt::NoContextMenu);
  return label;
}

QLabel* secondary(QLabel* label) {
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

QLabel* symbolLabel(std::string_view symbolName, const QColor& color, QWidget* parent) {
  auto* icon = new QLabel(parent);
  icon->setFixedSize(18, 18);
  icon->setAlignment(Qt::AlignCenter);
  icon->setPixmap(symbolPixmap(symbolName, 16, color));
  return icon;
}

// Cuts a wrapped label off after `lines` lines; longer text is truncated.
void limitLines(QLabel* label, int lines) {
  label->setWordWrap(true);
  label->setMinimumWidth(1);
  label->setMaximumHeight(label->fontMetrics().lineSpacing() * lines + 2);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

// The detail's runs as one styled text. Every run is escaped, so the detail stays plain text.
QString detailMarkup(const std::vector<HostLogDetailRun>& runs, const QWidget* widget) {
  QString markup = QStringLiteral("<div style=\"white-space: pre-wrap;\">");
  for (const auto& run : runs) {
    // With its alpha: the secondary colour is the text colour made translucent.
    markup += QStringLiteral("<span style=\"color: %1;\">%2</span>")
                  .arg(namedColor(run.color, widget).name(QColor::HexArgb), qs(run.text).toHtmlEscaped());
  }
  return markup + QStringLiteral("</div>");
}

}  // namespace

HostLogPane::HostLogPane(Environment environment, QWidget* parent)
    : QWidget(parent), env_(std::move(environment)), refreshPending_(std::make_shared<bool>(false)) {
  setObjectName(QStringLiteral("logPane"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* header = new QWidget(this);
  auto* headerLayout = new QVBoxLayout(header);
  headerLayout->setContentsMargins(24, 24, 24, 24);
  headerLayout->setSpacing(14);

  auto* first = new QHBoxLayout;
  first->setSpacing(12);
  first->addLayout(paneTitleBlock(localized("Host Log"), "", header, &count_));
  count_->setObjectName(QStringLiteral("logCount"));
  first->addStretch(1);
  copy_ = new QPushButton(symbolIcon("doc.on.doc", QPalette::ButtonText),
                          actionText(localized("Copy")), header);
  copy_->setObjectName(QStringLiteral("copyLog"));
  copy_->setToolTip(plainToolTip(localized("Copy the visible log entries")));
  copy_->setAccessibleName(qs(localized("Copy visible log entries")));
  QObject::connect(copy_, &QPushButton::clicked, this, [this] { copyVisibleEntries(); });
  first->addWidget(copy_, 0, Qt::AlignTop);
  clear_ =
      new QPushButton(symbolIcon("trash", namedColor(NamedColor::red, this)), actionText(localized("Clear")), header);
  clear_->setObjectName(QStringLiteral("clearLog"));
  clear_->setToolTip(plainToolTip(localized("Clear log")));
  clear_->setAccessibleName(qs(localized("Clear log")));
  QObject::connect(clear_, &QPushButton::clicked, this, [this] { presentClearConfirmation(); });
  first->addWidget(clear_, 0, Qt::AlignTop);
  headerLayout->addLayout(first);

  auto* second = new QHBoxLayout;
  second->setSpacing(0);
  auto* segments = new QWidget(header);
  segments->setObjectName(QStringLiteral("logFilter"));
  segments->setToolTip(plainToolTip(localized("Filter log entries by category")));
  segments->setAccessibleName(qs(localized("Filter")));
  auto* segmentRow = new QHBoxLayout(segments);
  segmentRow->setContentsMargins(0, 0, 0, 0);
  segmentRow->setSpacing(0);
  filters_ = new QButtonGroup(this);
  filters_->setExclusive(true);
  for (std::size_t i = 0; i < kHostLogFilters.size(); ++i) {
    auto filter = kHostLogFilters[i];
    auto* segment = new QPushButton(actionText(hostLogFilterTitle(filter)), segments);
    segment->setObjectName(qs(caseName(filter)));
    segment->setCheckable(true);
    segment->setFocusPolicy(Qt::TabFocus);
    filters_->addButton(segment, static_cast<int>(i));
    segmentRow->addWidget(segment);
  }
  QObject::connect(filters_, &QButtonGroup::idClicked, this, [this](int id) {
    env_.settings.setValue(kHostLogFilterKey, std::string(caseName(kHostLogFilters[static_cast<std::size_t>(id)])));
    refresh();
  });
  second->addWidget(segments, 0);
  second->addSpacing(12);
  second->addStretch(1);
  search_ = new QLineEdit(header);
  search_->setObjectName(QStringLiteral("logSearch"));
  search_->setPlaceholderText(qs(localized("Search")));
  search_->setAccessibleName(qs(localized("Search log")));
  search_->setClearButtonEnabled(true);
  search_->setFixedWidth(220);
  search_->setText(qs(env_.settings.valueOf<std::string>(kHostLogSearchTextKey).value_or("")));
  QObject::connect(search_, &QLineEdit::textChanged, this, [this] { refresh(); });
  second->addWidget(search_);
  headerLayout->addLayout(second);
  layout->addWidget(header);

  layout->addWidget(paneDivider(this));

  content_ = new QStackedWidget(this);
  auto* empty = emptyStateView(EmptyContent{localized("No Matching Events"), "list.bullet.rectangle", ""}, content_);
  emptyDescription_ = empty->findChild<QLabel*>(QStringLiteral("emptyDescription"));
  content_->addWidget(empty);
  scroll_ = new QScrollArea(content_);
  scroll_->setObjectName(QStringLiteral("logList"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_ = new QWidget(scroll_);
  listLayout_ = new QVBoxLayout(list_);
  listLayout_->setContentsMargins(20, 8, 20, 20);
  listLayout_->setSpacing(0);
  listLayout_->addStretch(1);
  scroll_->setWidget(list_);
  content_->addWidget(scroll_);
  layout->addWidget(content_, 1);

  QPointer<HostLogPane> self(this);
  env_.eventLog.setChangeHandler([self] {
    if (self) self->requestRefresh();
  });
  settingsObservation_ = env_.settings.observeChanges([this] { requestRefresh(); });
  refresh();
}

HostLogPane::~HostLogPane() { settingsObservation_.cancel(); }

QAbstractButton* HostLogPane::filterButton(HostLogFilter filter) const {
  for (std::size_t i = 0; i < kHostLogFilters.size(); ++i) {
    if (kHostLogFilters[i] == filter) return filters_->button(static_cast<int>(i));
  }
  return nullptr;
}

QWidget* HostLogPane::rowFor(const std::string& entryID) const {
  auto found = rows_.find(entryID);
  return found == rows_.end() || !found->second->isVisibleTo(list_) ? nullptr : found->second;
}

void HostLogPane::requestRefresh() {
  if (*refreshPending_) return;
  *refreshPending_ = true;
  std::weak_ptr<bool> pending = refreshPending_;
  QPointer<HostLogPane> self(this);
  env_.mainExecutor.post([self, pending] {
    auto flag = pending.lock();
    if (!flag || !self) return;
    *flag = false;
    self->refresh();
  });
}

void HostLogPane::refresh() {
  const auto filter = hostLogFilterFromSetting(env_.settings.valueOf<std::string>(kHostLogFilterKey));
  const auto searchText = search_->text().toStdString();
  state_ = hostLogPaneState(env_.eventLog.entries(), filter, searchText, env_.locale);

  setPlainText(count_, state_.countText);
  copy_->setEnabled(state_.copyEnabled);
  clear_->setEnabled(state_.clearEnabled);
  if (auto* selected = filterButton(filter); selected && !selected->isChecked()) selected->setChecked(true);
  if (state_.emptyState) {
    setPlainText(emptyDescription_, state_.emptyState->description);
    content_->setCurrentIndex(0);
  } else {
    content_->setCurrentIndex(1);
  }
  rebuildList();
}

void HostLogPane::rebuildList() {
  const Date now = env_.clock.now();
  std::vector<std::string> wanted;
  std::vector<std::vector<std::string>> sectionKeys;
  std::map<std::string, int> occurrences;
  for (const auto& section : state_.sections) {
    wanted.push_back("# " + hostLogDayTitle(section.date, now, env_.locale));
    auto& keys = sectionKeys.emplace_back();
    for (const auto& entry : section.entries) {
      int seen = occurrences[entry.id]++;
      keys.push_back(seen == 0 ? entry.id : entry.id + "#" + std::to_string(seen));
      wanted.push_back(keys.back());
    }
  }
  if (wanted == shownList_) return;

  // Rows are kept across rebuilds (entries never change); the sections around them are made anew.
  for (auto& [key, row] : rows_) {
    row->hide();
    row->setParent(list_);
  }
  for (auto* widget : sectionWidgets_) delete widget;
  sectionWidgets_.clear();
  std::set<std::string> stored;
  for (const auto& entry : env_.eventLog.entries()) stored.insert(entry.id);
  for (auto it = rows_.begin(); it != rows_.end();) {
    if (!stored.contains(it->first.substr(0, it->first.find('#')))) {
      delete it->second;
      it = rows_.erase(it);
    } else {
      ++it;
    }
  }

  int position = 0;
  for (std::size_t s = 0; s < state_.sections.size(); ++s) {
    const auto& section = state_.sections[s];
    auto* header = makeDateHeader(section.date);
    listLayout_->insertWidget(position++, header);
    header->show();
    sectionWidgets_.push_back(header);
    auto* card = new QFrame(list_);
    card->setObjectName(QStringLiteral("logSection"));
    card->setStyleSheet(QStringLiteral("QFrame#logSection { background: palette(base); border-radius: 8px; }"));
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    cardLayout->setSpacing(0);
    for (std::size_t e = 0; e < section.entries.size(); ++e) {
      const auto& key = sectionKeys[s][e];
      auto found = rows_.find(key);
      QWidget* row = found != rows_.end() ? found->second : (rows_[key] = makeRow(section.entries[e]));
      if (e > 0) {
        auto* line = rule(card);
        line->setContentsMargins(16, 0, 16, 0);
        cardLayout->addWidget(line);
      }
      row->setParent(card);
      cardLayout->addWidget(row);
      row->show();
    }
    listLayout_->insertWidget(position++, card);
    card->show();
    sectionWidgets_.push_back(card);
  }
  shownList_ = std::move(wanted);
}

int HostLogPane::dateColumnWidth() {
  // 138 wide, or wider where the locale's date and time need more, the same for every row.
  if (dateColumnWidth_ == 0) {
    const QFontMetrics metrics(systemFont(kCaptionSize, 400, true));
    const Date widest{1798498738.0};  // 2026-12-28T22:58:58Z
    dateColumnWidth_ =
        std::max(kDateColumnWidth, metrics.horizontalAdvance(qs(env_.locale.logDateTimeText(widest))) + 4);
  }
  return dateColumnWidth_;
}

QWidget* HostLogPane::makeDateHeader(Date date) {
  auto* header = new QWidget(list_);
  header->setObjectName(QStringLiteral("logDateHeader"));
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(13, 14, 22, 4);
  row->setSpacing(10);
  auto* title =
      secondary(logTextLabel(hostLogDayTitle(date, env_.clock.now(), env_.locale), kCaptionSize, 600, false, header));
  title->setObjectName(QStringLiteral("logDayTitle"));
  row->addWidget(title);
  row->addWidget(rule(header), 1);
  return header;
}

QWidget* HostLogPane::makeRow(const HostLogEntry& entry) {
  auto* row = new QWidget(list_);
  auto* layout = new QHBoxLayout(row);
  if (isHostRestartEntry(entry)) {
    row->setObjectName(QStringLiteral("logRestartRow"));
    row->setToolTip(plainToolTip(localized("App restart")));
    layout->setContentsMargins(16, 8 + 6, 16, 8 + 6);
    layout->setSpacing(10);
    auto* time = secondary(logTextLabel(env_.locale.logTimeText(entry.date), kCaptionSize, 400, true, row));
    time->setFixedWidth(dateColumnWidth());
    layout->addWidget(time);
    layout->addWidget(symbolLabel("arrow.clockwise.circle.fill", namedColor(NamedColor::blue, this), row));
    auto* title = secondary(logTextLabel(localized("App Restart"), kCalloutSize, 600, false, row));
    title->setObjectName(QStringLiteral("logRestartTitle"));
    layout->addWidget(title);
    layout->addWidget(rule(row), 1);
    return row;
  }

  row->setObjectName(QStringLiteral("logRow"));
  layout->setContentsMargins(16, 6 + 2, 16, 6 + 2);
  layout->setSpacing(12);
  auto* date = secondary(logTextLabel(env_.locale.logDateTimeText(entry.date), kCaptionSize, 400, true, row));
  date->setFixedWidth(dateColumnWidth());
  date->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  date->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(date, 0, Qt::AlignTop);
  const auto mark = hostLogLevelMark(entry.level);
  auto* level = symbolLabel(mark.symbolName, namedColor(mark.color, this), row);
  level->setToolTip(plainToolTip(hostLogLevelTitle(entry.level)));
  layout->addWidget(level, 0, Qt::AlignTop);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  auto* line = new QHBoxLayout;
  line->setSpacing(8);
  auto* title = logTextLabel(entry.title, kCalloutSize, 500, false, row);
  title->setObjectName(QStringLiteral("logTitle"));
  limitLines(title, 2);
  line->addWidget(title, 1, Qt::AlignTop);
  auto* category = secondary(logTextLabel(hostLogCategoryTitle(entry.category), kCaptionSize, 400, false, row));
  line->addWidget(category, 0, Qt::AlignTop);
  texts->addLayout(line);
  if (entry.detail && !entry.detail->empty()) {
    auto* detail = new QLabel(row);
    detail->setObjectName(QStringLiteral("logDetail"));
    detail->setFont(systemFont(kCaptionSize));
    detail->setContextMenuPolicy(Qt::NoContextMenu);
    detail->setTextFormat(Qt::RichText);
    detail->setOpenExternalLinks(false);
    detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
    detail->setText(detailMarkup(hostLogDetailRuns(entry, shownText(*entry.detail, kShownSentenceCharacters)), this));
    limitLines(detail, 3);
    texts->addWidget(detail);
  }
  layout->addLayout(texts, 1);

  row->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(row, &QWidget::customContextMenuRequested, row, [row, entry](const QPoint& position) {
    auto* menu = new QMenu(row);
    menu->setObjectName(QStringLiteral("logRowMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(menu->addAction(actionText(localized("Copy Entry"))), &QAction::triggered, menu,
                     [entry] { copyToClipboard(hostLogCopyLine(entry)); });
    menu->popup(row->mapToGlobal(position));
  });
  return row;
}

void HostLogPane::focusSearchField() { search_->setFocus(Qt::ShortcutFocusReason); }

void HostLogPane::handleClearRequest() {
  if (!env_.eventLog.entries().empty()) presentClearConfirmation();
}

void HostLogPane::presentClearConfirmation() {
  if (confirmation_) return;
  const auto texts = hostLogClearConfirmation();
  QAbstractButton* clearButton = nullptr;
  auto* box = destructiveConfirmation(this, QStringLiteral("clearLogConfirmation"), texts.title, texts.message,
                                      texts.clearTitle, QStringLiteral("confirmClear"), texts.cancelTitle, &clearButton);
  QObject::connect(box, &QMessageBox::finished, this, [this, box, clearButton] {
    bool clearing = box->clickedButton() == clearButton;
    if (confirmation_ == box) confirmation_ = nullptr;
    if (clearing) clearLog();
  });
  confirmation_ = box;
  box->open();
}

void HostLogPane::clearLog() {
  env_.eventLog.clear();
  refresh();
}

void HostLogPane::copyVisibleEntries() {
  // The entries visible at the moment of pressing.
  refresh();
  copyToClipboard(hostLogCopyText(state_.visibleEntries));
}

void HostLogPane::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Kept with the window, so it comes back when the window opens again.
  auto text = search_->text().toStdString();
  if (env_.settings.valueOf<std::string>(kHostLogSearchTextKey).value_or("") != text) {
    env_.settings.setValue(kHostLogSearchTextKey, text);
  }
}

}  // namespace quillmere
