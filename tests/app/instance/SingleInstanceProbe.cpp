// A small program with the application's single-instance start: the first copy prints "primary",
// listens on the given loopback port (standing in for the stream server) and prints "focus" for
// every focus request, answering that its window came forward, until its standard input closes; a
// later copy prints "secondary", sends the focus request, prints the answer ("shown", ...) and
// exits without listening.

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "app/widgets/QtMainExecutor.h"
#include "app/widgets/SingleInstance.h"

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FOLDER PORT\n", argv[0]);
    return 2;
  }
  quillmere::QtMainExecutor executor;
  quillmere::SingleInstance instance(argv[1]);
  auto role = instance.acquire();
  if (role == quillmere::SingleInstance::Role::secondary) {
    std::printf("secondary\n");
    std::fflush(stdout);
    instance.sendFocusRequest(executor, [](quillmere::SingleInstance::FocusAnswer answer) {
      using Answer = quillmere::SingleInstance::FocusAnswer;
      std::printf("%s\n", answer == Answer::shown      ? "shown"
                          : answer == Answer::notShown ? "not-shown"
                          : answer == Answer::refused  ? "refused"
                                                       : "unanswered");
      std::fflush(stdout);
      QCoreApplication::exit(answer == Answer::refused ? 4 : 0);
    });
    return application.exec();
  }
  if (role == quillmere::SingleInstance::Role::unavailable) {
    std::printf("unavailable\n");
    return 1;
  }
  instance.listen(executor);
  QTcpServer server;
  if (!server.listen(QHostAddress::LocalHost, static_cast<quint16>(std::stoi(argv[2])))) return 3;
  instance.setFocusHandler([](quillmere::SingleInstance::FocusAnswerer answer) {
    std::printf("focus\n");
    std::fflush(stdout);
    answer(true);
  });
  std::printf("primary\n");
  std::fflush(stdout);
  std::thread stdinWatcher([] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  });
  int result = application.exec();
  stdinWatcher.join();
  return result;
}
