#include "app/widgets/SingleInstance.h"

#include "app/widgets/QtMainExecutor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QProcess>
#include <QTcpServer>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/widgets/WidgetTestSupport.h"
#include "support/LocalSocketPeer.h"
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

// The first copy, listening on its real socket with its delays on virtual time, and the other
// programs of the user that connect to it. Its window comes forward at once unless `holdAnswers`.
class FirstCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apptest::application();
    ASSERT_EQ(first_.acquire(), SingleInstance::Role::primary);
    ASSERT_TRUE(first_.listen(executor_));
    first_.setFocusHandler([this](SingleInstance::FocusAnswerer answer) {
      ++bringForwards_;
      if (holdAnswers_) {
        held_.push_back(std::move(answer));
      } else {
        answer(true);
      }
    });
  }

  // Connected once the first copy's queue of connections not yet taken has room.
  std::unique_ptr<test::LocalSocketPeer> connectPeer() {
    for (int turn = 0; turn < 100; ++turn) {
      if (auto peer = test::LocalSocketPeer::connect(first_.socketPath())) return peer;
      apptest::processEvents();
    }
    ADD_FAILURE() << "no room on the socket";
    return nullptr;
  }

  // A connection that has sent a focus request, once the first copy has had 0.1 s to take it.
  std::unique_ptr<test::LocalSocketPeer> askingPeer() {
    auto peer = connectPeer();
    if (!peer) return nullptr;
    peer->writeSome("focus\n");
    runFor(0.1, {peer.get()});
    return peer;
  }

  // Runs the first copy's events (and `seconds` of its time) and reads what came to `peers`.
  void runFor(double seconds, const std::vector<test::LocalSocketPeer*>& peers) {
    const int steps = 20;
    for (int step = 0; step <= steps; ++step) {
      apptest::processEvents();
      if (step > 0) scheduler_.advanceBy(seconds / steps);
      apptest::processEvents();
      for (auto* peer : peers) peer->read();
    }
  }

  test::TempFolder folder_;
  VirtualScheduler scheduler_;
  apptest::VirtualTimeQtExecutor executor_{scheduler_};
  SingleInstance first_{folder_.path / "runtime"};
  int bringForwards_ = 0;
  bool holdAnswers_ = false;
  std::vector<SingleInstance::FocusAnswerer> held_;
};

// A program that sends request after request on one connection gets one bring-forward and one
// answer, and then the connection is closed: what it sent after its first line is never read.
TEST_F(FirstCopyTest, ManyRequestsOnOneConnectionBringTheWindowForwardOnce) {
  auto peer = connectPeer();
  ASSERT_TRUE(peer);
  std::string lines;
  for (int i = 0; i < 10'000; ++i) lines += "focus\n";
  EXPECT_GT(peer->writeSome(lines), 6'000u);
  runFor(0.1, {peer.get()});
  EXPECT_EQ(bringForwards_, 1);
  EXPECT_EQ(std::count(peer->received().begin(), peer->received().end(), '\n'), 1);
  EXPECT_EQ(peer->received().substr(0, 6), "shown\n");
  EXPECT_TRUE(peer->ended());
}

// Requests that come while the window is being brought forward get that bring-forward's answer;
// one that comes after it starts another. A bring-forward that never answers ends its requests
// after the answer time, and does not keep later ones waiting.
TEST_F(FirstCopyTest, RequestsWhileTheWindowComesForwardShareItsAnswer) {
  holdAnswers_ = true;
  std::vector<std::unique_ptr<test::LocalSocketPeer>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(askingPeer());
    ASSERT_TRUE(peers.back());
  }
  EXPECT_EQ(bringForwards_, 1);
  ASSERT_EQ(held_.size(), 1u);
  held_[0](false);
  runFor(0.1, {peers[0].get(), peers[1].get(), peers[2].get()});
  for (const auto& peer : peers) {
    EXPECT_EQ(peer->received(), "not-shown\n");
    EXPECT_TRUE(peer->ended());
  }

  auto later = askingPeer();
  ASSERT_TRUE(later);
  EXPECT_EQ(bringForwards_, 2);
  EXPECT_FALSE(later->ended());
  runFor(SingleInstance::kAnswerTimeoutSeconds, {later.get()});
  EXPECT_EQ(later->received(), "");
  EXPECT_TRUE(later->ended());

  auto last = askingPeer();
  ASSERT_TRUE(last);
  EXPECT_EQ(bringForwards_, 3);
  // The late answer of the bring-forward whose time ran out goes nowhere.
  held_[1](true);
  held_[2](true);
  runFor(0.1, {last.get()});
  EXPECT_EQ(last->received(), "shown\n");
}

// A connection that sends no request, a line that is no request, or a line without end, is
// closed without a bring-forward, at the latest once a later copy would have sent its request.
TEST_F(FirstCopyTest, AConnectionWithoutARequestIsClosed) {
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"nothing", ""},
      {"half a request", "foc"},
      {"another line", "hello\nfocus\n"},
      {"an endless line", std::string(100, 'f')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = connectPeer();
    ASSERT_TRUE(peer);
    peer->writeSome(c.sent);
    runFor(SingleInstance::kSendTimeoutSeconds + 0.1, {peer.get()});
    EXPECT_TRUE(peer->ended());
    EXPECT_EQ(peer->received(), "");
  }
  EXPECT_EQ(bringForwards_, 0);
}

// A hundred connections that send nothing hold no more than a few places, and a later copy that
// comes meanwhile still has its window brought forward.
TEST_F(FirstCopyTest, ALaterCopyGetsInWhileAHundredConnectionsSitIdle) {
  std::vector<std::unique_ptr<test::LocalSocketPeer>> idle;
  std::vector<test::LocalSocketPeer*> all;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(connectPeer());
    ASSERT_TRUE(idle.back());
    all.push_back(idle.back().get());
  }
  runFor(0.1, all);
  auto stillOpen = [&] { return std::count_if(all.begin(), all.end(), [](auto* peer) { return !peer->ended(); }); };
  EXPECT_LE(stillOpen(), static_cast<long>(SingleInstance::kMaxConnections));

  SingleInstance second(folder_.path / "runtime");
  std::optional<SingleInstance::FocusAnswer> heard;
  second.sendFocusRequest(executor_, [&](SingleInstance::FocusAnswer answer) { heard = answer; });
  for (int turn = 0; turn < 200 && !heard; ++turn) apptest::processEvents();
  EXPECT_EQ(heard, SingleInstance::FocusAnswer::shown);
  EXPECT_EQ(bringForwards_, 1);

  runFor(SingleInstance::kSendTimeoutSeconds, all);
  EXPECT_EQ(stillOpen(), 0);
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
