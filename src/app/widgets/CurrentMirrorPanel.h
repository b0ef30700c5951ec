#pragma once

#include <QGroupBox>
#include <QPixmap>
#include <QWidget>

#include <functional>
#include <optional>

#include "app/CurrentActivity.h"
#include "host/HostCoordinator.h"

class QLabel;

namespace quillmere {

class ElidedLabel;

// A coloured symbol beside a title and a detail of at most three lines.
class ReadinessRowView final : public QWidget {
 public:
  explicit ReadinessRowView(QWidget* parent = nullptr);
  void setRow(const ReadinessRow& row);
  const ReadinessRow& row() const { return row_; }

 private:
  ReadinessRow row_;
  QLabel* symbol_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* detail_ = nullptr;
};

class PreviewPicture;

// The framed preview: the picture fitted inside, or what shows without one.
class CapturePreview final : public QWidget {
 public:
  explicit CapturePreview(QWidget* parent = nullptr);
  // A null picture shows the empty preview.
  void setPicture(const QImage& picture);
  void setEmptyPreview(const EmptyPreview& empty);
  const QImage& picture() const { return picture_; }
  // Where the picture is painted, in the widget's coordinates.
  QRectF pictureRect() const;
  // Told, when the preview paints, the room in pixels it has for a picture whenever that changed:
  // a picture made to fit it is drawn pixel for pixel, without scaling.
  void setRoomObserver(std::function<void(int width, int height)> observer) { roomObserver_ = std::move(observer); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  // Hidden, minimised or behind another tab: no room until it paints again.
  void hideEvent(QHideEvent* event) override;

 private:
  void noteRoom();
  void placePicture();

  QImage picture_;
  PreviewPicture* pictureView_ = nullptr;
  std::function<void(int, int)> roomObserver_;
  QSize reportedRoom_;
  QWidget* empty_ = nullptr;
  QLabel* emptySymbol_ = nullptr;
  QLabel* emptyTitle_ = nullptr;
  QLabel* emptyDetail_ = nullptr;
  EmptyPreview shownEmpty_;
};

// "Current Activity": the streamed window with its application's icon, the live preview and the
// live view's status.
class CurrentMirrorPanel final : public QGroupBox {
 public:
  explicit CurrentMirrorPanel(HostCoordinator& coordinator, QWidget* parent = nullptr);

  // Reads the coordinator again; the preview picture is converted only when it is a new one.
  void refresh();
  CapturePreview* preview() const { return preview_; }
  ReadinessRowView* statusRow() const { return status_; }

 private:
  HostCoordinator& coordinator_;
  QLabel* icon_ = nullptr;
  ElidedLabel* title_ = nullptr;
  ElidedLabel* subtitle_ = nullptr;
  CapturePreview* preview_ = nullptr;
  ReadinessRowView* status_ = nullptr;
  // The picture last converted, kept so that a new one is told apart by its buffer.
  std::optional<Image> shownFrame_;
  std::optional<Image> shownIcon_;
  CurrentActivityHeader shownHeader_;
};

}  // namespace quillmere
