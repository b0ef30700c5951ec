#pragma once

// Whole sequences of display interaction (an unlock, a wake with its screen-saver clicks), one at a
// time on the display-interaction queue. A sequence waits through the queue's timers, so the queue
// alone would let another sequence's steps run between its own; here a sequence that starts while
// another runs waits until that one has ended.
//
// Threads: run() from any thread; sequences start on the queue; `ended` from any thread, once.

#include <deque>
#include <functional>
#include <memory>

#include "base/Executor.h"

namespace quillmere {

class DisplayInteractionSequences final : public std::enable_shared_from_this<DisplayInteractionSequences> {
 public:
  using Ended = std::function<void()>;
  using Sequence = std::function<void(Ended ended)>;

  static std::shared_ptr<DisplayInteractionSequences> make(std::shared_ptr<Executor> queue);
  DisplayInteractionSequences(const DisplayInteractionSequences&) = delete;
  DisplayInteractionSequences& operator=(const DisplayInteractionSequences&) = delete;

  // Starts `sequence` on the queue once every sequence run before it has ended.
  void run(Sequence sequence);

 private:
  explicit DisplayInteractionSequences(std::shared_ptr<Executor> queue) : queue_(std::move(queue)) {}
  // On the queue.
  void startNext();

  std::shared_ptr<Executor> queue_;
  // On the queue.
  std::deque<Sequence> waiting_;
  bool running_ = false;
};

}  // namespace quillmere
