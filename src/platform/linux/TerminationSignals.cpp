/*
 * Turns SIGTERM and SIGINT into callbacks on an ordinary thread by way of a pipe. The signal
 * handler writes the signal number as one byte, and the thread reads it and runs the callback. The
 * constructor opens the pipe before installing the handlers; the destructor restores the old
 * handlers before it stops the thread.
 */
#include "platform/linux/TerminationSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <utility>

namespace quillmere {

namespace {

// The handler may only write to a descriptor; the rest happens on the reading thread.
std::atomic<int> signalWriteEnd{-1};
struct sigaction previousTerm {};
struct sigaction previousInt {};

// No signal has the number 0, so this byte cannot be mistaken for one.
constexpr unsigned char kStop = 0;

void forwardSignal(int signal) {
  // The interrupted code may be about to read errno, which write can change.
  const int saved = errno;
  const int fd = signalWriteEnd.load();
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] ssize_t written = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
  assert(signalWriteEnd.load() < 0 && "one TerminationSignals at a time");
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  readEnd_ = ends[0];
  signalWriteEnd.store(ends[1]);

  struct sigaction action {};
  action.sa_handler = &forwardSignal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &action, &previousTerm) != 0) {
    ::close(signalWriteEnd.exchange(-1));
    ::close(readEnd_);
    readEnd_ = -1;
    return;
  }
  if (::sigaction(SIGINT, &action, &previousInt) != 0) {
    ::sigaction(SIGTERM, &previousTerm, nullptr);
    ::close(signalWriteEnd.exchange(-1));
    ::close(readEnd_);
    readEnd_ = -1;
    return;
  }
  installed_ = true;
  thread_ = std::thread([this] {
    for (;;) {
      unsigned char byte = kStop;
      ssize_t count = ::read(readEnd_, &byte, 1);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0 || byte == kStop) return;
      onSignal_(byte);
    }
  });
}

TerminationSignals::~TerminationSignals() {
  if (!installed_) return;
  ::sigaction(SIGTERM, &previousTerm, nullptr);
  ::sigaction(SIGINT, &previousInt, nullptr);
  const int writeEnd = signalWriteEnd.exchange(-1);
  // The stop byte queues behind signals already in the pipe, so their callbacks run before the
  // join returns.
  const unsigned char stop = kStop;
  [[maybe_unused]] ssize_t written = ::write(writeEnd, &stop, 1);
  thread_.join();
  ::close(writeEnd);
  ::close(readEnd_);
}

}  // namespace quillmere
