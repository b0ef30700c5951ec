#include "protocol/RemoteControlMessage.h"

#include "base/Utf8.h"

namespace quillmere {

Result<RemoteControlMessage, DecodeError> RemoteControlMessage::fromJson(JsonRef json) {
  ObjectReader r(json, "RemoteControlMessage");
  RemoteControlMessage v;
  v.kind = r.required<Kind>("kind");
  v.normalizedX = r.required<double>("normalizedX");
  v.normalizedY = r.required<double>("normalizedY");
  v.sequenceNumber = r.required<std::uint64_t>("sequenceNumber");
  v.text = r.optional<std::string>("text");
  v.key = r.optional<Key>("key");
  v.modifiers = r.optional<std::vector<Modifier>>("modifiers");
  v.windowID = r.optional<std::uint32_t>("windowID");
  v.scrollDeltaX = r.required<double>("scrollDeltaX");
  v.scrollDeltaY = r.required<double>("scrollDeltaY");
  v.scrollPhase = r.optional<ScrollPhase>("scrollPhase");
  v.menuItemID = r.optional<std::string>("menuItemID");
  v.menuGeneration = r.optional<std::uint64_t>("menuGeneration");
  v.networkProfile = r.optional<NetworkProfile>("networkProfile");
  v.simulatorRotation = r.optional<SimulatorRotationDirection>("simulatorRotation");
  v.windowWidthScale = r.optional<double>("windowWidthScale");
  v.windowHeightScale = r.optional<double>("windowHeightScale");
  v.rememberWindowSize = r.optional<bool>("rememberWindowSize");
  v.bundleIdentifier = r.optional<std::string>("bundleIdentifier");
  v.handoffToken = r.optional<std::string>("handoffToken");
  v.deviceActionIndex = r.optional<std::int64_t>("deviceActionIndex");
  v.deviceControlsGeneration = r.optional<std::uint64_t>("deviceControlsGeneration");
  v.deviceActionLabel = r.optional<std::string>("deviceActionLabel");
  v.deviceIdentifier = r.optional<std::string>("deviceIdentifier");
  return r.finish(std::move(v));
}

Json RemoteControlMessage::toJson() const {
  return ObjectWriter()
      .set("kind", kind)
      .set("normalizedX", normalizedX)
      .set("normalizedY", normalizedY)
      .set("sequenceNumber", sequenceNumber)
      .setOptional("text", text)
      .setOptional("key", key)
      .setOptional("modifiers", modifiers)
      .setOptional("windowID", windowID)
      .set("scrollDeltaX", scrollDeltaX)
      .set("scrollDeltaY", scrollDeltaY)
      .setOptional("scrollPhase", scrollPhase)
      .setOptional("menuItemID", menuItemID)
      .setOptional("menuGeneration", menuGeneration)
      .setOptional("networkProfile", networkProfile)
      .setOptional("simulatorRotation", simulatorRotation)
      .setOptional("windowWidthScale", windowWidthScale)
      .setOptional("windowHeightScale", windowHeightScale)
      .setOptional("rememberWindowSize", rememberWindowSize)
      .setOptional("bundleIdentifier", bundleIdentifier)
      .setOptional("handoffToken", handoffToken)
      .setOptional("deviceActionIndex", deviceActionIndex)
      .setOptional("deviceControlsGeneration", deviceControlsGeneration)
      .setOptional("deviceActionLabel", deviceActionLabel)
      .setOptional("deviceIdentifier", deviceIdentifier)
      .build();
}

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

std::optional<std::string> RemoteControlMessage::chordCharacter() const {
  if (key || !text || !isSingleCharacter(*text)) return std::nullopt;
  return text;
}

std::optional<std::pair<double, double>> RemoteControlMessage::resizeScales() const {
  if (!windowWidthScale || !windowHeightScale) return std::nullopt;
  if (!(*windowWidthScale > 0) || !(*windowHeightScale > 0)) return std::nullopt;
  return std::pair{*windowWidthScale, *windowHeightScale};
}

std::string RemoteControlMessage::searchQuery() const {
  return text ? trimWhitespaceAndNewlines(*text) : std::string();
}

}  // namespace quillmere
