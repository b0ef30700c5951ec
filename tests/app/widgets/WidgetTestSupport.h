#pragma once

// Shared by the widget tests: one application on the offscreen platform, a main executor whose
// delays run on virtual time, and screenshots written into the build folder.

#include <QApplication>
#include <QDir>
#include <QMetaObject>
#include <QPainter>
#include <QPixmap>
#include <QThread>
#include <QWidget>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/VirtualScheduler.h"

namespace quillmere::apptest {

inline QApplication& application() {
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "app_widgets_tests";
    static char* argv[] = {name, nullptr};
    auto* created = new QApplication(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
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
    QMetaObject::invokeMethod(&context_, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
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
  picture.save(folder.filePath(QString::fromStdString(name + ".png")));
}

inline void screenshot(QWidget& widget, const std::string& name) { savePicture(widget.grab(), name); }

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

}  // namespace quillmere::apptest
