#include "protocol/RemoteControlMessage.h"

#include <optional>
#include <type_traits>
#include <variant>

#include "base/Utf8.h"

namespace quillmere {

Result<RemoteControlMessage, DecodeError> RemoteControlMessage::fromJson(JsonRef json) {
  return readJsonFields<RemoteControlMessage>(json, "RemoteControlMessage");
}

Json RemoteControlMessage::toJson() const { return writeJsonFields(*this); }

namespace {

std::optional<std::vector<RemoteControlMessage::Modifier>> storedModifiers(
    const std::vector<RemoteControlMessage::Modifier>& modifiers) {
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

namespace {

std::optional<std::string> chordCharacterOf(const std::optional<RemoteControlMessage::Key>& key,
                                            const std::optional<std::string>& text) {
  if (key || !text || !isSingleCharacter(*text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> RemoteControlMessage::chordCharacter() const { return chordCharacterOf(key, text); }

std::optional<std::pair<double, double>> RemoteControlMessage::resizeScales() const {
  if (!windowWidthScale || !windowHeightScale) return std::nullopt;
  if (!(*windowWidthScale > 0) || !(*windowHeightScale > 0)) return std::nullopt;
  return std::pair{*windowWidthScale, *windowHeightScale};
}

std::string RemoteControlMessage::searchQuery() const {
  return text ? trimWhitespaceAndNewlines(*text) : std::string();
}

namespace control {

namespace {

template <class T>
constexpr bool standsFor(Kind kind) {
  for (Kind covered : T::kinds) {
    if (covered == kind) return true;
  }
  return false;
}

template <class... T>
constexpr bool eachKindHasOneStruct(std::type_identity<std::variant<T...>>) {
  for (std::size_t i = 0; i < EnumCases<Kind>::names.size(); ++i) {
    if ((int(standsFor<T>(static_cast<Kind>(i))) + ...) != 1) return false;
  }
  return true;
}
static_assert(eachKindHasOneStruct(std::type_identity<Command>{}), "every kind needs exactly one control struct");

template <class T>
T decodeAs(RemoteControlMessage& message) {
  if constexpr (requires { T::from(std::move(message)); }) {
    return T::from(std::move(message));
  } else {
    return T{};
  }
}

template <class... T>
Command decodeInto(RemoteControlMessage& message, std::type_identity<std::variant<T...>>) {
  std::optional<Command> command;
  ((command || !standsFor<T>(message.kind) ? void() : void(command.emplace(decodeAs<T>(message)))), ...);
  return std::move(*command);
}

}  // namespace

Input Input::from(RemoteControlMessage message) {
  Input input;
  input.kind = message.kind;
  input.normalizedX = message.normalizedX;
  input.normalizedY = message.normalizedY;
  input.sequenceNumber = message.sequenceNumber;
  input.text = std::move(message.text);
  input.key = message.key;
  input.modifiers = message.modifierList();
  input.scrollDeltaX = message.scrollDeltaX;
  input.scrollDeltaY = message.scrollDeltaY;
  return input;
}

std::optional<std::string> Input::chordCharacter() const { return chordCharacterOf(key, text); }

Command decode(RemoteControlMessage message) { return decodeInto(message, std::type_identity<Command>{}); }

}  // namespace control

}  // namespace quillmere
