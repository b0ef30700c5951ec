/*
 * Drives a test phone over a fake connection. Incoming bytes pass through newPackets, which
 * unframes and opens them, starts the session on an accepted authentication and adds the packets
 * to all. packetsOfKind and serverNonce call it too, so packets they fetch are not returned by a
 * later newPackets.
 */
#include "support/TransportPhone.h"

#include "base/Json.h"
#include "protocol/PairingRecords.h"

namespace quillmere::test {

namespace {
constexpr std::uint8_t kAuthStatusKind = 12;
constexpr std::uint8_t kAuthChallengeKind = 14;
}  // namespace

std::vector<HostPacket> TransportPhone::newPackets() {
  wire.append(connection->takeReceived());
  std::vector<HostPacket> packets;
  // session() is asked again for each packet, so sealed packets that arrive together with the
  // accepting status can already be opened.
  while (auto packet = wire.next(phone.session())) {
    if (awaitingAuthStatus && packet->kind == kAuthStatusKind && !packet->sealed) {
      awaitingAuthStatus = false;
      auto status = decodeJson<PairingAuthStatus>(packet->text());
      if (status && status->status == PairingAuthStatus::Status::accepted) phone.beginSession();
    }
    packets.push_back(std::move(*packet));
  }
  all.insert(all.end(), packets.begin(), packets.end());
  return packets;
}

std::vector<HostPacket> TransportPhone::packetsOfKind(std::uint8_t kind) {
  newPackets();
  std::vector<HostPacket> found;
  for (const auto& packet : all) {
    if (packet.kind == kind) found.push_back(packet);
  }
  return found;
}

std::string TransportPhone::serverNonce() {
  // The first challenge that decodes wins, even if a later one came.
  for (const auto& packet : packetsOfKind(kAuthChallengeKind)) {
    if (auto challenge = decodeJson<PairingAuthChallenge>(packet.text())) return challenge->serverNonce;
  }
  return {};
}

std::string TransportPhone::authRequestBody(TestPhone::Proof proof) {
  awaitingAuthStatus = true;
  return TestPhone::envelopeBody(phone.authRequest(serverNonce(), proof));
}

void TransportPhone::send(std::string_view body) { connection->write(TestPhoneWire::frame(body)); }

void TransportPhone::sendSealed(std::string_view body) {
  // Needs an open session, since session() is null before one.
  connection->write(TestPhoneWire::sealedFrame(*phone.session(), body));
}

}  // namespace quillmere::test
