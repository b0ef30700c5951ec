/*
 * Runs asynchronous sequences in order: run() appends to a list, startNext() starts the oldest
 * when none is running, and the callback given to that one posts back to the queue to start its
 * successor, so the list and flag need no lock.
 */
#include "control/DisplayInteractionSequences.h"

#include <atomic>
#include <utility>

namespace quillmere {

std::shared_ptr<DisplayInteractionSequences> DisplayInteractionSequences::make(std::shared_ptr<Executor> queue) {
  return std::shared_ptr<DisplayInteractionSequences>(new DisplayInteractionSequences(std::move(queue)));
}

void DisplayInteractionSequences::run(Sequence sequence) {
  queue_->post([self = shared_from_this(), sequence = std::move(sequence)]() mutable {
    self->waiting_.push_back(std::move(sequence));
    self->startNext();
  });
}

void DisplayInteractionSequences::startNext() {
  if (running_ || waiting_.empty()) return;
  running_ = true;
  Sequence sequence = std::move(waiting_.front());
  waiting_.pop_front();
  // A sequence that says twice that it ended must not end the next one.
  auto once = std::make_shared<std::atomic<bool>>(false);
  // The callback holds this object weakly, so an unfinished sequence does not keep it alive.
  sequence([weak = weak_from_this(), once] {
    if (once->exchange(true)) return;
    auto self = weak.lock();
    if (!self) return;
    self->queue_->post([self] {
      self->running_ = false;
      self->startNext();
    });
  });
}

}  // namespace quillmere
