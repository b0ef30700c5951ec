#pragma once

// Clipboard text, in both directions: the host's pasteboard to clients, and a client's clipboard
// to the host inside an envelope. It holds no date.

#include <array>
#include <cstdint>
#include <string>
#include <tuple>

#include "base/Json.h"
#include "base/JsonFields.h"
#include "base/Result.h"

namespace quillmere {

struct RemoteClipboardMessage {
  enum class ContentKind { plainText };

  ContentKind kind = ContentKind::plainText;
  std::string text;
  // The sender's running number of its clipboard messages.
  std::uint64_t sequenceNumber = 0;

  bool operator==(const RemoteClipboardMessage&) const = default;
  static constexpr bool sentByClients = true;
  static auto jsonFields() {
    return std::tuple{jsonField("kind", &RemoteClipboardMessage::kind),
                      jsonField("text", &RemoteClipboardMessage::text),
                      jsonField("sequenceNumber", &RemoteClipboardMessage::sequenceNumber)};
  }
};

template <>
struct EnumCases<RemoteClipboardMessage::ContentKind> {
  static constexpr std::array names{"plainText"};
};

}  // namespace quillmere
