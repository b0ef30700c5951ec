// Pairing coordination and client sessions with the real pairing manager and stream server.

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/HostModelHarness.h"
#include "pairing/HandoffPushRegistrationStore.h"
#include "pairing/PairedDeviceStore.h"

namespace quillmere {
namespace {

using hosttest::FakePhone;
using hosttest::HostModelHarness;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Takes fake phones through pairing with the host model: a code is created, a phone sends a
// request, the request is held without an answer, and a decision on the main thread accepts or
// refuses it. The model holds one request at a time, and a decision names the request number it is
// meant for, so one made for an earlier request has no effect. A paired phone then authenticates
// over a second connection, which opens an audit record. The harness supplies the network,
// keychain and clock, and most checks compare its log lines and events in order.
const LocalDeviceIdentity kAdaPhone{"PHONE-1", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"};
const LocalDeviceIdentity kBoPad{"PHONE-2", "Bo's iPad", QuillmereDeviceKind::iPad, "ipad"};

NetworkInterfaceInfo interface(std::string name) { return HostModelHarness::localInterface(std::move(name)); }

class HostModelPairingTest : public ::testing::Test {
 protected:
  // Network addresses, host names or a failing listener that the model should meet at start-up
  // have to be set before this call. Log lines and events from start-up are put aside, so the
  // tests compare what happens afterwards.
  void start() {
    h.createModel();
    h.markLog();
    h.shell.events.clear();
  }
  // Calls that change the model go through here, while plain reads are made directly. The body has
  // finished when this returns, which the expectations right after it depend on.
  void onMain(const std::function<void()>& body) { h.onMain(body); }

  HostModelHarness h;
};

TEST_F(HostModelPairingTest, ThePairingCodeListsLocalAddressesFirstAndNoOtherNetwork) {
  // en0 is taken out and added again behind utun3, so that the interfaces have a known order in
  // which the local network is not first.
  h.network->removeInterface("en0");
  h.network->addInterface(interface("utun3"));
  h.network->addAddress("utun3", "100.100.0.3");
  h.network->addInterface(interface("en0"));
  h.network->addAddress("en0", "192.168.1.9");
  h.network->addAddress("en0", "192.168.1.10");
  h.network->addInterface(interface("bridge100"));
  h.network->addAddress("bridge100", "192.168.64.1");
  // The name is offered as "Studio", without its ".local" ending.
  h.network->setHostNames("Studio.local", std::nullopt);
  start();

  std::vector<std::string> service;
  for (const auto& hint : h.model->connectionHints()) service.push_back(hint.host);
  // This list keeps the interface order and has the bridge address at its end. The code below
  // differs in two ways: it puts the en0 addresses before the utun3 one and leaves the bridge
  // address out. In both lists the en0 address ending in 10 precedes the one ending in 9, although
  // it was added second.
  EXPECT_THAT(service, ElementsAre("100.100.0.3", "192.168.1.10", "192.168.1.9", "Studio", "192.168.64.1"));

  onMain([&] { h.model->createPairingCode(); });
  const auto& offer = h.model->pairingManager().activeOffer();
  ASSERT_TRUE(offer);
  EXPECT_THAT(offer->endpointHints,
              ElementsAre("192.168.1.10:58224", "192.168.1.9:58224", "100.100.0.3:58224", "Studio:58224"));
  EXPECT_THAT(h.newLogLines(), ElementsAre("info pairing Pairing code created | 192.168.1.10:58224, 192.168.1.9:58224, "
                                           "100.100.0.3:58224, Studio:58224"));
  EXPECT_THAT(h.newEvents(), ElementsAre("pairing_code_created"));

  // An other-network address the host has may still be put first; a text it does not have changes
  // nothing but is kept and logged.
  onMain([&] { h.model->pairingEndpointSelectionChanged("192.168.64.1:58224"); });
  // The chosen address goes in front and the automatic ones follow in their usual order, so four
  // hints become five.
  EXPECT_THAT(h.model->pairingManager().activeOffer()->endpointHints,
              ElementsAre("192.168.64.1:58224", "192.168.1.10:58224", "192.168.1.9:58224", "100.100.0.3:58224",
                          "Studio:58224"));
  // An address the host lacks is not put into the code, and the earlier choice does not linger in
  // front: the hints are the four automatic ones again.
  onMain([&] { h.model->pairingEndpointSelectionChanged("10.9.9.9:58224"); });
  EXPECT_EQ(h.model->pairingEndpointSelection(), "10.9.9.9:58224");
  EXPECT_THAT(h.model->pairingManager().activeOffer()->endpointHints,
              ElementsAre("192.168.1.10:58224", "192.168.1.9:58224", "100.100.0.3:58224", "Studio:58224"));
  // Repeating the current choice is no change and logs nothing, so the four selection calls in
  // this test give three log lines.
  onMain([&] { h.model->pairingEndpointSelectionChanged("10.9.9.9:58224"); });
  onMain([&] { h.model->pairingEndpointSelectionChanged(std::nullopt); });
  EXPECT_THAT(h.newLogLines(),
              ElementsAre("info pairing Pairing address changed | Pairing code now leads with 192.168.64.1:58224.",
                          "info pairing Pairing address changed | Pairing code now leads with 10.9.9.9:58224.",
                          "info pairing Pairing address changed | Pairing code is back on Automatic: "
                          "192.168.1.10:58224."));
}

TEST_F(HostModelPairingTest, WithTheServerOfflineTheCodeHasNoAddress) {
  // Has to be arranged before start(), because the listener is opened while the model starts.
  h.transport->failNextListener(addressInUseError());
  start();
  onMain([&] { h.model->setFrameServerStatus(FrameServerStatus::offline()); });
  // Marked again after the status change, so the comparison below begins with the pairing code.
  h.markLog();
  onMain([&] { h.model->createPairingCode(); });
  EXPECT_THAT(h.model->connectionHints(), IsEmpty());
  EXPECT_THAT(h.model->pairingManager().activeOffer()->endpointHints, IsEmpty());
  EXPECT_THAT(h.newLogLines(),
              ElementsAre("info pairing Pairing code created | No network hints are currently available."));
  // A choice must be made first, since going back to Automatic counts as a change, and is logged,
  // just when something else was selected.
  onMain([&] { h.model->pairingEndpointSelectionChanged("192.168.1.20:58224"); });
  onMain([&] { h.model->pairingEndpointSelectionChanged(std::nullopt); });
  EXPECT_EQ(h.newLogLines().back(),
            "info pairing Pairing address changed | Pairing code is back on Automatic: no address.");
}

TEST_F(HostModelPairingTest, ApprovalPairsThePhoneWhichThenAuthenticatesAndIsAudited) {
  start();
  onMain([&] { h.model->createPairingCode(); });
  FakePhone pairing = h.requestPairing(kAdaPhone);
  EXPECT_EQ(h.model->pendingPairingConnectionID(), "CONNECTION-1");
  EXPECT_FALSE(HostModelHarness::pairingReply(pairing));  // held without any answer

  // The request number is read at the moment of the decision, so it belongs to the request that is
  // held now.
  onMain([&] { EXPECT_TRUE(h.model->approvePendingPairing(h.pendingRequestNumber())); });
  auto reply = HostModelHarness::pairingReply(pairing);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, PairingResponse::Status::accepted);
  EXPECT_FALSE(h.model->pendingPairingConnectionID());
  // The answer was there before this run, whereas the closing of the pairing connection is checked
  // after it. The phone therefore gets its reply before the connection goes away.
  h.run();
  EXPECT_TRUE(pairing.connection->isCancelled());
  EXPECT_THAT(h.newEvents(), ElementsAre("pairing_code_created", "pairing_approved paired_device_count=1"));

  // Completing the pairing with the reply gives the phone what it needs to authenticate later.
  ASSERT_TRUE(pairing.phone.completePairing(*reply));
  FakePhone phone = h.connect(kAdaPhone, "192.168.1.30:50600");
  // Pairing and session use separate connections. The new connection starts with a fresh phone, so
  // the paired one is copied in; otherwise the authentication would not come from the device that
  // was approved.
  phone.phone = pairing.phone;
  phone.awaitingAuthStatus = true;
  // The request is built from the nonce of this very connection, so it cannot be prepared before
  // connecting.
  phone.send(TestPhone::envelopeBody(phone.phone.authRequest(phone.serverNonce())));
  h.run();
  // Called for its effect alone: the returned packets are dropped, and the session is checked
  // next.
  phone.newPackets();
  ASSERT_TRUE(phone.phone.session());
  EXPECT_THAT(h.newLogLines(),
              ElementsAre("info pairing Pairing code created | 192.168.1.20:58224",
                          "info pairing Pairing approval requested | Ada's iPhone from 192.168.1.30:50512",
                          "success pairing Pairing approved | Ada's iPhone",
                          "success connection Client connected | Ada's iPhone",
                          "success connection Client authenticated | Ada's iPhone from 192.168.1.30:50600",
                          "info performance App list sent | 0 apps, 1 client, icons queued, build 0.0 ms, "
                          "discover 0.0 ms"));
  // The new client is handed the window list, the menus and the device controls.
  EXPECT_EQ(phone.packetsOfKind(2).size(), 1u);
  EXPECT_EQ(phone.packetsOfKind(15).size(), 1u);
  EXPECT_EQ(phone.packetsOfKind(25).size(), 1u);
  ASSERT_EQ(h.model->pairingManager().auditRecords().size(), 1u);
  // A copy, so that its id can still be compared once the session has ended and the list has
  // changed.
  const SessionAuditRecord record = h.model->pairingManager().auditRecords().front();
  EXPECT_FALSE(record.endedAt);

  // Closing the session ends its audit record with the reason.
  phone.send("not sealed");
  h.run();
  ASSERT_EQ(h.model->pairingManager().auditRecords().size(), 1u);
  EXPECT_EQ(h.model->pairingManager().auditRecords().front().id, record.id);
  EXPECT_TRUE(h.model->pairingManager().auditRecords().front().endedAt);
  EXPECT_EQ(h.model->pairingManager().auditRecords().front().disconnectReason, "Invalid encrypted client message.");
}

TEST_F(HostModelPairingTest, ANewerRequestReplacesTheHeldOne) {
  start();
  onMain([&] { h.model->createPairingCode(); });
  FakePhone first = h.requestPairing(kAdaPhone);
  // The second request comes from another device and address while the first is still held; the
  // newer one wins.
  FakePhone second = h.requestPairing(kBoPad, "192.168.1.31:50512");
  auto replaced = HostModelHarness::pairingReply(first);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->status, PairingResponse::Status::rejected);
  EXPECT_EQ(replaced->message, "Another pairing request replaced this one. Scan the current code again.");
  // A refusal carries no device record, so the phone has nothing to store as a pairing.
  EXPECT_FALSE(replaced->pairedDevice);
  EXPECT_TRUE(first.connection->isCancelled());
  EXPECT_FALSE(HostModelHarness::pairingReply(second));
  EXPECT_EQ(h.model->pendingPairingConnectionID(), "CONNECTION-2");
  EXPECT_THAT(h.newLogLines(),
              ElementsAre("info pairing Pairing code created | 192.168.1.20:58224",
                          "info pairing Pairing approval requested | Ada's iPhone from "
                          "192.168.1.30:50512",
                          "warning pairing Replaced pairing request | A newer request from Bo's iPad "
                          "replaced the previous pending request.",
                          "info pairing Pairing approval requested | Bo's iPad from 192.168.1.31:50512"));

  // The held connection sending its request again is not told it was replaced.
  second.send(TestPhone::envelopeBody(h.model->pairingManager().pendingRequest()->request));
  h.run();
  EXPECT_FALSE(HostModelHarness::pairingReply(second));
  EXPECT_EQ(h.model->pendingPairingConnectionID(), "CONNECTION-2");
}

TEST_F(HostModelPairingTest, AnInvalidRequestIsAnsweredAtOnceAndLeavesTheHeldOneWaiting) {
  start();
  onMain([&] { h.model->createPairingCode(); });
  FakePhone held = h.requestPairing(kAdaPhone);
  // Marked once the valid request is held, so the log check at the end covers just the two
  // refusals.
  h.markLog();

  FakePhone wrong = h.connect(kBoPad, "192.168.1.31:50512");
  // The phone scans the current code properly, which leaves the wrong proof as the one reason for
  // refusal.
  ASSERT_TRUE(wrong.phone.scan(h.model->pairingManager().activeOffer()->qrPayloadURLString().value_or("")));
  wrong.send(
      TestPhone::envelopeBody(wrong.phone.pairingRequest(h.scheduler.clock().now(), TestPhone::Proof::wrongSecret)));
  h.run();
  auto reply = HostModelHarness::pairingReply(wrong);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->message, "The pairing proof did not match this Mac.");
  // A request that fails its check does not take the held one's place, unlike a valid newer one.
  EXPECT_EQ(h.model->pendingPairingConnectionID(), "CONNECTION-1");
  EXPECT_FALSE(HostModelHarness::pairingReply(held));

  // An expired code is only a warning.
  h.scheduler.advanceBy(kPairingOfferLifetimeSeconds + 1);
  FakePhone late = h.connect(kBoPad, "192.168.1.31:50513");
  // Takes over the phone that scanned the code earlier. This time its proof is made correctly, so
  // the age of the code is what gets it refused.
  late.phone = wrong.phone;
  late.send(TestPhone::envelopeBody(late.phone.pairingRequest(h.scheduler.clock().now())));
  h.run();
  EXPECT_EQ(HostModelHarness::pairingReply(late)->status, PairingResponse::Status::expired);
  EXPECT_THAT(h.newLogLines(), ElementsAre("error pairing Pairing request rejected | The pairing proof did not match "
                                           "this Mac.",
                                           "warning pairing Pairing request rejected | The pairing code expired."));
}

TEST_F(HostModelPairingTest, ANewCodeAnswersTheHeldPhoneInsteadOfLeavingItWaiting) {
  start();
  onMain([&] { h.model->createPairingCode(); });
  FakePhone held = h.requestPairing(kAdaPhone);
  // The held request was made against the old code, so a new code ends it with the same message as
  // a newer request would.
  onMain([&] { h.model->createPairingCode(); });
  auto reply = HostModelHarness::pairingReply(held);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, PairingResponse::Status::rejected);
  EXPECT_EQ(reply->message, "Another pairing request replaced this one. Scan the current code again.");
  EXPECT_FALSE(h.model->pendingPairingConnectionID());
  h.run();
  EXPECT_TRUE(held.connection->isCancelled());
  // Nothing is pending any more, so approving returns false and pairs no device.
  onMain([&] { EXPECT_FALSE(h.model->approvePendingPairing(h.pendingRequestNumber())); });
  EXPECT_THAT(h.model->pairingManager().pairedDevices(), IsEmpty());
}

// Someone who saw the code sends a request under the same name just before the click: the click
// on the first phone's card pairs and refuses nobody, and the rival still waits for its own card.
TEST_F(HostModelPairingTest, ADecisionOnAReplacedRequestDecidesNothing) {
  start();
  onMain([&] { h.model->createPairingCode(); });
  FakePhone shown = h.requestPairing(kAdaPhone);
  // Kept from before the rival arrives, as the number that the card on screen would pass on when
  // clicked.
  const std::uint64_t onScreen = h.pendingRequestNumber();
  // The name and kind are the same and just the device identifier and address differ. The name in
  // the card cannot tell the two apart; the request number can.
  FakePhone rival = h.requestPairing({"PHONE-9", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"},
                                     "192.168.1.31:50512");
  EXPECT_EQ(HostModelHarness::pairingReply(shown)->message,
            "Another pairing request replaced this one. Scan the current code again.");
  h.markLog();

  // Both decisions carry the old number. Approving returns false, and rejecting must not hit the
  // rival by mistake; each leaves a warning that explains why nothing happened.
  onMain([&] { EXPECT_FALSE(h.model->approvePendingPairing(onScreen)); });
  onMain([&] { h.model->rejectPendingPairing(onScreen); });
  EXPECT_THAT(h.model->pairingManager().pairedDevices(), IsEmpty());
  EXPECT_FALSE(HostModelHarness::pairingReply(rival));
  EXPECT_EQ(h.model->pendingPairingConnectionID(), "CONNECTION-2");
  const std::string replaced =
      " | A newer request from Ada's iPhone replaced the request on screen before the decision.";
  EXPECT_THAT(h.newLogLines(), ElementsAre("warning pairing Pairing not approved" + replaced,
                                           "warning pairing Pairing not rejected" + replaced));
  // Neither an approval nor a rejection is reported, since no request was decided.
  EXPECT_THAT(h.newEvents(), ElementsAre("pairing_code_created"));

  // Its own card decides it.
  onMain([&] { EXPECT_TRUE(h.model->approvePendingPairing(h.pendingRequestNumber())); });
  EXPECT_EQ(HostModelHarness::pairingReply(rival)->status, PairingResponse::Status::accepted);
}

TEST_F(HostModelPairingTest, RejectionAndCancellationAnswerTheHeldPhone) {
  start();
  onMain([&] { h.model->createPairingCode(); });
  FakePhone rejected = h.requestPairing(kAdaPhone);
  onMain([&] { h.model->rejectPendingPairing(h.pendingRequestNumber()); });
  EXPECT_EQ(HostModelHarness::pairingReply(rejected)->message, "Pairing was rejected on the Mac.");
  EXPECT_TRUE(h.model->pairingManager().activeOffer());  // the same code shows again

  // No new code is needed here, because rejecting the first phone left the offer active.
  FakePhone cancelled = h.requestPairing(kBoPad);
  // Cancelling goes further than rejecting: it answers the held phone and also withdraws the code.
  onMain([&] { h.model->cancelPairing(); });
  EXPECT_EQ(HostModelHarness::pairingReply(cancelled)->message, "Pairing was cancelled on the Mac.");
  EXPECT_FALSE(h.model->pairingManager().activeOffer());

  // With nothing held or offered, cancelling still logs; rejecting and approving do nothing.
  onMain([&] {
    // This accounts for the second "Pairing cancelled" line in the expected log. The two calls
    // after it add no line.
    h.model->cancelPairing();
    h.model->rejectPendingPairing(h.pendingRequestNumber());
    EXPECT_FALSE(h.model->approvePendingPairing(h.pendingRequestNumber()));
  });
  EXPECT_THAT(h.newLogLines(),
              ElementsAre("info pairing Pairing code created | 192.168.1.20:58224",
                          "info pairing Pairing approval requested | Ada's iPhone from "
                          "192.168.1.30:50512",
                          "warning pairing Pairing rejected | Ada's iPhone",
                          "info pairing Pairing approval requested | Bo's iPad from 192.168.1.30:50512",
                          "warning pairing Pairing cancelled", "warning pairing Pairing cancelled"));
  // The approval requests and both cancellations are in the log but produce no event.
  EXPECT_THAT(h.newEvents(), ElementsAre("pairing_code_created", "pairing_rejected"));
}

TEST_F(HostModelPairingTest, ApprovingAfterTheHeldPhoneLeftStoresNothingAndTheCodeStillWorks) {
  start();
  onMain([&] { h.model->createPairingCode(); });
  FakePhone held = h.requestPairing(kAdaPhone);
  // The phone closes its side while it is still waiting; the run lets the model notice.
  held.connection->finishWriting();
  h.run();
  EXPECT_FALSE(h.model->pendingPairingConnectionID());
  h.markLog();
  // The connection is forgotten already, but the pairing manager still has the request until this
  // decision, which is why the warning can name the device. Approving then clears the request,
  // keeps the code and stores nothing, so no device counts as paired that never got its answer.
  onMain([&] { EXPECT_FALSE(h.model->approvePendingPairing(h.pendingRequestNumber())); });
  EXPECT_THAT(h.model->pairingManager().pairedDevices(), IsEmpty());
  EXPECT_FALSE(h.model->pairingManager().pendingRequest());
  EXPECT_TRUE(h.model->pairingManager().activeOffer());
  EXPECT_EQ(h.model->pairingManager().pairingStatusMessage(),
            "The device disconnected before the pairing was approved. Scan the code again.");
  EXPECT_THAT(h.newLogLines(), ElementsAre("warning pairing Pairing not approved | Ada's iPhone disconnected before "
                                           "the request was approved."));
  EXPECT_THAT(h.newEvents(), ElementsAre("pairing_code_created"));

  // The phone scans the same code again and this time stays for the approval.
  FakePhone again = h.requestPairing(kAdaPhone, "192.168.1.30:50513");
  onMain([&] { EXPECT_TRUE(h.model->approvePendingPairing(h.pendingRequestNumber())); });
  EXPECT_EQ(HostModelHarness::pairingReply(again)->status, PairingResponse::Status::accepted);
  EXPECT_EQ(h.model->pairingManager().pairedDevices().size(), 1u);
}

TEST_F(HostModelPairingTest, AnApprovalThatCannotBeStoredIsNotReportedAsApproved) {
  start();
  onMain([&] { h.model->createPairingCode(); });
  FakePhone held = h.requestPairing(kAdaPhone);
  // A paired-device item that exists but does not read is never written over.
  ASSERT_TRUE(h.keychain->memory.save("com.tarbowick.Quillmere.pairing", "paired-devices", asBytes(std::string("{"))));
  h.markLog();
  // The stored text "{" is incomplete JSON, so the device list cannot be read and the new pairing
  // cannot be added to it. The model has to find that out before it replies: the phone is refused
  // and no approval event is sent, instead of it believing in a pairing that the Mac does not
  // have.
  onMain([&] { EXPECT_FALSE(h.model->approvePendingPairing(h.pendingRequestNumber())); });
  auto reply = HostModelHarness::pairingReply(held);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, PairingResponse::Status::rejected);
  EXPECT_THAT(h.newLogLines(), ElementsAre("error pairing Pairing request rejected | This Mac could not save the "
                                           "pairing. Scan the code again."));
  EXPECT_THAT(h.newEvents(), ElementsAre("pairing_code_created"));
}

TEST_F(HostModelPairingTest, AConnectionThatNeverAuthenticatedLeavesTheAuditAlone) {
  start();
  FakePhone phone = h.connect(kAdaPhone);
  // The phone leaves before any authentication. Audit records begin with a session, so there is
  // none to open or close.
  phone.connection->finishWriting();
  h.run();
  EXPECT_THAT(h.model->pairingManager().auditRecords(), IsEmpty());
}

TEST_F(HostModelPairingTest, RemovingADeviceRevokesItDropsItsRegistrationAndDisconnectsIt) {
  start();
  FakePhone phone = h.pairAndAuthenticate(kAdaPhone);
  // A copy from before the removal, which lets the test remove the same device a second time
  // further down.
  const PairedDevice device = h.model->pairingManager().pairedDevices().front();
  // A second store over the same keychain and service name, so what it writes is what the model
  // finds when it removes the device.
  auto registrations = HandoffPushRegistrationStore::make(h.keychain, "com.tarbowick.Quillmere.pairing");
  ASSERT_TRUE(registrations.update(device.id, PushRegistration{"handle-1", "c2Vj"}));
  // An entry for a different device, which has to survive both removals.
  ASSERT_TRUE(registrations.update("OTHER", PushRegistration{"handle-2", "c2Vj"}));
  h.markLog();
  h.newEvents();

  onMain([&] { h.model->removePairedDevice(device); });
  // The device stays in the list, marked as revoked. The event below counts 0 paired devices, so
  // revoked ones are not included in that number.
  EXPECT_TRUE(h.model->pairingManager().pairedDevices().front().isRevoked);
  EXPECT_EQ(h.model->handoffRegisteredPairIDs(), (std::set<std::string>{"OTHER"}));
  // The connected phone is told the reason in a packet of kind 17.
  auto goodbye = phone.packetsOfKind(17);
  ASSERT_EQ(goodbye.size(), 1u);
  EXPECT_EQ(goodbye[0].text(),
            R"({"message":"This device was removed from Paired Devices on the Mac. Pair again to reconnect."})");
  EXPECT_THAT(h.newLogLines(), ::testing::Contains("warning pairing Pairing removed | Ada's iPhone"));
  EXPECT_THAT(h.newEvents(), ::testing::Contains("pairing_revoked paired_device_count=0"));

  // A device that never registered still has the map saved and the set recomputed.
  ASSERT_TRUE(h.keychain->memory.save("com.tarbowick.Quillmere.pairing", "handoff-push-registrations",
                                      asBytes(std::string(R"({"OTHER":{"handle":"handle-2","secret":"c2Vj"}})"))));
  // Cleared after the test's own write to the keychain, so the save found below comes from the
  // removal.
  h.trace.clear();
  onMain([&] { h.model->removePairedDevice(device); });
  EXPECT_THAT(h.trace, ::testing::Contains("keychain.save handoff-push-registrations"));
  // The map held no entry for the removed device this time, so the remaining set is unchanged.
  EXPECT_EQ(h.model->handoffRegisteredPairIDs(), (std::set<std::string>{"OTHER"}));
}

TEST_F(HostModelPairingTest, AuthenticationWithAWrongProofGetsNoSession) {
  start();
  FakePhone paired = h.pairAndAuthenticate(kAdaPhone);
  FakePhone again = h.connect(kAdaPhone, "192.168.1.30:50700");
  // The phone is the paired one with its real pairing, so the wrong proof alone decides the
  // outcome.
  again.phone = paired.phone;
  again.awaitingAuthStatus = true;
  again.send(TestPhone::envelopeBody(again.phone.authRequest(again.serverNonce(), TestPhone::Proof::wrongSecret)));
  h.run();
  again.newPackets();
  auto statuses = again.packetsOfKind(12);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_NE(statuses[0].text(), R"({"status":"accepted"})");
  // The one record belongs to the first, successful session; the refused attempt adds none.
  EXPECT_EQ(h.model->pairingManager().auditRecords().size(), 1u);
}

TEST_F(HostModelPairingTest, RefreshLooksForWindowsOnlyWhileAClientIsConnected) {
  start();
  // Starting may already have asked for windows, so the count is taken as a baseline and not
  // expected to be zero.
  const std::size_t atStart = h.desktop->windowListRequests().size();
  onMain([&] { h.model->refresh(); });
  EXPECT_EQ(h.desktop->windowListRequests().size(), atStart);
  FakePhone phone = h.pairAndAuthenticate(kAdaPhone);
  // Fresh baselines, because pairing and authenticating bring window lists of their own. Both
  // counts include everything so far, so one refresh must raise each by exactly one.
  const std::size_t requests = h.desktop->windowListRequests().size();
  const std::size_t lists = phone.packetsOfKind(2).size();
  onMain([&] { h.model->refresh(); });
  EXPECT_EQ(h.desktop->windowListRequests().size(), requests + 1);
  EXPECT_EQ(phone.packetsOfKind(2).size(), lists + 1);
}

}  // namespace
}  // namespace quillmere
