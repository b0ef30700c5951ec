/*
 * Plays the phone's side of the protocol against a running harness. Pairing uses a connection of
 * its own that the host closes at the end; a login then runs on a socket the caller opened and
 * starts the session whose keys the sealed packets after it need. Both check the harness's printed
 * lines as well as the packets, and count the matching lines before they send anything, so that
 * lines from an earlier round are not taken for this one's.
 */
#include "support/harness/HarnessPhone.h"

#include "base/Clock.h"
#include "base/Json.h"
#include "protocol/HandoffRecords.h"
#include "protocol/PairingRecords.h"
#include "protocol/RemoteClientEnvelope.h"

namespace quillmere {

using namespace std::chrono_literals;

Result<void, std::string> pairWithHarness(HarnessProcess& harness, std::uint16_t port, TestPhone& phone) {
  // Used for the current link, for the closing line and, plus one, for the link that must follow,
  // so that a harness can be paired with several times.
  const std::size_t pairedBefore = harness.countLines("pairing status=accepted");
  auto link = harness.waitForPrefix("link=", pairedBefore);
  if (!link) return fail(std::string("the harness offered no pairing link"));
  if (!phone.scan(*link)) return fail("not a pairing link: " + *link);

  PhoneSocket socket(port);
  if (!socket.connected()) return fail(std::string("could not connect"));
  auto challenge = socket.nextPacket(nullptr);
  // No session exists yet, so the packets of the pairing are read without one and a sealed one is
  // an error.
  if (!challenge || challenge->kind != 14 || challenge->sealed) {
    return fail(std::string("the first packet was not a challenge in clear"));
  }
  if (!socket.write(TestPhoneWire::frame(TestPhone::envelopeBody(phone.pairingRequest(systemClock().now()))))) {
    return fail(std::string("could not send the pairing request"));
  }
  auto answer = socket.nextPacket(nullptr);
  if (!answer || answer->kind != 11 || answer->sealed) {
    return fail(std::string("the answer was not a pairing response in clear"));
  }
  auto response = decodeJson<PairingResponse>(answer->text());
  if (!response) return fail("the pairing response does not decode: " + answer->text());
  if (response->status != PairingResponse::Status::accepted) return fail("pairing not accepted: " + answer->text());
  if (!phone.completePairing(*response)) return fail(std::string("the phone could not complete the pairing"));

  if (!socket.closedByHost()) return fail(std::string("the host kept the pairing connection open"));
  if (!harness.waitForLine([](const std::string& line) { return line == "closed device=- reason=Pairing completed."; },
                           20s, pairedBefore)) {
    return fail(std::string("the pairing connection was not reported closed as completed"));
  }
  auto next = harness.waitForPrefix("link=", pairedBefore + 1);
  // Getting the same link again counts as a failure: each pairing must be followed by a different
  // one.
  if (!next || *next == *link) return fail(std::string("no fresh pairing link followed"));
  return {};
}

Result<std::vector<HostPacket>, std::string> logInToHarness(HarnessProcess& harness, TestPhone& phone,
                                                            PhoneSocket& socket) {
  // An unpaired phone has no pair ID and would wait for "device=?".
  const std::string reported = "authenticated device=" + phone.pairID().value_or("?");
  const std::size_t reportedBefore = harness.countLines(reported);
  auto challenge = socket.nextPacket(nullptr);
  if (!challenge || challenge->kind != 14) return fail(std::string("no challenge"));
  auto nonce = decodeJson<PairingAuthChallenge>(challenge->text());
  if (!nonce) return fail("the challenge does not decode: " + challenge->text());
  if (!socket.write(TestPhoneWire::frame(TestPhone::envelopeBody(phone.authRequest(nonce->serverNonce))))) {
    return fail(std::string("could not send the authentication request"));
  }
  auto status = socket.nextPacket(nullptr);
  if (!status) return fail(std::string("no authentication status"));
  if (status->kind != 12 || status->sealed || status->text() != R"({"status":"accepted"})") {
    return fail("not accepted in clear: " + status->text());
  }
  // The status still comes in clear; everything after it is read with this session, so it must
  // begin between the two.
  TestPhoneCrypto& session = phone.beginSession();
  std::vector<HostPacket> replay;
  // Takes the whole replay off the socket, so that the caller's next read starts behind it. If the
  // third read fails, i is 2 and the error says the replay ended after 2 packets.
  for (int i = 0; i < kHarnessReplayCount; ++i) {
    auto packet = socket.nextPacket(&session);
    if (!packet) return fail("the replay ended after " + std::to_string(i) + " packets");
    if (!packet->sealed || !packet->readable) return fail(std::string("a replayed packet was not sealed and readable"));
    replay.push_back(*packet);
  }
  if (!harness.waitForLine([&](const std::string& line) { return line == reported; }, 20s, reportedBefore)) {
    return fail(std::string("the harness did not report the authentication"));
  }
  return replay;
}

std::string controlEnvelopeBody(RemoteControlMessage control) {
  RemoteClientEnvelope envelope;
  envelope.kind = RemoteClientEnvelope::Kind::control;
  envelope.control = std::move(control);
  // An envelope that cannot be encoded becomes an empty body.
  return encodeJson(envelope).value_or("");
}

std::string controlEnvelopeBody(RemoteControlMessage::Kind kind) {
  RemoteControlMessage control;
  control.kind = kind;
  return controlEnvelopeBody(std::move(control));
}

// Sends the token sealed and reads on until a target with the same token arrives. Packets of other
// kinds are dropped on the way, so a caller that wants them must read them before.
bool handoffRoundTrip(PhoneSocket& socket, TestPhoneCrypto& session, const std::string& token) {
  RemoteControlMessage resolve;
  resolve.kind = RemoteControlMessage::Kind::resolveHandoff;
  resolve.handoffToken = token;
  if (!socket.write(TestPhoneWire::sealedFrame(session, controlEnvelopeBody(std::move(resolve))))) return false;
  for (;;) {
    auto packet = socket.nextPacket(&session);
    if (!packet) return false;
    if (packet->kind != 24) continue;
    auto target = decodeJson<RemoteHandoffTargetMessage>(packet->text());
    // An answer to another token, or one that does not decode, is passed over; only a read that
    // brings no packet ends the loop with false.
    if (target && target->token == token) return true;
  }
}

}  // namespace quillmere
