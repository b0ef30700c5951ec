// A small Qt application for the accessibility tests: a window with a menu bar and a text field
// that fills it. It prints "ready WINDOW" once shown, then one line per event ("copy", "new", ...),
// and takes commands on standard input: "focus" (the text field takes the focus), "type TEXT"
// (types TEXT into it), each answered with "done".

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

void say(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QMainWindow window;
  window.setWindowTitle("Quillmere Test Editor");
  window.resize(480, 320);

  QMenu* file = window.menuBar()->addMenu("&File");
  QObject::connect(file->addAction("New", QKeySequence("Ctrl+N")), &QAction::triggered, [] { say("new"); });
  file->addSeparator();
  QMenu* exportMenu = file->addMenu("Export");
  QObject::connect(exportMenu->addAction("PNG"), &QAction::triggered, [] { say("export png"); });

  QMenu* edit = window.menuBar()->addMenu("&Edit");
  QObject::connect(edit->addAction("Copy", QKeySequence("Ctrl+C")), &QAction::triggered, [] { say("copy"); });
  QAction* pasteSpecial = edit->addAction("Paste Special", QKeySequence("Ctrl+Shift+V"));
  pasteSpecial->setEnabled(false);
  QObject::connect(pasteSpecial, &QAction::triggered, [] { say("paste special"); });
  QAction* wrap = edit->addAction("Word Wrap");
  wrap->setCheckable(true);
  wrap->setChecked(true);
  QAction* refresh = edit->addAction("Refresh", QKeySequence("F5"));
  QObject::connect(refresh, &QAction::triggered, [] { say("refresh"); });
  QMenu* transform = edit->addMenu("Transform");
  QObject::connect(transform->addAction("Upper Case", QKeySequence("Ctrl+Alt+U")), &QAction::triggered,
                   [] { say("upper case"); });

  auto* field = new QLineEdit;
  field->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  window.setCentralWidget(field);

  QSocketNotifier commands(0, QSocketNotifier::Read);
  QObject::connect(&commands, &QSocketNotifier::activated, [&] {
    std::string line;
    if (!std::getline(std::cin, line)) {
      application.quit();
      return;
    }
    if (line == "focus") {
      window.activateWindow();
      field->setFocus();
    } else if (line.rfind("type ", 0) == 0) {
      field->insert(QString::fromStdString(line.substr(5)));
    }
    say("done");
  });

  window.show();
  QTimer::singleShot(0, [&] { say("ready " + std::to_string(window.winId())); });
  return application.exec();
}
