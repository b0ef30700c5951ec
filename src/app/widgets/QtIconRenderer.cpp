#include "app/widgets/QtIconRenderer.h"

#include <QImage>
#include <QImageReader>
#include <QPainter>

#include <cstring>
#include <vector>

namespace quillmere {

std::optional<Image> QtIconRenderer::render(const std::filesystem::path& file, std::int32_t side) {
  // Icons are small; a larger side is no icon.
  if (side < 1 || side > 1024) return std::nullopt;
  QImageReader reader(QString::fromStdString(file.string()));
  const QSize size = reader.size();
  // Drawn at the size wanted where the format can (SVG), rather than scaled afterwards.
  if (size.isValid() && reader.supportsOption(QImageIOHandler::ScaledSize)) {
    reader.setScaledSize(size.scaled(side, side, Qt::KeepAspectRatio));
  }
  QImage picture = reader.read();
  if (picture.isNull()) return std::nullopt;
  if (picture.width() != side && picture.height() != side) {
    picture = picture.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }

  // Format_ARGB32_Premultiplied lies in memory as B, G, R, A on this little-endian machine.
  QImage canvas(side, side, QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::transparent);
  {
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage((side - picture.width()) / 2, (side - picture.height()) / 2, picture);
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(side) * side * 4);
  for (int y = 0; y < side; ++y) {
    std::memcpy(bytes.data() + static_cast<std::size_t>(y) * side * 4, canvas.constScanLine(y),
                static_cast<std::size_t>(side) * 4);
  }
  return Image::makeBGRA(side, side, std::move(bytes), AlphaInfo::premultipliedFirst);
}

}  // namespace quillmere
