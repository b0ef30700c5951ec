#include "base/SerialQueue.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <asio.hpp>

#include "base/SystemLog.h"

namespace quillmere {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The queue whose thread this is, so isCurrent() needs no lock and holds for asio handlers too.
thread_local const void* runningQueue = nullptr;

// Thread names hold 15 bytes; the end of a reverse-DNS label is its distinctive part.
std::string threadNameFor(const std::string& label) {
  constexpr std::size_t kLongest = 15;
  std::size_t start = label.size() > kLongest ? label.size() - kLongest : 0;
  while (start < label.size() && (static_cast<unsigned char>(label[start]) & 0xC0) == 0x80) ++start;
  return label.substr(start);
}

}  // namespace

struct SerialQueue::State {
  explicit State(std::string queueLabel) : label(std::move(queueLabel)) {}

  const std::string label;
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  asio::steady_timer timer{context};
  std::atomic<bool> accepting{true};

  // Touched only on the queue's thread. Keyed by due time, then post order.
  std::map<std::pair<SteadyClock::time_point, std::uint64_t>, std::shared_ptr<DelayedTask>> delayed;
  std::uint64_t nextSequence = 0;
  std::optional<SteadyClock::time_point> armedFor;
  std::size_t compactAt = 64;
  bool stopped = false;

  void schedule(SteadyClock::time_point due, std::shared_ptr<DelayedTask> task) {
    if (stopped) return;
    delayed.emplace(std::pair(due, nextSequence++), std::move(task));
    // Cancelled entries stay until due; drop them in bulk so a timer re-armed often cannot pile up.
    if (delayed.size() >= compactAt) {
      std::erase_if(delayed, [](const auto& entry) { return !entry.second->hasWork(); });
      compactAt = std::max<std::size_t>(64, delayed.size() * 2);
    }
    rearm();
  }

  void rearm() {
    if (delayed.empty()) {
      armedFor.reset();
      timer.cancel();
      return;
    }
    SteadyClock::time_point earliest = delayed.begin()->first.first;
    if (armedFor == earliest) return;
    armedFor = earliest;
    timer.expires_at(earliest);
    // A superseded wait may still complete (aborted or not): runDue() is harmless then.
    timer.async_wait([this](const asio::error_code&) { runDue(); });
  }

  void runDue() {
    SteadyClock::time_point now = SteadyClock::now();
    while (!stopped && !delayed.empty() && delayed.begin()->first.first <= now) {
      std::shared_ptr<DelayedTask> task = std::move(delayed.begin()->second);
      delayed.erase(delayed.begin());
      if (std::function<void()> work = task->take()) Executor::runTask(work, label);
    }
    if (!stopped) rearm();
  }

  void stop() {
    stopped = true;
    delayed.clear();
    armedFor.reset();
    timer.cancel();
    context.stop();
  }

  void runThread() {
    runningQueue = this;
    std::string name = threadNameFor(label);
    pthread_setname_np(pthread_self(), name.c_str());
    // Our own tasks catch at their edge; this keeps a throwing socket handler from ending the thread.
    for (;;) {
      try {
        context.run();
        return;
      } catch (const std::exception& error) {
        systemLog(fmt::format("handler on {} threw: {}", label, error.what()));
      } catch (...) {
        systemLog(fmt::format("handler on {} threw a non-standard exception", label));
      }
    }
  }
};

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>(std::move(label))) {
  // The thread shares the state, so a queue destroyed from its own thread stays valid until the
  // thread is done with it.
  thread_ = std::thread([state = state_] { state->runThread(); });
}

SerialQueue::~SerialQueue() { shutdown(); }

void SerialQueue::post(std::function<void()> task) {
  if (!state_->accepting) return;
  asio::post(state_->context,
             [state = state_.get(), task = std::move(task)] { Executor::runTask(task, state->label); });
}

TaskHandle SerialQueue::postAfter(double seconds, std::function<void()> task) {
  if (!state_->accepting) return {};
  auto delay = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(clampDelay(seconds)));
  SteadyClock::time_point due = SteadyClock::now() + delay;
  auto delayed = std::make_shared<DelayedTask>(std::move(task));
  TaskHandle handle(delayed);
  asio::post(state_->context, [state = state_.get(), due, delayed = std::move(delayed)]() mutable {
    state->schedule(due, std::move(delayed));
  });
  return handle;
}

bool SerialQueue::isCurrent() const { return runningQueue == state_.get(); }

asio::io_context& SerialQueue::context() { return state_->context; }

void SerialQueue::shutdown() {
  if (!thread_.joinable()) return;
  state_->accepting = false;
  // Posted last, so every immediate task accepted before it still runs.
  asio::post(state_->context, [state = state_.get()] { state->stop(); });
  if (isCurrent()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace quillmere
