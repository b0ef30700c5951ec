#pragma once

// A simulated general clipboard holding plain text, with the change count a desktop keeps.

#include <mutex>

#include "platform/Pasteboard.h"

namespace quillmere {

class SimulatedPasteboard final : public Pasteboard {
 public:
  // Someone else copies text.
  void copy(std::string text);

  std::int64_t changeCount() override;
  std::int64_t clearContents() override;
  bool setString(const std::string& text) override;
  std::optional<std::string> string() override;

 private:
  std::mutex mutex_;
  std::int64_t changeCount_ = 0;
  std::optional<std::string> text_;
};

}  // namespace quillmere
