#pragma once

// Helper programs that tests start (servers, window managers, test clients).

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quillmere::test {

// The program's path on $PATH; empty when it is not installed.
std::string findProgram(const std::string& name);

// Starts `argv` with exactly `environment`; `fds` become the child's descriptors 0, 1, 2, ... (-1
// leaves one unset) and every other descriptor is closed. The child dies with this process, so a
// crashed test leaves nothing running.
pid_t spawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                 std::vector<int> fds);

// Sends `signal`, and SIGKILL when the child has not ended within ten seconds; collects it.
void stopChild(pid_t pid, int signal);

// True once the child has ended, and then collected.
bool childExited(pid_t pid);

// Starts `argv` (its program looked up on $PATH) with this process's environment, its input and
// output on /dev/null; -1 when the program is not installed.
pid_t spawnQuietly(const std::vector<std::string>& argv);
// spawnQuietly, waiting for the child: true when it exited with status 0.
bool runQuietly(const std::vector<std::string>& argv);

std::string readText(const std::filesystem::path& file);

// One line (without its end) read from the descriptor within thirty seconds; empty when none came.
std::string readLine(int fd);

}  // namespace quillmere::test
