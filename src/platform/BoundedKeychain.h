#pragma once

// A keychain whose every call returns within a bound. The real keychain may sit in a prompt (a
// keyring to create or unlock) or behind a service that never answers; its calls run one at a
// time on a thread of their own, and a caller waits at most `bound` for each. A call still running
// after the bound finishes in the background; while it does, further calls fail at once instead
// of queueing behind it, so a stuck keyring costs the caller one bound, not one per call.
//
// Threads: load and save from any thread; abandonWaits from any thread, a signal's too.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/KeychainBackend.h"

namespace quillmere {

// The status of a call that did not finish within the bound, or that met the keychain still busy
// with such a call, or was abandoned: the keychain did not answer.
inline constexpr std::int32_t kKeychainDidNotAnswerStatus = -110;

class BoundedKeychain final : public KeychainBackend {
 public:
  static constexpr double kDefaultBoundSeconds = 2.0;

  // `makeBackend` runs on the keychain's thread before its first call, so that finding the
  // keychain (a service that may not answer) is bounded too.
  BoundedKeychain(std::function<std::shared_ptr<KeychainBackend>()> makeBackend,
                  double boundSeconds = kDefaultBoundSeconds);
  // Never waits for a call that is still running: it ends on its own thread.
  ~BoundedKeychain() override;
  BoundedKeychain(const BoundedKeychain&) = delete;
  BoundedKeychain& operator=(const BoundedKeychain&) = delete;

  Result<std::optional<Bytes>, KeychainError> load(std::string_view service, std::string_view account) override;
  Result<void, KeychainError> save(std::string_view service, std::string_view account, ByteView data) override;

  // Every wait, now and later, returns at once: the application is ending.
  void abandonWaits();

 private:
  struct Shared;
  template <class Value>
  Result<Value, KeychainError> run(std::function<Result<Value, KeychainError>(KeychainBackend&)> call);

  std::shared_ptr<Shared> shared_;
  double boundSeconds_;
};

}  // namespace quillmere
