// Quitting: the signals that ask for it, and the order in which the application ends.

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/VirtualScheduler.h"
#include "platform/ApplicationTermination.h"
#include "platform/linux/TerminationSignals.h"

namespace quillmere {
namespace {

using ::testing::ElementsAre;

TEST(ApplicationTerminationTest, ObserversAndTheirWorkComeBeforeTheExitAndOnlyOnce) {
  VirtualScheduler scheduler;
  auto main = scheduler.mainQueue();
  std::vector<std::string> order;
  ApplicationTermination termination(main, [&] { order.push_back("exit"); });
  auto first = termination.observeWillTerminate([&] {
    order.push_back("first");
    // Work an observer posts runs after the remaining observers, here second, but still ahead of
    // the exit.
    main->post([&] { order.push_back("work of first"); });
  });
  auto cancelled = termination.observeWillTerminate([&] { order.push_back("cancelled"); });
  auto second = termination.observeWillTerminate([&] { order.push_back("second"); });
  cancelled.cancel();

  termination.terminate();
  // The repeated request must add nothing: each entry appears once in the order below.
  termination.terminate();
  EXPECT_TRUE(termination.isTerminating());
  scheduler.runUntilIdle();
  EXPECT_THAT(order, ElementsAre("first", "second", "work of first", "exit"));
}

TEST(TerminationSignalsTest, TermAndIntAskToQuitAndTheOldDispositionsReturn) {
  struct sigaction before {};
  // A null new action only reads the current disposition, which is compared again once the bridge
  // is gone.
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<int> signals;
  {
    TerminationSignals bridge([&](int signal) {
      std::lock_guard lock(mutex);
      signals.push_back(signal);
      arrived.notify_all();
    });
    ASSERT_TRUE(bridge.isInstalled());
    ::raise(SIGTERM);
    ::raise(SIGINT);
    // Declared after the bridge, so it is released before the bridge is destroyed; a handler still
    // waiting for the mutex can then finish.
    std::unique_lock lock(mutex);
    // The predicate is checked before sleeping, so signals that have already arrived are not
    // missed.
    arrived.wait_for(lock, std::chrono::seconds(10), [&] { return signals.size() == 2; });
  }
  EXPECT_THAT(signals, ElementsAre(SIGTERM, SIGINT));
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace quillmere
