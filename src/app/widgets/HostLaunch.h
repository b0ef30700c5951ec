#pragma once

// The host's start: the desktop application, or with --headless the coordinator alone on a plain
// main loop (no window, no tray, nothing approved on its own).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Executor.h"

namespace quillmere {

class HostComposition;

// What a program built around the host may change of its start; the host itself passes none.
struct HostLaunchHooks {
  std::optional<std::string> bindAddress;
  std::optional<std::uint16_t> streamPort;
  // Lets the relay be plain http on 127.0.0.1, where an end-to-end test runs its own.
  bool allowLoopbackRelayHttp = false;
  // Called on the main executor once the host runs; what it returns is released before the host
  // is torn down, on the main executor.
  std::function<std::shared_ptr<void>(HostComposition& host, std::shared_ptr<Executor> mainExecutor)> started;
};

// The exit status of the process.
int runHost(int argc, char** argv, const HostLaunchHooks& hooks = {});

}  // namespace quillmere
