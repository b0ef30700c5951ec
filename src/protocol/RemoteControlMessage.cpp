/*
 * Builds the host's own key chords and gives handlers one reading of optional fields. Both makers
 * set `keyChord` but fill either `text` or `key`, and chordCharacterOf reads that split back, with
 * `key` taking precedence.
 */
#include "protocol/RemoteControlMessage.h"

#include <optional>

#include "base/Utf8.h"

namespace quillmere {

namespace {

std::optional<std::vector<RemoteControlMessage::Modifier>> storedModifiers(
    const std::vector<RemoteControlMessage::Modifier>& modifiers) {
  // Keeps one stored form for no modifiers, since `==` tells an absent list from an empty one.
  if (modifiers.empty()) return std::nullopt;
  return modifiers;
}

}  // namespace

RemoteControlMessage RemoteControlMessage::makeTextChord(std::string text, const std::vector<Modifier>& modifiers,
                                                         std::uint64_t sequenceNumber) {
  RemoteControlMessage message;
  message.kind = Kind::keyChord;
  message.sequenceNumber = sequenceNumber;
  message.text = std::move(text);
  message.modifiers = storedModifiers(modifiers);
  return message;
}

RemoteControlMessage RemoteControlMessage::makeKeyChord(Key key, const std::vector<Modifier>& modifiers,
                                                        std::uint64_t sequenceNumber) {
  RemoteControlMessage message;
  message.kind = Kind::keyChord;
  message.sequenceNumber = sequenceNumber;
  message.key = key;
  message.modifiers = storedModifiers(modifiers);
  return message;
}

std::optional<std::string> RemoteControlMessage::chordCharacterOf(const std::optional<Key>& key,
                                                                  const std::optional<std::string>& text) {
  // A `key` rules the text out: tab with "a" gives nothing here, and so does "ab" without a key.
  if (key || !text || !isSingleCharacter(*text)) return std::nullopt;
  return text;
}

std::optional<std::string> RemoteControlMessage::chordCharacter() const { return chordCharacterOf(key, text); }

std::optional<std::pair<double, double>> RemoteControlMessage::resizeScales() const {
  if (!windowWidthScale || !windowHeightScale) return std::nullopt;
  // Written as !(x > 0) so that NaN is refused too; x <= 0 would let it through.
  if (!(*windowWidthScale > 0) || !(*windowHeightScale > 0)) return std::nullopt;
  return std::pair{*windowWidthScale, *windowHeightScale};
}

std::string RemoteControlMessage::searchQuery() const {
  return text ? trimWhitespaceAndNewlines(*text) : std::string();
}

}  // namespace quillmere
