#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/Json.h"
#include "base/JsonFields.h"
#include "base/Result.h"

namespace quillmere {

// Where the text input with the keyboard focus lies in the streamed picture. Rectangles are
// normalized to the unit square of the picture, origin at its top-left corner.
struct RemoteFocusedInputMessage {
  enum class Source { accessibility, pointer, unavailable };

  std::uint32_t windowID = 0;
  std::optional<Rect> normalizedFrame;
  std::optional<Rect> normalizedContainerFrame;
  Source source = Source::unavailable;

  bool operator==(const RemoteFocusedInputMessage&) const = default;
  static auto jsonFields() {
    return std::tuple{jsonField("windowID", &RemoteFocusedInputMessage::windowID),
                      jsonField("normalizedFrame", &RemoteFocusedInputMessage::normalizedFrame),
                      jsonField("normalizedContainerFrame", &RemoteFocusedInputMessage::normalizedContainerFrame),
                      jsonField("source", &RemoteFocusedInputMessage::source)};
  }
};

template <>
struct EnumCases<RemoteFocusedInputMessage::Source> {
  static constexpr std::array names{"accessibility", "pointer", "unavailable"};
};

}  // namespace quillmere
