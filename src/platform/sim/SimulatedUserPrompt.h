#pragma once

// A prompt that nobody sees: it keeps each question until the test answers it.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/UserPrompt.h"

namespace quillmere {

class SimulatedUserPrompt final : public UserPrompt {
 public:
  void ask(UserPromptRequest request, std::function<void(std::optional<std::size_t> button)> completion) override {
    std::lock_guard guard(mutex_);
    asked_.push_back(request);
    open_.push_back({std::move(request), std::move(completion)});
  }

  // Every question asked, answered or not, in order.
  std::vector<UserPromptRequest> asked() const {
    std::lock_guard guard(mutex_);
    return asked_;
  }
  // How many questions wait for an answer.
  std::size_t openCount() const {
    std::lock_guard guard(mutex_);
    return open_.size();
  }
  // Answers the oldest open question with that button (nothing: closed unanswered); false when
  // none is open.
  bool answer(std::optional<std::size_t> button) {
    std::function<void(std::optional<std::size_t>)> completion;
    {
      std::lock_guard guard(mutex_);
      if (open_.empty()) return false;
      completion = std::move(open_.front().completion);
      open_.erase(open_.begin());
    }
    completion(button);
    return true;
  }

 private:
  struct Open {
    UserPromptRequest request;
    std::function<void(std::optional<std::size_t>)> completion;
  };
  mutable std::mutex mutex_;
  std::vector<UserPromptRequest> asked_;
  std::vector<Open> open_;
};

}  // namespace quillmere
