/*
 * Turns a code scanned by a phone into a stored pairing, and later lets that phone in with the
 * secret the code carried. createPairingOffer() draws a random id and secret,
 * handlePairingRequest() checks a phone's proof against them and parks the request, and
 * approvePendingRequest() stores the secret as that phone's shared secret, which authenticate()
 * uses from then on. pairedDevices_ mirrors the keychain list, so a write to the store is followed
 * by publishStoredDevices(). State is changed before notifyObservers() runs, because observers
 * read it and may call back in.
 */
#include "pairing/MacPairingManager.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cassert>
#include <utility>

#include <fmt/format.h>

#include "base/Localized.h"
#include "base/SystemLog.h"
#include "pairing/PairingPrimitives.h"
#include "pairing/PairingQRCode.h"

namespace quillmere {
namespace {

// Fills the one "{}" of a looked-up text with a name; the name itself is never read as a format.
std::string withName(std::string_view english, std::string_view name) {
  std::string text = localized(english);
  auto at = text.find("{}");
  // Only the first "{}" is replaced, in a single pass, so a phone that is itself named "{}" shows
  // up as those two characters. A text without a placeholder comes back unchanged.
  if (at != std::string::npos) text.replace(at, 2, name);
  return text;
}

// OPENSSL_cleanse overwrites the bytes even where a plain memset could be optimised away. clear()
// comes last because it sets the size to zero, and the size says how many bytes to overwrite.
void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

void wipeSecrets(std::vector<PairedDevice>& devices) {
  for (auto& device : devices) wipe(device.sharedSecret);
}

PairingResponse refusal(PairingResponse::Status status, std::string message) {
  PairingResponse response;
  response.status = status;
  response.message = std::move(message);
  return response;
}

}  // namespace

std::string MacPairingManager::hostDisplayName(const std::optional<std::string>& localizedName,
                                               std::string_view hostName, bool developmentBuild) {
  // An empty localized name counts as no name: with host name "desk" the result is "desk", or
  // "desk (Dev)" in a development build.
  std::string name = localizedName && !localizedName->empty() ? *localizedName : std::string(hostName);
  if (developmentBuild) name += " (Dev)";
  return name;
}

// The stores are built from env_, which works because members are initialised in declaration order
// and env_ is declared first. Moving it below them in the class would hand them an unconstructed
// environment.
MacPairingManager::MacPairingManager(Environment environment, HostDescription host)
    : env_(std::move(environment)),
      host_(std::move(host)),
      identityStore_(DeviceIdentityStore::make(env_.keychain, env_.keychainService)),
      pairedDeviceStore_(PairedDeviceStore::make(env_.keychain, env_.keychainService)),
      auditStore_(env_.dataFolder, env_.mainExecutor, env_.clock, env_.auditWriteQueue) {
  loadIdentity();
  publishStoredDevices();
  auditStore_.load(env_.clock.now());
}

MacPairingManager::~MacPairingManager() {
  // Freeing a string does not clear its bytes, so the secrets still held are overwritten first.
  if (activeOffer_) wipe(activeOffer_->secret);
  wipeSecrets(pairedDevices_);
}

// Sets the identity and both flags on each call, so a retry that succeeds also clears the flags of
// the failed attempt. createPairingOffer() calls it again for as long as the identity stays
// unreadable.
void MacPairingManager::loadIdentity() {
  auto loaded = identityStore_.loadOrCreate(host_.displayName, QuillmereDeviceKind::mac, host_.symbolName,
                                            [this] { return makeUUID(); });
  localIdentity_ = std::move(loaded.identity);
  identityUnreadable_ = loaded.storedIdentityUnreadable;
  identityKeyringSilent_ = loaded.readError && loaded.readError->status == kKeychainDidNotAnswerStatus;
}

void MacPairingManager::assertOnMain() const {
  assert(env_.mainExecutor.isCurrent() && "MacPairingManager is confined to the main executor");
}

std::string MacPairingManager::makeUUID() const { return env_.makeUUID ? env_.makeUUID() : makeUUIDString(); }

PairingChangeObservation MacPairingManager::addChangeObserver(std::function<void()> observer) {
  auto callback = std::make_shared<std::function<void()>>(std::move(observer));
  observers_.push_back(callback);
  return PairingChangeObservation(std::move(callback));
}

// Calls a snapshot of strong references, since a callback may add an observer or start another
// notification, and both change observers_. The snapshot also keeps each callback alive until the
// round ends, so an observation reset midway is still called in this round.
void MacPairingManager::notifyObservers() {
  std::erase_if(observers_, [](const auto& observer) { return observer.expired(); });
  std::vector<std::shared_ptr<std::function<void()>>> current;
  current.reserve(observers_.size());
  for (const auto& observer : observers_) {
    if (auto callback = observer.lock()) current.push_back(std::move(callback));
  }
  for (const auto& callback : current) (*callback)();
}

// Drops the offer together with what depends on it: its image and the waiting request, whose proof
// was checked against this secret. Setting the status message and notifying observers are left to
// the callers.
void MacPairingManager::clearOffer() {
  if (activeOffer_) wipe(activeOffer_->secret);
  activeOffer_.reset();
  activeOfferQRCodeImage_.reset();
  pendingRequest_.reset();
}

// Draws from activeOffer_, so callers change the offer first. The old image goes at once: without
// an offer or a link there is no image, rather than one that shows an outdated code.
void MacPairingManager::publishOfferImage() {
  activeOfferQRCodeImage_.reset();
  if (!activeOffer_) return;
  // The link carries the secret.
  std::optional<std::string> link = activeOffer_->qrPayloadURLString();
  if (!link) return;
  activeOfferQRCodeImage_ = pairingQRCodeImage(*link);
  wipe(*link);
}

void MacPairingManager::publishStoredDevices() {
  auto loaded = pairedDeviceStore_.store.loadItem();
  std::vector<PairedDevice> devices;
  if (loaded) {
    devices = std::move(loaded.value()).value_or(std::vector<PairedDevice>{});
  } else {
    // A failed read leaves `devices` empty, so authenticate() matches nothing until a later reload
    // succeeds.
    logUnreadableKeychainItem(pairedDeviceStore_.store.account, loaded.error());
  }
  for (auto& device : devices) {
    // Repeated on each reload, because the stored entry of such a device still says it is trusted.
    if (revokedInMemory_.contains(device.id) || revokedInMemory_.contains(device.peerDeviceID)) device.isRevoked = true;
  }
  // Assigning the new list would free the old secrets without overwriting them.
  wipeSecrets(pairedDevices_);
  pairedDevices_ = std::move(devices);
}

void MacPairingManager::createPairingOffer(std::vector<std::string> endpointHints, std::uint16_t port) {
  assertOnMain();
  // The keychain may have been unlocked since the last attempt.
  if (identityUnreadable_) loadIdentity();
  if (identityUnreadable_) {
    // A phone paired under a stand-in identity would find a stranger after the next start.
    clearOffer();
    systemLog("Pairing code not created: this computer's pairing identity cannot be read from the keychain.");
    pairingStatusMessage_ = localized("Could not read this computer's pairing identity from the keychain.");
    if (identityKeyringSilent_) {
      *pairingStatusMessage_ += " " + localized(
                                          "The keyring did not answer: it may be asking for its password. "
                                          "Answer it, then try again.");
    }
    notifyObservers();
    return;
  }
  const Date now = env_.clock.now();
  std::optional<std::string> id = randomBase64URLToken(kPairingOfferIDBytes, env_.randomSource);
  // Drawn only once the id has succeeded, so the test below covers a failure of either.
  std::optional<std::string> secret = id ? randomBase64URLToken(kPairingSecretBytes, env_.randomSource) : std::nullopt;
  // Comes before the failure test, so the earlier code stops working even when no new one can be
  // made.
  clearOffer();
  if (!id || !secret) {
    systemLog("Pairing code not created: the secure random source failed.");
    pairingStatusMessage_ = localized("Could not create a pairing code: the secure random source failed.");
    notifyObservers();
    return;
  }

  PairingOffer offer;
  offer.version = 1;
  offer.id = std::move(*id);
  offer.macDeviceID = localIdentity_.id;
  offer.macDisplayName = localIdentity_.displayName;
  offer.macHostName = host_.hostName;
  offer.macSymbolName = localIdentity_.symbolName;
  offer.endpointHints = std::move(endpointHints);
  offer.port = port;
  offer.secret = std::move(*secret);
  offer.createdAt = now;
  // With a lifetime of 120 seconds, an offer made at second 1000 expires at 1120. The checks ask
  // for now < expiresAt, so a request at 1119 is in time and one at exactly 1120 is too late.
  offer.expiresAt = now.adding(kPairingOfferLifetimeSeconds);
  activeOffer_ = std::move(offer);
  publishOfferImage();
  pairingStatusMessage_ = localized("Waiting for a device to scan this code.");
  notifyObservers();
}

// Keeps the id, secret and expiry, so a phone that scanned the earlier image can still pair. New
// hints do not buy the offer more time.
void MacPairingManager::updateOfferEndpointHints(std::vector<std::string> endpointHints) {
  assertOnMain();
  if (!activeOffer_ || pendingRequest_) return;
  if (!(env_.clock.now() < activeOffer_->expiresAt)) return;
  activeOffer_->endpointHints = std::move(endpointHints);
  publishOfferImage();
  notifyObservers();
}

void MacPairingManager::cancelPairingOffer() {
  assertOnMain();
  clearOffer();
  pairingStatusMessage_.reset();
  notifyObservers();
}

std::optional<PairingResponse> MacPairingManager::handlePairingRequest(
    const PairingRequest& request, const std::optional<std::string>& remoteEndpoint) {
  assertOnMain();
  const Date now = env_.clock.now();

  if (!activeOffer_) {
    pendingRequest_.reset();
    pairingStatusMessage_ = localized("Pairing request received, but there is no active code.");
    notifyObservers();
    return refusal(PairingResponse::Status::rejected, localized("No active pairing offer."));
  }

  if (!(now < activeOffer_->expiresAt)) {
    clearOffer();
    pairingStatusMessage_ = localized("Pairing code expired. Create a new code.");
    notifyObservers();
    return refusal(PairingResponse::Status::expired, localized("The pairing code expired."));
  }

  if (request.offerID == activeOffer_->id) {
    // The proof is keyed with the offer's secret and made over the offer id and the phone's id. It
    // shows that the sender knows the code's content, and a proof made for one phone id does not
    // fit another.
    std::string expected = hmacBase64URL(activeOffer_->secret,
                                         pairingRequestMessage(activeOffer_->id, request.phoneIdentity.id));
    if (proofsMatch(request.proof, expected)) {
      // A second valid request takes the place of the waiting one. If request 1 is on screen when
      // request 2 arrives, approvePendingRequest(1) finds number 2 and returns nothing.
      pendingRequest_ = PendingPairingRequest{request, remoteEndpoint, now, ++lastRequestNumber_};
      pairingStatusMessage_ = withName("Review the pairing request from {}.", request.phoneIdentity.displayName);
      notifyObservers();
      return std::nullopt;
    }
  }

  // A wrong offer id and a wrong proof both end here, so the reply does not tell which one failed.
  // The offer and a request already waiting stay as they were.
  pairingStatusMessage_ = localized("Rejected an invalid pairing request.");
  notifyObservers();
  return refusal(PairingResponse::Status::rejected, localized("The pairing proof did not match this Mac."));
}

std::optional<PairingResponse> MacPairingManager::approvePendingRequest(std::uint64_t number) {
  assertOnMain();
  if (!activeOffer_ || !pendingRequest_ || pendingRequest_->number != number) return std::nullopt;
  const Date now = env_.clock.now();
  // Moved into a local because pendingRequest_ is reset before the phone's data is last used.
  // `phone` refers into this local and so stays valid to the end.
  const PendingPairingRequest pending = std::move(*pendingRequest_);
  const LocalDeviceIdentity& phone = pending.request.phoneIdentity;

  PairedDevice device;
  // Each pairing gets a new id, so a revocation held in memory under an old id does not hit a
  // phone that is paired again.
  device.id = makeUUID();
  device.peerDeviceID = phone.id;
  device.displayName = phone.displayName;
  device.kind = phone.kind;
  device.symbolName = phone.symbolName;
  device.sharedSecret = activeOffer_->secret;
  device.pairedAt = now;
  device.lastEndpoint = pending.remoteEndpoint;
  if (pending.remoteEndpoint) device.endpointHints.push_back(*pending.remoteEndpoint);
  device.isRevoked = false;

  auto stored = pairedDeviceStore_.upsert(device);
  // Wiped once the store has had it, whether or not the save worked. The device in the reply
  // therefore carries an empty secret; the phone already has the secret from the code.
  wipe(device.sharedSecret);
  pendingRequest_.reset();
  if (!stored) {
    // Answering "accepted" here would leave the phone paired with a host that forgets it. The
    // offer stays so that the phone can scan the same code again.
    systemLog(fmt::format("Pairing with {} not saved: keychain error {} ({}).", phone.displayName,
                          stored.error().status, stored.error().detail));
    pairingStatusMessage_ = withName("Could not save the pairing with {}.", phone.displayName);
    notifyObservers();
    return refusal(PairingResponse::Status::rejected,
                   localized("This Mac could not save the pairing. Scan the code again."));
  }
  publishStoredDevices();

  // Taken before clearOffer(), which destroys the offer these fields are copied from.
  PairingHostProfile profile{activeOffer_->macDeviceID,   activeOffer_->macDisplayName, activeOffer_->macHostName,
                             activeOffer_->macSymbolName, activeOffer_->endpointHints,  activeOffer_->port};
  clearOffer();
  pairingStatusMessage_ = withName("Paired with {}.", phone.displayName);
  notifyObservers();

  PairingResponse response;
  response.status = PairingResponse::Status::accepted;
  response.pairedDevice = std::move(device);
  response.hostProfile = std::move(profile);
  return response;
}

std::optional<PairingResponse> MacPairingManager::rejectPendingRequest(std::uint64_t number) {
  assertOnMain();
  if (!pendingRequest_ || pendingRequest_->number != number) return std::nullopt;
  // Built before the reset, which destroys the name. The offer is left alone, so the phone can ask
  // again until the code expires.
  pairingStatusMessage_ = "Rejected " + pendingRequest_->request.phoneIdentity.displayName + ".";
  pendingRequest_.reset();
  notifyObservers();
  return refusal(PairingResponse::Status::rejected, "Pairing was rejected on the Mac.");
}

void MacPairingManager::discardPendingRequest(std::string statusMessage) {
  assertOnMain();
  // With nothing waiting the status line is kept, so a late call does not overwrite a newer
  // message.
  if (!pendingRequest_) return;
  pendingRequest_.reset();
  pairingStatusMessage_ = std::move(statusMessage);
  notifyObservers();
}

Result<void, PairingStoreError> MacPairingManager::revokeDevice(const PairedDevice& device) {
  assertOnMain();
  auto revoked = pairedDeviceStore_.revoke(device.id);
  if (!revoked) {
    systemLog(fmt::format("Revocation of {} not saved: keychain error {} ({}); revoked until the host quits.",
                          device.id, revoked.error().status, revoked.error().detail));
    // Must come before publishStoredDevices(), which applies this set to the list it reads.
    revokedInMemory_.insert(device.id);
  }
  publishStoredDevices();
  notifyObservers();
  return revoked;
}

std::optional<PairedDevice> MacPairingManager::authenticate(const PairingAuthRequest& request,
                                                            const std::optional<std::string>& remoteEndpoint) {
  assertOnMain();
  // Revocation and ids are tested before any HMAC is computed. An unknown pair, a revoked device
  // and a wrong proof all give the same empty result.
  auto match = std::find_if(pairedDevices_.begin(), pairedDevices_.end(), [&](const PairedDevice& device) {
    // An empty secret would make a proof that anyone can compute.
    if (device.isRevoked || device.sharedSecret.empty() || device.id != request.pairID ||
        device.peerDeviceID != request.peerDeviceID) {
      return false;
    }
    // Both nonces go into the message, so a proof recorded in one session does not fit another
    // with different nonces.
    std::string expected = hmacBase64URL(device.sharedSecret,
                                         authenticationMessage(request.pairID, request.peerDeviceID, request.nonce,
                                                               request.serverNonce));
    return proofsMatch(request.proof, expected);
  });
  if (match == pairedDevices_.end()) return std::nullopt;

  // A copy, because publishStoredDevices() replaces pairedDevices_ and leaves `match` dangling. It
  // also carries this visit to the caller when the store could not be written.
  PairedDevice updated = *match;
  updated.lastSeenAt = env_.clock.now();
  updated.lastEndpoint = remoteEndpoint;
  if (remoteEndpoint) rememberEndpointHint(updated.endpointHints, *remoteEndpoint);
  // A visit that cannot be recorded still authenticates.
  (void)pairedDeviceStore_.upsert(updated);
  publishStoredDevices();
  notifyObservers();
  return updated;
}

SessionAuditRecord MacPairingManager::startSessionAudit(const PairedDevice& device,
                                                        const std::optional<std::string>& remoteEndpoint) {
  assertOnMain();
  SessionAuditRecord record;
  record.id = makeUUID();
  record.pairedDeviceID = device.id;
  // Kept beside the id, so the record can still name the device after its pairing entry has been
  // replaced.
  record.pairedDeviceName = device.displayName;
  record.startedAt = env_.clock.now();
  record.networkKind = networkKindForRemoteAddress(remoteEndpoint);
  record.remoteAddress = remoteEndpoint;
  auditStore_.append(record);
  auditStore_.load(env_.clock.now());
  notifyObservers();
  return record;
}

void MacPairingManager::appendSessionWindowSelection(const SessionWindowSelection& selection,
                                                     std::string_view sessionID) {
  assertOnMain();
  // Same order as in startSessionAudit(): change, load with the current time, then notify, so
  // observers see the records as they are after the load.
  auditStore_.appendWindowSelection(selection, sessionID);
  auditStore_.load(env_.clock.now());
  notifyObservers();
}

void MacPairingManager::endSessionAudit(std::string_view sessionID,
                                        const std::optional<std::string>& disconnectReason) {
  assertOnMain();
  auditStore_.endSession(sessionID, disconnectReason);
  auditStore_.load(env_.clock.now());
  notifyObservers();
}

void MacPairingManager::flushSessionAudit() {
  assertOnMain();
  // Unlike the other audit calls, this one neither reloads the records nor notifies observers.
  auditStore_.flush();
}

}  // namespace quillmere
