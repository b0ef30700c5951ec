/*
 * Draws the paired devices as a list beside a detail pane, or as one page with a pairing button
 * when none is visible, and asks before a pairing is removed. The devices come from the
 * coordinator's pairing manager, while the selection and a pending removal live in model_.
 * Coordinator updates, a show, a selection change and the list menu's removal command lead to
 * refresh, which redraws the widgets from both. Removal takes two paths that share one message
 * box: the Delete key and the list menu go through the model, while the row and detail buttons
 * pass their own device.
 */
#include "app/widgets/PairedDevicesPane.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/PendingPairingRequestCard.h"
#include "app/ShownName.h"
#include "app/widgets/WidgetSupport.h"
#include "base/Localized.h"

namespace quillmere {

namespace {

// The colour is given as a palette role and not as a fixed colour, so the text follows the
// palette, including a later change of it.
QLabel* deviceLabel(std::string_view text, double pointSize, int weight, QPalette::ColorRole role, QWidget* parent,
                    bool mono = false) {
  auto* label = plainLabel(text, parent);
  label->setFont(systemFont(pointSize, weight, mono));
  label->setForegroundRole(role);
  return label;
}

// A small caption above a one-line value. Where the value does not fit, its short form shows (a
// date without its time) when it has one, else the value shortened in the middle (an address).
class MetadataItem final : public QWidget {
 public:
  // Measures the value once, whole and short, so that MetadataRow can share out its width before
  // any text is shown. The value cannot be changed afterwards; rebuildList makes new items
  // instead.
  MetadataItem(std::string_view title, std::string_view value, std::optional<std::string> shortValue, bool mono,
               QPalette::ColorRole role, QWidget* parent)
      : QWidget(parent), value_(qs(value)), shortValue_(shortValue ? qs(*shortValue) : QString()) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* titleLabel = deviceLabel(title, 8.5, 500, role, this);
    column->addWidget(titleLabel);
    // The label stays empty until the first resizeEvent, which knows how much text fits. The
    // tooltip holds the whole value, however much of it the label shows.
    label_ = deviceLabel("", 9.5, 400, role, this, mono);
    setPlainToolTip(label_, value);
    column->addWidget(label_);
    const auto textWidth = [&](const QString& text) {
      // An item is never measured narrower than its title, and 4 is added to the value's own
      // width. A title of 50 over a value of 110 gives 114; over a value of 30 it gives 50.
      return std::max(titleLabel->sizeHint().width(), label_->fontMetrics().horizontalAdvance(text) + 4);
    };
    fullWidth_ = textWidth(value_);
    // Without a short form the item may shrink to kShortestValueWidth, but a short value asks for
    // no more than it needs: a full width of 150 gives 86, a full width of 64 stays 64.
    shortWidth_ = std::min(fullWidth_, shortValue ? textWidth(shortValue_) : kShortestValueWidth);
  }

  static constexpr int kShortestValueWidth = 86;
  int fullWidth() const { return fullWidth_; }
  int shortWidth() const { return shortWidth_; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    // The layout has no margins, so the item's width is the label's width. The short form is tried
    // only after the whole value has failed to fit, and it is cut at its end if even that is too
    // wide.
    if (width() >= fullWidth_) {
      label_->setText(value_);
    } else if (!shortValue_.isEmpty()) {
      label_->setText(label_->fontMetrics().elidedText(shortValue_, Qt::ElideRight, width()));
    } else {
      label_->setText(label_->fontMetrics().elidedText(value_, Qt::ElideMiddle, width()));
    }
  }

 private:
  QString value_;
  QString shortValue_;
  QLabel* label_ = nullptr;
  int fullWidth_ = 0;
  int shortWidth_ = 0;
};

// A row's three items side by side. The dates keep their whole text while the address (the last
// item) can give way; only where even the shortest address does not fit do they show the day
// alone, closer together. Never a date cut in its middle.
class MetadataRow final : public QWidget {
 public:
  static constexpr int kSpacing = 22;
  static constexpr int kNarrowSpacing = 12;

  // The items are built with another parent and taken over here, so that the positions set in
  // resizeEvent are relative to this row and the items are destroyed with it. Their order matters:
  // the last one is the item that gives way.
  MetadataRow(std::vector<MetadataItem*> items, QWidget* parent) : QWidget(parent), items_(std::move(items)) {
    for (auto* item : items_) item->setParent(this);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }

  // The preferred width has everything whole, the minimum has days and the shortest address. With
  // dates of 120 and 130 (70 and 75 as days) and an address of 150 (86 at its shortest), these are
  // 120+22+130+22+150 = 444 and 70+12+75+12+86 = 255.
  QSize sizeHint() const override { return {itemsWidth(false, false), itemHeight()}; }
  QSize minimumSizeHint() const override { return {itemsWidth(true, true), itemHeight()}; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    // Whole dates need room for themselves and the shortest address. With the widths above that is
    // 120+22+130+22+86 = 380: at 400 the dates stay whole and the address gets the remaining 106;
    // at 360 the days take 169 with their gaps, which leaves 191, enough for the whole address.
    const bool full = width() >= itemsWidth(false, true);
    const int spacing = full ? kSpacing : kNarrowSpacing;
    int x = 0;
    for (std::size_t index = 0; index < items_.size(); ++index) {
      auto* item = items_[index];
      const bool last = index + 1 == items_.size();
      // The last item takes what is left, and max keeps that from going negative when the row is
      // narrower than the items before it.
      const int wanted = last ? std::max(0, width() - x) : (full ? item->fullWidth() : item->shortWidth());
      // The last item is held to its full width, so spare room stays empty at the right end of the
      // row.
      item->setGeometry(x, 0, last ? std::min(wanted, item->fullWidth()) : wanted, height());
      x += wanted + spacing;
    }
  }

 private:
  int itemHeight() const {
    int height = 0;
    for (auto* item : items_) height = std::max(height, item->sizeHint().height());
    return height;
  }
  // The dates whole or as days, the address whole or as short as it may be.
  int itemsWidth(bool days, bool shortAddress) const {
    int sum = 0;
    for (std::size_t index = 0; index < items_.size(); ++index) {
      const bool last = index + 1 == items_.size();
      const bool shortest = last ? shortAddress : days;
      sum += (shortest ? items_[index]->shortWidth() : items_[index]->fullWidth()) +
             (last ? 0 : (days ? kNarrowSpacing : kSpacing));
    }
    return sum;
  }

  std::vector<MetadataItem*> items_;
};

// The Delete command of the list: Delete, or Backspace as on keyboards without a Delete key.
class DeleteKeyFilter final : public QObject {
 public:
  DeleteKeyFilter(QObject* parent, std::function<void()> command) : QObject(parent), command_(std::move(command)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      // Only the bare key counts; with a modifier such as Ctrl or Shift held, the event goes on to
      // the list. Returning true consumes the key press, so the list does not handle it as well.
      if ((key->key() == Qt::Key_Delete || key->key() == Qt::Key_Backspace) && key->modifiers() == Qt::NoModifier) {
        command_();
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> command_;
};

}  // namespace

// Builds every widget before the adapter and the first refresh, because refresh uses the list,
// both page stacks and the detail labels without checking that they exist.
PairedDevicesPane::PairedDevicesPane(Environment environment, QWidget* parent)
    : QWidget(parent), env_(std::move(environment)) {
  setObjectName(QStringLiteral("pairedDevicesPane"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* header = new QWidget(this);
  auto* headerLayout = new QHBoxLayout(header);
  headerLayout->setContentsMargins(24, 16, 24, 16);
  headerLayout->setSpacing(12);
  headerLayout->addLayout(
      paneTitleBlock(localized("Paired Devices"), localized("Devices allowed to connect to this computer."), header));
  headerLayout->addStretch(1);
  auto* pair = new QPushButton(symbolIcon("qrcode.viewfinder", QPalette::ButtonText),
                               actionText(localized("Pair Device")), header);
  pair->setObjectName(QStringLiteral("pairDevice"));
  QObject::connect(pair, &QPushButton::clicked, this, [this] {
    // The callback may be empty, in which case a click does nothing. The button on the empty page
    // works the same way.
    if (env_.startPairing) env_.startPairing();
  });
  headerLayout->addWidget(pair);
  layout->addWidget(header);

  layout->addWidget(paneDivider(this));

  content_ = new QStackedWidget(this);
  // The order of the pages is fixed: refresh picks 0 for the empty state and 1 for the splitter.
  content_->addWidget(makeEmptyState());
  auto* split = new QSplitter(Qt::Horizontal, content_);
  // Neither side can be dragged shut, so the list keeps its minimum of 430 and the detail pane its
  // 280.
  split->setChildrenCollapsible(false);
  list_ = new QListWidget(split);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setObjectName(QStringLiteral("deviceList"));
  list_->setAccessibleName(qs(localized("Paired devices")));
  list_->setAccessibleDescription(qs(localized("Delete removes the selected pairing.")));
  list_->setMinimumWidth(430);
  // The rows follow the list's width when the divider moves, so that they fit it again.
  list_->setResizeMode(QListView::Adjust);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  list_->setSpacing(2);
  QObject::connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
    // rebuildList clears the list and selects a row again, which raises this signal too. Without
    // the guard, the passing empty selection would be written into the model and the person's
    // choice lost.
    if (updatingList_) return;
    auto selected = list_->selectedItems();
    model_.select(selected.isEmpty()
                      ? std::nullopt
                      : std::optional<std::string>(selected.front()->data(Qt::UserRole).toString().toStdString()));
    // A refresh after a changed selection rebuilds the list and deletes its items, so it is posted
    // and not run inside the list's own signal. The QPointer covers a pane destroyed before the
    // posted task runs.
    QPointer<PairedDevicesPane> self(this);
    env_.mainExecutor.post([self] {
      if (self) self->refresh();
    });
  });
  QObject::connect(list_, &QListWidget::customContextMenuRequested, this,
                   [this](const QPoint& at) { showListMenu(at); });
  // The filter belongs to the list and is destroyed with it. The question opens only if the model
  // reports a removal to confirm after the command.
  list_->installEventFilter(new DeleteKeyFilter(list_, [this] {
    model_.deleteCommand(devices());
    if (model_.isConfirmingSelectedRevocation()) confirmPaneRemoval();
  }));
  split->addWidget(list_);
  split->addWidget(makeDetailPane());
  // The sizes set the starting division; the stretch factors share out later changes in width
  // about 3 to 2, so 100 more points give the list roughly 60.
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 2);
  split->setSizes({620, 460});
  content_->addWidget(split);
  layout->addWidget(content_, 1);

  adapter_ = std::make_unique<CoordinatorRefreshAdapter>(env_.mainExecutor, env_.coordinator, [this] { refresh(); });
  refresh();
}

PairedDevicesPane::~PairedDevicesPane() = default;

// Passes on a reference, not a copy. Code that needs a device later, such as a button's handler or
// detailDevice_, keeps its own copy, and the confirmation asks for the list again when it is
// answered.
const std::vector<PairedDevice>& PairedDevicesPane::devices() {
  return env_.coordinator.pairingManager().pairedDevices();
}

QWidget* PairedDevicesPane::makeEmptyState() {
  auto* empty = new QWidget(this);
  auto* column = new QVBoxLayout(empty);
  column->addStretch(1);
  auto* icon = new QLabel(empty);
  icon->setPixmap(symbolPixmap("iphone.slash", 48, namedColor(NamedColor::secondary, this)));
  icon->setAlignment(Qt::AlignCenter);
  column->addWidget(icon);
  auto* title = deviceLabel(localized("No Paired Devices"), 17, 600, QPalette::WindowText, empty);
  title->setAlignment(Qt::AlignCenter);
  column->addWidget(title);
  auto* description = deviceLabel(localized("Pair a device to allow it to connect to this computer."), 12, 400,
                                  QPalette::PlaceholderText, empty);
  description->setAlignment(Qt::AlignCenter);
  column->addWidget(description);
  auto* pair = new QPushButton(actionText(localized("Pair Device...")), empty);
  pair->setObjectName(QStringLiteral("emptyPairDevice"));
  QObject::connect(pair, &QPushButton::clicked, this, [this] {
    if (env_.startPairing) env_.startPairing();
  });
  column->addWidget(pair, 0, Qt::AlignHCenter);
  column->addStretch(1);
  return empty;
}

// Builds both detail pages once: 0 is the placeholder, 1 the device's details. refreshDetail later
// only switches between them and replaces texts and the icon.
QWidget* PairedDevicesPane::makeDetailPane() {
  detail_ = new QStackedWidget(this);
  detail_->setMinimumWidth(280);

  auto* placeholder = new QWidget(detail_);
  auto* placeholderLayout = new QVBoxLayout(placeholder);
  placeholderLayout->addStretch(1);
  auto* icon = new QLabel(placeholder);
  icon->setPixmap(symbolPixmap("iphone", 48, namedColor(NamedColor::secondary, this)));
  icon->setAlignment(Qt::AlignCenter);
  placeholderLayout->addWidget(icon);
  auto* title = deviceLabel(localized("Select a Device"), 15, 600, QPalette::WindowText, placeholder);
  title->setAlignment(Qt::AlignCenter);
  placeholderLayout->addWidget(title);
  auto* description = deviceLabel(localized("Details for the selected paired device will appear here."), 12, 400,
                                  QPalette::PlaceholderText, placeholder);
  description->setAlignment(Qt::AlignCenter);
  description->setWordWrap(true);
  placeholderLayout->addWidget(description);
  placeholderLayout->addStretch(1);
  detail_->addWidget(placeholder);

  auto* shown = new QWidget(detail_);
  auto* column = new QVBoxLayout(shown);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(18);
  auto* header = new QHBoxLayout;
  header->setSpacing(14);
  detailIcon_ = new QLabel(shown);
  detailIcon_->setFixedSize(52, 52);
  detailIcon_->setAlignment(Qt::AlignCenter);
  detailIcon_->setStyleSheet(QStringLiteral("background: palette(base); border-radius: 10px;"));
  header->addWidget(detailIcon_, 0, Qt::AlignTop);
  auto* names = new QVBoxLayout;
  names->setSpacing(4);
  detailName_ = deviceLabel("", 15, 600, QPalette::WindowText, shown);
  detailName_->setWordWrap(true);
  // Limits a wrapped name to two lines: with a line spacing of 24 the label is at most 50 high, so
  // a long name cannot push the values down.
  detailName_->setMaximumHeight(detailName_->fontMetrics().lineSpacing() * 2 + 2);
  detailKind_ = deviceLabel("", 12, 400, QPalette::PlaceholderText, shown);
  names->addWidget(detailName_);
  names->addWidget(detailKind_);
  header->addLayout(names, 1);
  column->addLayout(header);

  auto* rows = new QVBoxLayout;
  rows->setSpacing(12);
  // The order here is the order of detailValues_, which refreshDetail fills by index from 0 to 3;
  // a row added or moved must be changed there too. The flag marks values in the monospaced font,
  // which can also be selected for copying.
  const std::pair<const char*, bool> titles[] = {{"Paired", false},
                                                 {"Last Seen", false},
                                                 {"Last Endpoint", true},
                                                 {"Device ID", true}};
  for (const auto& [title, mono] : titles) {
    auto* row = new QVBoxLayout;
    row->setSpacing(3);
    row->addWidget(deviceLabel(localized(title), 9, 500, QPalette::PlaceholderText, shown));
    auto* value = deviceLabel("", mono ? 10 : 11, 400, QPalette::PlaceholderText, shown, mono);
    value->setWordWrap(true);
    if (mono) value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    row->addWidget(value);
    detailValues_.push_back(value);
    rows->addLayout(row);
  }
  column->addLayout(rows);
  column->addStretch(1);
  auto* remove = new QPushButton(symbolIcon("trash", systemOrange()), actionText(localized("Remove Pairing")), shown);
  remove->setObjectName(QStringLiteral("detailRemove"));
  remove->setMinimumHeight(32);
  QObject::connect(remove, &QPushButton::clicked, this, [this] {
    // This button is made once for all devices, so it reads detailDevice_ at the click, where a
    // row's button holds the device it was built for.
    if (detailDevice_) confirmDeviceRemoval(*detailDevice_);
  });
  column->addWidget(remove, 0, Qt::AlignLeft);
  detail_->addWidget(shown);
  return detail_;
}

// The selection's colours are fixed when the row is built. A row does not recolour itself, which
// is why refresh rebuilds the list when only the selection has changed.
QWidget* PairedDevicesPane::makeRow(const PairedDevice& device, bool selected) {
  auto* row = new QWidget(list_);
  row->setObjectName(QStringLiteral("deviceRow"));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(8, 12, 8, 12);
  layout->setSpacing(14);
  auto* icon = new QLabel(row);
  icon->setFixedSize(38, 38);
  icon->setAlignment(Qt::AlignCenter);
  icon->setStyleSheet(QStringLiteral("background: palette(base); border-radius: 8px;"));
  icon->setPixmap(
      symbolPixmap(device.symbolName, 22, selected ? accentColor(this) : namedColor(NamedColor::secondary, this)));
  layout->addWidget(icon, 0, Qt::AlignTop);

  auto* column = new QVBoxLayout;
  column->setSpacing(9);
  auto* nameLine = new QHBoxLayout;
  nameLine->setSpacing(8);
  // On the selection's highlight every text takes the highlighted-text colour, as the list's own
  // items do; the secondary colour would not read there.
  const auto primary = selected ? QPalette::HighlightedText : QPalette::WindowText;
  const auto secondary = selected ? QPalette::HighlightedText : QPalette::PlaceholderText;
  nameLine->addWidget(deviceLabel(shownName(device.displayName), 10, 600, primary, row), 0, Qt::AlignBaseline);
  nameLine->addWidget(deviceLabel(deviceKindLabel(device.kind), 9, 400, secondary, row), 0, Qt::AlignBaseline);
  nameLine->addStretch(1);
  column->addLayout(nameLine);
  // Stays empty for a device with no last-seen time. The item then has no short form, and its text
  // is shortened in the middle if it does not fit.
  std::optional<std::string> lastSeenDay;
  if (device.lastSeenAt) lastSeenDay = env_.locale.dayText(*device.lastSeenAt);
  // The endpoint has to come last, since MetadataRow lets its last item give way and treats those
  // before it as dates.
  column->addWidget(new MetadataRow({new MetadataItem(localized("Paired"), pairedDateText(device, env_.locale),
                                                      env_.locale.dayText(device.pairedAt), false, secondary, row),
                                     new MetadataItem(localized("Last Seen"), lastSeenText(device, env_.locale),
                                                      lastSeenDay, false, secondary, row),
                                     new MetadataItem(localized("Endpoint"), pairedDeviceEndpointText(device),
                                                      std::nullopt, true, secondary, row)},
                                    row));
  layout->addLayout(column, 1);

  auto* trash = new QToolButton(row);
  trash->setObjectName(QStringLiteral("rowRemove"));
  trash->setAutoRaise(true);
  trash->setIcon(symbolIcon("trash", selected ? QPalette::HighlightedText : QPalette::PlaceholderText));
  setPlainToolTip(trash, revokeHelpText(device));
  trash->setAccessibleName(qs(revokeHelpText(device)));
  // For the pointer only: a button inside a list row is no focus stop a keyboard or a screen
  // reader reaches. They remove the pairing through the row (Delete) or the detail pane's button.
  trash->setFocusPolicy(Qt::NoFocus);
  // The device is captured by value: the parameter refers to an element of refresh's local vector,
  // which is gone by the time of a click.
  QObject::connect(trash, &QToolButton::clicked, this, [this, device] { confirmDeviceRemoval(device); });
  layout->addWidget(trash, 0, Qt::AlignVCenter);
  return row;
}

// Replaces all rows with new ones for the given devices and the model's current selection. The
// guard must be cleared on every way out: if it stayed set, later selections by the person would
// be ignored.
void PairedDevicesPane::rebuildList(const std::vector<PairedDevice>& visible) {
  updatingList_ = true;
  list_->clear();
  for (const auto& device : visible) {
    auto* item = new QListWidgetItem(list_);
    // The id ties the row to its device; the selection handler and the context menu read it back
    // from here.
    item->setData(Qt::UserRole, qs(device.id));
    // What a screen reader says of the row: the widget drawn over it is not in the list's tree.
    item->setData(Qt::AccessibleTextRole, qs(shownName(device.displayName) + ", " + deviceKindLabel(device.kind)));
    item->setData(Qt::AccessibleDescriptionRole,
                  qs(localized("Paired") + " " + pairedDateText(device, env_.locale) + ", " + localized("Last Seen") +
                     " " + lastSeenText(device, env_.locale) + ", " + localized("Endpoint") + " " +
                     pairedDeviceEndpointText(device)));
    // With nothing selected in the model this is false for every row, as an empty optional equals
    // no id.
    bool selected = model_.selectedDeviceID() == device.id;
    auto* row = makeRow(device, selected);
    // As wide as the list: the row's own wish would scroll its remove button out of sight.
    item->setSizeHint(QSize(row->minimumSizeHint().width(), row->sizeHint().height()));
    list_->setItemWidget(item, row);
    if (selected) item->setSelected(true);
  }
  updatingList_ = false;
}

// Without a device, detailDevice_ is emptied and the placeholder shown; the labels keep their old
// texts on the hidden page until the next device overwrites them.
void PairedDevicesPane::refreshDetail(const std::optional<PairedDevice>& device) {
  detailDevice_ = device;
  detail_->setCurrentIndex(device ? 1 : 0);
  if (!device) return;
  detailIcon_->setPixmap(symbolPixmap(device->symbolName, 28, namedColor(NamedColor::secondary, this)));
  setPlainText(detailName_, shownName(device->displayName));
  setPlainText(detailKind_, deviceKindLabel(device->kind));
  setPlainText(detailValues_[0], pairedDateText(*device, env_.locale));
  setPlainText(detailValues_[1], lastSeenText(*device, env_.locale));
  setPlainText(detailValues_[2], pairedDeviceEndpointText(*device));
  setPlainText(detailValues_[3], shownText(device->peerDeviceID, kShownSentenceCharacters));
}

// Brings the model in line with the current devices first, because the rows and the details below
// are drawn from its selection.
void PairedDevicesPane::refresh() {
  const auto& all = devices();
  model_.synchronizeSelection(all);
  auto visible = PairedDevicesPaneModel::visibleDevices(all);
  content_->setCurrentIndex(visible.empty() ? 0 : 1);
  // Rows are rebuilt only if the devices or the selection differ from what was last drawn, so a
  // refresh without changes leaves the list and its row widgets in place. Moving from one device
  // to another leaves the vectors equal, but the differing selection still forces the rebuild that
  // moves the highlight colours.
  if (visible != shownDevices_ || model_.selectedDeviceID() != shownSelection_) {
    rebuildList(visible);
    shownDevices_ = visible;
    shownSelection_ = model_.selectedDeviceID();
  }
  refreshDetail(model_.selectedDevice(all));
}

void PairedDevicesPane::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Runs at each show and before refresh, so that a selection changed here is drawn by the same
  // pass.
  model_.synchronizeSelection(devices(), true);
  refresh();
}

// The position is in the viewport's coordinates, as itemAt expects, and is mapped to the screen
// from the viewport as well. A click beside the rows opens no menu.
void PairedDevicesPane::showListMenu(const QPoint& position) {
  auto* item = list_->itemAt(position);
  if (!item) return;
  auto id = item->data(Qt::UserRole).toString().toStdString();
  std::optional<PairedDevice> device;
  // The device is looked up again by id, so the menu is built from its current state; if it has
  // been revoked or is gone, no menu opens.
  for (const auto& entry : devices()) {
    if (entry.id == id && !entry.isRevoked) device = entry;
  }
  if (!device) return;
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("deviceMenu"));
  // popup returns at once, so the menu cannot be a local object; it deletes itself when it closes.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  for (const auto& entry : pairedDeviceContextMenu(*device)) {
    if (entry.separatorBefore) menu->addSeparator();
    auto* action = menu->addAction(actionText(entry.title));
    if (entry.action == PairedDeviceMenuItem::Action::copy) {
      QObject::connect(action, &QAction::triggered, this, [text = entry.pasteboardText] { copyToClipboard(text); });
    } else {
      QObject::connect(action, &QAction::triggered, this, [this, device] {
        // The request must be in the model before confirmPaneRemoval, which takes the question's
        // texts from there. The refresh between them shows the model's state behind the question.
        model_.requestRemoval(*device);
        refresh();
        confirmPaneRemoval();
      });
    }
  }
  menu->popup(list_->viewport()->mapToGlobal(position));
}

// Opens a question and returns without waiting; onRemove runs later, and only if the remove button
// was the one clicked. One question is kept at a time: an earlier box is handed to deleteLater
// before the new one takes its place.
QMessageBox* PairedDevicesPane::makeConfirmation(const RemovalConfirmation& texts, std::function<void()> onRemove) {
  if (confirmation_) confirmation_->deleteLater();
  QAbstractButton* remove = nullptr;
  auto* box = destructiveConfirmation(this, QStringLiteral("removalConfirmation"), texts.title, texts.message,
                                      texts.removeTitle, QStringLiteral("confirmRemove"), texts.cancelTitle, &remove);
  QObject::connect(box, &QMessageBox::finished, this, [this, box, remove, onRemove = std::move(onRemove)] {
    bool removing = box->clickedButton() == remove;
    // The comparison keeps an older box that finishes late from clearing the pointer to a newer
    // one. The pointer is cleared before onRemove, so openConfirmation no longer reports this box
    // while the removal runs.
    if (confirmation_ == box) confirmation_ = nullptr;
    if (removing) onRemove();
  });
  confirmation_ = box;
  box->open();
  return box;
}

// Asks about the removal pending in the model. On a yes the model is asked again with the devices
// of that moment, and if it names none, nothing is removed.
void PairedDevicesPane::confirmPaneRemoval() {
  makeConfirmation(model_.confirmation(devices()), [this] {
    if (auto device = model_.confirmRemoval(devices())) env_.coordinator.removePairedDevice(*device);
  });
  // confirmation_ is the box just opened. Connecting after open is in time, because open returns
  // before the person can answer. A rejected question withdraws the model's pending removal.
  QObject::connect(confirmation_, &QMessageBox::rejected, this, [this] { model_.cancelRemoval(); });
}

// Leaves the model's pending removal alone. The handler holds a copy of the device, so the answer
// applies to the device that was asked about, even if the selection moves while the box is open.
void PairedDevicesPane::confirmDeviceRemoval(const PairedDevice& device) {
  makeConfirmation(removalConfirmation(device.displayName),
                   [this, device] { env_.coordinator.removePairedDevice(device); });
}

QMessageBox* PairedDevicesPane::openConfirmation() const { return confirmation_; }

}  // namespace quillmere
