#pragma once

#include <functional>
#include <memory>

#include "base/Executor.h"
#include "host/HostCoordinator.h"

namespace quillmere {

// Turns the change notifications of the coordinator and of its pairing manager into one call of
// `refresh` per turn of the main loop, however many changes that turn made. Main executor only.
class CoordinatorRefreshAdapter {
 public:
  CoordinatorRefreshAdapter(Executor& mainExecutor, HostCoordinator& coordinator, std::function<void()> refresh);
  ~CoordinatorRefreshAdapter();
  CoordinatorRefreshAdapter(const CoordinatorRefreshAdapter&) = delete;
  CoordinatorRefreshAdapter& operator=(const CoordinatorRefreshAdapter&) = delete;

  // Asks for a refresh on the next turn; further requests before it run join it.
  void requestRefresh();

 private:
  struct State;
  std::shared_ptr<State> state_;
  Observation coordinatorObservation_;
  PairingChangeObservation pairingObservation_;
};

}  // namespace quillmere
