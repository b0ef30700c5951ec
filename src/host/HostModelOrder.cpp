// Control messages in the order the phones sent them, while some of their handling runs off the
// main thread: a message that waits for such work holds back the ones after it until the work is
// done, so that the host never answers a later message before an earlier one, nor types into a
// window before the selection that precedes it has landed.

#include <utility>

#include "host/HostModel.h"

namespace quillmere {

namespace {

// How long one turn of the main executor may spend on held messages before it lets other work in.
constexpr double kHeldMessagesSliceSeconds = 0.004;

}  // namespace

void HostModel::dispatchInOrder(const std::string& connectionID, RemoteControlMessage message,
                                const RemoteFrameStreamServer::ControlCompletion& done) {
  assertOnMain();
  if (controlMessageHolds_ == 0 && heldControlMessages_.empty()) {
    handleControlMessage(connectionID, std::move(message), done);
    return;
  }
  // The server counts the message against its connection until `done`: what waits here is bounded.
  heldControlMessages_.push_back([this, connectionID, message = std::move(message), done]() mutable {
    handleControlMessage(connectionID, std::move(message), done);
  });
}

void HostModel::runInOrder(std::function<void()> work) {
  assertOnMain();
  if (controlMessageHolds_ == 0 && heldControlMessages_.empty()) {
    work();
    return;
  }
  heldControlMessages_.push_back(std::move(work));
}

void HostModel::holdControlMessages() {
  assertOnMain();
  ++controlMessageHolds_;
}

void HostModel::releaseControlMessages() {
  assertOnMain();
  if (controlMessageHolds_ > 0) --controlMessageHolds_;
  if (controlMessageHolds_ > 0 || heldControlMessages_.empty() || heldControlMessagesDrainPosted_) return;
  // On a turn of its own, after what the released work sends.
  heldControlMessagesDrainPosted_ = true;
  env_.machine.mainExecutor->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->drainHeldControlMessages();
  });
}

void HostModel::drainHeldControlMessages() {
  heldControlMessagesDrainPosted_ = false;
  const double started = env_.machine.clock.steadySeconds();
  while (controlMessageHolds_ == 0 && !heldControlMessages_.empty()) {
    if (env_.machine.clock.steadySeconds() - started > kHeldMessagesSliceSeconds) {
      heldControlMessagesDrainPosted_ = true;
      env_.machine.mainExecutor->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->drainHeldControlMessages();
      });
      return;
    }
    auto next = std::move(heldControlMessages_.front());
    heldControlMessages_.pop_front();
    next();
  }
}

}  // namespace quillmere
