/*
 * Collapses bursts of change notifications into single refreshes by posting one task to the main
 * executor and ignoring requests until it runs.
 */
#include "app/CoordinatorRefreshAdapter.h"

namespace quillmere {

// Posted tasks hold this weakly, so one that outlives the adapter does nothing.
struct CoordinatorRefreshAdapter::State {
  Executor& mainExecutor;
  std::function<void()> refresh;
  bool scheduled = false;
};

CoordinatorRefreshAdapter::CoordinatorRefreshAdapter(Executor& mainExecutor, HostCoordinator& coordinator,
                                                     std::function<void()> refresh)
    : state_(std::make_shared<State>(State{mainExecutor, std::move(refresh)})) {
  coordinatorObservation_ = coordinator.observeChanges([this] { requestRefresh(); });
  pairingObservation_ = coordinator.pairingManager().addChangeObserver([this] { requestRefresh(); });
}

CoordinatorRefreshAdapter::~CoordinatorRefreshAdapter() {
  coordinatorObservation_.cancel();
  pairingObservation_.reset();
}

void CoordinatorRefreshAdapter::requestRefresh() {
  if (state_->scheduled) return;
  state_->scheduled = true;
  std::weak_ptr<State> weak = state_;
  state_->mainExecutor.post([weak] {
    auto state = weak.lock();
    if (!state) return;
    // Cleared before the callback, so a change made during the refresh schedules another one.
    state->scheduled = false;
    if (state->refresh) state->refresh();
  });
}

}  // namespace quillmere
