#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/Executor.h"

namespace asio {
class io_context;
}

namespace quillmere {

// A labelled serial queue with its own thread, which runs an asio::io_context so that sockets and
// timers can live on the queue.
class SerialQueue final : public Executor {
 public:
  // Starts the thread, named after the last 15 bytes of `label` (the most a thread name can hold).
  explicit SerialQueue(std::string label);
  // Same as shutdown().
  ~SerialQueue() override;

  // After shutdown() these drop the task (postAfter then returns an empty handle).
  void post(std::function<void()> task) override;
  TaskHandle postAfter(double seconds, std::function<void()> task) override;
  // True on the queue's thread: in its tasks and in handlers of objects living on context().
  bool isCurrent() const override;

  // The io_context run by the queue's thread. Objects made on it must be destroyed before the queue.
  asio::io_context& context();

  // Stops accepting work, runs the immediate tasks already posted, drops the delayed ones, stops
  // the io_context (pending socket handlers never run) and joins the thread. From a task on this
  // queue it cannot join itself: it returns at once and the thread ends on its own after the tasks
  // already posted. Call it from one thread at a time; calling it again does nothing.
  void shutdown();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace quillmere
