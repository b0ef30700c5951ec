#pragma once

// The steps of a phone's visits to a host over loopback, for tests that meet a whole host: its
// pairing request, the answer, and an authentication. A step that fails reports why and returns
// nothing, so the test stops there.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/Clock.h"
#include "base/Json.h"
#include "protocol/PairingRecords.h"
#include "protocol/RemoteClientEnvelope.h"
#include "protocol/RemoteControlMessage.h"
#include "protocol/WindowListMessages.h"
#include "support/PhoneSocket.h"
#include "support/TestPhone.h"

namespace quillmere {

// The next packet of that kind, skipping the others; nothing when the connection ends first.
inline std::optional<HostPacket> nextOfKind(PhoneSocket& socket, TestPhoneCrypto* session, std::uint8_t kind) {
  while (auto packet = socket.nextPacket(session)) {
    if (packet->kind == kind) return packet;
  }
  return std::nullopt;
}

// A new connection that, once the host has greeted it, carries the pairing request for the offer
// the phone scanned; it stays open for the host's answer.
inline std::unique_ptr<PhoneSocket> sendPairingRequest(std::uint16_t port, const TestPhone& phone) {
  auto socket = std::make_unique<PhoneSocket>(port);
  if (!socket->connected()) {
    ADD_FAILURE() << "the host does not take connections on port " << port;
    return nullptr;
  }
  if (!nextOfKind(*socket, nullptr, 14)) {
    ADD_FAILURE() << "the host sent no challenge";
    return nullptr;
  }
  if (!socket->write(TestPhoneWire::frame(TestPhone::envelopeBody(phone.pairingRequest(systemClock().now()))))) {
    ADD_FAILURE() << "the pairing request could not be sent";
    return nullptr;
  }
  return socket;
}

// The host's answer to the pairing request, which the phone keeps; false when it did not accept.
inline bool receivePairing(PhoneSocket& socket, TestPhone& phone) {
  auto reply = nextOfKind(socket, nullptr, 11);
  if (!reply) {
    ADD_FAILURE() << "no answer to the pairing request";
    return false;
  }
  auto response = decodeJson<PairingResponse>(reply->text());
  if (!response || !phone.completePairing(*response)) {
    ADD_FAILURE() << "the pairing was not accepted: " << reply->text();
    return false;
  }
  return true;
}

// Answers the host's challenge on a new connection and expects the host to accept; the phone's
// end of the session that opens, or null.
inline TestPhoneCrypto* authenticate(PhoneSocket& socket, TestPhone& phone) {
  if (!socket.connected()) {
    ADD_FAILURE() << "not connected";
    return nullptr;
  }
  auto challenge = nextOfKind(socket, nullptr, 14);
  if (!challenge) {
    ADD_FAILURE() << "the host sent no challenge";
    return nullptr;
  }
  auto nonce = decodeJson<PairingAuthChallenge>(challenge->text());
  if (!nonce) {
    ADD_FAILURE() << "the challenge does not decode: " << challenge->text();
    return nullptr;
  }
  if (!socket.write(TestPhoneWire::frame(TestPhone::envelopeBody(phone.authRequest(nonce->serverNonce))))) {
    ADD_FAILURE() << "the authentication request could not be sent";
    return nullptr;
  }
  auto status = nextOfKind(socket, nullptr, 12);
  if (!status || status->text() != R"({"status":"accepted"})") {
    ADD_FAILURE() << "the host did not accept the phone: " << (status ? status->text() : std::string("no answer"));
    return nullptr;
  }
  return &phone.beginSession();
}

// A control message as a phone sends it, in its envelope.
inline std::string controlEnvelope(const RemoteControlMessage& message) {
  RemoteClientEnvelope envelope;
  envelope.kind = RemoteClientEnvelope::Kind::control;
  envelope.control = message;
  return encodeJson(envelope).value_or("");
}

inline bool sendControl(PhoneSocket& socket, TestPhoneCrypto& session, const RemoteControlMessage& message) {
  return socket.write(TestPhoneWire::sealedFrame(session, controlEnvelope(message)));
}

// Asks for the window list and, once it names the window, selects it, as the phone's picker does.
inline void selectFromTheList(PhoneSocket& socket, TestPhoneCrypto& session, std::uint32_t windowID) {
  RemoteControlMessage request;
  request.kind = RemoteControlMessage::Kind::requestWindowList;
  ASSERT_TRUE(sendControl(socket, session, request));
  bool listed = false;
  while (!listed) {
    auto packet = nextOfKind(socket, &session, 2);
    ASSERT_TRUE(packet) << "no window list naming the window";
    auto list = decodeJson<RemoteWindowListMessage>(packet->text());
    ASSERT_TRUE(list);
    for (const auto& summary : list->windows) listed = listed || summary.id == windowID;
  }
  RemoteControlMessage select;
  select.kind = RemoteControlMessage::Kind::selectWindow;
  select.windowID = windowID;
  ASSERT_TRUE(sendControl(socket, session, select));
}

}  // namespace quillmere
