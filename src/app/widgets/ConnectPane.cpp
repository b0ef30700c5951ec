/*
 * Builds the Connect pane once and afterwards only updates it. The ConnectPane constructor lays
 * out the header, the permission summary, the mirror panel and the right column; refresh then
 * takes one snapshot from the coordinator and hands its parts to those widgets, at the end of
 * construction and whenever the refresh adapter calls. Address rows are the exception: they are
 * deleted and made anew when the list of addresses changes. Clicks on permission buttons travel
 * through `actions_`, which can call back into explain to open the privacy explanation.
 */
#include "app/widgets/ConnectPane.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/HostSettingsModel.h"
#include "app/widgets/CurrentMirrorPanel.h"
#include "app/widgets/PrivacySettings.h"
#include "app/widgets/WidgetSupport.h"
#include "base/Localized.h"

namespace quillmere {

namespace {

constexpr int kRightColumnWidth = 300;

// `big` picks systemFont instead of panelFont for the same size and weight. Secondary text takes
// its colour through a palette role rather than a fixed colour, so it follows the palette.
QLabel* styledLabel(std::string_view text, double pointSize, int weight, bool secondary, QWidget* parent,
                    bool monospaced = false, bool big = false) {
  auto* label = plainLabel(text, parent);
  label->setFont(big ? systemFont(pointSize, weight, monospaced) : panelFont(pointSize, weight, monospaced));
  if (secondary) label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

// A group box of the right column; its content, `spacing` apart, starts 4 points below its title.
QVBoxLayout* panel(std::string_view title, const char* name, int spacing, QVBoxLayout* column, QWidget* parent) {
  auto* box = new QGroupBox(qs(localized(title)), parent);
  box->setObjectName(QString::fromLatin1(name));
  // Maximum keeps a box from growing past its preferred height, so spare height goes to the
  // stretch at the end of the column.
  box->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  auto* content = new QVBoxLayout(box);
  content->setContentsMargins(12, 4 + 12, 12, 12);
  content->setSpacing(spacing);
  column->addWidget(box);
  return content;
}

}  // namespace

// A row is filled once, here, and has no setter; a changed address gets a new row through
// ConnectPane::rebuildAddresses.
ConnectionHintRow::ConnectionHintRow(const ConnectionHintRowModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
  setObjectName(QStringLiteral("connectionHintRow"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  auto* symbol = new QLabel(this);
  symbol->setFixedWidth(16);
  symbol->setPixmap(symbolPixmap(model.systemImage, 14, namedColor(NamedColor::secondary, this)));
  row->addWidget(symbol);
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  column->addWidget(styledLabel(model.label, 11, 500, true, this));
  auto* address = styledLabel(model.address, 12, 400, false, this, true);
  address->setObjectName(QStringLiteral("hintAddress"));
  address->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(address);
  row->addLayout(column);
  row->addStretch(1);
  copy_ = new QPushButton(symbolIcon("doc.on.doc", QPalette::WindowText), QString(), this);
  copy_->setObjectName(QStringLiteral("copyHintAddress"));
  copy_->setFlat(true);
  showKeyboardFocus(copy_);
  setPlainToolTip(copy_, model.copyHelp);
  // The button shows only an icon, so a screen reader needs this name.
  copy_->setAccessibleName(qs(model.copyAccessibilityLabel));
  // The address is captured by value because `model` is a reference that may be gone by the time
  // of the click.
  QObject::connect(copy_, &QPushButton::clicked, this, [address = model.address] { copyToClipboard(address); });
  row->addWidget(copy_);
}

// Creates both rows without content; setRows supplies symbols, titles and actions. Row 0 is named
// as the screen recording button and row 1 as the accessibility button, so the models must come in
// that order.
PermissionSummary::PermissionSummary(std::function<void(PermissionRowModel::Action)> perform, QWidget* parent)
    : QFrame(parent), perform_(std::move(perform)) {
  setObjectName(QStringLiteral("permissionSummary"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(8);
  for (std::size_t index = 0; index < rows_.size(); ++index) {
    auto& row = rows_[index];
    auto* line = new QHBoxLayout;
    line->setSpacing(12);
    row.symbol = new QLabel(this);
    row.symbol->setFixedWidth(20);
    line->addWidget(row.symbol);
    row.title = styledLabel("", 13, 500, false, this);
    line->addWidget(row.title);
    line->addStretch(1);
    row.button = new QPushButton(this);
    row.button->setObjectName(index == 0 ? QStringLiteral("screenRecordingButton")
                                         : QStringLiteral("accessibilityButton"));
    row.button->setFlat(true);
    showKeyboardFocus(row.button);
    row.button->setCursor(Qt::PointingHandCursor);
    auto linkPalette = row.button->palette();
    linkPalette.setColor(QPalette::ButtonText, palette().color(QPalette::Link));
    row.button->setPalette(linkPalette);
    // Captures the index, not the action, so a click performs whatever action the latest setRows
    // stored for that row.
    QObject::connect(row.button, &QPushButton::clicked, this, [this, index] {
      if (perform_) perform_(rows_[index].action);
    });
    line->addWidget(row.button);
    column->addLayout(line);
  }
}

// Models equal to those last shown return at once, which spares redrawing the pixmaps on refreshes
// that change nothing here.
void PermissionSummary::setRows(const std::array<PermissionRowModel, 2>& models) {
  if (shown_ == models) return;
  shown_ = models;
  for (std::size_t index = 0; index < rows_.size(); ++index) {
    auto& row = rows_[index];
    const auto& model = models[index];
    row.action = model.action;
    row.symbol->setPixmap(symbolPixmap(model.systemImage, 16, namedColor(model.color, this)));
    setPlainText(row.title, model.title);
    row.button->setText(actionText(model.actionTitle));
  }
}

// Paints the rounded background itself and does not call QFrame's own painting, so no frame style
// would show. The colour is read from the palette at each paint.
void PermissionSummary::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), 10, 10);
  painter.fillPath(shape, palette().color(QPalette::Base));
}

// `actions_` is built from `env_`, not from the parameter, which has been moved from by then.
// Members are initialized in the order of their declaration, so `env_` must stay declared before
// `actions_`.
ConnectPane::ConnectPane(Environment environment, QWidget* parent)
    : QWidget(parent),
      env_(std::move(environment)),
      actions_({env_.coordinator, env_.analytics, [this](PermissionPane pane, bool granted, bool inputGranted) {
                  explain(pane, granted, inputGranted);
                }}) {
  setObjectName(QStringLiteral("connectPane"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  // Its buttons take the focus and scroll it into view; the area itself is no stop of its own.
  scroll->setFocusPolicy(Qt::NoFocus);
  // Lets the content take the width of the viewport, so word-wrapped labels wrap to it; with the
  // horizontal bar off, a wider content could not be scrolled to.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll);

  auto* content = new QWidget(scroll);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(24);

  auto* header = new QHBoxLayout;
  header->setSpacing(16);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(6);
  headline_ = styledLabel("", 17, 600, false, content, false, true);
  headline_->setObjectName(QStringLiteral("headline"));
  availability_ = styledLabel("", 12, 400, true, content, false, true);
  availability_->setObjectName(QStringLiteral("availability"));
  availability_->setWordWrap(true);
  titles->addWidget(headline_);
  titles->addWidget(availability_);
  header->addLayout(titles, 1);
  auto* pair = new QPushButton(symbolIcon("qrcode.viewfinder", QPalette::ButtonText),
                               actionText(localized("Pair Device")), content);
  pair->setObjectName(QStringLiteral("pairDevice"));
  QObject::connect(pair, &QPushButton::clicked, this, [this] {
    // `startPairing` may be empty, and calling an empty std::function would throw.
    if (env_.startPairing) env_.startPairing();
  });
  header->addWidget(pair, 0, Qt::AlignVCenter);
  column->addLayout(header);

  permissions_ = new PermissionSummary([this](PermissionRowModel::Action action) { actions_.perform(action); },
                                       content);
  column->addWidget(permissions_);

  auto* body = new QHBoxLayout;
  body->setSpacing(24);
  mirror_ = new CurrentMirrorPanel(env_.coordinator, content);
  body->addWidget(mirror_, 1);

  auto* right = new QWidget(content);
  right->setFixedWidth(kRightColumnWidth);
  auto* rightColumn = new QVBoxLayout(right);
  rightColumn->setContentsMargins(0, 0, 0, 0);
  rightColumn->setSpacing(16);

  auto* statusRows = panel("Status", "statusPanel", 14, rightColumn, right);
  // The loop goes over the addresses of the member pointers, so each assignment fills the member
  // itself. The rows are made without a parent and get the group box as theirs when its layout
  // takes them.
  for (auto** row : {&serviceRow_, &devicesRow_, &permissionsRow_}) {
    *row = new ReadinessRowView;
    statusRows->addWidget(*row);
  }

  auto* connectionColumn = panel("Connection", "connectionPanel", 16, rightColumn, right);
  connectionRow_ = new ReadinessRowView;
  connectionColumn->addWidget(connectionRow_);
  discoveryRow_ = new ReadinessRowView;
  discoveryRow_->setObjectName(QStringLiteral("discoveryRow"));
  connectionColumn->addWidget(discoveryRow_);
  addressList_ = new QVBoxLayout;
  addressList_->setSpacing(10);
  // Has no parent yet, and neither does the layout it joins next. It gets the group box as its
  // parent once `addressList_` is added to the connection column.
  noAddresses_ = styledLabel(localized(kNoAddressesText), 12, 400, true, nullptr);
  noAddresses_->setObjectName(QStringLiteral("noAddresses"));
  noAddresses_->setWordWrap(true);
  addressList_->addWidget(noAddresses_);
  connectionColumn->addLayout(addressList_);
  rightColumn->addStretch(1);
  body->addWidget(right);
  column->addLayout(body);
  column->addStretch(1);
  // Comes after the layout is in place: QScrollArea needs the widget to have its layout by now,
  // and it takes ownership of the widget.
  scroll->setWidget(content);

  // Set up last because refresh uses nearly every widget made above. The direct call that follows
  // fills the pane without waiting for a change in the coordinator.
  adapter_ = std::make_unique<CoordinatorRefreshAdapter>(env_.mainExecutor, env_.coordinator, [this] { refresh(); });
  refresh();
}

ConnectPane::~ConnectPane() = default;

void ConnectPane::refresh() {
  auto snapshot = connectPaneSnapshot(env_.coordinator);
  setPlainText(headline_, snapshot.headline);
  setPlainText(availability_, snapshot.availability);
  permissions_->setVisible(snapshot.showsPermissionSummary);
  // Rows are set even while the summary is hidden, so they are current when it appears.
  permissions_->setRows(snapshot.permissionRows);
  serviceRow_->setRow(snapshot.serviceRow);
  devicesRow_->setRow(snapshot.devicesRow);
  permissionsRow_->setRow(snapshot.permissionsRow);
  connectionRow_->setRow(snapshot.connectionServiceRow);
  // Without a discovery row in the snapshot the widget is hidden and keeps its old content; the
  // optional is read only when it holds a value.
  discoveryRow_->setVisible(snapshot.discoveryRow.has_value());
  if (snapshot.discoveryRow) discoveryRow_->setRow(*snapshot.discoveryRow);
  // Rebuilding only on a difference keeps the existing rows alive, and with them a text selection
  // in an address or the focus on a copy button.
  if (snapshot.addresses != shownAddresses_) rebuildAddresses(snapshot.addresses);
  mirror_->refresh();
}

void ConnectPane::rebuildAddresses(const std::vector<ConnectionHintRowModel>& addresses) {
  // Deleting a widget also takes it out of its layout. The list is cleared right after, so no
  // dangling pointers stay behind for the next rebuild.
  for (auto* row : hintRows_) delete row;
  hintRows_.clear();
  shownAddresses_ = addresses;
  for (const auto& address : addresses) {
    auto* row = new ConnectionHintRow(address);
    addressList_->addWidget(row);
    hintRows_.push_back(row);
  }
  // The placeholder label is kept and only hidden, so going from two addresses to none deletes two
  // rows and shows it again.
  noAddresses_->setVisible(addresses.empty());
}

void ConnectPane::explain(PermissionPane pane, bool granted, bool inputGranted) {
  // Removes the explanation left from an earlier call, so that two don't stand open together;
  // deleting a null pointer does nothing.
  delete explanation_.data();
  explanation_ = openPrivacySettings(pane == PermissionPane::screenCapture ? kScreenCapturePrivacyPane
                                                                           : kAccessibilityPrivacyPane,
                                     granted, this, inputGranted);
}

}  // namespace quillmere
