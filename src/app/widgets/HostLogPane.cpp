/*
 * Draws the host's event log as a list of day cards and keeps it in step with the store, the
 * filter setting and the search field. Changes in the store or the settings post one refresh to
 * the main executor, while typing, filter clicks, copying and clearing refresh at once. A refresh
 * asks the visible list what changed and then either rebuilds the day sections or trims rows at
 * the bottom and adds rows on top. Row widgets are cached by entry number and move between
 * sections, so the cache and the sections point at the same widgets and must be changed together.
 */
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
#include <utility>
#include <vector>

#include "app/ShownName.h"
#include "app/widgets/WidgetSupport.h"
#include "base/Localized.h"

namespace quillmere {

namespace {

// The least width of the date column; dateColumnWidth() widens it where the locale's text needs
// more.
constexpr int kDateColumnWidth = 138;
// Rows laid out together; a new entry lays out at most this many again.
constexpr std::size_t kRowsPerRun = 16;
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

// The line between two rows of one day.
QFrame* rowRule(QWidget* card) {
  // A frame draws its line inside its contents margins, so these inset the rule by 16 at both
  // ends, level with the rows' own side margins.
  auto* line = rule(card);
  line->setContentsMargins(16, 0, 16, 0);
  return line;
}

// A wrapped label that measures its height once for each width it is asked about: the list asks
// every row again whenever one row comes or goes, and a row's texts never change.
class MeasuredOnceLabel final : public QLabel {
 public:
  using QLabel::QLabel;

  // Looks through the few widths already measured before it lets QLabel lay out the text. Setting
  // a text doesn't empty the cache, so the text has to be in place before a layout first asks and
  // has to stay the same afterwards.
  int heightForWidth(int width) const override {
    for (const auto& [measuredWidth, height] : measured_) {
      if (measuredWidth == width) return height;
    }
    const int height = QLabel::heightForWidth(width);
    // At most four widths are kept, the oldest going first: after 300, 310, 320 and 330, asking
    // for 340 drops 300.
    if (measured_.size() == 4) measured_.erase(measured_.begin());
    measured_.emplace_back(width, height);
    return height;
  }

 protected:
  // A font, style or palette of its own measures differently.
  void changeEvent(QEvent* event) override {
    // Emptied before the base class handles the change, so that a layout it sets off measures
    // afresh.
    measured_.clear();
    QLabel::changeEvent(event);
  }

 private:
  mutable std::vector<std::pair<int, int>> measured_;
};

// `wraps` only picks the label that remembers its heights; word wrap itself is turned on by
// limitLines().
QLabel* logTextLabel(std::string_view text, double size, int weight, bool monospaced, QWidget* parent,
                     bool wraps = false) {
  QLabel* label = wraps ? new MeasuredOnceLabel(parent) : new QLabel(parent);
  setPlainText(label, text);
  label->setFont(systemFont(size, weight, monospaced));
  // The row's own menu answers a right click anywhere on it.
  label->setContextMenuPolicy(Qt::NoContextMenu);
  return label;
}

QLabel* secondary(QLabel* label) {
  // A palette role instead of a fixed colour, so the label follows a change of palette.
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
  // Call this after the label's font is set, since the height comes from its font metrics: with a
  // line spacing of 15, three lines give 15 * 3 + 2 = 47.
  label->setWordWrap(true);
  // Lets the layout make the label narrower than its longest word, which would otherwise widen the
  // list, and the list has no horizontal scroll bar.
  label->setMinimumWidth(1);
  label->setMaximumHeight(label->fontMetrics().lineSpacing() * lines + 2);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

// The detail's runs as one styled text. Every run is escaped, so the detail stays plain text.
QString detailMarkup(const std::vector<HostLogDetailRun>& runs, const QWidget* widget) {
  // Rich text folds line breaks and repeated spaces into one space; pre-wrap keeps them as they
  // stand in the detail, and still wraps.
  QString markup = QStringLiteral("<div style=\"white-space: pre-wrap;\">");
  for (const auto& run : runs) {
    // With its alpha: the secondary colour is the text colour made translucent.
    markup += QStringLiteral("<span style=\"color: %1;\">%2</span>")
                  .arg(namedColor(run.color, widget).name(QColor::HexArgb), qs(run.text).toHtmlEscaped());
  }
  return markup + QStringLiteral("</div>");
}

}  // namespace

// Builds the widgets from top to bottom, then subscribes to the store and the settings, and fills
// the list last, because refresh() uses nearly every widget made here.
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
  copy_ = new QPushButton(symbolIcon("doc.on.doc", QPalette::ButtonText), actionText(localized("Copy")), header);
  copy_->setObjectName(QStringLiteral("copyLog"));
  setPlainToolTip(copy_, localized("Copy the visible log entries"));
  copy_->setAccessibleName(qs(localized("Copy visible log entries")));
  QObject::connect(copy_, &QPushButton::clicked, this, [this] { copyVisibleEntries(); });
  first->addWidget(copy_, 0, Qt::AlignTop);
  clear_ = new QPushButton(symbolIcon("trash", namedColor(NamedColor::red, this)), actionText(localized("Clear")),
                           header);
  clear_->setObjectName(QStringLiteral("clearLog"));
  setPlainToolTip(clear_, localized("Clear log"));
  clear_->setAccessibleName(qs(localized("Clear log")));
  QObject::connect(clear_, &QPushButton::clicked, this, [this] { presentClearConfirmation(); });
  first->addWidget(clear_, 0, Qt::AlignTop);
  headerLayout->addLayout(first);

  auto* second = new QHBoxLayout;
  second->setSpacing(0);
  auto* segments = new QWidget(header);
  segments->setObjectName(QStringLiteral("logFilter"));
  setPlainToolTip(segments, localized("Filter log entries by category"));
  segments->setAccessibleName(qs(localized("Filter")));
  auto* segmentRow = new QHBoxLayout(segments);
  segmentRow->setContentsMargins(0, 0, 0, 0);
  segmentRow->setSpacing(0);
  filters_ = new QButtonGroup(this);
  filters_->setExclusive(true);
  // A button's id is its index in kHostLogFilters; the click handler and filterButton() both rely
  // on that to get from one to the other.
  for (std::size_t i = 0; i < kHostLogFilters.size(); ++i) {
    auto filter = kHostLogFilters[i];
    auto* segment = new QPushButton(actionText(hostLogFilterTitle(filter)), segments);
    segment->setObjectName(qs(caseName(filter)));
    segment->setCheckable(true);
    // One of a choice: a screen reader announces it as a radio button.
    segment->setAutoExclusive(true);
    segment->setFocusPolicy(Qt::TabFocus);
    filters_->addButton(segment, static_cast<int>(i));
    segmentRow->addWidget(segment);
  }
  // idClicked comes from a user's click and not from setChecked(), so refresh() can move the
  // selection without writing the setting again.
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
  // Set before textChanged is connected: a refresh at this point would reach for the stacked pages
  // and the list, which don't exist yet.
  search_->setText(qs(env_.settings.valueOf<std::string>(kHostLogSearchTextKey).value_or("")));
  QObject::connect(search_, &QLineEdit::textChanged, this, [this] { refresh(); });
  second->addWidget(search_);
  headerLayout->addLayout(second);
  layout->addWidget(header);

  layout->addWidget(paneDivider(this));

  // The order of the pages matters, as refresh() picks them by index: 0 is the empty state, 1 the
  // list.
  content_ = new QStackedWidget(this);
  auto* empty = emptyStateView(EmptyContent{localized("No Matching Events"), "list.bullet.rectangle", ""}, content_);
  emptyDescription_ = empty->findChild<QLabel*>(QStringLiteral("emptyDescription"));
  content_->addWidget(empty);
  scroll_ = new QScrollArea(content_);
  scroll_->setObjectName(QStringLiteral("logList"));
  scroll_->setFrameShape(QFrame::NoFrame);
  // A focus stop, so that the keys scroll a long log; named, and ringed while it has the focus.
  scroll_->setAccessibleName(qs(localized("Log entries")));
  scroll_->setStyleSheet(
      QStringLiteral("QScrollArea#logList { border: 2px solid transparent; }"
                     "QScrollArea#logList:focus { border-color: palette(highlight); }"));
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_ = new QWidget(scroll_);
  listLayout_ = new QVBoxLayout(list_);
  listLayout_->setContentsMargins(20, 8, 20, 20);
  listLayout_->setSpacing(0);
  // The stretch stays the last item and holds a short list at the top; addSection() counts on it
  // when it inserts at the bottom.
  listLayout_->addStretch(1);
  scroll_->setWidget(list_);
  content_->addWidget(scroll_);
  layout->addWidget(content_, 1);

  // The handler isn't taken back when the pane goes, so it holds a guarded pointer that turns null
  // instead of a plain `this`.
  QPointer<HostLogPane> self(this);
  env_.eventLog.setChangeHandler([self] {
    if (self) self->requestRefresh();
  });
  // This callback holds a plain `this`, which is why the destructor has to cancel the observation.
  settingsObservation_ = env_.settings.observeChanges([this] { requestRefresh(); });
  refresh();
}

HostLogPane::~HostLogPane() { settingsObservation_.cancel(); }

// Null when the filter isn't among kHostLogFilters.
QAbstractButton* HostLogPane::filterButton(HostLogFilter filter) const {
  for (std::size_t i = 0; i < kHostLogFilters.size(); ++i) {
    if (kHostLogFilters[i] == filter) return filters_->button(static_cast<int>(i));
  }
  return nullptr;
}

QWidget* HostLogPane::rowFor(const std::string& entryID) const {
  for (const auto& section : sections_) {
    for (const auto& shown : section.shown) {
      // Visibility is asked relative to the list, so a row counts even while the window is hidden
      // or the row is scrolled out of view.
      if (shown.entryID == entryID) return shown.row->isVisibleTo(list_) ? shown.row : nullptr;
    }
  }
  return nullptr;
}

HostLogPaneState HostLogPane::state() const {
  // The total is the store's at this moment, while the visible entries are those of the last
  // refresh; the two can differ while a posted refresh is waiting.
  HostLogPaneState state = hostLogPaneSummary(env_.eventLog.entries().size(), visible_.entries().size());
  for (const auto& visible : visible_.entries()) state.visibleEntries.push_back(visible.entry);
  if (!state.visibleEntries.empty()) state.sections = hostLogDateSections(state.visibleEntries, env_.locale);
  return state;
}

// Folds a burst of changes into one refresh: if fifty entries arrive before the main executor gets
// to run the task, the first posts it and the other forty-nine return here.
void HostLogPane::requestRefresh() {
  if (*refreshPending_) return;
  *refreshPending_ = true;
  // The task holds the flag weakly and the pane through a guarded pointer, so it does nothing once
  // the pane is gone. It lowers the flag before refreshing, so that a change made during the
  // refresh posts another one.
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
  const HostEventLogStore& log = env_.eventLog;
  // The result says either that the list has to be rebuilt or how many entries left at the bottom
  // and came in on top; the branches below rely on visible_ already holding the new entries.
  const auto change = visible_.update(log.entries(), log.firstEntryNumber(), filter, searchText, env_.locale);
  const auto summary = hostLogPaneSummary(log.entries().size(), visible_.entries().size());

  setPlainText(count_, summary.countText);
  copy_->setEnabled(summary.copyEnabled);
  clear_->setEnabled(summary.clearEnabled);
  // The filter may have been changed in another window, so the checked button follows the setting
  // here.
  if (auto* selected = filterButton(filter); selected && !selected->isChecked()) selected->setChecked(true);
  if (change.rebuilt) {
    rebuildList();
  } else {
    removeBottomRows(change.removed);
    addTopRows(change.added);
  }
  // Rows kept for entries the filter hides go once the store has dropped their entries.
  while (!rows_.empty() && rows_.begin()->first < log.firstEntryNumber()) {
    // The map is ordered by entry number, so the oldest rows come first: with 120 as the store's
    // first number, rows 117 to 119 go. No section still shows them, since the steps above have
    // already taken dropped entries out of the list.
    delete rows_.begin()->second;
    rows_.erase(rows_.begin());
  }
  // Done on every refresh, even when no row changed, because a day's title depends on the current
  // time too.
  updateDayTitles();
  if (summary.emptyState) {
    setPlainText(emptyDescription_, summary.emptyState->description);
    content_->setCurrentIndex(0);
  } else {
    content_->setCurrentIndex(1);
  }
}

// A new row starts out under list_, in no layout; the caller moves it into its run and shows it.
QWidget* HostLogPane::rowOf(const VisibleHostLogEntry& visible) {
  auto found = rows_.find(visible.number);
  if (found != rows_.end()) return found->second;
  return rows_[visible.number] = makeRow(visible.entry);
}

// Adds an empty section for a day and returns a reference into the deque, which stays valid while
// sections are added at either end.
HostLogPane::ShownSection& HostLogPane::addSection(Date date, bool onTop) {
  ShownSection section;
  section.date = date;
  section.header = makeDateHeader(date, &section.title);
  auto* card = new QFrame(list_);
  card->setObjectName(QStringLiteral("logSection"));
  card->setStyleSheet(QStringLiteral("QFrame#logSection { background: palette(base); border-radius: 8px; }"));
  section.runs = new QVBoxLayout(card);
  section.runs->setContentsMargins(0, 0, 0, 0);
  section.runs->setSpacing(0);
  section.card = card;
  // The list's last item is the stretch below every section.
  const int at = onTop ? 0 : listLayout_->count() - 1;
  // Each section takes two places, header then card. With two sections the layout holds five
  // items, so a third at the bottom goes to places 4 and 5 and pushes the stretch to 6.
  listLayout_->insertWidget(at, section.header);
  listLayout_->insertWidget(at + 1, card);
  section.header->show();
  card->show();
  if (onTop) {
    sections_.push_front(std::move(section));
    return sections_.front();
  }
  sections_.push_back(std::move(section));
  return sections_.back();
}

// The run starts with a count of zero, and the caller raises it for each row it puts in. The run's
// widget belongs to the card and is deleted with it.
HostLogPane::ShownRun& HostLogPane::addRun(ShownSection& section, bool onTop) {
  ShownRun run;
  run.widget = new QWidget(section.card);
  run.rows = new QVBoxLayout(run.widget);
  run.rows->setContentsMargins(0, 0, 0, 0);
  run.rows->setSpacing(0);
  section.runs->insertWidget(onTop ? 0 : section.runs->count(), run.widget);
  run.widget->show();
  if (onTop) {
    section.runsShown.push_front(run);
    return section.runsShown.front();
  }
  section.runsShown.push_back(run);
  return section.runsShown.back();
}

void HostLogPane::rebuildList() {
  // Rows are kept (entries never change); the sections around them are made anew.
  for (auto& section : sections_) {
    for (auto& shown : section.shown) {
      // Rows must leave the card before it is deleted: it deletes its children, and rows_ would be
      // left pointing at dead widgets. The rules and run widgets are meant to go with it.
      shown.row->hide();
      shown.row->setParent(list_);
    }
    delete section.header;
    delete section.card;
  }
  sections_.clear();
  for (const auto& visible : visible_.entries()) {
    // The entries come newest first, so those of one day are neighbours and comparing with the
    // last section is enough.
    if (sections_.empty() || sections_.back().date != visible.day) addSection(visible.day, false);
    ShownSection& section = sections_.back();
    // Forty entries of one day become runs of 16, 16 and 8.
    if (section.runsShown.empty() || section.runsShown.back().count >= kRowsPerRun) addRun(section, false);
    ShownRun& run = section.runsShown.back();
    QWidget* ruleAbove = nullptr;
    // Every row but the first of its day gets a rule, put in the same run as the row below it, so
    // that a run can be removed whole.
    if (!section.shown.empty()) {
      ruleAbove = rowRule(run.widget);
      run.rows->addWidget(ruleAbove);
      ruleAbove->show();
    }
    QWidget* row = rowOf(visible);
    row->setParent(run.widget);
    run.rows->addWidget(row);
    // Needed for reused rows, which were hidden explicitly above and wouldn't come back through
    // the layout alone.
    row->show();
    ++run.count;
    section.shown.push_back({visible.number, visible.entry.id, row, ruleAbove});
  }
}

// Takes rows off the end of the last section, one by one, and deletes them for good, along with
// each run and section that becomes empty.
void HostLogPane::removeBottomRows(std::size_t count) {
  for (std::size_t i = 0; i < count && !sections_.empty(); ++i) {
    ShownSection& section = sections_.back();
    ShownRow& shown = section.shown.back();
    // Null for the first row of a day, where delete does nothing. The rule belongs to the row
    // below it, so the row that is now last needs no change.
    delete shown.ruleAbove;
    rows_.erase(shown.number);
    delete shown.row;
    section.shown.pop_back();
    // With 17 rows in runs of 16 and 1, removing one row empties the second run and its widget
    // goes too.
    if (--section.runsShown.back().count == 0) {
      delete section.runsShown.back().widget;
      section.runsShown.pop_back();
    }
    if (section.shown.empty()) {
      delete section.header;
      delete section.card;
      sections_.pop_back();
    }
  }
}

void HostLogPane::addTopRows(std::size_t count) {
  // The oldest of the new entries first, so that the newest ends on top.
  for (std::size_t i = count; i-- > 0;) {
    // The new entries are the first `count` of the visible list: for three, the loop takes indexes
    // 2, 1 and 0.
    const VisibleHostLogEntry& visible = visible_.entries()[i];
    if (sections_.empty() || sections_.front().date != visible.day) addSection(visible.day, true);
    ShownSection& section = sections_.front();
    if (!section.shown.empty()) {
      // Above the row that was first, in its own run.
      ShownRun& below = section.runsShown.front();
      QWidget* line = rowRule(below.widget);
      below.rows->insertWidget(0, line);
      line->show();
      section.shown.front().ruleAbove = line;
    }
    // Checked only after the rule is in place, because until then the front run is the one holding
    // the old first row. If that run has 16 rows, the rule stays there and the new row starts a
    // run of its own.
    if (section.runsShown.empty() || section.runsShown.front().count >= kRowsPerRun) addRun(section, true);
    ShownRun& run = section.runsShown.front();
    QWidget* row = rowOf(visible);
    row->setParent(run.widget);
    // Position 0 puts the row above the rule just inserted, if both are in the same run.
    run.rows->insertWidget(0, row);
    row->show();
    ++run.count;
    section.shown.push_front({visible.number, visible.entry.id, row, nullptr});
  }
}

void HostLogPane::updateDayTitles() {
  const Date now = env_.clock.now();
  for (auto& section : sections_) {
    const QString title = qs(hostLogDayTitle(section.date, now, env_.locale));
    // Set only when it differs, which spares a new layout on most refreshes.
    if (section.title->text() != title) section.title->setText(title);
  }
}

int HostLogPane::dateColumnWidth() {
  // 138 wide, or wider where the locale's date and time need more, the same for every row.
  if (dateColumnWidth_ == 0) {
    // Measured with the same font as the date labels. A text 150 wide gives a column of 154, while
    // one of 120 leaves it at 138; zero in dateColumnWidth_ means not measured yet.
    const QFontMetrics metrics(systemFont(kCaptionSize, 400, true));
    const Date widest{1798498738.0};  // 2026-12-28T22:58:58Z
    dateColumnWidth_ = std::max(kDateColumnWidth,
                                metrics.horizontalAdvance(qs(env_.locale.logDateTimeText(widest))) + 4);
  }
  return dateColumnWidth_;
}

QWidget* HostLogPane::makeDateHeader(Date date, QLabel** titleLabel) {
  auto* header = new QWidget(list_);
  header->setObjectName(QStringLiteral("logDateHeader"));
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(13, 14, 22, 4);
  row->setSpacing(10);
  // Handed back through titleLabel, so that updateDayTitles() can rewrite the text later without
  // rebuilding the section.
  auto* title = secondary(
      logTextLabel(hostLogDayTitle(date, env_.clock.now(), env_.locale), kCaptionSize, 600, false, header));
  title->setObjectName(QStringLiteral("logDayTitle"));
  *titleLabel = title;
  row->addWidget(title);
  row->addWidget(rule(header), 1);
  return header;
}

// Builds one of two kinds of row. Everything is read from the entry here and not updated later,
// which works because a row is kept for as long as its entry.
QWidget* HostLogPane::makeRow(const HostLogEntry& entry) {
  auto* row = new QWidget(list_);
  auto* layout = new QHBoxLayout(row);
  // A restart marker shows only the time and a title with a rule, and returns before the context
  // menu is set up.
  if (isHostRestartEntry(entry)) {
    row->setObjectName(QStringLiteral("logRestartRow"));
    setPlainToolTip(row, localized("App restart"));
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
  // The symbol alone tells the level; a screen reader says it.
  level->setAccessibleName(qs(hostLogLevelTitle(entry.level)));
  setPlainToolTip(level, hostLogLevelTitle(entry.level));
  layout->addWidget(level, 0, Qt::AlignTop);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  auto* line = new QHBoxLayout;
  line->setSpacing(8);
  auto* title = logTextLabel(entry.title, kCalloutSize, 500, false, row, true);
  title->setObjectName(QStringLiteral("logTitle"));
  limitLines(title, 2);
  line->addWidget(title, 1, Qt::AlignTop);
  auto* category = secondary(logTextLabel(hostLogCategoryTitle(entry.category), kCaptionSize, 400, false, row));
  line->addWidget(category, 0, Qt::AlignTop);
  texts->addLayout(line);
  // An empty detail is treated like a missing one, so no blank label adds to the row's height.
  if (entry.detail && !entry.detail->empty()) {
    auto* detail = new MeasuredOnceLabel(row);
    detail->setObjectName(QStringLiteral("logDetail"));
    // The font comes before limitLines(), which works out the height limit from it.
    detail->setFont(systemFont(kCaptionSize));
    detail->setContextMenuPolicy(Qt::NoContextMenu);
    detail->setTextFormat(Qt::RichText);
    detail->setOpenExternalLinks(false);
    detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The text is first cut to its shown length, then split into coloured runs and escaped last,
    // so the cut can't fall inside markup.
    detail->setText(detailMarkup(hostLogDetailRuns(entry, shownText(*entry.detail, kShownSentenceCharacters)), this));
    limitLines(detail, 3);
    texts->addWidget(detail);
  }
  layout->addLayout(texts, 1);

  row->setContextMenuPolicy(Qt::CustomContextMenu);
  // The entry is copied into the handler, so Copy Entry works without going back to the store. The
  // row is the receiver, so the connection ends with it.
  QObject::connect(row, &QWidget::customContextMenuRequested, row, [row, entry](const QPoint& position) {
    auto* menu = new QMenu(row);
    menu->setObjectName(QStringLiteral("logRowMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(menu->addAction(actionText(localized("Copy Entry"))), &QAction::triggered, menu,
                     [entry] { copyToClipboard(hostLogCopyLine(entry)); });
    // popup() returns at once, so the menu lives on the heap and deletes itself on closing, or
    // goes with its row if that is deleted first.
    menu->popup(row->mapToGlobal(position));
  });
  return row;
}

// With the shortcut reason, the line edit also selects the text it holds, so typing replaces the
// previous search.
void HostLogPane::focusSearchField() { search_->setFocus(Qt::ShortcutFocusReason); }

void HostLogPane::handleClearRequest() {
  if (!env_.eventLog.entries().empty()) presentClearConfirmation();
}

void HostLogPane::presentClearConfirmation() {
  // One confirmation at a time; a second request leaves the open one as it is.
  if (confirmation_) return;
  const auto texts = hostLogClearConfirmation();
  QAbstractButton* clearButton = nullptr;
  auto* box = destructiveConfirmation(this, QStringLiteral("clearLogConfirmation"), texts.title, texts.message,
                                      texts.clearTitle, QStringLiteral("confirmClear"), texts.cancelTitle,
                                      &clearButton);
  // open() doesn't wait for an answer, so the result arrives here. Any way of closing the box
  // other than the Clear button leaves the log alone.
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
  // Refreshes at once, so the list is empty when this returns and not only after a posted refresh.
  refresh();
}

void HostLogPane::copyVisibleEntries() {
  // The entries visible at the moment of pressing.
  refresh();
  std::vector<HostLogEntry> entries;
  entries.reserve(visible_.entries().size());
  for (const auto& visible : visible_.entries()) entries.push_back(visible.entry);
  copyToClipboard(hostLogCopyText(entries));
}

// The search text is saved when the pane is hidden, not at each keystroke, and only if it differs,
// so that hiding alone doesn't count as a change of settings.
void HostLogPane::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Kept with the window, so it comes back when the window opens again.
  auto text = search_->text().toStdString();
  if (env_.settings.valueOf<std::string>(kHostLogSearchTextKey).value_or("") != text) {
    env_.settings.setValue(kHostLogSearchTextKey, text);
  }
}

}  // namespace quillmere
