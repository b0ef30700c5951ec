/*
 * Draws a small rounded notice and decides where it appears. The presenter passes alerts to a
 * queue, which calls back into show() and hide(); show() fills the panel, collects the screens,
 * the tray anchor and the pointer into a placement, and moves the panel to the frame computed from
 * it. One panel serves all notices, and it keeps its current alert so that it can be drawn again
 * in new colours.
 */
#include "app/widgets/SecurityAlertPanel.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTextLayout>
#include <QVBoxLayout>

#include "app/ShownName.h"
#include "app/widgets/WidgetSupport.h"
#include "base/Localized.h"
#include "host/HostSettings.h"

namespace quillmere {

namespace {

constexpr double kCornerRadius = 12;
constexpr int kTitleLines = 2;

QColor tintColor(HostSecurityAlert::Tint tint, const QWidget* widget) {
  switch (tint) {
    case HostSecurityAlert::Tint::accent:
      return accentColor(widget);
    case HostSecurityAlert::Tint::green:
      return systemGreen();
    case HostSecurityAlert::Tint::orange:
      return systemOrange();
    case HostSecurityAlert::Tint::gray:
      // Gray leaves the switch for the final return, which also gives a value outside the
      // enumerators a colour.
      break;
  }
  return systemGray();
}

// The text in at most `lines` lines of `width`, the last one shortened at its end when the text
// goes on.
QString elidedLines(const QString& text, const QFont& font, int width, int lines) {
  QTextLayout layout(text, font);
  layout.beginLayout();
  QStringList shown;
  for (int index = 0; index < lines; ++index) {
    QTextLine line = layout.createLine();
    // The text ran out before the permitted number of lines, so the result is simply shorter.
    if (!line.isValid()) break;
    // The line's length is known only after its width is set, so this has to precede textLength().
    line.setLineWidth(width);
    QString part = text.mid(line.textStart(), line.textLength());
    // With two lines and 50 characters, a second line that starts at 22 and holds 20 ends at 42,
    // short of 50. It is then rebuilt from everything after 22, so that the ellipsis stands for
    // the rest.
    if (index == lines - 1 && line.textStart() + line.textLength() < text.size()) {
      part = QFontMetrics(font).elidedText(text.mid(line.textStart()), Qt::ElideRight, width);
    }
    shown << part.trimmed();
  }
  layout.endLayout();
  return shown.join(QLatin1Char('\n'));
}

// Takes the width and height rather than right() and bottom(), which in QRect are one less than
// the true edge: x 0 and width 1920 give a right() of 1919.
Rect toRect(const QRect& rect) {
  return {double(rect.x()), double(rect.y()), double(rect.width()), double(rect.height())};
}

}  // namespace

SecurityAlertPanel::SecurityAlertPanel()
    // A tooltip-type window: the platforms show it without activating it and leave it unmanaged.
    : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::X11BypassWindowManagerHint) {
  setObjectName(QStringLiteral("securityAlertPanel"));
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_X11DoNotAcceptFocus);
  setFocusPolicy(Qt::NoFocus);
  setFixedSize(static_cast<int>(kSecurityAlertPanelWidth), static_cast<int>(kSecurityAlertPanelHeight));

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 12, 16, 12);
  row->setSpacing(12);
  symbol_ = new QLabel(this);
  symbol_->setFixedWidth(28);
  symbol_->setAlignment(Qt::AlignCenter);
  row->addWidget(symbol_);
  auto* column = new QVBoxLayout;
  column->setSpacing(3);
  title_ = plainLabel("", this);
  title_->setObjectName(QStringLiteral("alertTitle"));
  title_->setFont(panelFont(14, 600));
  subtitle_ = plainLabel(localized("Quillmere Host is active"), this);
  subtitle_->setFont(panelFont(12));
  subtitle_->setForegroundRole(QPalette::PlaceholderText);
  column->addStretch(1);
  column->addWidget(title_);
  column->addWidget(subtitle_);
  column->addStretch(1);
  row->addLayout(column, 1);
}

// The alert is copied because a later palette change applies it again, long after the caller's
// reference may have gone.
void SecurityAlertPanel::setAlert(const HostSecurityAlert& alert) {
  alert_ = alert;
  applyAlert();
}

QString SecurityAlertPanel::titleText() const { return title_->text(); }

void SecurityAlertPanel::applyAlert() {
  symbol_->setPixmap(symbolPixmap(alert_.systemImage, 24, tintColor(alert_.tint, this)));
  // What the row leaves for the text: 340 - 16 - 28 - 12 - 16 = 268, that is, the side margins,
  // the symbol and the spacing taken off. These numbers must follow the constructor's layout, or
  // titles are cut too early or run past the edge.
  int width = static_cast<int>(kSecurityAlertPanelWidth) - 16 - 28 - 12 - 16;
  // The title may quote a phone's name or a window's title.
  title_->setText(
      elidedLines(qs(shownText(alert_.title, kShownSentenceCharacters)), title_->font(), width, kTitleLines));
}

void SecurityAlertPanel::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The symbol's pixmap has its tint painted in, so unlike the labels it does not follow a new
  // palette by itself.
  if (event->type() == QEvent::PaletteChange) applyAlert();
}

// Although the size is fixed, Qt delivers a resize event before the first show, so the mask is in
// place by then.
void SecurityAlertPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Without a compositor a window cannot be see-through; the mask cuts the corners instead.
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
  setMask(QRegion(shape.toFillPolygon().toPolygon()));
}

void SecurityAlertPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  // Half a pixel inwards, a pen one pixel wide falls on whole pixels: across a width of 340 the
  // path runs from 0.5 to 339.5 and its stroke covers 0 to 340.
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius, kCornerRadius);
  painter.fillPath(shape, palette().color(QPalette::Window));
  painter.setPen(QPen(palette().color(QPalette::Mid), 1));
  painter.drawPath(shape);
}

// The queue's callbacks hold this presenter's address, and its executor comes from env_, which is
// declared earlier and so is initialised first.
SecurityAlertPresenter::SecurityAlertPresenter(Environment environment)
    : env_(environment),
      queue_(std::make_unique<SecurityAlertQueue>(
          SecurityAlertQueue::Environment{.mainExecutor = env_.mainExecutor,
                                          .show = [this](const HostSecurityAlert& alert) { show(alert); },
                                          .hide = [this] { hide(); }})) {}

SecurityAlertPresenter::~SecurityAlertPresenter() {
  // The queue goes before the panel, because its callbacks reach panel_.
  queue_.reset();
  panel_.reset();
}

void SecurityAlertPresenter::enqueue(HostSecurityAlert alert) { queue_->enqueue(std::move(alert)); }

void SecurityAlertPresenter::updateMenuBarAnchor(const QRect& anchor) { queue_->updateMenuBarAnchor(toRect(anchor)); }

void SecurityAlertPresenter::show(const HostSecurityAlert& alert) {
  if (anchorSource_) updateMenuBarAnchor(anchorSource_());
  if (!panel_) panel_ = std::make_unique<SecurityAlertPanel>();
  panel_->setAlert(alert);

  SecurityAlertPlacement placement;
  placement.menuBarIconShown = settings::isMenuBarIconShown(env_.settings);
  // Read back from the queue, not from the anchor source, so a rectangle set through
  // updateMenuBarAnchor() counts as well.
  placement.anchor = queue_->menuBarAnchorRect();
  for (auto* screen : QGuiApplication::screens()) {
    placement.screens.push_back({toRect(screen->geometry()), toRect(screen->availableGeometry())});
  }
  // Without a primary screen, mainScreen keeps its default value.
  if (auto* primary = QGuiApplication::primaryScreen()) {
    placement.mainScreen = AlertScreen{toRect(primary->geometry()), toRect(primary->availableGeometry())};
  }
  auto pointer = QCursor::pos();
  placement.pointer = {double(pointer.x()), double(pointer.y())};
  auto frame = securityAlertPanelFrame(placement);
  panel_->move(static_cast<int>(frame.x), static_cast<int>(frame.y));
  // For a panel still visible from the previous notice this changes nothing; the new text and
  // place are already set.
  panel_->show();
  panel_->raise();
  // Paints at once instead of waiting for the event loop's next pass.
  panel_->repaint();
}

void SecurityAlertPresenter::hide() {
  // The panel is only hidden, ready for the next notice, and does not exist before the first one.
  if (panel_) panel_->hide();
}

}  // namespace quillmere
