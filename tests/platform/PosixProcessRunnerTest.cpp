/*
 * Runs real programs through the process runner and checks both outcomes: a result with exit
 * status and captured output, or a failure with its kind. The failure tests cover a program that
 * cannot start, one that runs past its time limit and one that writes too much.
 */
#include "platform/linux/PosixProcessRunner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/TempFolder.h"

namespace quillmere {
namespace {

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Wraps a script for tests that need redirection, background jobs or a chosen exit status; the
// timeout is in seconds.
ProcessRequest shell(std::string script, double timeout = 10) {
  return ProcessRequest{"/bin/sh", {"-c", std::move(script)}, timeout};
}

TEST(PosixProcessRunnerTest, PassesArgumentsUnchangedWithoutAShell) {
  PosixProcessRunner runner;
  // Echo joins its arguments with single spaces, so a shell in between would show up as an
  // expanded * or a missing $(touch x).
  auto result = runner.run(ProcessRequest{"/bin/echo", {"a b", "c;d", "$(touch x)", "*"}});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(text(result->standardOutput), "a b c;d $(touch x) *\n");
  EXPECT_EQ(result->exitStatus, 0);
}

TEST(PosixProcessRunnerTest, ReportsTheExitStatusAndReadsOnlyStandardOutput) {
  PosixProcessRunner runner;
  auto result = runner.run(shell("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(text(result->standardOutput), "out\n");
  EXPECT_EQ(result->exitStatus, 3);
}

TEST(PosixProcessRunnerTest, AMissingProgramIsALaunchFailure) {
  PosixProcessRunner runner;
  auto result = runner.run(ProcessRequest{"/nonexistent/quillmere-helper", {}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), (ProcessFailure{ProcessFailureKind::launchFailed, ENOENT}));
}

TEST(PosixProcessRunnerTest, KillsAHungProgramAndWhatItStartedAtTheTimeOut) {
  test::TempFolder folder;
  std::string pidFile = (folder.path / "pid").string();
  PosixProcessRunner runner;
  // The script records the background sleep's process ID, and wait keeps the shell alive until the
  // limit of 0.3 seconds.
  auto result = runner.run(shell("sleep 60 & echo $! > '" + pidFile + "'; wait", 0.3));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ProcessFailureKind::timedOut);

  int started = 0;
  std::ifstream(pidFile) >> started;
  ASSERT_GT(started, 0);
  // Killed with its group: gone, or a zombie until init collects it. A signal takes effect a moment
  // after it is sent, so this waits for that rather than for the sleep to end.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    std::ifstream status("/proc/" + std::to_string(started) + "/stat");
    std::string pid, name, state;
    // The third field is the state. A failed read means the process is gone.
    ended = !(status >> pid >> name >> state) || state == "Z" || state == "X";
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended);
}

TEST(PosixProcessRunnerTest, AProgramThatClosesItsOutputButLivesOnStillTimesOut) {
  PosixProcessRunner runner;
  // Closing the output ends the stream early, so the limit must cover the process itself and not
  // only the reading.
  auto result = runner.run(shell("exec >&-; sleep 60", 0.3));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ProcessFailureKind::timedOut);
}

TEST(PosixProcessRunnerTest, TooMuchOutputKillsTheProgram) {
  PosixProcessRunner runner;
  // The last value caps the output at 1000 bytes, which yes exceeds long before 10 seconds pass.
  ProcessRequest request{"/usr/bin/yes", {}, 10, 1000};
  auto result = runner.run(request);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ProcessFailureKind::outputTooLarge);
}

}  // namespace
}  // namespace quillmere
