#pragma once

#include <memory>

#include "base/Executor.h"
#include "platform/UserPrompt.h"

namespace quillmere {

// Questions to the person at the computer as message boxes that do not block the application:
// one window per question, its texts shown as plain text, the first button the default. Only a
// button closes it; a question that goes away unanswered (the application ends) answers nothing.
class QtUserPrompt final : public UserPrompt {
 public:
  explicit QtUserPrompt(std::shared_ptr<Executor> mainExecutor) : mainExecutor_(std::move(mainExecutor)) {}

  void ask(UserPromptRequest request, std::function<void(std::optional<std::size_t> button)> completion) override;

 private:
  std::shared_ptr<Executor> mainExecutor_;
};

}  // namespace quillmere
