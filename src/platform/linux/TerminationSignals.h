#pragma once

// SIGTERM and SIGINT as requests to quit: while an instance lives, either signal calls the handler
// on a thread of its own instead of ending the process, so the application can close its
// connections first. At most one instance at a time.

#include <functional>
#include <thread>

namespace quillmere {

class TerminationSignals final {
 public:
  explicit TerminationSignals(std::function<void(int signal)> onSignal);
  // Puts back the dispositions that were in place before.
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // False when the signals could not be taken over; they then keep their old dispositions.
  bool isInstalled() const { return installed_; }

 private:
  std::function<void(int)> onSignal_;
  int readEnd_ = -1;
  bool installed_ = false;
  std::thread thread_;
};

}  // namespace quillmere
