#include "app/widgets/WidgetSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>

#include "app/HostAccentColor.h"
#include "app/SymbolCatalog.h"

namespace quillmere {

QLabel* plainLabel(std::string_view text, QWidget* parent) {
  auto* label = new QLabel(parent);
  setPlainText(label, text);
  return label;
}

void setPlainText(QLabel* label, std::string_view text) {
  label->setTextFormat(Qt::PlainText);
  label->setOpenExternalLinks(false);
  label->setText(qs(text));
}

QString actionText(std::string_view text) { return qs(text).replace(QLatin1Char('&'), QLatin1String("&&")); }

QString plainToolTip(std::string_view text) {
  // A tooltip is shown as rich text when it looks like markup; wrapping the escaped text in an
  // element makes it always rich text, so the escapes always apply.
  return QStringLiteral("<span>") + qs(text).toHtmlEscaped() + QStringLiteral("</span>");
}

void makeMessageBoxPlain(QMessageBox& box) {
  box.setTextFormat(Qt::PlainText);
  for (auto* label : box.findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
}

bool isDarkAppearance(const QWidget* widget) {
  auto palette = widget ? widget->palette() : QGuiApplication::palette();
  return palette.color(QPalette::Window).lightness() < 128;
}

QColor accentColor(const QWidget* widget) {
  auto rgb = hostAccentColor(isDarkAppearance(widget));
  return QColor(rgb.red, rgb.green, rgb.blue);
}

QColor systemGreen() { return QColor(40, 167, 69); }
QColor systemOrange() { return QColor(230, 126, 0); }

QColor namedColor(NamedColor color, const QWidget* widget) {
  auto palette = widget ? widget->palette() : QGuiApplication::palette();
  switch (color) {
    case NamedColor::primary: return palette.color(QPalette::WindowText);
    case NamedColor::secondary: return palette.color(QPalette::PlaceholderText);
    case NamedColor::green: return systemGreen();
    case NamedColor::orange: return systemOrange();
  }
  return palette.color(QPalette::WindowText);
}

QPixmap symbolPixmap(std::string_view symbolName, int size, const QColor& color) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QFile file(QStringLiteral(":/icons/") + qs(SymbolCatalog::iconName(symbolName)) + QStringLiteral(".svg"));
  if (!file.open(QIODevice::ReadOnly)) return pixmap;
  QSvgRenderer renderer(file.readAll());
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter, QRectF(0, 0, size, size));
  // The icons are drawn in one colour; keep their shape and paint it in the wanted one.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(pixmap.rect(), color);
  return pixmap;
}

QIcon symbolIcon(std::string_view symbolName, const QColor& color) {
  QIcon icon;
  for (int size : {16, 24, 32, 48}) icon.addPixmap(symbolPixmap(symbolName, size, color));
  return icon;
}

QFont systemFont(double pointSize, int weight, bool monospaced) {
  QFont font = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QApplication::font();
  font.setPointSizeF(pointSize);
  font.setWeight(static_cast<QFont::Weight>(weight));
  return font;
}

void copyToClipboard(const std::string& text, bool secret) {
  auto* mime = new QMimeData;
  mime->setText(qs(text));
  if (secret) mime->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
  QGuiApplication::clipboard()->setMimeData(mime);
}

}  // namespace quillmere
