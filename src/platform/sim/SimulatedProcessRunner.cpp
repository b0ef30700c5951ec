/*
 * Answers each run from a map keyed by the exact executable string; the rest of the request is
 * recorded but does not affect the answer.
 */
#include "platform/sim/SimulatedProcessRunner.h"

#include <cerrno>

namespace quillmere {

void SimulatedProcessRunner::script(std::string executable, Outcome outcome) {
  std::lock_guard lock(mutex_);
  // The latest script for an executable wins, and it answers each later run until replaced.
  outcomes_.insert_or_assign(std::move(executable), std::move(outcome));
}

void SimulatedProcessRunner::scriptOutput(std::string executable, std::string standardOutput) {
  script(std::move(executable), ProcessOutput{0, Bytes(standardOutput.begin(), standardOutput.end())});
}

SimulatedProcessRunner::Outcome SimulatedProcessRunner::run(const ProcessRequest& request) {
  std::lock_guard lock(mutex_);
  // Recorded before the lookup, so requests() also shows the ones that fail to launch.
  requests_.push_back(request);
  auto found = outcomes_.find(request.executable);
  if (found == outcomes_.end()) return fail(ProcessFailure{ProcessFailureKind::launchFailed, ENOENT});
  return found->second;
}

std::vector<ProcessRequest> SimulatedProcessRunner::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace quillmere
