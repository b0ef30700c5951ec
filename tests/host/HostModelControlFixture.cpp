/*
 * Switches the simulated session's lock entry on, then has the model's session gate evaluate it on
 * the main executor.
 */
#include "host/HostModelControlFixture.h"

#include <optional>

#include "host/SessionLockGate.h"

namespace quillmere::hosttest {

void HostModelControlTest::lockScreen() {
  h.session->simulated.setLockEntry(SessionValue(true));
  onMain([&] { h.model->sessionGate().evaluateLockState(std::nullopt, "test"); });
}

}  // namespace quillmere::hosttest
