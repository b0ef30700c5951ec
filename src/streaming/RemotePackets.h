#pragma once

// Host-to-client packets: a 4-byte big-endian length L, one kind byte and L - 1 bytes of body.
// A packet is built once, kept in clear (the server stores some for replay) and framed per
// connection by prepareOutboundPacket, which seals the kind byte and body into one session
// record when the connection is encrypted. Every builder is a pure function: a packet or nothing.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.h"
#include "base/Image.h"
#include "base/Json.h"
#include "protocol/DeveloperActivityEvent.h"
#include "protocol/DeviceControlMessages.h"
#include "protocol/FocusedInputMessages.h"
#include "protocol/HandoffRecords.h"
#include "protocol/HostStateMessages.h"
#include "protocol/InstalledAppMessages.h"
#include "protocol/MenuMessages.h"
#include "protocol/PairingRecords.h"
#include "protocol/RemoteClipboardMessage.h"
#include "protocol/UnlockMessages.h"
#include "protocol/VideoMessages.h"
#include "protocol/WindowListMessages.h"

namespace quillmere {

class RemoteSessionCryptoBox;

enum class RemotePacketKind : std::uint8_t {
  stillImage = 0,  // reserved; never sent
  wallpaper = 1,
  windowList = 2,
  videoFormat = 3,
  videoFrame = 4,
  videoMask = 5,
  streamDiagnostics = 6,
  developerActivity = 7,
  streamReset = 8,
  hostInfo = 9,
  appIcon = 10,
  pairingResponse = 11,
  authStatus = 12,
  clipboard = 13,
  authChallenge = 14,
  menuTree = 15,
  menuCommandResult = 16,
  hostDisconnect = 17,
  focusedInput = 18,
  streamInterruption = 19,
  hostSessionStatus = 20,
  unlockResult = 21,
  installedApps = 22,
  appLaunchStatus = 23,
  handoffTarget = 24,
  deviceControls = 25,
};

// Whether `value` is a kind's number. The switch names every kind, so a kind added to the
// enumeration without its case here does not compile.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
constexpr bool isRemotePacketKind(std::uint8_t value) {
  switch (static_cast<RemotePacketKind>(value)) {
    case RemotePacketKind::stillImage:
    case RemotePacketKind::wallpaper:
    case RemotePacketKind::windowList:
    case RemotePacketKind::videoFormat:
    case RemotePacketKind::videoFrame:
    case RemotePacketKind::videoMask:
    case RemotePacketKind::streamDiagnostics:
    case RemotePacketKind::developerActivity:
    case RemotePacketKind::streamReset:
    case RemotePacketKind::hostInfo:
    case RemotePacketKind::appIcon:
    case RemotePacketKind::pairingResponse:
    case RemotePacketKind::authStatus:
    case RemotePacketKind::clipboard:
    case RemotePacketKind::authChallenge:
    case RemotePacketKind::menuTree:
    case RemotePacketKind::menuCommandResult:
    case RemotePacketKind::hostDisconnect:
    case RemotePacketKind::focusedInput:
    case RemotePacketKind::streamInterruption:
    case RemotePacketKind::hostSessionStatus:
    case RemotePacketKind::unlockResult:
    case RemotePacketKind::installedApps:
    case RemotePacketKind::appLaunchStatus:
    case RemotePacketKind::handoffTarget:
    case RemotePacketKind::deviceControls:
      return true;
  }
  return false;
}
#pragma GCC diagnostic pop

// The highest kind number: receivers refuse a kind byte above it, and the server keeps one stored
// packet per kind up to it.
inline constexpr std::uint8_t kLastRemotePacketKind = [] {
  std::uint8_t last = 0;
  while (last < 255 && isRemotePacketKind(last + 1)) ++last;
  return last;
}();

constexpr bool kindsRunWithoutGap() {
  for (int value = 0; value <= 255; ++value) {
    if (isRemotePacketKind(static_cast<std::uint8_t>(value)) != (value <= kLastRemotePacketKind)) return false;
  }
  return true;
}
static_assert(kindsRunWithoutGap(), "packet kinds are numbered from 0 without a gap");

// The kinds whose newer packet makes a waiting one useless: a connection that is slow to take
// data has only the latest of each sent.
constexpr bool carriesState(RemotePacketKind kind) {
  switch (kind) {
    case RemotePacketKind::wallpaper:
    case RemotePacketKind::windowList:
    case RemotePacketKind::clipboard:
    case RemotePacketKind::menuTree:
    case RemotePacketKind::focusedInput:
    case RemotePacketKind::hostSessionStatus:
    case RemotePacketKind::deviceControls:
      return true;
    default:
      return false;
  }
}

// The kinds whose latest packet the server keeps and sends to each connection as it
// authenticates (after the host info), in the order clients expect them.
inline constexpr std::array kReplayedPacketKinds{
    RemotePacketKind::hostSessionStatus, RemotePacketKind::wallpaper,    RemotePacketKind::videoFormat,
    RemotePacketKind::videoMask,         RemotePacketKind::clipboard,    RemotePacketKind::menuTree,
    RemotePacketKind::deviceControls,    RemotePacketKind::focusedInput,
};

constexpr bool isReplayed(RemotePacketKind kind) {
  for (RemotePacketKind replayed : kReplayedPacketKinds) {
    if (replayed == kind) return true;
  }
  return false;
}

// Length prefix, kind byte and body, in clear. A value type so that builders and tests stay
// simple; where the server keeps one packet for several connections (stored packets, pending
// frames) it holds a SharedPacket, since sealing makes the per-connection bytes anyway.
using Packet = Bytes;
using SharedPacket = std::shared_ptr<const Packet>;

// The record that is the body of each JSON kind. The record type fixes its own date form:
// ISO-8601 text in the pairing records (kinds 11, 12, 14), seconds since 2001 everywhere else.
template <class T>
struct PacketKindOf;

#define QUILLMERE_PACKET_RECORD(Record, Kind)                         \
  template <>                                                         \
  struct PacketKindOf<Record> {                                       \
    static constexpr RemotePacketKind value = RemotePacketKind::Kind; \
  }
QUILLMERE_PACKET_RECORD(RemoteWindowListMessage, windowList);
QUILLMERE_PACKET_RECORD(RemoteVideoFormatMessage, videoFormat);
QUILLMERE_PACKET_RECORD(RemoteStreamDiagnosticsMessage, streamDiagnostics);
QUILLMERE_PACKET_RECORD(DeveloperActivityEvent, developerActivity);
QUILLMERE_PACKET_RECORD(RemoteHostInfoMessage, hostInfo);
QUILLMERE_PACKET_RECORD(RemoteAppIconMessage, appIcon);
QUILLMERE_PACKET_RECORD(PairingResponse, pairingResponse);
QUILLMERE_PACKET_RECORD(PairingAuthStatus, authStatus);
QUILLMERE_PACKET_RECORD(RemoteClipboardMessage, clipboard);
QUILLMERE_PACKET_RECORD(PairingAuthChallenge, authChallenge);
QUILLMERE_PACKET_RECORD(RemoteMenuTreeMessage, menuTree);
QUILLMERE_PACKET_RECORD(RemoteMenuCommandResultMessage, menuCommandResult);
QUILLMERE_PACKET_RECORD(RemoteHostDisconnectMessage, hostDisconnect);
QUILLMERE_PACKET_RECORD(RemoteFocusedInputMessage, focusedInput);
QUILLMERE_PACKET_RECORD(RemoteStreamInterruptionMessage, streamInterruption);
QUILLMERE_PACKET_RECORD(RemoteHostSessionStatusMessage, hostSessionStatus);
QUILLMERE_PACKET_RECORD(RemoteUnlockResultMessage, unlockResult);
QUILLMERE_PACKET_RECORD(RemoteInstalledAppsMessage, installedApps);
QUILLMERE_PACKET_RECORD(RemoteAppLaunchStatusMessage, appLaunchStatus);
QUILLMERE_PACKET_RECORD(RemoteHandoffTargetMessage, handoffTarget);
QUILLMERE_PACKET_RECORD(RemoteDeviceControlsMessage, deviceControls);
#undef QUILLMERE_PACKET_RECORD

template <class T>
concept PacketRecord = JsonRecord<T> && requires {
  PacketKindOf<T>::value;
};

// Length, kind byte and body; nothing when the length does not fit 32 bits.
std::optional<Packet> makePacket(RemotePacketKind kind, ByteView body);

// The packet of a JSON kind. Nothing when the kind is not the one whose body T is, or when the
// record cannot be written (a non-finite number).
template <PacketRecord T>
std::optional<Packet> makeMessagePacket(RemotePacketKind kind, const T& record) {
  if (kind != PacketKindOf<T>::value) return std::nullopt;
  auto text = encodeJson(record);
  if (!text) return std::nullopt;
  return makePacket(kind, asBytes(*text));
}

// JPEG (quality 48 of 100) of a BGRA picture; only the wallpaper kind is built.
std::optional<Packet> makeImagePacket(RemotePacketKind kind, const Image& image);

// Only the stream-reset kind has an empty packet: 00 00 00 01 08.
std::optional<Packet> makeEmptyPacket(RemotePacketKind kind);
// 00 00 00 01 05: the window has no mask.
Packet makeEmptyMaskPacket();

// The kind-5 PNG of the window's alpha mask, `maskWidth` x `maskHeight` pixels with the picture
// at its top left: alpha is the source alpha, colour white where alpha is above zero (so read
// premultiplied, every channel equals the source alpha), and whatever lies beyond the picture
// (the padding of an odd-sized video picture) is transparent. Nothing when every pixel of the
// mask is opaque, the mask would be smaller than the picture, or the picture cannot be read.
// From an image, the image's alpha info decides whether there is alpha at all.
std::optional<Packet> maskFromImage(const Image& image, std::int64_t maskWidth, std::int64_t maskHeight);
// From a capture buffer: only PixelFormat::bgra32 is read, its byte 3 always being alpha.
std::optional<Packet> maskFromPixelBuffer(const Image& pixelBuffer, std::int64_t maskWidth, std::int64_t maskHeight);
// The same at the picture's own size.
std::optional<Packet> maskFromImage(const Image& image);
std::optional<Packet> maskFromPixelBuffer(const Image& pixelBuffer);

// Kind 4 with the frame's binary form as body.
std::optional<Packet> makeFramePacket(const RemoteVideoFrameMessage& frame);

// What the platform and the settings tell about this computer when a connection authenticates.
struct HostInfoInputs {
  std::optional<std::string> localizedName;  // the computer's own name for people; may be absent
  std::string hostName;                      // the network host name
  std::optional<std::string> modelIdentifier;
  bool isDevelopmentBuild = false;
  bool awayHandoffEnabled = true;
  // The stored "awayHandoffShortcut" setting as JSON text, when there is one.
  std::optional<std::string> storedShortcutJSON;
};

// The shortcut the host info reports: the stored one, or the default when it is missing, does
// not decode, or has none of control, option and command.
HandoffShortcut effectiveHandoffShortcut(const std::optional<std::string>& storedShortcutJSON);

RemoteHostInfoMessage makeHostInfoMessage(const HostInfoInputs& inputs);

// The bytes to write to one connection: a 4-byte big-endian length and either the packet's kind
// byte and body in clear, or (seal set) one sealed record of them. Nothing when the packet is
// shorter than 4 bytes, sealing is asked without a box or refused, or the result is too long.
std::optional<Bytes> prepareOutboundPacket(const Packet& packet, RemoteSessionCryptoBox* box, bool seal);

// One packet split into its parts; the body views the parsed bytes.
struct HostPacketView {
  RemotePacketKind kind = RemotePacketKind::stillImage;
  ByteView body;
};

// A whole packet (length, kind, body): nothing unless the length matches the size exactly and
// the kind is 0 to 25.
std::optional<HostPacketView> parseHostPacket(ByteView packet);
// The kind byte and body without the length, as a phone has them after reading one frame (and
// opening it when the session is encrypted).
std::optional<HostPacketView> parseHostPayload(ByteView payload);

// A development build's bundle identifier ends with ".dev"; an empty one is a release build.
bool isDevelopmentBuild(std::string_view bundleIdentifier);

}  // namespace quillmere
