/*
 * Checks that a keychain wrapper with a time bound gives control back to its caller while the
 * backend underneath is stuck. A fake backend parks calls on a condition variable until the test
 * releases them, so the test decides when the keyring is silent and when it speaks.
 * BoundedKeychain receives a function that finds the backend, and a bound. A test that parks a
 * call has to release it with answer() later, because nothing else wakes the thread waiting inside
 * the backend.
 */
#include "platform/BoundedKeychain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/sim/MemoryKeychain.h"

namespace quillmere {
namespace {

// A keychain whose calls wait until the test lets them go, as a keyring does while it prompts.
class PromptingKeychain final : public KeychainBackend {
 public:
  Result<std::optional<Bytes>, KeychainError> load(std::string_view service, std::string_view account) override {
    waitForAnswer();
    return items.load(service, account);
  }
  Result<void, KeychainError> save(std::string_view service, std::string_view account, ByteView data) override {
    waitForAnswer();
    return items.save(service, account, data);
  }
  // The flag stays set, so one answer frees the calls now waiting and lets later ones pass without
  // a wait.
  void answer() {
    std::lock_guard lock(mutex_);
    answered_ = true;
    changed_.notify_all();
  }
  // Also returns when the call came in before this wait began, because asked_ only grows.
  void waitUntilAsked() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return asked_ > 0; });
  }

  MemoryKeychain items;

 private:
  // Counts the call before blocking, so waitUntilAsked can see one that is still parked. Both
  // kinds of waiter share one condition variable, hence notify_all and a predicate of its own for
  // each.
  void waitForAnswer() {
    std::unique_lock lock(mutex_);
    ++asked_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return answered_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int asked_ = 0;
  bool answered_ = false;
};

constexpr double kShortBound = 0.05;

TEST(BoundedKeychainTest, ACallTheKeyringDoesNotAnswerFailsAfterTheBoundAndOthersFailAtOnceUntilItAnswers) {
  auto prompting = std::make_shared<PromptingKeychain>();
  BoundedKeychain keychain([prompting] { return prompting; }, kShortBound);

  auto first = keychain.load("service", "local-device-identity");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().status, kKeychainDidNotAnswerStatus);
  // The first call still waits in the keyring: the next ones do not queue behind it.
  prompting->waitUntilAsked();
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto saved = keychain.save("service", "paired-devices", toBytes("[]"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().status, kKeychainDidNotAnswerStatus);
  }
  EXPECT_EQ(prompting->items.saveCount(), 0);

  // Once the keyring answers, calls go through again, with what it says.
  prompting->answer();
  // Starts as a failure so that the loop runs at least once.
  Result<void, KeychainError> saved = fail(KeychainError{});
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The parked load finishes on its own thread some time after answer(), and until then a save may
  // still be refused. The limit of 20 seconds turns a hang into a test failure.
  while (!saved && std::chrono::steady_clock::now() < patience) {
    saved = keychain.save("service", "paired-devices", toBytes("[]"));
    if (!saved) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(saved);
  auto loaded = keychain.load("service", "paired-devices");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, std::optional<Bytes>(toBytes("[]")));
  // A missing item is a success holding an empty optional, not an error.
  auto missing = keychain.load("service", "local-device-identity");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST(BoundedKeychainTest, ErrorsOfTheKeyringAndFindingItAreBoundedAndPassedOn) {
  // Finding the keychain is bounded too (asking the bus for a Secret Service that never answers).
  auto prompting = std::make_shared<PromptingKeychain>();
  // Shared ownership, because the finder can still set the flag after load has given up on it.
  auto found = std::make_shared<std::atomic<bool>>(false);
  BoundedKeychain slowToFind(
      [prompting, found]() -> std::shared_ptr<KeychainBackend> {
        (void)prompting->load("bus", "ping");
        *found = true;
        return std::make_shared<MemoryKeychain>();
      },
      kShortBound);
  auto loaded = slowToFind.load("service", "account");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().status, kKeychainDidNotAnswerStatus);
  EXPECT_FALSE(*found);

  auto failing = std::make_shared<MemoryKeychain>();
  failing->failLoads(KeychainError{5, "locked"});
  // A roomy bound, so the error seen is the backend's own and not the timeout.
  BoundedKeychain keychain([failing] { return failing; }, 10);
  auto refused = keychain.load("service", "account");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (KeychainError{5, "locked"}));
  prompting->answer();
}

TEST(BoundedKeychainTest, AbandonedWaitsReturnAtOnce) {
  auto prompting = std::make_shared<PromptingKeychain>();
  // A bound no test would wait for: only abandoning ends the wait.
  BoundedKeychain keychain([prompting] { return prompting; }, 3600);
  // A second thread is needed because load blocks this one. Waiting until the backend is asked
  // makes sure there is a wait to abandon.
  std::thread ending([&] {
    prompting->waitUntilAsked();
    keychain.abandonWaits();
  });
  auto loaded = keychain.load("service", "account");
  ending.join();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().status, kKeychainDidNotAnswerStatus);
  // The keyring is still silent here, yet this save must fail long before the bound of 3600.
  auto later = keychain.save("service", "account", toBytes("x"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().status, kKeychainDidNotAnswerStatus);
  prompting->answer();
}

}  // namespace
}  // namespace quillmere
