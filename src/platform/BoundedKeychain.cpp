/*
 * Bounds the time a caller waits for the keychain: load and save hand a job to run, which passes
 * it to one detached thread and waits for the result, the deadline or the end of waiting. Both
 * sides share one mutex and condition variable in Shared. A call that outlasts its caller is not
 * interrupted, and until it returns, further calls fail at once instead of queuing.
 */
#include "platform/BoundedKeychain.h"

#include <openssl/crypto.h>

#include <chrono>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

namespace quillmere {

namespace {

// Clearing alone would leave the secret in memory; OPENSSL_cleanse overwrites it in a way the
// compiler may not drop.
void wipeBytes(Bytes& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

KeychainError didNotAnswer(std::string message) {
  return KeychainError{kKeychainDidNotAnswerStatus, std::move(message)};
}

}  // namespace

// One call's outcome, written by the keychain's thread, read by the caller if it still waits.
// (Not in the anonymous namespace: the member template's closures hold it.)
template <class Value>
struct BoundedKeychainOutcome {
  std::optional<Result<Value, KeychainError>> result;
  ~BoundedKeychainOutcome() {
    // A value that came after its caller gave up is a secret nobody reads.
    if constexpr (std::is_same_v<Value, std::optional<Bytes>>) {
      if (result && result->ok() && result->value()) wipeBytes(*result->value());
    }
  }
};

struct BoundedKeychain::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::function<std::shared_ptr<KeychainBackend>()> makeBackend;
  // Made by the first job on the serving thread, so a slow creation counts against the caller's
  // bound too. A null one is asked for again by the next job.
  std::shared_ptr<KeychainBackend> backend;
  // The one call that waits for the thread or runs on it.
  std::function<void()> job;
  bool running = false;
  bool abandoned = false;
  bool stopping = false;

  void serve() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return job || stopping; });
      // Tested by the job, not by stopping: a job already handed over is still run before the
      // thread ends.
      if (!job) return;
      auto current = std::move(job);
      // A moved-from std::function has an unspecified state; without this the loop could take the
      // same job again.
      job = nullptr;
      lock.unlock();
      current();
      // Releases the captures outside the lock and before the next call is admitted; if the caller
      // has given up, this is where its secrets are wiped.
      current = nullptr;
      lock.lock();
      running = false;
      changed.notify_all();
    }
  }
};

BoundedKeychain::BoundedKeychain(std::function<std::shared_ptr<KeychainBackend>()> makeBackend, double boundSeconds)
    : shared_(std::make_shared<Shared>()), boundSeconds_(boundSeconds) {
  shared_->makeBackend = std::move(makeBackend);
  // Detached: a call stuck in the keyring must not hold up the end of the application.
  std::thread([shared = shared_] { shared->serve(); }).detach();
}

// Does not join: an idle thread wakes and ends, a busy one ends after its call returns, and its
// own reference keeps Shared alive until then.
BoundedKeychain::~BoundedKeychain() {
  std::lock_guard lock(shared_->mutex);
  shared_->stopping = true;
  shared_->abandoned = true;
  shared_->changed.notify_all();
}

// Permanent: the current waiter and later calls fail, while a backend call in progress runs on.
void BoundedKeychain::abandonWaits() {
  std::lock_guard lock(shared_->mutex);
  shared_->abandoned = true;
  shared_->changed.notify_all();
}

template <class Value>
Result<Value, KeychainError> BoundedKeychain::run(std::function<Result<Value, KeychainError>(KeychainBackend&)> call) {
  // Shared with the job, so a late answer still has a place to go after this function has
  // returned.
  auto outcome = std::make_shared<BoundedKeychainOutcome<Value>>();
  std::unique_lock lock(shared_->mutex);
  if (shared_->abandoned) return fail(didNotAnswer("the application is ending"));
  if (shared_->running) return fail(didNotAnswer("the keyring has not answered an earlier request yet"));
  shared_->running = true;
  // Shared stores the job, so a strong reference here would make a cycle.
  shared_->job = [shared = std::weak_ptr<Shared>(shared_), outcome, call = std::move(call)] {
    auto state = shared.lock();
    if (!state) return;
    if (!state->backend && state->makeBackend) state->backend = state->makeBackend();
    Result<Value, KeychainError> result = state->backend
                                              ? call(*state->backend)
                                              : Result<Value, KeychainError>(fail(KeychainError{-1, "no keychain"}));
    std::lock_guard lock(state->mutex);
    outcome->result.emplace(std::move(result));
  };
  shared_->changed.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(boundSeconds_);
  shared_->changed.wait_until(lock, deadline, [&] { return outcome->result.has_value() || shared_->abandoned; });
  // Checked before abandoned, so an answer that is already there wins over a deadline or an ending
  // that came at the same moment.
  if (outcome->result) {
    auto result = std::move(*outcome->result);
    outcome->result.reset();
    return result;
  }
  if (shared_->abandoned) return fail(didNotAnswer("the application is ending"));
  return fail(didNotAnswer(fmt::format("the keyring did not answer within {} s", boundSeconds_)));
}

// The names are copied because the job may outlive the caller, and with it the text behind the
// views.
Result<std::optional<Bytes>, KeychainError> BoundedKeychain::load(std::string_view service, std::string_view account) {
  return run<std::optional<Bytes>>([service = std::string(service), account = std::string(account)](
                                       KeychainBackend& backend) { return backend.load(service, account); });
}

Result<void, KeychainError> BoundedKeychain::save(std::string_view service, std::string_view account, ByteView data) {
  // The value is a secret: its copy is wiped whichever thread lets go of it last.
  std::shared_ptr<Bytes> copy(new Bytes(data.begin(), data.end()), [](Bytes* bytes) {
    wipeBytes(*bytes);
    delete bytes;
  });
  // A timeout does not mean that nothing was saved: the backend may still complete the save after
  // the caller has received the error.
  auto result = run<std::monostate>(
      [service = std::string(service), account = std::string(account), copy](KeychainBackend& backend) {
        auto saved = backend.save(service, account, *copy);
        if (!saved) return Result<std::monostate, KeychainError>(fail(saved.error()));
        return Result<std::monostate, KeychainError>(std::monostate{});
      });
  if (!result) return fail(result.error());
  return {};
}

}  // namespace quillmere
