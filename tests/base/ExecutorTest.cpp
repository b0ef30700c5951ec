/*
 * Pins down what the three executors promise about order, delay, cancelling, exceptions and
 * shutdown. VirtualScheduler runs its queues on the calling thread against a clock that the test
 * moves, so its results are compared exactly, times included. SerialQueue and MainLoop use real
 * threads and real delays, so those tests meet their tasks through promises and futures, and check
 * order more than timing. Recorder gathers what ran and LogCapture what was logged, both under a
 * lock. What a task refers to has to outlive the queue that runs it, which decides the order of
 * the declarations.
 */
#include <pthread.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio.hpp>

#include "base/Clock.h"
#include "base/Executor.h"
#include "base/MainLoop.h"
#include "base/SerialQueue.h"
#include "base/SystemLog.h"
#include "base/VirtualScheduler.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// A limit that turns a hang into a failure. A passing test goes on as soon as its future is ready,
// so the length costs nothing.
constexpr auto kGenerousWait = 10s;

// Collects system-log lines (from any thread) for the life of the test.
class LogCapture {
 public:
  // Replaces the process-wide sink and keeps the one before it. The new sink points to this
  // object, so anything that may still log has to be gone before the capture is destroyed; the
  // tests declare it ahead of their queues for that.
  LogCapture() {
    previous_ = setSystemLogSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  // Puts the earlier sink back before the members the capturing one writes to are destroyed.
  ~LogCapture() { setSystemLogSink(std::move(previous_)); }
  Strings lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  SystemLogSink previous_;
  mutable std::mutex mutex_;
  Strings lines_;
};

// Records from any thread, in order.
class Recorder {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  Strings entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Makes a task that adds `entry` when it runs. The text is copied into the task, but the
  // recorder is held by pointer and must outlive the queue.
  std::function<void()> adding(std::string entry) {
    return [this, entry] { add(entry); };
  }

 private:
  mutable std::mutex mutex_;
  Strings entries_;
};

// ---- VirtualScheduler ----

TEST(VirtualSchedulerTest, ImmediateTasksRunInPostOrderAcrossQueuesAndNeverInline) {
  VirtualScheduler scheduler;
  auto a = scheduler.makeQueue("a");
  auto b = scheduler.makeQueue("b");
  Recorder recorder;
  a->post(recorder.adding("a1"));
  b->post(recorder.adding("b1"));
  scheduler.mainQueue()->post(recorder.adding("main1"));
  a->post(recorder.adding("a2"));
  // Posting runs nothing by itself, even on the main queue; the four tasks wait for the scheduler
  // to be driven.
  EXPECT_TRUE(recorder.entries().empty());
  EXPECT_EQ(scheduler.pendingTaskCount(), 4u);

  scheduler.runUntilIdle();
  EXPECT_EQ(recorder.entries(), (Strings{"a1", "b1", "main1", "a2"}));
  EXPECT_EQ(scheduler.pendingTaskCount(), 0u);
}

TEST(VirtualSchedulerTest, DelayedTasksRunAtTheirDueTimeInDueThenPostOrder) {
  VirtualScheduler scheduler;
  auto a = scheduler.makeQueue("a");
  auto b = scheduler.makeQueue("b");
  struct Case {
    Executor* queue;
    double delay;
    std::string name;
  };
  // Ties are mixed in on purpose: two tasks due at 1 and two at 3, on different queues, and a
  // negative delay that counts as due at once.
  const std::vector<Case> cases = {
      {a.get(), 3, "a@3"},     {b.get(), 1, "b@1"}, {a.get(), 1, "a@1"},   {b.get(), 0, "b@0"},
      {a.get(), 2.5, "a@2.5"}, {b.get(), 3, "b@3"}, {a.get(), -4, "a@-4"}, {b.get(), 9, "b@9"},
  };
  Recorder recorder;
  for (const Case& c : cases) {
    c.queue->postAfter(c.delay, [&recorder, &scheduler, name = c.name] {
      recorder.add(name + " t=" + std::to_string(scheduler.clock().steadySeconds()));
    });
  }
  // Runs what is due without moving the clock, so only the delays 0 and -4 are served, in the
  // order they were posted.
  scheduler.runUntilIdle();
  EXPECT_EQ(recorder.entries(), (Strings{"b@0 t=0.000000", "a@-4 t=0.000000"}));

  scheduler.advanceBy(3);
  EXPECT_EQ(recorder.entries(), (Strings{"b@0 t=0.000000", "a@-4 t=0.000000", "b@1 t=1.000000", "a@1 t=1.000000",
                                         "a@2.5 t=2.500000", "a@3 t=3.000000", "b@3 t=3.000000"}));
  EXPECT_EQ(scheduler.clock().steadySeconds(), 3);
  EXPECT_EQ(scheduler.pendingTaskCount(), 1u);

  // Half a second short of the last task, which must stay pending.
  scheduler.advanceTo(8.5);
  EXPECT_EQ(recorder.entries().size(), 7u);
  scheduler.advanceTo(9);
  EXPECT_EQ(recorder.entries().back(), "b@9 t=9.000000");
}

TEST(VirtualSchedulerTest, DelaysCountFromTheTimeOfPosting) {
  VirtualScheduler scheduler;
  auto queue = scheduler.makeQueue("q");
  Recorder recorder;
  queue->postAfter(2, [&] {
    // Posted at t=2: the 1-second task is due at 3, after the 2.5-second one posted at t=0.
    queue->postAfter(1, [&] { recorder.add("inner at " + std::to_string(scheduler.clock().steadySeconds())); });
  });
  queue->postAfter(2.5, recorder.adding("outer"));
  // One advance also serves tasks posted on the way. The inner one is due at 2 + 1 = 3 and sees
  // the clock at 3, not at 10.
  scheduler.advanceBy(10);
  EXPECT_EQ(recorder.entries(), (Strings{"outer", "inner at 3.000000"}));
}

TEST(VirtualSchedulerTest, PostingFromATaskToAnyQueueRunsInTheSamePass) {
  VirtualScheduler scheduler;
  auto worker = scheduler.makeQueue("worker");
  auto main = scheduler.mainQueue();
  Recorder recorder;
  main->post([&] {
    recorder.add("main asks");
    worker->post([&] {
      recorder.add("worker answers");
      main->post(recorder.adding("main receives"));
      // A delay of 0 posted from a task takes its turn behind what was posted before it, here
      // "main receives".
      worker->postAfter(0, recorder.adding("worker follows up"));
    });
  });
  // A single call has to follow the whole chain, though only the first task existed when it began.
  scheduler.runUntilIdle();
  EXPECT_EQ(recorder.entries(), (Strings{"main asks", "worker answers", "main receives", "worker follows up"}));
}

TEST(VirtualSchedulerTest, CancelledTasksNeverRunAndReleaseTheirCaptures) {
  VirtualScheduler scheduler;
  auto queue = scheduler.makeQueue("q");
  Recorder recorder;
  auto resource = std::make_shared<int>(7);
  std::weak_ptr<int> watch = resource;

  // The task holds its own copy of the pointer, and after the reset below it is the sole owner;
  // `watch` therefore tells when the task itself is destroyed.
  TaskHandle cancelled = queue->postAfter(5, [&recorder, resource] { recorder.add("cancelled ran"); });
  resource.reset();
  TaskHandle ran = queue->postAfter(1, recorder.adding("ran"));
  EXPECT_EQ(scheduler.pendingTaskCount(), 2u);

  cancelled.cancel();
  // The captures go at the moment of cancelling, not when the task would have been due at 5.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(scheduler.pendingTaskCount(), 1u);
  // Cancelling again, cancelling a task that has run and cancelling an empty handle must all have
  // no effect.
  cancelled.cancel();
  scheduler.advanceBy(10);
  ran.cancel();
  TaskHandle().cancel();
  EXPECT_EQ(recorder.entries(), (Strings{"ran"}));
}

TEST(VirtualSchedulerTest, ATaskCanCancelALaterOneDueAtTheSameTime) {
  VirtualScheduler scheduler;
  auto queue = scheduler.makeQueue("q");
  Recorder recorder;
  // Declared before the first task, which refers to it, and filled in before time moves, so the
  // handle is set when that task runs.
  TaskHandle second;
  queue->postAfter(1, [&] {
    recorder.add("first");
    second.cancel();
  });
  second = queue->postAfter(1, recorder.adding("second"));
  // Both tasks fall due in this one step. The scheduler must therefore look at the second again
  // after running the first, and not settle beforehand which ones will run.
  scheduler.advanceBy(1);
  EXPECT_EQ(recorder.entries(), (Strings{"first"}));
}

TEST(VirtualSchedulerTest, IsCurrentOnlyInsideTheQueuesOwnTasks) {
  VirtualScheduler scheduler;
  auto a = scheduler.makeQueue("a");
  auto b = scheduler.makeQueue("b");
  auto main = scheduler.mainQueue();
  std::vector<bool> seen;
  a->post([&] { seen = {a->isCurrent(), b->isCurrent(), main->isCurrent()}; });
  b->post([&] {
    // Asks from another thread while a task of `b` is running: the answer depends on the asking
    // thread, not just on which queue is busy.
    std::thread other([&] { seen.push_back(b->isCurrent()); });
    other.join();
  });
  EXPECT_FALSE(a->isCurrent());
  EXPECT_FALSE(main->isCurrent());
  scheduler.runUntilIdle();
  // The first three values come from the task on `a`, the last from the extra thread.
  EXPECT_EQ(seen, (std::vector<bool>{true, false, false, false}));
  EXPECT_FALSE(a->isCurrent());
}

TEST(VirtualSchedulerTest, AThrowingTaskIsLoggedAndTheRestStillRun) {
  LogCapture log;
  VirtualScheduler scheduler;
  auto queue = scheduler.makeQueue("com.tarbowick.Quillmere.pairing");
  Recorder recorder;
  // The line break in the message must come out escaped, so that one exception stays one line in
  // the log.
  queue->post([] { throw std::runtime_error("bad\nthing"); });
  // Not derived from std::exception, so there is no message to log, and it must be caught all the
  // same.
  queue->post([] { throw 42; });
  queue->post(recorder.adding("after"));
  scheduler.runUntilIdle();
  EXPECT_EQ(recorder.entries(), (Strings{"after"}));
  EXPECT_EQ(log.lines(), (Strings{"task on com.tarbowick.Quillmere.pairing threw: bad\\nthing",
                                  "task on com.tarbowick.Quillmere.pairing threw a non-standard exception"}));
}

TEST(VirtualSchedulerTest, DestroyingAQueueDropsItsPendingTasks) {
  VirtualScheduler scheduler;
  auto doomed = scheduler.makeQueue("doomed");
  Recorder recorder;
  doomed->post(recorder.adding("doomed now"));
  doomed->postAfter(1, recorder.adding("doomed later"));
  scheduler.mainQueue()->post(recorder.adding("main"));
  // Of three pending tasks just the main queue's is left: the immediate and the delayed one go
  // with their queue.
  doomed.reset();
  EXPECT_EQ(scheduler.pendingTaskCount(), 1u);
  scheduler.advanceBy(2);
  EXPECT_EQ(recorder.entries(), (Strings{"main"}));
}

TEST(VirtualSchedulerTest, ClockFollowsVirtualTime) {
  VirtualScheduler scheduler(Date{1700000000});
  VirtualClock& clock = scheduler.clock();
  EXPECT_EQ(clock.now(), Date{1700000000});
  EXPECT_EQ(clock.steadySeconds(), 0);
  scheduler.advanceBy(1.25);
  EXPECT_EQ(clock.now(), Date{1700000001.25});
  EXPECT_EQ(clock.steadySeconds(), 1.25);
  EXPECT_EQ(clock.uptimeNanoseconds(), 1250000000u);
  scheduler.advanceBy(0.1);
  // 1.25 + 0.1 seconds has to come out as a whole 1350000000 ns, although 0.1 has no exact binary
  // form.
  EXPECT_EQ(clock.uptimeNanoseconds(), 1350000000u);

  // Moves the wall clock only. The 1.35 seconds that have passed are now counted from 0, and
  // steady time does not jump.
  clock.setStartDate(Date{0});
  EXPECT_DOUBLE_EQ(clock.now().secondsSince1970, 1.35);
  EXPECT_DOUBLE_EQ(clock.steadySeconds(), 1.35);

  scheduler.advanceTo(1);  // the past: time stays
  EXPECT_DOUBLE_EQ(clock.steadySeconds(), 1.35);
}

// ---- SerialQueue ----

// Queues are declared after what their tasks touch, so they are joined before it goes.

TEST(SerialQueueTest, RunsTasksInPostOrderOnItsOwnThread) {
  Recorder recorder;
  std::promise<std::pair<bool, std::thread::id>> seen;
  SerialQueue queue("com.tarbowick.Quillmere.test-order");
  std::vector<std::thread> posters;
  // Two threads post at once, so their entries may interleave in any way, but each thread's own
  // entries must stay in sequence.
  for (int poster = 0; poster < 2; ++poster) {
    posters.emplace_back([&, poster] {
      for (int i = 0; i < 200; ++i) queue.post(recorder.adding(std::to_string(poster) + ":" + std::to_string(i)));
    });
  }
  for (auto& poster : posters) poster.join();
  // Posted after both posters have been joined, so it is the last task: once it has run, all 400
  // entries are recorded.
  queue.post([&] { seen.set_value({queue.isCurrent(), std::this_thread::get_id()}); });
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(kGenerousWait), std::future_status::ready);
  auto [current, thread] = future.get();
  EXPECT_TRUE(current);
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_FALSE(queue.isCurrent());

  // Each poster's tasks keep their order.
  Strings entries = recorder.entries();
  ASSERT_EQ(entries.size(), 400u);
  int next[2] = {0, 0};
  // An entry reads like "1:17", poster and number. The counter of that poster says which number
  // must come next.
  for (const std::string& entry : entries) {
    int poster = entry[0] - '0';
    EXPECT_EQ(entry, std::to_string(poster) + ":" + std::to_string(next[poster]++));
  }
}

// Linux allows a thread name 15 bytes, so the end of the label is kept, being the part that tells
// queues apart. The last case has eight two-byte letters: 15 bytes would begin in the middle of
// one, so seven letters, 14 bytes, remain.
TEST(SerialQueueTest, NamesItsThreadAfterTheEndOfItsLabel) {
  struct Case {
    std::string label;
    std::string threadName;
  };
  const std::vector<Case> cases = {
      {"com.tarbowick.Quillmere.frame-server", "re.frame-server"},
      {"short", "short"},
      {"exactly15chars!", "exactly15chars!"},
      {"prefix.\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
  };
  for (const Case& c : cases) {
    // Declared ahead of the queue, whose thread is then joined before the promise goes.
    std::promise<std::string> name;
    SerialQueue queue(c.label);
    queue.post([&] {
      char buffer[32] = {};
      pthread_getname_np(pthread_self(), buffer, sizeof buffer);
      name.set_value(buffer);
    });
    auto future = name.get_future();
    ASSERT_EQ(future.wait_for(kGenerousWait), std::future_status::ready);
    EXPECT_EQ(future.get(), c.threadName) << c.label;
  }
}

TEST(SerialQueueTest, DelayedTasksRunInDueOrderAndCancelledOnesNever) {
  Recorder recorder;
  std::promise<void> done;
  SerialQueue queue("com.tarbowick.Quillmere.test-delay");
  queue.post([&] {
    // Posted from a task, so nothing can run until it ends: cancelling is decided before any run.
    queue.postAfter(0.6, [&] {
      recorder.add("0.6");
      done.set_value();
    });
    queue.postAfter(0.3, recorder.adding("0.3"));
    queue.postAfter(0, recorder.adding("0 first"));
    TaskHandle cancelled = queue.postAfter(0, recorder.adding("cancelled"));
    queue.postAfter(0, recorder.adding("0 second"));
    cancelled.cancel();
    cancelled.cancel();
    queue.post(recorder.adding("immediate"));
  });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(kGenerousWait), std::future_status::ready);
  // An immediate task goes ahead of those with a delay of 0, although it was posted after them;
  // those keep their own order, and the rest follow by due time.
  EXPECT_EQ(recorder.entries(), (Strings{"immediate", "0 first", "0 second", "0.3", "0.6"}));
}

TEST(SerialQueueTest, ThrowingTasksAndHandlersAreLoggedAndTheThreadGoesOn) {
  LogCapture log;
  std::promise<void> after;
  SerialQueue queue("com.tarbowick.Quillmere.test-throw");
  queue.post([] { throw std::runtime_error("task failed"); });
  // Goes straight to the asio context, past the queue's own post(), so the exception surfaces
  // elsewhere and is logged as a handler's.
  asio::post(queue.context(), [] { throw std::runtime_error("handler failed"); });
  queue.post([&] { after.set_value(); });
  // One thread runs all three in order, so both lines have been logged by the time this is ready.
  ASSERT_EQ(after.get_future().wait_for(kGenerousWait), std::future_status::ready);
  EXPECT_EQ(log.lines(), (Strings{"task on com.tarbowick.Quillmere.test-throw threw: task failed",
                                  "handler on com.tarbowick.Quillmere.test-throw threw: handler failed"}));
}

TEST(SerialQueueTest, AsioWorkOnItsContextRunsOnTheQueue) {
  std::promise<bool> fired;
  SerialQueue queue("com.tarbowick.Quillmere.test-asio");
  // Declared after the queue, as a timer must be destroyed before the context it belongs to.
  asio::steady_timer timer(queue.context());
  timer.expires_after(1ms);
  timer.async_wait([&](const asio::error_code& error) { fired.set_value(!error && queue.isCurrent()); });
  auto future = fired.get_future();
  ASSERT_EQ(future.wait_for(kGenerousWait), std::future_status::ready);
  EXPECT_TRUE(future.get());
}

TEST(SerialQueueTest, ShutdownRunsPostedTasksDropsDelayedOnesAndRefusesNewWork) {
  Recorder recorder;
  auto queue = std::make_unique<SerialQueue>("com.tarbowick.Quillmere.test-stop");
  auto delayedCapture = std::make_shared<int>(0);
  std::weak_ptr<int> watch = delayedCapture;
  // Due long after the test ends; it can only be dropped, and `watch` shows whether its capture
  // was released.
  TaskHandle delayed = queue->postAfter(60, [&recorder, delayedCapture] { recorder.add("delayed"); });
  delayedCapture.reset();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Holds the queue's thread, so that the 50 tasks behind it are still waiting when the gate
  // opens.
  queue->post([released] { released.wait(); });
  for (int i = 0; i < 50; ++i) queue->post(recorder.adding(std::to_string(i)));

  // Called on a thread of its own, so that this one can still open the gate if shutdown() waits
  // for the blocked task.
  std::thread stopper([&] { queue->shutdown(); });
  release.set_value();
  stopper.join();
  // Work offered after shutdown is dropped quietly, and the delayed form still returns a handle
  // that can be cancelled.
  queue->post(recorder.adding("after shutdown"));
  queue->postAfter(0, recorder.adding("after shutdown, delayed")).cancel();
  queue.reset();

  Strings entries = recorder.entries();
  ASSERT_EQ(entries.size(), 50u);
  EXPECT_EQ(entries.front(), "0");
  EXPECT_EQ(entries.back(), "49");
  EXPECT_TRUE(watch.expired());
  // The handle has outlived its queue, and cancelling it must still do no harm.
  delayed.cancel();
}

TEST(SerialQueueTest, DestroyedFromItsOwnTaskItDetachesInsteadOfDeadlocking) {
  auto queue = std::make_unique<SerialQueue>("com.tarbowick.Quillmere.test-self");
  // The thread outlives the test once detached: what it touches is owned by its tasks.
  auto release = std::make_shared<std::promise<void>>();
  auto destroyed = std::make_shared<std::promise<void>>();
  auto laterRan = std::make_shared<std::promise<void>>();
  auto destroyedFuture = destroyed->get_future();
  auto laterRanFuture = laterRan->get_future();
  // Keeps the queue busy until all tasks are posted. Without it the next task could destroy the
  // queue while this thread is still calling post() on it.
  queue->post([gate = release->get_future().share()] { gate.wait(); });
  // Destroys the queue on its own thread, where waiting for that thread to end would wait forever.
  queue->post([&queue, destroyed] {
    queue.reset();
    destroyed->set_value();
  });
  queue->post([laterRan] { laterRan->set_value(); });
  release->set_value();
  ASSERT_EQ(destroyedFuture.wait_for(kGenerousWait), std::future_status::ready);
  // A task posted before the destruction still runs on the detached thread.
  EXPECT_EQ(laterRanFuture.wait_for(kGenerousWait), std::future_status::ready);
  EXPECT_EQ(queue, nullptr);
}

TEST(SerialQueueTest, ShutdownFromItsOwnTaskReturnsAndTheOwnerCanStillDestroyIt) {
  auto returned = std::make_shared<std::promise<void>>();
  auto returnedFuture = returned->get_future();
  auto queue = std::make_unique<SerialQueue>("com.tarbowick.Quillmere.test-self2");
  // Takes a plain pointer, as the test keeps ownership and destroys the queue later from outside.
  queue->post([raw = queue.get(), returned] {
    raw->shutdown();
    returned->set_value();
  });
  ASSERT_EQ(returnedFuture.wait_for(kGenerousWait), std::future_status::ready);
  // The queue was stopped from within; its destruction from another thread must still finish.
  queue.reset();
}

// ---- MainLoop ----

TEST(MainLoopTest, RunsImmediateThenDelayedTasksUntilQuit) {
  LogCapture log;
  MainLoop loop;
  Recorder recorder;
  // Nothing runs before run() is called below, so all of these are in place when the loop starts.
  loop.postAfter(0.6, [&] {
    recorder.add("0.6");
    loop.quit();
    // Posted once quit() has been called, so it must not run; the expected entries end with "0.6".
    loop.post(recorder.adding("after quit"));
  });
  loop.postAfter(0.3, recorder.adding("0.3"));
  loop.post([&] {
    recorder.add(loop.isCurrent() ? "first on loop" : "first elsewhere");
    TaskHandle cancelled = loop.postAfter(0, recorder.adding("cancelled"));
    loop.postAfter(0, recorder.adding("0"));
    cancelled.cancel();
    // Thrown after the other work was posted: the exception is logged under the name "main" and
    // the loop goes on with "second".
    throw std::runtime_error("oops");
  });
  loop.post(recorder.adding("second"));
  loop.run();
  EXPECT_EQ(recorder.entries(), (Strings{"first on loop", "second", "0", "0.3", "0.6"}));
  EXPECT_EQ(log.lines(), (Strings{"task on main threw: oops"}));
}

TEST(MainLoopTest, AcceptsWorkAndQuitFromOtherThreads) {
  std::promise<bool> onLoop;
  MainLoop loop;
  std::thread runner([&] { loop.run(); });
  // May post before the runner has entered run(); the task must be kept until the loop gets there.
  std::thread poster([&] { loop.post([&] { onLoop.set_value(loop.isCurrent()); }); });
  auto future = onLoop.get_future();
  ASSERT_EQ(future.wait_for(kGenerousWait), std::future_status::ready);
  EXPECT_TRUE(future.get());
  EXPECT_FALSE(loop.isCurrent());
  // The runner stays in run() until told to quit, so this has to come before joining it.
  loop.quit();
  runner.join();
  poster.join();
}

TEST(MainLoopTest, QuitBeforeRunMakesRunReturnAtOnce) {
  MainLoop loop;
  bool ran = false;
  loop.post([&] { ran = true; });
  // The request is remembered, so run() returns at once even though a task posted earlier is
  // waiting, and that task is not run.
  loop.quit();
  loop.run();
  EXPECT_FALSE(ran);
}

TEST(SystemClockTest, SteadyTimeNeverGoesBack) {
  Clock& clock = systemClock();
  double before = clock.steadySeconds();
  std::uint64_t beforeNanos = clock.uptimeNanoseconds();
  // Not strictly less, as two readings close together may be equal.
  EXPECT_LE(before, clock.steadySeconds());
  EXPECT_LE(beforeNanos, clock.uptimeNanoseconds());
  EXPECT_GT(clock.now().secondsSince1970, Date::kReferenceOffset);
}

}  // namespace
}  // namespace quillmere
