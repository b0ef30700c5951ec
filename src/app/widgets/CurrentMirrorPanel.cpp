/*
 * Shows what is being streamed: the window's icon and titles, a live picture or a text in its
 * place, and a status row. CurrentMirrorPanel::refresh() pulls all of this from the coordinator
 * and passes it to the child widgets, and comparisons with what was last shown keep unchanged
 * parts from being rebuilt. A picture goes down through CapturePreview, which works out its
 * rectangle, to the child PreviewPicture, which paints it. The room for a picture travels the
 * other way: CapturePreview measures it while painting and reports it through an observer to the
 * coordinator.
 */
#include "app/widgets/CurrentMirrorPanel.h"

#include <cmath>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/widgets/WidgetSupport.h"
#include "base/Localized.h"

namespace quillmere {

namespace {

QLabel* textLabel(QWidget* parent, double pointSize, int weight, bool secondary) {
  auto* label = plainLabel("", parent);
  label->setFont(panelFont(pointSize, weight));
  if (secondary) label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

}  // namespace

// A one-line label that shortens its text at the end rather than growing its column.
class ElidedLabel final : public QLabel {
 public:
  explicit ElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    // With the width hint ignored, a long title cannot widen the column, and setting a shortened
    // text during a resize cannot change the width again.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }
  void setFullText(std::string_view text) {
    full_ = qs(text);
    // The whole text, however much of it shows.
    setAccessibleName(full_);
    setPlainToolTip(this, text);
    updateText();
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    updateText();
  }

 private:
  // Shortens from full_ and not from text(), which may already be cut, so the words come back when
  // the label grows.
  void updateText() { setText(fontMetrics().elidedText(full_, Qt::ElideRight, width())); }
  QString full_;
};

ReadinessRowView::ReadinessRowView(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  symbol_ = new QLabel(this);
  symbol_->setFixedWidth(20);
  symbol_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  row->addWidget(symbol_, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  title_ = textLabel(this, 12, 500, false);
  title_->setObjectName(QStringLiteral("readinessTitle"));
  detail_ = textLabel(this, 11, 400, true);
  detail_->setObjectName(QStringLiteral("readinessDetail"));
  detail_->setWordWrap(true);
  detail_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // At most three lines.
  detail_->setMaximumHeight(detail_->fontMetrics().lineSpacing() * 3);
  column->addWidget(title_);
  column->addWidget(detail_);
  row->addLayout(column, 1);
}

void ReadinessRowView::setRow(const ReadinessRow& row) {
  // The title check lets the first call through even when the row equals the default-constructed
  // row_; without it the labels would stay blank.
  if (row == row_ && !title_->text().isEmpty()) return;
  row_ = row;
  symbol_->setPixmap(symbolPixmap(row.systemImage, 16, namedColor(row.color, this)));
  setPlainText(title_, row.title);
  setPlainText(detail_, row.detail);
  setPlainToolTip(detail_, row.detail);
}

// The picture, over the preview's inside: it paints all of its rectangle, so that a new picture
// (several a second while streaming) repaints only it, and not the panel and its frame beneath.
class PreviewPicture final : public QWidget {
 public:
  explicit PreviewPicture(CapturePreview* preview) : QWidget(preview), preview_(preview) {
    setObjectName(QStringLiteral("previewPicture"));
    // Qt then paints nothing beneath this widget, so paintEvent() has to fill the whole rectangle,
    // even when there is no picture to draw.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // The preview's inside, which shows at the picture's rounded corners and any part of a pixel
    // around it.
    painter.fillRect(rect(), palette().color(QPalette::Base));
    const QImage& picture = preview_->picture();
    // In the preview's coordinates until the translate() below, so that the rounding to whole
    // pixels is done from the preview's corner.
    QRectF target = preview_->pictureRect();
    if (picture.isNull() || target.isEmpty()) return;
    const qreal ratio = devicePixelRatioF();
    // A picture made for the room it has is drawn pixel for pixel, from a whole pixel: scaling it,
    // even by a hair, would cost a smooth transform of the whole picture at every repaint.
    const bool madeForRoom = std::abs(target.width() * ratio - picture.width()) < 1 &&
                             std::abs(target.height() * ratio - picture.height()) < 1;
    // At ratio 2, a target 300.25 wide covers 600.5 pixels, so a picture 600 wide counts as made
    // for the room. A target x of 10.25 becomes 20.5, rounds to 21 and goes back to 10.5, and the
    // width becomes 600 / 2 = 300.
    if (madeForRoom) {
      target = QRectF(QPointF(std::round(target.x() * ratio), std::round(target.y() * ratio)) / ratio,
                      QSizeF(picture.size()) / ratio);
    }
    // From the preview's coordinates to this widget's own: with the widget at x 10, a target at
    // 10.5 is painted at 0.5.
    target.translate(-QPointF(pos()));
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(target, kPreviewPictureCornerRadius, kPreviewPictureCornerRadius);
    painter.setClipPath(clip);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, !madeForRoom);
    painter.drawImage(target, picture, QRectF(picture.rect()));
  }

 private:
  CapturePreview* preview_;
};

CapturePreview::CapturePreview(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("capturePreview"));
  // Stays outside the layout, because placePicture() sets its geometry by hand. The layout holds
  // just the empty state, centred.
  pictureView_ = new PreviewPicture(this);
  pictureView_->hide();
  empty_ = new QWidget(this);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(kEmptyPreviewInset, kEmptyPreviewInset, kEmptyPreviewInset, kEmptyPreviewInset);
  outer->addWidget(empty_, 0, Qt::AlignCenter);
  // At most 260 wide; as wide as that, so that short texts do not wrap early.
  empty_->setFixedWidth(260);
  auto* column = new QVBoxLayout(empty_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  emptySymbol_ = new QLabel(empty_);
  emptySymbol_->setAlignment(Qt::AlignCenter);
  column->addWidget(emptySymbol_);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  emptyTitle_ = textLabel(empty_, 13, 600, false);
  emptyTitle_->setAlignment(Qt::AlignCenter);
  emptyDetail_ = textLabel(empty_, 12, 400, true);
  emptyDetail_->setAlignment(Qt::AlignCenter);
  emptyDetail_->setWordWrap(true);
  texts->addWidget(emptyTitle_);
  texts->addWidget(emptyDetail_);
  column->addLayout(texts);
}

// Either the picture or the empty state shows. A null picture is never of the same shape, so it
// always reaches placePicture(), which hides the view.
void CapturePreview::setPicture(const QImage& picture) {
  const bool sameShape = !picture.isNull() && !picture_.isNull() && picture.size() == picture_.size();
  picture_ = picture;
  empty_->setVisible(picture_.isNull());
  // A new picture of the same pixel size, the usual case while streaming, leaves the view where it
  // is and repaints it alone.
  if (sameShape) {
    pictureView_->update();
    return;
  }
  placePicture();
}

void CapturePreview::placePicture() {
  const QRectF target = pictureRect();
  pictureView_->setVisible(!target.isEmpty());
  // Rounded outwards to whole units, so no edge is cut off: a target from 10.25 to 310.75 gets a
  // view from 10 to 311. The view fills the strips left over with the background colour.
  if (!target.isEmpty()) pictureView_->setGeometry(target.toAlignedRect());
  pictureView_->update();
}

void CapturePreview::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The fitted rectangle depends on this widget's size, so it is worked out again here. The new
  // room is reported later, by the paint that follows.
  placePicture();
}

void CapturePreview::setEmptyPreview(const EmptyPreview& empty) {
  if (empty == shownEmpty_) return;
  shownEmpty_ = empty;
  emptySymbol_->setPixmap(symbolPixmap(empty.systemImage, 40, namedColor(NamedColor::secondary, this)));
  setPlainText(emptyTitle_, empty.title);
  setPlainText(emptyDetail_, empty.detail);
}

// Fits the picture by its size in device-independent units, as the widget's own size is. The empty
// rectangle for a null picture is what placePicture() and the picture's paintEvent() take to mean
// that nothing shows.
QRectF CapturePreview::pictureRect() const {
  if (picture_.isNull()) return {};
  auto size = picture_.deviceIndependentSize();
  auto fitted = fittedPreviewRect({size.width(), size.height()}, {double(width()), double(height())});
  return {fitted.x, fitted.y, fitted.width, fitted.height};
}

// Measures in device pixels, less the inset on both sides, and drops fractions. With an inset of
// 10, say, a width of 401 at ratio 1.25 gives 381 * 1.25 = 476.25, reported as 476.
void CapturePreview::noteRoom() {
  const qreal ratio = devicePixelRatioF();
  const QSize room(int((width() - 2 * kPreviewPictureInset) * ratio),
                   int((height() - 2 * kPreviewPictureInset) * ratio));
  // A preview smaller than its insets gives a zero or negative size; it is not reported, and the
  // last report stands. Zero room is announced by hideEvent() alone.
  if (room == reportedRoom_ || room.isEmpty()) return;
  reportedRoom_ = room;
  if (roomObserver_) roomObserver_(room.width(), room.height());
}

void CapturePreview::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Forgotten so that the next paint reports the room again even at an unchanged size. Otherwise
  // noteRoom() would find it equal and the observer would be left with the 0 by 0 below.
  reportedRoom_ = QSize();
  if (roomObserver_) roomObserver_(0, 0);
}

void CapturePreview::paintEvent(QPaintEvent*) {
  // Measured here because a paint follows both showing and resizing, and a hidden preview does not
  // paint.
  noteRoom();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The pen is 1 wide and centred on the path, so half a unit inwards keeps it inside: at a width
  // of 100 the path runs from 0.5 to 99.5 and the line covers 0 to 1 and 99 to 100.
  QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath outline;
  outline.addRoundedRect(frame, kPreviewCornerRadius, kPreviewCornerRadius);
  // The same colour that PreviewPicture fills its corners with; if the two differed, the picture's
  // rectangle would show.
  painter.fillPath(outline, palette().color(QPalette::Base));
  painter.setPen(QPen(palette().color(QPalette::Mid), 1));
  painter.drawPath(outline);
}

CurrentMirrorPanel::CurrentMirrorPanel(HostCoordinator& coordinator, QWidget* parent)
    : QGroupBox(qs(localized("Current Activity")), parent), coordinator_(coordinator) {
  setObjectName(QStringLiteral("currentMirrorPanel"));
  setMinimumHeight(static_cast<int>(kCurrentActivityMinimumHeight));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  auto* column = new QVBoxLayout(this);
  column->setSpacing(16);
  column->setContentsMargins(12, 4 + 12, 12, 12);

  auto* header = new QHBoxLayout;
  header->setSpacing(12);
  icon_ = new QLabel(this);
  icon_->setObjectName(QStringLiteral("activityIcon"));
  icon_->setFixedSize(28, 28);
  icon_->setAlignment(Qt::AlignCenter);
  header->addWidget(icon_);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  title_ = new ElidedLabel(this);
  title_->setFont(panelFont(13, 600));
  title_->setObjectName(QStringLiteral("activityTitle"));
  subtitle_ = new ElidedLabel(this);
  subtitle_->setFont(panelFont(12));
  subtitle_->setForegroundRole(QPalette::PlaceholderText);
  subtitle_->setObjectName(QStringLiteral("activitySubtitle"));
  titles->addWidget(title_);
  titles->addWidget(subtitle_);
  // The stretch gives the titles the width beside the icon. They ask for none themselves, as their
  // width hints are ignored.
  header->addLayout(titles, 1);
  column->addLayout(header);

  preview_ = new CapturePreview(this);
  // Runs inside the preview's paint and hide events, not from refresh().
  preview_->setRoomObserver([this](int width, int height) { coordinator_.setLivePreviewRoom(width, height); });
  preview_->setMinimumHeight(static_cast<int>(kPreviewAreaMinimumHeight));
  preview_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  column->addWidget(preview_, 1);

  status_ = new ReadinessRowView(this);
  status_->setObjectName(QStringLiteral("liveViewStatus"));
  column->addWidget(status_);
  // Comes last, since it writes to the widgets created above.
  refresh();
}

void CurrentMirrorPanel::refresh() {
  auto window = mirroredWindow(coordinator_.streamStatus(), coordinator_.windows(), coordinator_.selectedWindowID());

  std::optional<Image> icon = window ? coordinator_.selectedApplicationIcon() : std::nullopt;
  QPixmap iconPixmap;
  if (icon) iconPixmap = QPixmap::fromImage(toQImage(*icon));
  auto header = currentActivityHeader(window, !iconPixmap.isNull());
  // The first half catches an icon that appears or goes. The second is reached with an icon only
  // when shownIcon_ holds one too, so an empty optional is not read.
  bool iconChanged = icon.has_value() != shownIcon_.has_value() || (icon && icon->pixels != shownIcon_->pixels);
  // The null pixmap check forces the first pass, when the header could equal the default one and
  // no icon has come or gone.
  if (header != shownHeader_ || iconChanged || icon_->pixmap().isNull()) {
    shownHeader_ = header;
    shownIcon_ = icon;
    icon_->setPixmap(header.showsApplicationIcon
                         ? iconPixmap.scaled(28, 28, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                         : symbolPixmap(header.systemImage, 24, namedColor(NamedColor::secondary, this)));
    title_->setFullText(header.title);
    subtitle_->setFullText(header.subtitle);
  }

  // Kept current even while a picture covers the preview, so the right text is there once the
  // frame goes.
  preview_->setEmptyPreview(emptyPreview(window));
  const auto& frame = coordinator_.liveFrame();
  // No frame drops the kept one as well, so whatever frame comes next counts as new. A frame with
  // the same pixels as the kept one falls through both branches and costs no conversion.
  if (!frame) {
    shownFrame_.reset();
    preview_->setPicture({});
  } else if (!shownFrame_ || shownFrame_->pixels != frame->pixels) {
    shownFrame_ = frame;
    preview_->setPicture(sharedQImage(*frame));
  }

  status_->setRow(liveViewStatusRow(coordinator_.streamStatus()));
}

}  // namespace quillmere
