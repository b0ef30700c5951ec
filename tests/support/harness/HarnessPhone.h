#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Result.h"
#include "protocol/RemoteControlMessage.h"
#include "support/PhoneSocket.h"
#include "support/TestPhone.h"
#include "support/TestPhoneWire.h"
#include "support/harness/HarnessProcess.h"

namespace quillmere {

// What a phone does against the harness process, step by step; each step fails with a text that
// says which expectation the host missed.

// Scans the harness's current pairing link and pairs over a connection of its own, as a phone does;
// checks the challenge and the answer in clear, the close that follows and the fresh link after it.
Result<void, std::string> pairWithHarness(HarnessProcess& harness, std::uint16_t port, TestPhone& phone);

// The sealed packets that follow the accepted status when the harness's canned state is replayed:
// host info, session status, wallpaper, clipboard, menu tree, device controls, focused input.
inline constexpr int kHarnessReplayCount = 7;

// Answers the challenge on `socket` with an authentication request and takes the accepted status
// and the replay; the phone then holds its session. The harness reporting the authentication is
// part of it.
Result<std::vector<HostPacket>, std::string> logInToHarness(HarnessProcess& harness, TestPhone& phone,
                                                            PhoneSocket& socket);

// A control message in its envelope, as a phone writes it (sealed, once authenticated).
std::string controlEnvelopeBody(RemoteControlMessage control);
std::string controlEnvelopeBody(RemoteControlMessage::Kind kind);

// A round trip of the phone's own: a handoff resolution with `token`, which the harness answers
// with a handoff target to this connection alone. Packets that come meanwhile are skipped. False
// when the connection ended first.
bool handoffRoundTrip(PhoneSocket& socket, TestPhoneCrypto& session, const std::string& token);

}  // namespace quillmere
