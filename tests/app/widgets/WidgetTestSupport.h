#pragma once

// Shared by the widget tests: one application on the offscreen platform, a main executor whose
// delays run on virtual time, and screenshots written into the build folder.
//
// Screenshots come in variants for whoever looks at them: QUILLMERE_SCREENSHOT_THEME=dark draws in
// a dark palette and QT_SCALE_FACTOR=1.5 at one and a half times; the file names then end in
// "-dark" and "-1.5x".

#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMetaObject>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QThread>
#include <QWidget>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/Image.h"
#include "base/VirtualScheduler.h"
#include "support/QRCodeReader.h"

namespace quillmere::apptest {

// A dark desktop theme, as a desktop's dark palette gives it.
inline QPalette darkScreenshotPalette() {
  QPalette dark;
  const QColor text(230, 230, 230);
  dark.setColor(QPalette::Window, QColor(45, 45, 48));
  dark.setColor(QPalette::WindowText, text);
  dark.setColor(QPalette::Base, QColor(30, 30, 32));
  dark.setColor(QPalette::AlternateBase, QColor(52, 52, 56));
  dark.setColor(QPalette::ToolTipBase, QColor(60, 60, 64));
  dark.setColor(QPalette::ToolTipText, text);
  dark.setColor(QPalette::Text, text);
  dark.setColor(QPalette::PlaceholderText, QColor(230, 230, 230, 140));
  dark.setColor(QPalette::Button, QColor(58, 58, 62));
  dark.setColor(QPalette::ButtonText, text);
  dark.setColor(QPalette::BrightText, Qt::white);
  dark.setColor(QPalette::Light, QColor(80, 80, 84));
  dark.setColor(QPalette::Midlight, QColor(66, 66, 70));
  dark.setColor(QPalette::Mid, QColor(40, 40, 42));
  dark.setColor(QPalette::Dark, QColor(25, 25, 27));
  dark.setColor(QPalette::Shadow, Qt::black);
  dark.setColor(QPalette::Highlight, QColor(61, 111, 209));
  dark.setColor(QPalette::HighlightedText, Qt::white);
  dark.setColor(QPalette::Link, QColor(110, 168, 255));
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    dark.setColor(QPalette::Disabled, role, QColor(130, 130, 134));
  }
  return dark;
}

inline bool screenshotsInDarkTheme() { return qgetenv("QUILLMERE_SCREENSHOT_THEME") == "dark"; }

// "-dark", "-1.5x", "-dark-1.5x" or nothing, after the name of each screenshot.
inline std::string screenshotVariantSuffix() {
  std::string suffix = screenshotsInDarkTheme() ? "-dark" : "";
  const QByteArray scale = qgetenv("QT_SCALE_FACTOR");
  if (!scale.isEmpty() && scale != "1") suffix += "-" + scale.toStdString() + "x";
  return suffix;
}

inline QApplication& application() {
  static QApplication* app = [] {
    // One large screen, so that windows open at their own size, and stay inside it when scaled.
    static const QString screens = QDir::temp().filePath(QStringLiteral("quillmere-offscreen-%1.json").arg(getpid()));
    QFile config(screens);
    if (config.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      config.write(R"({"screens": [{"name": "Screen", "x": 0, "y": 0, "width": 1920, "height": 1080,
                                     "logicalDpi": 96, "logicalBaseDpi": 96}]})");
      config.close();
    }
    qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screens).toUtf8());
    static int argc = 1;
    static char name[] = "app_widgets_tests";
    static char* argv[] = {name, nullptr};
    auto* created = new QApplication(argc, argv);
    QFile::remove(screens);
    QApplication::setStyle(QStringLiteral("Fusion"));
    if (screenshotsInDarkTheme()) QApplication::setPalette(darkScreenshotPalette());
    return created;
  }();
  return *app;
}

inline void processEvents() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

// Immediate tasks go through the Qt event loop; delayed ones wait for the virtual clock, so a
// test moves the countdown and the copy feedback with scheduler.advanceBy().
class VirtualTimeQtExecutor final : public Executor {
 public:
  explicit VirtualTimeQtExecutor(VirtualScheduler& scheduler) : delayed_(scheduler.makeQueue("virtual-main")) {}
  void post(std::function<void()> task) override {
    QMetaObject::invokeMethod(
        &context_, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
  }
  TaskHandle postAfter(double seconds, std::function<void()> task) override {
    return delayed_->postAfter(seconds, std::move(task));
  }
  bool isCurrent() const override { return QThread::currentThread() == context_.thread(); }

 private:
  QObject context_;
  std::shared_ptr<Executor> delayed_;
};

inline void savePicture(const QPixmap& picture, const std::string& name) {
  const char* binary = std::getenv("QUILLMERE_BINARY_DIR");
  QDir folder(QString::fromStdString(binary ? std::string(binary) + "/screenshots" : std::string("screenshots")));
  folder.mkpath(QStringLiteral("."));
  picture.save(folder.filePath(QString::fromStdString(name + screenshotVariantSuffix() + ".png")));
}

inline void screenshot(QWidget& widget, const std::string& name) { savePicture(widget.grab(), name); }

// The colour a grabbed picture shows at a point in the widget's own coordinates: at 1.5x a point
// is one and a half pixels of the picture.
inline QColor colorAt(const QImage& grabbed, QPointF point) {
  const qreal ratio = grabbed.devicePixelRatio();
  return grabbed.pixelColor(QPointF(point.x() * ratio, point.y() * ratio).toPoint());
}

// The codes on the screen where the widget shows, as a phone's camera reads them.
inline std::vector<std::string> readQRCodesShownBy(QWidget& widget) {
  auto picture = widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
  std::vector<std::uint8_t> bytes(picture.constBits(), picture.constBits() + picture.sizeInBytes());
  auto image = Image::makeBGRA(picture.width(), picture.height(), std::move(bytes));
  image.bytesPerRow = static_cast<std::size_t>(picture.bytesPerLine());
  return test::readQRCodes(image);
}

// A window with its sheet in front, as the offscreen platform keeps the two apart.
inline void screenshot(QWidget& window, QWidget& sheet, const std::string& name) {
  QPixmap picture = window.grab();
  QPainter painter(&picture);
  painter.fillRect(picture.rect(), QColor(0, 0, 0, 40));
  QPoint at((picture.width() - sheet.width()) / 2, 60);
  painter.drawPixmap(at, sheet.grab());
  painter.setPen(QColor(0, 0, 0, 90));
  painter.drawRect(QRect(at, sheet.size()).adjusted(-1, -1, 0, 0));
  painter.end();
  savePicture(picture, name);
}

// The buttons under `root` that look the same whether or not they hold the keyboard focus, which
// a person moving through the window with Tab could not follow; named by their object name or text.
inline std::vector<std::string> buttonsWithoutVisibleFocus(QWidget& root) {
  root.window()->activateWindow();
  // As after a Tab key, which is when focus shows.
  root.window()->setAttribute(Qt::WA_KeyboardFocusChange);
  processEvents();
  std::vector<std::string> unseen;
  for (auto* button : root.findChildren<QAbstractButton*>()) {
    if (!button->isVisible() || !button->isEnabled() || !(button->focusPolicy() & Qt::TabFocus)) continue;
    button->clearFocus();
    processEvents();
    const QImage before = button->grab().toImage();
    button->setFocus(Qt::TabFocusReason);
    processEvents();
    const QImage focused = button->grab().toImage();
    button->clearFocus();
    processEvents();
    if (before == focused) {
      unseen.push_back((button->objectName().isEmpty() ? button->text() : button->objectName()).toStdString());
    }
  }
  return unseen;
}

}  // namespace quillmere::apptest
