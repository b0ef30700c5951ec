/*
 * Runs a program to its end and returns its standard output and exit status, within a limit on
 * time and on output size. run() spawns the program into a process group of its own, then polls
 * the output pipe together with a process descriptor until the pipe is at its end and the program
 * has ended. Failures after the spawn go through killGroup(), so the program is collected on those
 * paths as on success.
 */
#include "platform/linux/PosixProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

#include "platform/AtomicFile.h"

extern char** environ;

namespace quillmere {
namespace {

using SteadyClock = std::chrono::steady_clock;

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard input and error from and to the null device, standard output into the pipe, every
  // other descriptor closed; a process group of its own, default signal handling, nothing blocked.
  int prepare(int outputFd) {
    // These functions return the error number and do not set errno; after the first failure the
    // remaining steps are skipped.
    int error = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (!error) error = posix_spawn_file_actions_adddup2(&actions_, outputFd, 1);
    if (!error) error = posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    // Must follow the dup2 above, since it also closes the pipe's original descriptor; the copy at
    // 1 stays.
    if (!error) error = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    sigset_t empty;
    sigset_t defaults;
    sigemptyset(&empty);
    sigfillset(&defaults);
    // The handling of these two signals cannot be changed, so they are kept out of the set.
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    if (!error) error = posix_spawnattr_setsigmask(&attributes_, &empty);
    if (!error) error = posix_spawnattr_setsigdefault(&attributes_, &defaults);
    // Group 0 makes the child's own pid its group id, which kill(-pid) in killGroup() depends on.
    if (!error) error = posix_spawnattr_setpgroup(&attributes_, 0);
    if (!error) {
      // Without its flag, an attribute set above would be ignored by the spawn.
      error = posix_spawnattr_setflags(&attributes_,
                                       POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    return error;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// An exit with 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137, as shells report it.
int exitStatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Kills everything the program started along with it, then collects the program.
void killGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  reap(pid);
}

int millisecondsUntil(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  // The cast cuts fractions off, so 0.4 ms left would become 0 and make poll spin; adding 1 gives
  // 1. A deadline 5 ms past gives -4, clamped to 0. The upper bound merely makes the caller's loop
  // poll again.
  return static_cast<int>(std::clamp<std::int64_t>(left + 1, 0, 60'000));
}

}  // namespace

Result<ProcessOutput, ProcessFailure> PosixProcessRunner::run(const ProcessRequest& request) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(ProcessFailure{ProcessFailureKind::launchFailed, errno});
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);

  SpawnSetup setup;
  if (int error = setup.prepare(writeEnd.get())) return fail(ProcessFailure{ProcessFailureKind::launchFailed, error});

  std::vector<std::string> argumentStorage;
  argumentStorage.reserve(request.arguments.size() + 1);
  argumentStorage.push_back(request.executable);
  argumentStorage.insert(argumentStorage.end(), request.arguments.begin(), request.arguments.end());
  std::vector<char*> argv;
  // The pointers lead into `argumentStorage`, so it must be complete before they are taken and
  // stay unchanged until the spawn.
  for (auto& argument : argumentStorage) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (int error = ::posix_spawn(&pid, request.executable.c_str(), setup.actions(), setup.attributes(), argv.data(),
                                environ)) {
    return fail(ProcessFailure{ProcessFailureKind::launchFailed, error});
  }
  // While this process held a write end, the pipe would never report its end.
  writeEnd.reset();

  // Readable once the program has ended, so a program that closes its output but lives on is
  // still bounded by the time-out.
  UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!exited.valid()) {
    int error = errno;
    killGroup(pid);
    return fail(ProcessFailure{ProcessFailureKind::readFailed, error});
  }

  // Infinity and NaN become one day. A negative value becomes 0, which times out before the first
  // poll.
  double timeout = std::isfinite(request.timeoutSeconds) ? std::clamp(request.timeoutSeconds, 0.0, 86'400.0) : 86'400.0;
  auto deadline = SteadyClock::now() +
                  std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(timeout));
  ProcessOutput output;
  bool outputOpen = true;
  bool ended = false;
  std::uint8_t buffer[16384];
  // Both must be over: a child the program left behind can hold the pipe open after the program
  // itself has ended.
  while (outputOpen || !ended) {
    // Checked on every turn, so steady output cannot put off the time-out.
    if (SteadyClock::now() >= deadline) {
      killGroup(pid);
      return fail(ProcessFailure{ProcessFailureKind::timedOut, 0});
    }
    pollfd watched[2];
    nfds_t count = 0;
    int outputIndex = -1;
    int exitIndex = -1;
    if (outputOpen) {
      outputIndex = static_cast<int>(count);
      watched[count++] = {readEnd.get(), POLLIN, 0};
    }
    if (!ended) {
      exitIndex = static_cast<int>(count);
      watched[count++] = {exited.get(), POLLIN, 0};
    }
    int ready = ::poll(watched, count, millisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      int error = errno;
      killGroup(pid);
      return fail(ProcessFailure{ProcessFailureKind::readFailed, error});
    }
    // A closed pipe may show as POLLHUP without POLLIN; the read is still needed, as its 0 is what
    // ends the output.
    if (outputIndex >= 0 && (watched[outputIndex].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
      if (got < 0 && errno != EINTR && errno != EAGAIN) {
        int error = errno;
        killGroup(pid);
        return fail(ProcessFailure{ProcessFailureKind::readFailed, error});
      }
      if (got == 0) outputOpen = false;
      if (got > 0) {
        // Tested before appending, and the limit itself is allowed: with a maximum of 100 and 90
        // bytes held, 10 more pass and 11 fail.
        if (output.standardOutput.size() + static_cast<std::size_t>(got) > request.maximumOutputBytes) {
          killGroup(pid);
          return fail(ProcessFailure{ProcessFailureKind::outputTooLarge, 0});
        }
        output.standardOutput.insert(output.standardOutput.end(), buffer, buffer + got);
      }
    }
    // The program is not collected yet, so its pid cannot be reused while killGroup() may still
    // need it.
    if (exitIndex >= 0 && (watched[exitIndex].revents & POLLIN)) ended = true;
  }
  output.exitStatus = exitStatusOf(reap(pid));
  return output;
}

}  // namespace quillmere
