#pragma once

#include <string>
#include <utility>

namespace quillmere {

// The stream as the window shows it. For starting and live the text is the streamed window's
// display name; for failed it is the sentence that says why.
struct LiveStreamStatus {
  enum class Kind { idle, starting, live, failed };

  Kind kind = Kind::idle;
  std::string text;

  static LiveStreamStatus idle() { return {}; }
  static LiveStreamStatus starting(std::string text) { return {Kind::starting, std::move(text)}; }
  static LiveStreamStatus live(std::string text) { return {Kind::live, std::move(text)}; }
  static LiveStreamStatus failed(std::string text) { return {Kind::failed, std::move(text)}; }

  bool isRunning() const { return kind == Kind::starting || kind == Kind::live; }
  bool operator==(const LiveStreamStatus&) const = default;
};

}  // namespace quillmere
