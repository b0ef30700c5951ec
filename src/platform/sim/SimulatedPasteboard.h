#pragma once

// A simulated general clipboard holding plain text, with the change count a desktop keeps. Other
// programs copy into it and take its text when they paste, which the host's watches hear of; as on
// X11, a program takes the text only when it gets to its paste, not when the paste key is pressed.

#include <functional>
#include <mutex>
#include <vector>

#include "platform/Pasteboard.h"

namespace quillmere {

class SimulatedPasteboard final : public Pasteboard {
 public:
  // Someone else copies text.
  void copy(std::string text);
  // Another program takes the content, as its paste does: the text, or nothing when there is none.
  std::optional<std::string> fetch();

  std::int64_t changeCount() override;
  std::int64_t clearContents() override;
  bool setString(const std::string& text) override;
  std::optional<std::string> string() override;
  bool watchFetch(std::int64_t changeCount, std::function<void()> fetched) override;

 private:
  std::mutex mutex_;
  std::int64_t changeCount_ = 0;
  std::optional<std::string> text_;
  // The content is the host's own write.
  bool hostOwns_ = false;
  std::vector<std::function<void()>> watches_;
};

}  // namespace quillmere
