#pragma once

#include "platform/ProcessRunner.h"

namespace quillmere {

// Starts the program with posix_spawn in a process group of its own, reads its standard output
// through a pipe up to the size bound, and waits for it to end; on time-out or too much output the
// whole group is killed.
class PosixProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessOutput, ProcessFailure> run(const ProcessRequest& request) override;
};

}  // namespace quillmere
