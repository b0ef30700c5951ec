/*
 * Runs the host's pairing manager and a simulated phone against each other in one process, from
 * the offer on the screen to sealed session messages, over a virtual clock and a keychain in
 * memory. Each side gets the other's output in the form it travels in: QR pixels, an envelope
 * body, JSON text, sealed bytes. The steps depend on their order, because the secret of the offer,
 * the pair id and the nonces of one step feed the next. A smaller test ahead of it checks the QR
 * image alone.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/Json.h"
#include "base/VirtualScheduler.h"
#include "pairing/MacPairingManager.h"
#include "pairing/PairingKeychainStore.h"
#include "pairing/PairingPrimitives.h"
#include "pairing/PairingQRCode.h"
#include "pairing/RemoteSessionCryptoBox.h"
#include "platform/sim/MemoryKeychain.h"
#include "protocol/RemoteClientEnvelope.h"
#include "protocol/RemoteControlMessage.h"
#include "support/QRCodeReader.h"
#include "support/TempFolder.h"
#include "support/TestPhone.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

using test::TempFolder;

using test::readQRCodes;

// The host's side of reading one client body.
RemoteClientEnvelope receiveEnvelope(const std::string& body) {
  // A wrong classification is recorded without ending the test, because ASSERT macros need a
  // function that returns void. The default envelope handed back lets the caller go on to its own
  // checks of kind and payload.
  ClientBody classified = classifyClientBody(body);
  EXPECT_TRUE(std::holds_alternative<RemoteClientEnvelope>(classified)) << body;
  return std::holds_alternative<RemoteClientEnvelope>(classified) ? std::get<RemoteClientEnvelope>(classified)
                                                                  : RemoteClientEnvelope{};
}

TEST(PairingQRCode, ReadsBackAndKeepsItsShape) {
  const std::vector<std::string> texts = {
      "quillmere://p?o=AAAAAAAAAAA&s=bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb&e=&x=1735689720",
      "quillmere://p?o=q-_Zz09aaaa&s=0123456789abcdefghijklmnopqrstuvwxyzABCDEFG&e=fe80::1%25en0:50512&x=-5",
      "x",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto image = pairingQRCodeImage(text);
    ASSERT_TRUE(image);
    ASSERT_TRUE(image->isWellFormed());
    EXPECT_EQ(image->width, image->height);
    // The width must be a whole number of modules before the next check means anything, since its
    // division drops remainders. A code of 25 modules has 33 with its border, and 33 - 8 - 21 = 4
    // passes.
    EXPECT_EQ(image->width % kPairingQRCodeScale, 0);
    // Versions have 21 + 4k modules, and the border adds 2 * 4.
    EXPECT_EQ((image->width / kPairingQRCodeScale - 2 * kPairingQRCodeQuietZone - 21) % 4, 0);
    for (std::uint8_t byte : *image->pixels) ASSERT_TRUE(byte == 0 || byte == 0xFF);
    EXPECT_EQ(readQRCodes(*image), std::vector<std::string>{text});
  }
  // No image comes back for an empty text or for one that is too long. Lowercase letters need byte
  // mode, where the largest QR code holds 2953 bytes, so 4000 cannot fit.
  EXPECT_FALSE(pairingQRCodeImage(""));
  EXPECT_FALSE(pairingQRCodeImage(std::string(4000, 'x')));
}

TEST(PairingEndToEnd, PairsAndComesBack) {
  VirtualScheduler scheduler;
  auto main = scheduler.mainQueue();
  auto keychain = std::make_shared<MemoryKeychain>();
  TempFolder folder;
  const std::string service = pairingKeychainService();
  std::unique_ptr<MacPairingManager> manager;
  // Runs work on the virtual main queue and drains it, so locals that the work fills in can be
  // read right after the call. An ASSERT inside the work leaves only the lambda, which is why
  // results are checked again outside.
  auto onMain = [&](auto work) {
    main->post(work);
    scheduler.runUntilIdle();
  };
  onMain([&] {
    manager = std::make_unique<MacPairingManager>(MacPairingManager::Environment{.mainExecutor = *main,
                                                                                 .clock = scheduler.clock(),
                                                                                 .keychain = keychain,
                                                                                 .keychainService = service,
                                                                                 .dataFolder = folder.path},
                                                  MacPairingManager::HostDescription{"Studio", "studio.local",
                                                                                     "macstudio"});
    manager->createPairingOffer({"192.168.1.20:50512", "studio:50512"}, 50512);
  });

  // The phone scans the code on the screen.
  ASSERT_TRUE(manager->activeOffer() && manager->activeOfferQRCodeImage());
  // A copy, because the secret and the hints are compared again after the request has been
  // approved.
  const PairingOffer offer = *manager->activeOffer();
  auto scanned = readQRCodes(*manager->activeOfferQRCodeImage());
  ASSERT_EQ(scanned.size(), 1u);
  EXPECT_EQ(scanned[0], offer.qrPayloadURLString());
  TestPhone phone;
  ASSERT_TRUE(phone.scan(scanned[0]));
  // The link has room for one endpoint, the first of the two given to the manager. The expiry is
  // cut to whole seconds, so the expected value is cut in the same way.
  EXPECT_EQ(phone.scannedLink(), (PairingLink{offer.id, offer.secret, "192.168.1.20:50512",
                                              static_cast<std::int64_t>(offer.expiresAt.secondsSince1970)}));

  // It asks to pair; the request waits for the user, who approves it.
  scheduler.advanceBy(20);
  const std::string pairingBody = TestPhone::envelopeBody(phone.pairingRequest(scheduler.clock().now()));
  const std::string phoneEndpoint = "192.168.1.33:61000";
  std::optional<PairingResponse> immediate;
  onMain([&] {
    auto envelope = receiveEnvelope(pairingBody);
    ASSERT_EQ(envelope.kind, RemoteClientEnvelope::Kind::pairingRequest);
    ASSERT_TRUE(envelope.pairingRequest);
    immediate = manager->handlePairingRequest(*envelope.pairingRequest, phoneEndpoint);
  });
  // An empty result means there is nothing to send to the phone yet; the response comes out of
  // approvePendingRequest instead.
  EXPECT_FALSE(immediate);
  ASSERT_TRUE(manager->pendingRequest());
  EXPECT_EQ(manager->pendingRequest()->request.phoneIdentity, phone.identity());

  std::optional<std::string> responseBody;
  onMain([&] {
    auto response = manager->approvePendingRequest(manager->pendingRequest()->number);
    ASSERT_TRUE(response);
    responseBody = encodeJson(*response);
  });
  ASSERT_TRUE(responseBody);
  // The secret already crossed over in the QR code and must not travel again, neither somewhere in
  // the text nor in the sharedSecret field. The phone completes the pairing with the copy it
  // scanned.
  EXPECT_EQ(responseBody->find(offer.secret), std::string::npos);
  auto response = decodeJson<PairingResponse>(*responseBody);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, PairingResponse::Status::accepted);
  ASSERT_TRUE(response->pairedDevice);
  EXPECT_EQ(response->pairedDevice->sharedSecret, "");
  ASSERT_TRUE(phone.completePairing(*response));
  EXPECT_EQ(phone.hostProfile()->endpointHints, offer.endpointHints);
  EXPECT_EQ(phone.sharedSecret(), offer.secret);

  // The return visit, on a new connection with a fresh challenge.
  scheduler.advanceBy(3600);
  const std::string serverNonce = randomBase64URLToken(kServerNonceBytes).value();
  const std::string authBody = TestPhone::envelopeBody(phone.authRequest(serverNonce));
  const std::string visitEndpoint = "192.168.1.33:61002";
  std::optional<PairedDevice> device;
  std::optional<PairingAuthRequest> authRequest;
  std::optional<SessionAuditRecord> session;
  onMain([&] {
    auto envelope = receiveEnvelope(authBody);
    ASSERT_EQ(envelope.kind, RemoteClientEnvelope::Kind::authRequest);
    ASSERT_TRUE(envelope.authRequest);
    authRequest = envelope.authRequest;
    device = manager->authenticate(*authRequest, visitEndpoint);
    if (device) session = manager->startSessionAudit(*device, visitEndpoint);
  });
  ASSERT_TRUE(device);
  EXPECT_EQ(device->id, *phone.pairID());
  // Authenticating stamps the visit, and the virtual clock has not moved since, so an exact
  // comparison holds. The new endpoint goes ahead of the one used for pairing, which differs from
  // it only in the port.
  EXPECT_EQ(device->lastSeenAt, scheduler.clock().now());
  EXPECT_EQ(device->endpointHints, (std::vector<std::string>{visitEndpoint, phoneEndpoint}));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->pairedDeviceID, device->id);
  EXPECT_EQ(session->networkKind, SessionNetworkKind::localNetwork);
  EXPECT_EQ(session->remoteAddress, visitEndpoint);
  ASSERT_EQ(manager->auditRecords().size(), 1u);
  EXPECT_EQ(manager->auditRecords().front(), *session);

  // Both ends of the session cipher, each direction twice.
  RemoteSessionCryptoBox host(RemoteSessionCryptoBox::Direction::hostToClient, authRequest->pairID,
                              authRequest->peerDeviceID, device->sharedSecret, authRequest->nonce,
                              authRequest->serverNonce);
  // beginSession takes no arguments: the phone builds its end from what it kept itself. Messages
  // open only if both sides hold the same ids, secret and nonces.
  TestPhoneCrypto& client = phone.beginSession();
  // The second round goes through the same two boxes, so state that one message leaves behind is
  // tested too.
  for (const std::string text : {"{\"kind\":\"hostInfo\"}", "second"}) {
    auto sealed = host.seal(asBytes(text));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(client.open(*sealed), toBytes(text));
    auto opened = host.open(client.seal(asBytes(text + " back")));
    EXPECT_EQ(opened, toBytes(text + " back"));
  }

  // A request that only replays the old proof over another challenge is no longer this phone.
  PairingAuthRequest replay = *authRequest;
  // Only the challenge changes. The proof is computed over the server nonce as well, so the old
  // one no longer fits.
  replay.serverNonce = randomBase64URLToken(kServerNonceBytes).value();
  std::optional<PairedDevice> replayed;
  onMain([&] { replayed = manager->authenticate(replay, visitEndpoint); });
  EXPECT_FALSE(replayed);
  // Destroys the manager on the queue it was created and called on; the end of the scope would do
  // it outside that queue.
  onMain([&] { manager.reset(); });
}

}  // namespace
}  // namespace quillmere
