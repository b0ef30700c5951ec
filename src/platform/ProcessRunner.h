#pragma once

// Runs a helper program to its end and collects what it writes to its standard output. The program
// is started from an argument vector, never through a shell, so no argument can change what runs.
//
// Threads: any thread; run() blocks the calling thread until the program ends or its time is up.

#include <cstddef>
#include <string>
#include <vector>

#include "base/Bytes.h"
#include "base/Result.h"

namespace quillmere {

struct ProcessRequest {
  // An absolute path; the search path is not consulted.
  std::string executable;
  std::vector<std::string> arguments;
  // The program (and whatever it started) is killed once this has passed.
  double timeoutSeconds = 10;
  // A program that writes more than this is killed and its output is dropped.
  std::size_t maximumOutputBytes = std::size_t{4} << 20;

  bool operator==(const ProcessRequest&) const = default;
};

struct ProcessOutput {
  // The exit status, or 128 plus the signal that ended the program.
  int exitStatus = 0;
  Bytes standardOutput;

  bool operator==(const ProcessOutput&) const = default;
};

enum class ProcessFailureKind {
  launchFailed,    // the program could not be started
  timedOut,        // it did not end in time and was killed
  outputTooLarge,  // it wrote more than allowed and was killed
  readFailed,      // its output could not be read
};

struct ProcessFailure {
  ProcessFailureKind kind = ProcessFailureKind::launchFailed;
  // The errno value behind a launch or read failure; 0 otherwise.
  int errorNumber = 0;

  bool operator==(const ProcessFailure&) const = default;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;

  // Standard input and standard error are the null device; the environment is this process's.
  virtual Result<ProcessOutput, ProcessFailure> run(const ProcessRequest& request) = 0;
};

}  // namespace quillmere
