#include "app/widgets/SingleInstance.h"

#include "app/widgets/QtMainExecutor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QProcess>
#include <QTcpServer>

#include <optional>

#include "app/widgets/WidgetTestSupport.h"
#include "support/TempFolder.h"

namespace quillmere {
namespace {

QString probe() { return QStringLiteral(QUILLMERE_INSTANCE_PROBE); }

quint16 freeLoopbackPort() {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  return server.serverPort();
}

TEST(SingleInstanceTest, ASecondCopySendsOneFocusRequestAndQuitsWithoutListening) {
  apptest::application();
  test::TempFolder folder;
  auto runtime = QString::fromStdString((folder.path / "runtime").string());
  auto port = QString::number(freeLoopbackPort());

  QProcess first;
  first.start(probe(), {runtime, port});
  ASSERT_TRUE(first.waitForStarted(10000));
  ASSERT_TRUE(first.waitForReadyRead(10000));
  EXPECT_EQ(first.readLine().trimmed(), "primary");

  QProcess second;
  second.start(probe(), {runtime, port});
  ASSERT_TRUE(second.waitForFinished(10000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  // It learns that the window came forward.
  EXPECT_EQ(second.readAllStandardOutput().trimmed(), "secondary\nshown");

  ASSERT_TRUE(first.waitForReadyRead(10000));
  first.closeWriteChannel();
  ASSERT_TRUE(first.waitForFinished(10000));
  EXPECT_EQ(first.exitCode(), 0);
  EXPECT_EQ(first.readAllStandardOutput().trimmed(), "focus");

  // The folder, its lock and its socket are the user's alone.
  struct stat info {};
  ASSERT_EQ(::stat((folder.path / "runtime").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// The later copy learns what became of its request: the window came forward or not, the first
// copy never said, or it takes no requests at all (it has no windows).
TEST(SingleInstanceTest, TheLaterCopyLearnsWhetherTheWindowCameForward) {
  apptest::application();
  using Answer = SingleInstance::FocusAnswer;
  struct Case {
    const char* name;
    bool listens;
    std::optional<bool> shown;  // the first copy's answer; none: it never gives one
    Answer heard;
  } cases[] = {
      {"shown", true, true, Answer::shown},
      {"kept back", true, false, Answer::notShown},
      {"no answer", true, std::nullopt, Answer::unanswered},
      {"no windows", false, std::nullopt, Answer::refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder folder;
    VirtualScheduler scheduler;
    apptest::VirtualTimeQtExecutor executor(scheduler);
    SingleInstance first(folder.path / "runtime");
    ASSERT_EQ(first.acquire(), SingleInstance::Role::primary);
    if (c.listens) {
      ASSERT_TRUE(first.listen(executor));
    }
    int requests = 0;
    first.setFocusHandler([&](SingleInstance::FocusAnswerer answer) {
      ++requests;
      if (c.shown) answer(*c.shown);
    });
    SingleInstance second(folder.path / "runtime");
    std::optional<Answer> heard;
    second.sendFocusRequest(executor, [&](Answer answer) { heard = answer; });
    for (int turn = 0; turn < 200 && !heard; ++turn) {
      apptest::processEvents();
      if (turn > 100) scheduler.advanceBy(0.1);
    }
    EXPECT_EQ(heard, c.heard);
    EXPECT_EQ(requests, c.listens ? 1 : 0);
  }
}

TEST(SingleInstanceTest, ALockFreedByAnEndedCopyIsTakenAgain) {
  apptest::application();
  test::TempFolder folder;
  {
    SingleInstance first(folder.path / "runtime");
    EXPECT_EQ(first.acquire(), SingleInstance::Role::primary);
    SingleInstance second(folder.path / "runtime");
    EXPECT_EQ(second.acquire(), SingleInstance::Role::secondary);
  }
  SingleInstance again(folder.path / "runtime");
  EXPECT_EQ(again.acquire(), SingleInstance::Role::primary);
}

TEST(SingleInstanceTest, AFolderThatOthersMayEnterIsMadePrivateAndALinkIsRefused) {
  apptest::application();
  test::TempFolder folder;
  std::filesystem::create_directory(folder.path / "open");
  ::chmod((folder.path / "open").c_str(), 0777);
  SingleInstance open(folder.path / "open");
  EXPECT_EQ(open.acquire(), SingleInstance::Role::primary);
  struct stat info {};
  ASSERT_EQ(::stat((folder.path / "open").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  std::filesystem::create_directory_symlink(folder.path / "open", folder.path / "link");
  SingleInstance linked(folder.path / "link");
  EXPECT_EQ(linked.acquire(), SingleInstance::Role::unavailable);
}

}  // namespace
}  // namespace quillmere
