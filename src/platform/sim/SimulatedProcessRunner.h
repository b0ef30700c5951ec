#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ProcessRunner.h"

namespace quillmere {

// Runs no program: each executable answers what the test scripted for it, at once, and every
// request is recorded. An executable without a script cannot be launched (ENOENT), as a missing
// program cannot.
class SimulatedProcessRunner final : public ProcessRunner {
 public:
  using Outcome = Result<ProcessOutput, ProcessFailure>;

  void script(std::string executable, Outcome outcome);
  // Output of a program that ran and exited with status 0.
  void scriptOutput(std::string executable, std::string standardOutput);

  Outcome run(const ProcessRequest& request) override;

  std::vector<ProcessRequest> requests() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Outcome> outcomes_;
  std::vector<ProcessRequest> requests_;
};

}  // namespace quillmere
