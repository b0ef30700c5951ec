#pragma once

// A question put to the person at the computer in a small window of its own, answered by pressing
// one of its buttons. Asking never waits: the answer arrives later through the completion, and
// everything else goes on meanwhile.
//
// Threads: ask from any thread; the completion may run on any thread, once.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

struct UserPromptRequest {
  // The question in a line.
  std::string messageText;
  // What the person should know before answering; paragraphs separated by an empty line.
  std::string informativeText;
  // Button titles, the default first.
  std::vector<std::string> buttons;

  bool operator==(const UserPromptRequest&) const = default;
};

class UserPrompt {
 public:
  virtual ~UserPrompt() = default;

  // Shows the question and brings the application forward. `completion` gets the index of the
  // button pressed, or nothing when the question went away unanswered (its window was closed).
  virtual void ask(UserPromptRequest request, std::function<void(std::optional<std::size_t> button)> completion) = 0;
};

}  // namespace quillmere
