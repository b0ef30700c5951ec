/*
 * Turns a wire message into the variant alternative whose `kinds` contain the message's kind.
 * Folds over the variant's own types make the choice, so there is no second list to maintain, and
 * a compile-time check ensures that one alternative matches.
 */
#include "protocol/ControlCommands.h"

#include <optional>
#include <type_traits>
#include <variant>

namespace quillmere {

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
    // The matches are summed as integers: 0 means that no struct covers the kind, 2 that two claim
    // it.
    if ((int(standsFor<T>(static_cast<Kind>(i))) + ...) != 1) return false;
  }
  return true;
}
static_assert(eachKindHasOneStruct(std::type_identity<Command>{}), "every kind needs exactly one control struct");

template <class T>
T decodeAs(RemoteControlMessage& message) {
  // std::move suits both forms of `from`: one taking a value receives the moved text, one taking a
  // const reference just reads.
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
  // Holds a value for the kinds that the static_assert covers. The fold stops decoding after its
  // first match, so the message is moved from at most once.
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

std::optional<std::string> Input::chordCharacter() const { return RemoteControlMessage::chordCharacterOf(key, text); }

Command decode(RemoteControlMessage message) { return decodeInto(message, std::type_identity<Command>{}); }

}  // namespace control

}  // namespace quillmere
