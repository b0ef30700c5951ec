#include "control/RemoteUnlockService.h"

#include <openssl/crypto.h>
#include <unicode/ubrk.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/Localized.h"
#include "base/SystemLog.h"
#include "control/DisplayWakeService.h"

namespace quillmere {
namespace {

using Status = RemoteUnlockResultMessage::Status;

constexpr const char* kAlreadyUnlocked = "The Mac is already unlocked.";
constexpr const char* kUnlockedBeforeEntry = "The Mac unlocked on its own before the password was entered.";
constexpr const char* kUnlockedWhileTyping =
    "The Mac unlocked while the password was being typed; part of it may have reached the frontmost app.";
constexpr const char* kNoLockScreenBeforeEntry =
    "The lock screen does not have the keyboard, so the password was not typed.";
constexpr const char* kNoLockScreenWhileTyping =
    "The lock screen lost the keyboard while the password was being typed; the rest was not typed.";

// A deadline reached within this counts as passed, so that pauses adding up to it land on it.
constexpr double kDeadlineSlack = 1e-6;

bool passed(const Clock& clock, double deadline) { return clock.steadySeconds() >= deadline - kDeadlineSlack; }

void wipe(std::u16string& units) { OPENSSL_cleanse(units.data(), units.size() * sizeof(char16_t)); }

// The password as UTF-16 in one buffer, sized once so that no copy is left behind by growth, with
// the boundaries of its characters (extended grapheme clusters). Wiped when dropped.
class PasswordCharacters {
 public:
  // With a `limit`, the boundaries stop once that many characters were found.
  explicit PasswordCharacters(std::string_view utf8, std::size_t limit = SIZE_MAX) {
    std::size_t length = 0;
    forEachCodePoint(utf8, [&](UChar32 c) { length += U16_LENGTH(c); });
    units_.assign(length, u'\0');
    std::size_t at = 0;
    forEachCodePoint(utf8, [&](UChar32 c) {
      bool unused = false;
      U16_APPEND(units_.data(), at, units_.size(), c, unused);
      (void)unused;
    });
    findBoundaries(limit);
  }
  ~PasswordCharacters() { wipe(units_); }
  PasswordCharacters(const PasswordCharacters&) = delete;
  PasswordCharacters& operator=(const PasswordCharacters&) = delete;

  std::size_t count() const { return boundaries_.size() - 1; }
  std::u16string_view character(std::size_t index) const {
    return std::u16string_view(units_).substr(boundaries_[index], boundaries_[index + 1] - boundaries_[index]);
  }

 private:
  // Ill-formed sequences become U+FFFD, as anywhere else that reads outside text.
  template <class F>
  static void forEachCodePoint(std::string_view utf8, F&& visit) {
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(utf8.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    while (i < length) {
      UChar32 c = 0;
      U8_NEXT(bytes, i, length, c);
      visit(c < 0 ? 0xFFFD : c);
    }
  }

  // The break iterator reads the buffer in place: it keeps positions, never a copy of the text.
  void findBoundaries(std::size_t limit) {
    boundaries_.push_back(0);
    if (units_.empty()) return;
    UErrorCode status = U_ZERO_ERROR;
    UBreakIterator* characters = ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(units_.data()),
                                           static_cast<std::int32_t>(units_.size()), &status);
    bool broken = U_SUCCESS(status);
    if (broken) {
      for (std::int32_t end = ubrk_next(characters); end != UBRK_DONE && count() < limit; end = ubrk_next(characters)) {
        boundaries_.push_back(static_cast<std::size_t>(end));
      }
    }
    ubrk_close(characters);
    // Without a break iterator, one code unit sequence at a time is still every unit, in order.
    if (!broken) {
      for (std::size_t i = 0; i < units_.size() && count() < limit;) {
        i += U16_IS_LEAD(units_[i]) && i + 1 < units_.size() && U16_IS_TRAIL(units_[i + 1]) ? 2 : 1;
        boundaries_.push_back(i);
      }
    }
  }

  std::u16string units_;
  std::vector<std::size_t> boundaries_;
};

}  // namespace

bool isUnlockPasswordTooLong(const SecretString& password) {
  // Every character takes at least one byte.
  if (password.reveal().size() <= maximumUnlockPasswordCharacters) return false;
  return PasswordCharacters(password.reveal(), maximumUnlockPasswordCharacters + 1).count() >
         maximumUnlockPasswordCharacters;
}

// One run of the sequence. Every step runs on the work queue; each continuation holds the
// sequence, and the sequence holds the service weakly, stopping quietly once the service is gone.
class RemoteUnlockService::Sequence : public std::enable_shared_from_this<Sequence> {
 public:
  Sequence(std::weak_ptr<RemoteUnlockService> service, SecretString password, LockTest isLocked,
           LockScreenTest keysReachLockScreen, Completion completion)
      : service_(std::move(service)),
        isLocked_(std::move(isLocked)),
        keysReachLockScreen_(std::move(keysReachLockScreen)),
        completion_(std::move(completion)),
        password_(std::make_unique<PasswordCharacters>(password.reveal())) {}

  void start() {
    auto service = service_.lock();
    if (!service) return;
    if (!isLocked_()) return finish(*service, Status::notLocked, kAlreadyUnlocked);
    systemLog("QuillmereUnlock host beginning unlock sequence (password length withheld)");
    service->displayWakeService_->wakeDisplay();
    wakeDeadline_ = service->clock_.steadySeconds() + wakeTimeout;
    waitForDisplay();
  }

 private:
  // Waits up to wakeTimeout for a display to be awake.
  void waitForDisplay() {
    auto service = service_.lock();
    if (!service) return;
    if (passed(service->clock_, wakeDeadline_)) {
      if (!service->displayWakeService_->displaysAsleep())
        return keepAwake(service->clock_.steadySeconds() + keepAwakeSeconds);
      systemLog("QuillmereUnlock host aborting: display never woke");
      return finish(*service, Status::wakeFailed, "Could not wake the Mac's display.");
    }
    service->displayWakeService_->wakeDisplayAndWait([self = shared_from_this()](bool awake) {
      if (awake) {
        self->after(settleAfterWake, [self] {
          if (auto service = self->service_.lock()) self->keepAwake(service->clock_.steadySeconds() + keepAwakeSeconds);
        });
      } else {
        self->after(wakeRetryPause, [self] { self->waitForDisplay(); });
      }
    });
  }

  // Keeps the displays awake until `end`, so that the lock screen is up and takes input.
  void keepAwake(double end) {
    auto service = service_.lock();
    if (!service) return;
    if (passed(service->clock_, end)) return clickLockScreen();
    service->displayWakeService_->wakeDisplayAndWait(
        [self = shared_from_this(), end](bool) { self->after(wakeRetryPause, [self, end] { self->keepAwake(end); }); });
  }

  void clickLockScreen() {
    whenAwakeAndLocked(0, [](Sequence& self, RemoteUnlockService& service) {
      if (auto center = mainDisplayCenter(*service.displays_)) {
        service.eventSource_->postMouseEvent(MouseEvent{MouseEventType::leftMouseDown, *center, 1});
        service.eventSource_->postMouseEvent(MouseEvent{MouseEventType::leftMouseUp, *center, 1});
      }
      service.displayWakeService_->wakeDisplayAndWait([self = self.shared_from_this()](bool) {
        self->waitForUnlock(unlockWaitBeforeTyping, [](Sequence& self, RemoteUnlockService& service, bool unlocked) {
          if (unlocked) return self.abortTyping(service, 0);
          self.typeCharacter(0);
        });
      });
    });
  }

  // Types the character from its unit `from` on; what the input device cannot take yet, after the
  // wait it asks for, so that no character is lost.
  void typeCharacter(std::size_t index, std::size_t from = 0) {
    if (index == password_->count()) {
      return after(pauseAfterTyping, [self = shared_from_this()] { self->pressReturn(); });
    }
    whenAwakeAndLocked(index + (from > 0 ? 1 : 0), [index, from](Sequence& self, RemoteUnlockService& service) {
      std::u16string_view rest = self.password_->character(index).substr(from);
      TextPosting posted = service.eventSource_->postText(rest);
      if (posted.postedUnits < rest.size()) {
        return self.after(posted.retryAfter, [self = self.shared_from_this(), index, from, posted] {
          self->typeCharacter(index, from + posted.postedUnits);
        });
      }
      self.after(characterPause, [self = self.shared_from_this(), index] { self->typeCharacter(index + 1); });
    });
  }

  void pressReturn() {
    whenAwakeAndLocked(password_->count(), [](Sequence& self, RemoteUnlockService& service) {
      service.eventSource_->postKeyboardEvent(KeyboardEvent{returnKey, true, 0, false, {}});
      service.eventSource_->postKeyboardEvent(KeyboardEvent{returnKey, false, 0, false, {}});
      self.waitForUnlock(unlockWaitAfterReturn, [](Sequence& self, RemoteUnlockService& service, bool unlocked) {
        if (unlocked) {
          systemLog("QuillmereUnlock host unlock succeeded");
          return self.finish(service, Status::unlocked, "Mac unlocked.");
        }
        systemLog("QuillmereUnlock host unlock did not complete; session still locked");
        self.finish(service, Status::incorrectPassword, "The Mac is still locked. The password may be incorrect.");
      });
    });
  }

  // Wakes the displays, then tests the lock and where keys go right before `post` puts anything on
  // screen: a session found unlocked, or a lock screen without the keyboard, ends the sequence
  // instead, told by how many characters were typed.
  template <class Post>
  void whenAwakeAndLocked(std::size_t typed, Post post) {
    auto service = service_.lock();
    if (!service) return;
    service->displayWakeService_->wakeDisplayAndWait([self = shared_from_this(), typed, post](bool) {
      auto service = self->service_.lock();
      if (!service) return;
      if (!self->isLocked_()) return self->abortTyping(*service, typed);
      if (!self->keysReachLockScreen_()) {
        // What the lock is by now decides the answer: gone (a locker that died) or still there.
        if (!self->isLocked_()) return self->abortTyping(*service, typed);
        systemLog("QuillmereUnlock host aborting: the lock screen does not have the keyboard");
        return self->finish(*service, Status::failed, typed == 0 ? kNoLockScreenBeforeEntry : kNoLockScreenWhileTyping);
      }
      post(*self, *service);
    });
  }

  void abortTyping(RemoteUnlockService& service, std::size_t typed) {
    if (typed == 0) {
      systemLog("QuillmereUnlock host aborting: session unlocked before any of the password was typed");
      return finish(service, Status::notLocked, kUnlockedBeforeEntry);
    }
    systemLog("QuillmereUnlock host aborting: session unlocked after part of the password was typed");
    finish(service, Status::notLocked, kUnlockedWhileTyping);
  }

  // Tests the lock every lockPollInterval for up to `seconds`, then once more; tells whether the
  // session unlocked.
  template <class Then>
  void waitForUnlock(double seconds, Then then) {
    auto service = service_.lock();
    if (!service) return;
    pollLock(service->clock_.steadySeconds() + seconds, std::move(then));
  }

  template <class Then>
  void pollLock(double deadline, Then then) {
    auto service = service_.lock();
    if (!service) return;
    if (!isLocked_()) return then(*this, *service, true);
    if (!passed(service->clock_, deadline)) {
      return after(lockPollInterval, [self = shared_from_this(), deadline, then] { self->pollLock(deadline, then); });
    }
    then(*this, *service, !isLocked_());
  }

  void after(double seconds, std::function<void()> step) {
    if (auto service = service_.lock()) service->workQueue_->postAfter(seconds, std::move(step));
  }

  void finish(RemoteUnlockService& service, Status status, std::string_view message) {
    password_.reset();
    service.mainExecutor_->post([completion = std::move(completion_),
                                 result = RemoteUnlockResult{status, localized(message)}] { completion(result); });
  }

  std::weak_ptr<RemoteUnlockService> service_;
  LockTest isLocked_;
  LockScreenTest keysReachLockScreen_;
  Completion completion_;
  std::unique_ptr<PasswordCharacters> password_;
  double wakeDeadline_ = 0;
};

std::shared_ptr<RemoteUnlockService> RemoteUnlockService::make(std::shared_ptr<DisplayWaking> displayWakeService,
                                                               std::shared_ptr<Executor> workQueue,
                                                               std::shared_ptr<Executor> mainExecutor,
                                                               std::shared_ptr<EventPoster> eventSource,
                                                               std::shared_ptr<DisplayPower> displays,
                                                               const Clock& clock) {
  return std::shared_ptr<RemoteUnlockService>(
      new RemoteUnlockService(std::move(displayWakeService), std::move(workQueue), std::move(mainExecutor),
                              std::move(eventSource), std::move(displays), clock));
}

RemoteUnlockService::RemoteUnlockService(std::shared_ptr<DisplayWaking> displayWakeService,
                                         std::shared_ptr<Executor> workQueue, std::shared_ptr<Executor> mainExecutor,
                                         std::shared_ptr<EventPoster> eventSource,
                                         std::shared_ptr<DisplayPower> displays, const Clock& clock)
    : displayWakeService_(std::move(displayWakeService)),
      workQueue_(std::move(workQueue)),
      mainExecutor_(std::move(mainExecutor)),
      eventSource_(std::move(eventSource)),
      displays_(std::move(displays)),
      clock_(clock) {}

void RemoteUnlockService::unlock(SecretString password, LockTest isLocked, LockScreenTest keysReachLockScreen,
                                 Completion completion) {
  auto sequence = std::make_shared<Sequence>(weak_from_this(), std::move(password), std::move(isLocked),
                                             std::move(keysReachLockScreen), std::move(completion));
  workQueue_->post([sequence] { sequence->start(); });
}

}  // namespace quillmere
