/*
 * Presents one pairing attempt: a title and subtitle above a stack of five pages, for a code being
 * prepared, a live code, an expired code, a request awaiting approval and a failure. The buttons
 * and the address menu call the model, and refresh() reads one snapshot back from it and copies
 * that into the widgets. Callbacks from the model and the coordinator adapter, showing and
 * resizing can all lead to refresh(), so it has to bear being repeated. For that the shown...
 * members remember what is on screen, which spares redrawing pictures, refilling the menu and
 * pulling the focus away when nothing changed.
 */
#include "app/widgets/PairingFlowWidget.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/AppLocale.h"
#include "app/HostMenuCommands.h"
#include "app/PendingPairingRequestCard.h"
#include "app/ShownName.h"
#include "app/widgets/WidgetSupport.h"
#include "base/Localized.h"
#include "pairing/PairingQRCode.h"

namespace quillmere {

namespace {

// Side of the code in logical pixels. The tile label adds 16, so it measures 200 and leaves a rim
// of 8 around the code.
constexpr int kQRSide = 184;

// The object name is what ties the frame to the QFrame#card rule in the constructor's style sheet,
// which gives it its background and rounded corners. The padding is the frame's own contents
// margin, so a layout put inside starts within it.
QFrame* card(QWidget* parent, int padding) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(QStringLiteral("card"));
  frame->setAutoFillBackground(false);
  frame->setContentsMargins(padding, padding, padding, padding);
  return frame;
}

// The code at the largest size that fits the tile, each module kept sharp: the modules are whole
// pixels of the screen, also on a scaled one, where the toolkit would otherwise blur them.
QPixmap qrPixmap(const std::optional<Image>& image, double opacity, qreal pixelRatio) {
  // From here on sizes are in screen pixels, not logical ones: at a ratio of 1.5 the side is 184 *
  // 1.5 = 276. The ratio set on the tile below makes it still take up 184 logical pixels in the
  // label.
  const int side = static_cast<int>(std::lround(kQRSide * pixelRatio));
  QPixmap tile(side, side);
  tile.fill(Qt::white);
  tile.setDevicePixelRatio(pixelRatio);
  // Without a usable image the result is a plain white tile, not a null pixmap. It carries the
  // right pixel ratio too, so refresh() finds a pixmap that fits and doesn't draw it again.
  if (!image) return tile;
  auto picture = toQImage(*image);
  if (picture.isNull()) return tile;
  // Back to one pixel a module, then up by a whole factor, so every module is the same square.
  if (picture.width() % kPairingQRCodeScale == 0 && picture.height() % kPairingQRCodeScale == 0) {
    // Fast transformation picks existing pixels and doesn't blend them, so the modules stay pure
    // in colour. An image whose sides aren't both multiples of the scale can't be reduced evenly
    // and is used as it came.
    picture = picture.scaled(picture.width() / kPairingQRCodeScale, picture.height() / kPairingQRCodeScale,
                             Qt::IgnoreAspectRatio, Qt::FastTransformation);
  }
  // Integer division gives the largest whole factor that fits: for a side of 276 and a picture of
  // 41 pixels it is 6, so the code becomes 246 wide. A picture larger than the tile gives 0,
  // raised to 1; it then fails the size test below and is shrunk to the tile with its proportions
  // kept, the one case where modules may come out uneven.
  int factor = std::max(1, std::min(side / picture.width(), side / picture.height()));
  auto scaled = picture.width() * factor <= side && picture.height() * factor <= side
                    ? picture.scaled(picture.width() * factor, picture.height() * factor, Qt::IgnoreAspectRatio,
                                     Qt::FastTransformation)
                    : picture.scaled(side, side, Qt::KeepAspectRatio, Qt::FastTransformation);
  QPainter painter(&tile);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter.setOpacity(opacity);
  // In the tile's own pixels.
  painter.scale(1 / pixelRatio, 1 / pixelRatio);
  // The painter's scale has cancelled the tile's pixel ratio, so one picture pixel lands on one
  // screen pixel. The position must therefore be in screen pixels as well: (276 - 246) / 2 = 15
  // from the left and top. With an odd remainder the spare pixel goes to the right and bottom.
  painter.drawImage((side - scaled.width()) / 2, (side - scaled.height()) / 2, scaled);
  return tile;
}

// The name must be one that the constructor's style sheet lists, or the tile loses its white
// background. The fixed size keeps the layout still while the pixmap is replaced, and refreshing
// relies on it to centre the expired badge.
QLabel* qrTileLabel(QWidget* parent, const QString& name) {
  auto* tile = new QLabel(parent);
  tile->setObjectName(name);
  tile->setFixedSize(kQRSide + 16, kQRSide + 16);
  tile->setAlignment(Qt::AlignCenter);
  return tile;
}

// Uses a palette role for the dimmer text instead of a fixed colour, so the label follows the
// palette in light and dark themes.
QLabel* secondaryLabel(std::string_view text, double pointSize, QWidget* parent) {
  auto* label = plainLabel(text, parent);
  label->setFont(systemFont(pointSize));
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

// A card as tall as its content on a page of the body; the page's remaining height stays empty.
QWidget* topAlignedPage(QWidget* body, QWidget* card) {
  // Adding the card to this page's layout also makes the page its parent, in place of the body.
  // The page is therefore what has to go into the stack, not the card.
  auto* page = new QWidget(body);
  auto* pageLayout = new QVBoxLayout(page);
  pageLayout->setContentsMargins(0, 0, 0, 0);
  pageLayout->addWidget(card);
  pageLayout->addStretch(1);
  return page;
}

}  // namespace

// The order matters. The model comes first because the buttons' handlers use it, then the pages,
// then the first refresh, and last the adapter, whose callback refreshes too. The model's changed
// callback ends in refresh() as well, which touches widgets from all the pages, so it can't run
// usefully until they are built.
PairingFlowWidget::PairingFlowWidget(Environment environment, QWidget* parent)
    : QWidget(parent), env_(std::move(environment)) {
  model_ = std::make_unique<PairingFlowModel>(
      PairingFlowModel::Environment{.coordinator = env_.coordinator,
                                    .mainExecutor = env_.mainExecutor,
                                    .clock = env_.clock,
                                    .copySecretText = [](const std::string& link) { copyToClipboard(link, true); },
                                    .dismiss =
                                        [this] {
                                          // The owner may leave this callback empty, and calling
                                          // an empty std::function throws.
                                          if (env_.dismiss) env_.dismiss();
                                        },
                                    .changed = [this] { refresh(); }});

  setObjectName(QStringLiteral("pairingFlow"));
  // The selectors match object names given to the widgets further down. Renaming a widget without
  // changing its rule here silently drops its look.
  setStyleSheet(QStringLiteral(
      "QFrame#card { background: palette(base); border-radius: 10px; }"
      "QLabel#qrTile, QLabel#expiredQRTile { background: white; border-radius: 8px; }"
      "QFrame#expiredBadge { background: palette(window); border-radius: 16px; }"
      "QLabel#pendingIcon { background: palette(base); border: 1px solid palette(midlight); border-radius: 14px; }"));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* header = new QWidget(this);
  auto* headerLayout = new QVBoxLayout(header);
  headerLayout->setContentsMargins(24, 16, 24, 16);
  headerLayout->setSpacing(4);
  title_ = plainLabel("", header);
  title_->setFont(systemFont(17, 600));
  subtitle_ = secondaryLabel("", 12, header);
  subtitle_->setObjectName(QStringLiteral("pairingSubtitle"));
  headerLayout->addWidget(title_);
  headerLayout->addWidget(subtitle_);
  layout->addWidget(header);

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  layout->addWidget(divider);

  auto* bodyHolder = new QWidget(this);
  auto* bodyLayout = new QVBoxLayout(bodyHolder);
  bodyLayout->setContentsMargins(24, 16, 24, 16);
  body_ = new QStackedWidget(bodyHolder);
  bodyLayout->addWidget(body_);
  layout->addWidget(bodyHolder, 1);

  preparing_ = card(body_, 16);
  auto* preparingLayout = new QHBoxLayout(preparing_);
  preparingLayout->setSpacing(12);
  auto* spinner = new QProgressBar(preparing_);
  // An empty range turns the progress bar into a busy indicator, as there is no measurable
  // progress to show.
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setFixedSize(48, 10);
  preparingLayout->addWidget(spinner);
  auto* preparingText = secondaryLabel(localized("Preparing pairing code..."), 12, preparing_);
  preparingText->setObjectName(QStringLiteral("preparingText"));
  preparingLayout->addWidget(preparingText);
  preparingLayout->addStretch(1);
  auto* preparingPage = topAlignedPage(body_, preparing_);

  // The pending and failed members hold the page around the card, since their makers wrap it to
  // keep it at its content's height. The code and expired members hold the card itself, which
  // fills the body.
  codeCard_ = makeCodeCard();
  expiredCard_ = makeExpiredCard();
  pendingCard_ = makePendingCard();
  failedCard_ = makeFailedCard();
  // The order of these calls sets the page numbers that refresh() switches to: 0 preparing, 1
  // code, 2 expired, 3 pending, 4 failed. Adding or moving a page means changing that switch too.
  body_->addWidget(preparingPage);
  body_->addWidget(codeCard_);
  body_->addWidget(expiredCard_);
  body_->addWidget(pendingCard_);
  body_->addWidget(failedCard_);

  // Fills the still empty labels before the widget is first seen. This can already call the
  // owner's heightChanged, before the constructor has returned, so that callback must not count on
  // having a pointer to this widget.
  refresh();
  adapter_ = std::make_unique<CoordinatorRefreshAdapter>(env_.mainExecutor, env_.coordinator, [this] { refresh(); });
}

PairingFlowWidget::~PairingFlowWidget() = default;

// Builds the text and button column shared by the failed and expired cards, with Cancel and retry
// already wired to the model. The caller makes the explanation label, so it can keep a pointer and
// change the text later. The retry button is returned because the caller names it and refresh()
// makes it the default button.
QPushButton* PairingFlowWidget::addRetryColumn(QFrame* frame, QHBoxLayout* row, std::string_view title,
                                               QLabel* explanation, std::string_view retryTitle) {
  auto* details = new QVBoxLayout;
  details->setSpacing(12);
  auto* heading = plainLabel(title, frame);
  heading->setFont(systemFont(13, 600));
  details->addWidget(heading);
  explanation->setWordWrap(true);
  details->addWidget(explanation);
  details->addStretch(1);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  auto* cancel = new QPushButton(actionText(localized("Cancel")), frame);
  QObject::connect(cancel, &QPushButton::clicked, this, [this] { model_->cancel(); });
  auto* retry = new QPushButton(symbolIcon("arrow.clockwise", QPalette::ButtonText), actionText(retryTitle), frame);
  // The card's default button: the style draws it the same with and without the focus.
  showKeyboardFocus(retry);
  QObject::connect(retry, &QPushButton::clicked, this, [this] { model_->startOver(); });
  buttons->addWidget(cancel);
  buttons->addWidget(retry);
  buttons->addStretch(1);
  details->addLayout(buttons);
  row->addLayout(details, 1);
  return retry;
}

// The explanation starts empty and is filled by refresh() from the snapshot's codeProblem. It is
// made before the column because addRetryColumn puts it into its layout.
QWidget* PairingFlowWidget::makeFailedCard() {
  auto* frame = card(body_, 16);
  auto* row = new QHBoxLayout(frame);
  row->setSpacing(12);
  auto* symbol = new QLabel(frame);
  symbol->setPixmap(symbolPixmap("exclamationmark.triangle.fill", 20, systemOrange()));
  row->addWidget(symbol, 0, Qt::AlignTop);
  codeProblem_ = secondaryLabel("", 12, frame);
  codeProblem_->setObjectName(QStringLiteral("codeProblem"));
  tryAgain_ = addRetryColumn(frame, row, localized("No Pairing Code"), codeProblem_, localized("Try Again"));
  tryAgain_->setObjectName(QStringLiteral("tryAgain"));
  // As tall as its content, like the preparing row it stands in for.
  return topAlignedPage(body_, frame);
}

// Lays out the page for a live code, with the tile on the left and texts, address picker and
// buttons on the right. The picture, the expiry and status lines, the copy button's title and the
// menu entries are left blank here, as refresh() supplies them.
QWidget* PairingFlowWidget::makeCodeCard() {
  auto* frame = card(body_, 16);
  auto* row = new QHBoxLayout(frame);
  row->setSpacing(24);
  qrTile_ = qrTileLabel(frame, QStringLiteral("qrTile"));
  qrTile_->setAccessibleName(qs(localized("Pairing QR code")));
  qrTile_->setAccessibleDescription(qs(localized("Scan it with the Quillmere app on the phone.")));
  row->addWidget(qrTile_, 0, Qt::AlignTop);

  auto* details = new QVBoxLayout;
  details->setSpacing(12);
  auto* titleBlock = new QVBoxLayout;
  titleBlock->setSpacing(4);
  auto* scanTitle = plainLabel(localized("Scan This Code"), frame);
  scanTitle->setFont(systemFont(13, 600));
  titleBlock->addWidget(scanTitle);
  expiresLine_ = secondaryLabel("", 13, frame);
  expiresLine_->setObjectName(QStringLiteral("expiresLine"));
  titleBlock->addWidget(expiresLine_);
  details->addLayout(titleBlock);

  auto* statusRow = new QHBoxLayout;
  statusRow->setSpacing(6);
  statusIcon_ = new QLabel(frame);
  statusIcon_->setPixmap(symbolPixmap("info.circle", 14, namedColor(NamedColor::secondary, this)));
  statusMessage_ = secondaryLabel("", 12, frame);
  statusMessage_->setWordWrap(true);
  // Room for three wrapped lines, so a long message can't stretch the card: with a line spacing of
  // 16 the limit is 50 pixels. The font has to be set before this, as the limit is measured from
  // it; secondaryLabel has done so.
  statusMessage_->setMaximumHeight(statusMessage_->fontMetrics().lineSpacing() * 3 + 2);
  statusRow->addWidget(statusIcon_, 0, Qt::AlignTop);
  statusRow->addWidget(statusMessage_, 1);
  details->addLayout(statusRow);

  // A widget of its own, not just a layout, so that the picker and its caption can be hidden
  // together with one call.
  endpointSection_ = new QWidget(frame);
  auto* endpointLayout = new QVBoxLayout(endpointSection_);
  endpointLayout->setContentsMargins(0, 0, 0, 0);
  endpointLayout->setSpacing(4);
  auto* pickerRow = new QHBoxLayout;
  auto* addressLabel = plainLabel(localized("Address"), endpointSection_);
  pickerRow->addWidget(addressLabel);
  endpointMenu_ = new QComboBox(endpointSection_);
  addressLabel->setBuddy(endpointMenu_);
  endpointMenu_->setAccessibleName(qs(localized("Address")));
  setPlainToolTip(endpointMenu_, localized("The address your iPhone uses to reach this computer while pairing"));
  // The width is worked out from 16 characters and not from the longest entry, so a long address
  // in the list doesn't widen the card.
  endpointMenu_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  endpointMenu_->setMinimumContentsLength(16);
  pickerRow->addWidget(endpointMenu_, 1);
  endpointLayout->addLayout(pickerRow);
  tailscaleCaption_ = secondaryLabel(localized("Pairing from another location? Choose Tailscale."), 11,
                                     endpointSection_);
  tailscaleCaption_->setWordWrap(true);
  endpointLayout->addWidget(tailscaleCaption_);
  details->addWidget(endpointSection_);
  // The activated signal reports a choice made by the person, not one set by code, and the flag
  // also shuts out anything that happens while the menu is refilled. The "Other Networks" heading
  // was added without data, so its value is invalid and is ignored. The automatic entry does carry
  // a string, so it passes this test and reaches the model.
  QObject::connect(endpointMenu_, &QComboBox::activated, this, [this](int index) {
    if (updatingMenu_) return;
    auto value = endpointMenu_->itemData(index);
    if (!value.isValid()) return;
    model_->chooseEndpoint(value.toString().toStdString());
  });

  details->addStretch(1);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  // Kept in a member as well, because focusCard() falls back to this button while the copy button
  // is disabled.
  auto* cancel = cancel_ = new QPushButton(actionText(localized("Cancel Pairing")), frame);
  QObject::connect(cancel, &QPushButton::clicked, this, [this] { model_->cancel(); });
  copyButton_ = new QPushButton(frame);
  copyButton_->setObjectName(QStringLiteral("copyCode"));
  setPlainToolTip(copyButton_, localized("Copy the pairing code to paste into Quillmere on an iPhone that can't scan"));
  QObject::connect(copyButton_, &QPushButton::clicked, this, [this] { model_->copyPairingCode(); });
  buttons->addWidget(cancel);
  buttons->addWidget(copyButton_);
  buttons->addStretch(1);
  details->addLayout(buttons);
  row->addLayout(details, 1);
  return frame;
}

QWidget* PairingFlowWidget::makeExpiredCard() {
  auto* frame = card(body_, 16);
  auto* row = new QHBoxLayout(frame);
  row->setSpacing(24);
  expiredTile_ = qrTileLabel(frame, QStringLiteral("expiredQRTile"));
  expiredTile_->setAccessibleName(qs(localized("Expired pairing QR code")));
  // A child of the tile that lies over the picture and belongs to no layout, so nothing places it
  // automatically. Its size and position are set in refresh().
  expiredBadge_ = new QFrame(expiredTile_);
  expiredBadge_->setObjectName(QStringLiteral("expiredBadge"));
  auto* badgeLayout = new QHBoxLayout(expiredBadge_);
  badgeLayout->setContentsMargins(12, 8, 12, 8);
  badgeLayout->setSpacing(6);
  auto* badgeIcon = new QLabel(expiredBadge_);
  badgeIcon->setPixmap(symbolPixmap("exclamationmark.triangle.fill", 14, systemOrange()));
  auto* badgeText = plainLabel(localized("Expired"), expiredBadge_);
  badgeText->setFont(systemFont(13, 600));
  badgeText->setStyleSheet(QStringLiteral("color: rgb(230,126,0); background: transparent;"));
  badgeLayout->addWidget(badgeIcon);
  badgeLayout->addWidget(badgeText);
  row->addWidget(expiredTile_, 0, Qt::AlignTop);

  startOver_ = addRetryColumn(frame, row, localized("Code Expired"),
                              secondaryLabel(localized("Start over to create a fresh pairing code."), 12, frame),
                              localized("Start Over"));
  startOver_->setObjectName(QStringLiteral("startOver"));
  return frame;
}

// Builds the approval card. What depends on the request is left empty for refreshPendingCard(),
// while the wording that stays the same is set here.
QWidget* PairingFlowWidget::makePendingCard() {
  auto* frame = card(body_, 24);
  auto* column = new QVBoxLayout(frame);
  column->setSpacing(20);

  auto* top = new QHBoxLayout;
  top->setSpacing(16);
  pendingIcon_ = new QLabel(frame);
  pendingIcon_->setObjectName(QStringLiteral("pendingIcon"));
  pendingIcon_->setFixedSize(64, 64);
  pendingIcon_->setAlignment(Qt::AlignCenter);
  top->addWidget(pendingIcon_, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(8);
  pendingHeading_ = plainLabel("", frame);
  pendingHeading_->setObjectName(QStringLiteral("pendingHeading"));
  pendingHeading_->setFont(systemFont(15, 600));
  pendingHeading_->setWordWrap(true);
  // Two lines at most, in step with the two lines that fitPendingHeading() shortens the name for.
  // Changing one without the other would cut the sentence off or leave room unused. The font must
  // be set first, as the limit is measured from it.
  pendingHeading_->setMaximumHeight(pendingHeading_->fontMetrics().lineSpacing() * 2 + 2);
  auto* description =
      secondaryLabel(localized("Allow this device to connect to this computer and control mirrored apps."), 12, frame);
  description->setWordWrap(true);
  texts->addWidget(pendingHeading_);
  texts->addWidget(description);
  top->addLayout(texts, 1);
  column->addLayout(top);

  // Hands both labels back through the reference parameters so they can be filled later. A value
  // in the fixed-width font stays on one line, because refreshPendingCard() shortens it in the
  // middle; the other kind wraps.
  auto metadataRow = [&](std::string_view title, std::string_view icon, QLabel*& iconLabel, QLabel*& value, bool mono) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    iconLabel = new QLabel(frame);
    iconLabel->setFixedWidth(18);
    iconLabel->setPixmap(symbolPixmap(icon, 14, namedColor(NamedColor::secondary, this)));
    auto* titleLabel = secondaryLabel(title, 12, frame);
    titleLabel->setFont(systemFont(12, 500));
    titleLabel->setMinimumWidth(64);
    value = plainLabel("", frame);
    value->setFont(systemFont(mono ? 12 : 13, 400, mono));
    value->setWordWrap(!mono);
    row->addWidget(iconLabel);
    row->addWidget(titleLabel);
    row->addWidget(value, 1);
    column->addLayout(row);
  };
  auto* rows = new QVBoxLayout;
  rows->setSpacing(12);
  column->addLayout(rows);
  // This icon is the same for all requests, so no member keeps it; the frame owns the label. The
  // device's icon does change with the request and is kept.
  QLabel* endpointIcon = nullptr;
  metadataRow(localized("Device"), "iphone", pendingDeviceIcon_, pendingDeviceValue_, false);
  metadataRow(localized("Endpoint"), "network", endpointIcon, pendingEndpointValue_, true);

  auto* divider = new QFrame(frame);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  column->addWidget(divider);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(12);
  auto* reject = reject_ = new QPushButton(actionText(localized("Reject")), frame);
  reject->setObjectName(QStringLiteral("reject"));
  reject->setMinimumHeight(32);
  QObject::connect(reject, &QPushButton::clicked, this, [this] { model_->rejectPairing(); });
  auto* allow = allow_ = new QPushButton(symbolIcon("checkmark.circle.fill", Qt::white),
                                         actionText(localized("Allow Pairing")), frame);
  allow->setObjectName(QStringLiteral("allowPairing"));
  allow->setMinimumHeight(32);
  // Drawn by hand, so its focus and disabled looks are too: the focus ring in the text colour
  // stands out on the accent in light and dark themes alike.
  QColor accent = accentColor(this);
  // The disabled look is the accent at 45 percent opacity. It is written out with HexArgb because
  // the plain colour name would drop the alpha. Both colours are read once, here, and become fixed
  // text in the style sheet.
  QColor faded = accent;
  faded.setAlphaF(0.45);
  allow->setStyleSheet(
      QStringLiteral(
          "QPushButton#allowPairing { background: %1; color: white; border: 2px solid %1; border-radius: 6px;"
          " padding: 2px 12px; }"
          "QPushButton#allowPairing:focus { border-color: palette(window-text); }"
          "QPushButton#allowPairing:disabled { background: %2; border-color: transparent; }")
          .arg(accent.name(), faded.name(QColor::HexArgb)));
  QObject::connect(allow, &QPushButton::clicked, this, [this] { model_->allowPairing(); });
  // Beside the button it explains, in space the row has anyway, so nothing moves under the
  // pointer when a newer request replaces the card.
  pendingReplacedNotice_ = plainLabel("", frame);
  pendingReplacedNotice_->setObjectName(QStringLiteral("pendingReplacedNotice"));
  pendingReplacedNotice_->setFont(systemFont(12, 600));
  pendingReplacedNotice_->setStyleSheet(QStringLiteral("color: %1;").arg(systemOrange().name()));
  pendingReplacedNotice_->setWordWrap(true);
  pendingReplacedNotice_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // Ignoring the width hint lets the notice take whatever lies between the two buttons and wrap
  // there, so a long text can't push them apart.
  pendingReplacedNotice_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // sizePolicy() returns a copy, so the changed policy has to be set again to take effect.
  // Retaining the size keeps the notice's place in the row while it is hidden.
  auto retained = pendingReplacedNotice_->sizePolicy();
  retained.setRetainSizeWhenHidden(true);
  pendingReplacedNotice_->setSizePolicy(retained);
  pendingReplacedNotice_->hide();
  buttons->addWidget(reject);
  buttons->addWidget(pendingReplacedNotice_, 1);
  buttons->addWidget(allow);
  column->addLayout(buttons);
  return topAlignedPage(body_, frame);
}

// The snapshot is taken after appeared(), so it includes what that call changed. Qt also delivers
// show and hide events when a window is restored or minimised, so the model can hear of appearing
// and disappearing several times in the life of one widget.
void PairingFlowWidget::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  model_->appeared();
  refresh();
}

void PairingFlowWidget::hideEvent(QHideEvent* event) {
  model_->disappeared();
  QWidget::hideEvent(event);
}

// Refills the menu when its entries differ from those last shown; otherwise the list is left
// alone, even if it is open. The chosen value is not part of that comparison, as the selection is
// set again on each call. The order is automatic, a separator, the candidates and, if there are
// other networks, a second separator, a heading and their entries.
void PairingFlowWidget::refreshEndpointMenu(const PairingFlowSnapshot& snapshot) {
  endpointSection_->setVisible(snapshot.showsEndpointSection);
  tailscaleCaption_->setVisible(snapshot.showsTailscaleCaption);
  updatingMenu_ = true;
  if (!(shownMenu_.automatic == snapshot.endpointMenu.automatic &&
        shownMenu_.candidates == snapshot.endpointMenu.candidates &&
        shownMenu_.otherNetworks == snapshot.endpointMenu.otherNetworks)) {
    endpointMenu_->clear();
    endpointMenu_->addItem(qs(snapshot.endpointMenu.automatic.title), QString());
    endpointMenu_->insertSeparator(endpointMenu_->count());
    for (const auto& entry : snapshot.endpointMenu.candidates) endpointMenu_->addItem(qs(entry.title), qs(entry.value));
    if (!snapshot.endpointMenu.otherNetworks.empty()) {
      endpointMenu_->insertSeparator(endpointMenu_->count());
      endpointMenu_->addItem(actionText(localized("Other Networks")));
      // The heading is the item just added, so it is the last one. Without flags it can be neither
      // picked nor highlighted. Should the menu have another kind of model, the cast gives null
      // and the heading stays an ordinary entry, which the handler still ignores for its missing
      // data.
      if (auto* items = qobject_cast<QStandardItemModel*>(endpointMenu_->model())) {
        auto* header = items->item(endpointMenu_->count() - 1);
        header->setFlags(Qt::NoItemFlags);
        auto font = header->font();
        font.setBold(true);
        header->setFont(font);
      }
      for (const auto& entry : snapshot.endpointMenu.otherNetworks)
        endpointMenu_->addItem(qs(entry.title), qs(entry.value));
    }
  }
  shownMenu_ = snapshot.endpointMenu;
  // An index of -1 leaves the box with no entry selected. That happens when nothing is chosen, and
  // also when the chosen value is no longer in the list, since findData() returns -1 then.
  int chosen = -1;
  if (snapshot.endpointMenu.chosenValue) chosen = endpointMenu_->findData(qs(*snapshot.endpointMenu.chosenValue));
  endpointMenu_->setCurrentIndex(chosen);
  updatingMenu_ = false;
}

// The buttons and the notice are updated each time, as they can change while the same request
// stays on show. The rest is redrawn for a different request only. When there is no request the
// old texts stay in place.
void PairingFlowWidget::refreshPendingCard(const PairingFlowSnapshot& snapshot) {
  allow_->setEnabled(snapshot.decisionEnabled);
  reject_->setEnabled(snapshot.decisionEnabled);
  pendingReplacedNotice_->setVisible(snapshot.replacedNotice.has_value());
  setPlainText(pendingReplacedNotice_, snapshot.replacedNotice.value_or(""));
  if (!snapshot.pendingRequest) return;
  auto card = PendingPairingRequestCard::make(*snapshot.pendingRequest);
  if (shownPending_ == snapshot.pendingRequest) return;
  shownPending_ = snapshot.pendingRequest;
  pendingIcon_->setPixmap(symbolPixmap(card.symbolName, 40, systemGreen()));
  pendingDeviceIcon_->setPixmap(symbolPixmap(card.deviceRow.systemImage, 14, namedColor(NamedColor::secondary, this)));
  setPlainText(pendingDeviceValue_, card.deviceRow.value);
  auto endpoint = qs(card.endpointRow.value);
  // Shortened in the middle so that both ends of the endpoint stay readable within 360 pixels. The
  // tooltip holds the whole value.
  pendingEndpointValue_->setText(pendingEndpointValue_->fontMetrics().elidedText(endpoint, Qt::ElideMiddle, 360));
  setPlainToolTip(pendingEndpointValue_, card.endpointRow.value);
  // The format and name are kept so that a resize can fit the heading again without a new
  // snapshot.
  shownHeadingFormat_ = card.headingFormat;
  shownHeadingName_ = card.name;
  fitPendingHeading();
}

void PairingFlowWidget::fitPendingHeading() {
  // The heading's room is the card's text column; a name too long for two lines is shortened, so
  // that " wants to pair" always shows.
  const int width = pendingHeading_->width() > 0 ? pendingHeading_->width() : pendingHeading_->sizeHint().width();
  const QString heading = sentenceWithFittedName(shownHeadingFormat_, shownHeadingName_, pendingHeading_->font(), width,
                                                 2);
  pendingHeading_->setText(heading);
  // Assistive technology gets the sentence with the full name, even where the visible one is
  // shortened.
  pendingHeading_->setAccessibleName(qs(localizedWithArgument(shownHeadingFormat_, shownHeadingName_)));
}

void PairingFlowWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The names are fitted to the room there is.
  if (!shownPending_) return;
  fitPendingHeading();
  // Needed for the subtitle, which is fitted to its width in refresh(). That call would not refit
  // the heading, because refreshPendingCard() returns early for a request already shown; hence the
  // separate call before it.
  refresh();
}

// Moves the keyboard focus to the main button of the phase's card. Preparing has no button, so the
// focus stays where it is. A disabled button is passed over too: a request that arrives with the
// decision still disabled gets its focus from a later refresh, once the button is enabled.
void PairingFlowWidget::focusCard(PairingOfferPhase phase) {
  QPushButton* wanted = nullptr;
  switch (phase) {
    case PairingOfferPhase::pending:
      wanted = allow_;
      break;
    case PairingOfferPhase::expired:
      wanted = startOver_;
      break;
    case PairingOfferPhase::failed:
      wanted = tryAgain_;
      break;
    case PairingOfferPhase::active:
      wanted = copyButton_->isEnabled() ? copyButton_ : cancel_;
      break;
    case PairingOfferPhase::preparing:
      break;
  }
  if (wanted && wanted->isEnabled()) wanted->setFocus(Qt::OtherFocusReason);
}

// Brings all the widgets in line with one snapshot. Focus comes near the end because it depends on
// earlier steps: the right page must be on top and the buttons must already have their new enabled
// state.
void PairingFlowWidget::refresh() {
  auto snapshot = model_->snapshot();
  setPlainText(title_, snapshot.title);
  setPlainText(subtitle_, snapshot.subtitle);
  // Replaces the plain subtitle set just above with one whose name is shortened to fit. If the
  // label has no width yet, the content width less the header's margins of 24 on both sides stands
  // in for it.
  if (snapshot.pendingRequest) {
    // One line, however long the phone's name.
    subtitle_->setText(
        sentenceWithFittedName(localized("%@ is waiting for approval."),
                               shownName(snapshot.pendingRequest->request.phoneIdentity.displayName), subtitle_->font(),
                               subtitle_->width() > 0 ? subtitle_->width() : kPairingContentWidth - 48, 1));
    subtitle_->setAccessibleName(qs(snapshot.subtitle));
  }
  setPlainText(codeProblem_, snapshot.codeProblem.value_or(""));
  switch (snapshot.phase) {
    case PairingOfferPhase::preparing:
      body_->setCurrentIndex(0);
      break;
    case PairingOfferPhase::failed:
      body_->setCurrentIndex(4);
      break;
    case PairingOfferPhase::active:
      body_->setCurrentIndex(1);
      break;
    case PairingOfferPhase::expired:
      body_->setCurrentIndex(2);
      break;
    case PairingOfferPhase::pending:
      body_->setCurrentIndex(3);
      break;
  }
  // Images are compared by their pixel buffer's address, not by content. Holding the shared
  // pointer in shownQRPixels_ keeps the old buffer alive, so a new one can't turn up at the same
  // address and pass for unchanged.
  std::shared_ptr<const PixelBytes> pixels = snapshot.qrImage ? snapshot.qrImage->pixels : nullptr;
  const qreal pixelRatio = devicePixelRatioF();
  // The null test covers the first refresh without an image, where both pointers are null and the
  // white tile still has to be drawn. The ratio test redraws the code after a move to a screen
  // with another scale, at the next refresh.
  if (pixels != shownQRPixels_ || qrTile_->pixmap().isNull() || qrTile_->pixmap().devicePixelRatio() != pixelRatio) {
    shownQRPixels_ = std::move(pixels);
    qrTile_->setPixmap(qrPixmap(snapshot.qrImage, 1.0, pixelRatio));
    // The same code, faint at 18 percent opacity, as a backdrop for the badge.
    expiredTile_->setPixmap(qrPixmap(snapshot.qrImage, 0.18, pixelRatio));
  }
  // The badge must take its final size before it can be centred: one 100 wide goes to x = (200 -
  // 100) / 2 = 50.
  expiredBadge_->adjustSize();
  expiredBadge_->move((expiredTile_->width() - expiredBadge_->width()) / 2,
                      (expiredTile_->height() - expiredBadge_->height()) / 2);
  expiredBadge_->raise();
  setPlainText(expiresLine_, snapshot.expiresLine);
  statusIcon_->setVisible(snapshot.statusMessage.has_value());
  statusMessage_->setVisible(snapshot.statusMessage.has_value());
  setPlainText(statusMessage_, snapshot.statusMessage.value_or(""));
  refreshEndpointMenu(snapshot);
  copyButton_->setText(actionText(snapshot.copyTitle));
  if (snapshot.copySymbol != shownCopySymbol_) {
    shownCopySymbol_ = snapshot.copySymbol;
    copyButton_->setIcon(symbolIcon(snapshot.copySymbol, QPalette::ButtonText));
  }
  copyButton_->setEnabled(snapshot.copyEnabled);
  // Must be read before refreshPendingCard() overwrites it. If the button was disabled and the
  // snapshot enables the decision, the old false and the new true together mark the moment to give
  // the focus back. Read afterwards, both would be true and the change would be missed.
  const bool decisionWasEnabled = allow_->isEnabled();
  refreshPendingCard(snapshot);
  // A new card, or the decision back after a replaced request's pause, starts at its default
  // button; a focus the person moved within a card stays where they put it.
  if (snapshot.phase != shownPhase_) {
    shownPhase_ = snapshot.phase;
    // One default button per dialog: the one of the card on show, set only when the card comes
    // up. A button the person moves the focus to answers Return while it has the focus, as the
    // focus shows; setting the default again on every refresh would take Return back from it.
    startOver_->setDefault(snapshot.phase == PairingOfferPhase::expired);
    allow_->setDefault(snapshot.phase == PairingOfferPhase::pending);
    tryAgain_->setDefault(snapshot.phase == PairingOfferPhase::failed);
    focusCard(snapshot.phase);
  } else if (snapshot.phase == PairingOfferPhase::pending && !decisionWasEnabled && snapshot.decisionEnabled) {
    focusCard(snapshot.phase);
  }
  // The new height is stored before the owner is told. If the owner resizes the widget at once and
  // so causes another refresh(), that call finds the height unchanged and doesn't report it again.
  if (snapshot.height != height_) {
    height_ = snapshot.height;
    if (env_.heightChanged) env_.heightChanged(height_);
  }
}

}  // namespace quillmere
