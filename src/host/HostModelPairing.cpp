// Pairing coordination and client sessions: the pairing code's addresses, the one connection held
// while the user decides, authentication answers and the session audit.

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/Localized.h"
#include "base/SystemLog.h"
#include "host/AwayHandoffKeeper.h"
#include "host/HostModel.h"
#include "host/SessionLockGate.h"

namespace quillmere {

namespace {

// Pairing requests, authentication and session audits pass between the stream server, which
// carries the replies, and the pairing manager, which holds the request and decides on it. The
// model itself keeps only the connection that waits, in pendingPairingConnectionID_; it can close
// first, so a request in the manager may outlive it. handlePairingRequest sets it, and approval,
// rejection, cancelling, a new code or the closing of the connection clears it. Approving and
// rejecting take the number of the request the user saw, which is checked before anything changes.
// After authentication, the audit record is kept by connection until that connection closes.
constexpr const char* kReplacedRequestMessage =
    "Another pairing request replaced this one. Scan the current code again.";

// "Name from host:port", or the name alone without an endpoint.
std::string nameFromEndpoint(const std::string& name, const std::optional<std::string>& endpoint) {
  // An endpoint that is present but empty counts as none, so the text never ends in a bare " from
  // ".
  if (!endpoint || endpoint->empty()) return name;
  return name + " from " + *endpoint;
}

// Whether the request waiting now is the one the user decided on. A rival that arrived between
// the card and the click may carry the same name; it is neither paired nor refused in its place.
bool isTheRequestOnScreen(const MacPairingManager& manager, HostEventLogStore& log, std::uint64_t requestNumber,
                          const char* notDecided) {
  // With nothing pending the answer is true, since no rival has taken the place; the callers deal
  // with the missing request themselves. If the card shows request 4 and 5 is now pending, the
  // answer is false and a warning is logged.
  const auto& pending = manager.pendingRequest();
  if (!pending || pending->number == requestNumber) return true;
  log.append(HostLogLevel::warning, HostLogCategory::pairing, notDecided,
             "A newer request from " + pending->request.phoneIdentity.displayName +
                 " replaced the request on screen before the decision.");
  return false;
}

}  // namespace

// Revoked devices can stay in the manager's list with a flag, so its size would count too many:
// three devices with one revoked give 2.
std::int64_t HostModel::activePairedDeviceCount() const {
  const auto& devices = pairingManager_->pairedDevices();
  return std::count_if(devices.begin(), devices.end(), [](const PairedDevice& device) { return !device.isRevoked; });
}

// Gives the addresses in the order the code offers them. A selection only moves to the front, and
// the others stay behind it: A, B, C with C selected becomes C, A, B.
std::vector<std::string> HostModel::pairingEndpointTexts(const std::optional<std::string>& selection) const {
  std::vector<std::string> texts;
  for (const auto& hint : sortConnectionHints(excludingOtherNetworkHints(connectionHints_))) {
    texts.push_back(endpointText(hint));
  }
  if (!selection) return texts;
  // The selection is looked up among all the hints, not the filtered ones, so an address left out
  // of the automatic list can still lead once it is chosen. A selection that matches no hint
  // leaves the automatic order as it is.
  const bool named = std::any_of(connectionHints_.begin(), connectionHints_.end(),
                                 [&](const HostConnectionHint& hint) { return endpointText(hint) == *selection; });
  if (!named) return texts;
  // Erasing first keeps the address from appearing twice. If the filter had dropped it, nothing is
  // erased and the insert adds it.
  std::erase(texts, *selection);
  texts.insert(texts.begin(), *selection);
  return texts;
}

// Answers the phone without asking the manager, and leaves pendingPairingConnectionID_ alone: the
// caller clears it.
void HostModel::sendPairingRejection(const std::string& connectionID, const std::string& message) {
  PairingResponse response;
  response.status = PairingResponse::Status::rejected;
  response.message = message;
  frameServer_->sendPairingResponse(connectionID, std::move(response));
}

void HostModel::createPairingCode() {
  assertOnMain();
  // The address texts below are built from connectionHints_, so the hints have to be renewed
  // before the offer is made.
  refreshConnectionHints();
  // A new code starts in automatic order; an address chosen for the previous code does not carry
  // over.
  pairingEndpointSelection_.reset();
  publishedStateChanged();
  // The new offer drops the waiting request, and nobody could answer its phone any more.
  if (pendingPairingConnectionID_) {
    sendPairingRejection(*pendingPairingConnectionID_, localized(kReplacedRequestMessage));
    // The reset follows the sending because the rejection is given a reference to the ID inside
    // this optional.
    pendingPairingConnectionID_.reset();
  }
  auto texts = pairingEndpointTexts(std::nullopt);
  // The offer is made even when there are no addresses; the log entry then says that none are
  // available.
  pairingManager_->createPairingOffer(texts, frameServer_->hostStreamPort());
  std::string detail = texts.empty() ? std::string("No network hints are currently available.")
                                     : fmt::format("{}", fmt::join(texts, ", "));
  eventLog_->append(HostLogLevel::info, HostLogCategory::pairing, "Pairing code created", std::move(detail));
  capture("pairing_code_created");
}

// Reorders the addresses of the current offer and, unlike createPairingCode, neither makes a new
// offer nor answers the phone that is waiting.
void HostModel::pairingEndpointSelectionChanged(const std::optional<std::string>& selection) {
  assertOnMain();
  // Choosing the same address again ends here, before anything is published or logged.
  if (selection == pairingEndpointSelection_) return;
  pairingEndpointSelection_ = selection;
  publishedStateChanged();
  auto texts = pairingEndpointTexts(selection);
  pairingManager_->updateOfferEndpointHints(texts);
  std::string detail = selection ? "Pairing code now leads with " + *selection + "."
                                 : "Pairing code is back on Automatic: " +
                                       (texts.empty() ? std::string("no address") : texts.front()) + ".";
  eventLog_->append(HostLogLevel::info, HostLogCategory::pairing, "Pairing address changed", std::move(detail));
}

void HostModel::refresh() {
  assertOnMain();
  refreshPermissions();
  refreshConnectionHints();
  // Windows are looked up only while the server is online with a client connected; permissions and
  // addresses are renewed regardless.
  if (frameServerStatus_.kind == FrameServerStatus::Kind::online && !frameServerStatus_.clients.empty()) {
    queueWindowDiscoveryApplying(false);
  }
}

void HostModel::queueWindowDiscoveryApplying(bool force) {
  // The lookup may finish after the model is gone. The weak reference drops the result then, and a
  // queued lookup does not keep the model alive.
  queueWindowDiscovery([weak = weak_from_this(), force](std::optional<std::vector<MirrorWindow>> windows, double ms) {
    if (auto self = weak.lock()) self->applyDiscoveredWindows(std::move(windows), force, ms);
  });
}

void HostModel::handlePairingRequest(const std::string& connectionID, const PairingRequest& request,
                                     const std::optional<std::string>& remoteEndpoint) {
  assertOnMain();
  // Remembered so that the phone which loses its place can be told once the new request has been
  // accepted for a decision.
  const std::optional<std::string> previous = pendingPairingConnectionID_;
  auto reply = pairingManager_->handlePairingRequest(request, remoteEndpoint);
  const auto& pending = pairingManager_->pendingRequest();
  // Whether the request now waits for the user is read from the manager's state, not from the
  // reply. While it waits, no reply is sent; the phone hears once the request is settled.
  const bool held = pending && pending->request == request;
  const std::string& phoneName = request.phoneIdentity.displayName;

  if (!held) {
    // Neither held nor answered by the manager: there is nothing to send, and the connection held
    // before stays as it was.
    if (!reply) return;
    frameServer_->sendPairingResponse(connectionID, *reply);
    // An expired code is logged as a warning, any other refusal as an error.
    const HostLogLevel level = reply->status == PairingResponse::Status::expired ? HostLogLevel::warning
                                                                                 : HostLogLevel::error;
    eventLog_->append(level, HostLogCategory::pairing, "Pairing request rejected",
                      reply->message ? *reply->message : nameFromEndpoint(phoneName, remoteEndpoint));
    return;
  }

  // A phone that asks again on the same connection is not refused, or it would be told that its
  // own request had replaced it.
  if (previous && *previous != connectionID) {
    sendPairingRejection(*previous, localized(kReplacedRequestMessage));
    eventLog_->append(HostLogLevel::warning, HostLogCategory::pairing, "Replaced pairing request",
                      "A newer request from " + phoneName + " replaced the previous pending request.");
  }
  pendingPairingConnectionID_ = connectionID;
  eventLog_->append(HostLogLevel::info, HostLogCategory::pairing, "Pairing approval requested",
                    nameFromEndpoint(phoneName, remoteEndpoint));
}

// Returns true only once the manager has accepted the pairing and the reply has been handed to the
// server. A rival request, no request, a phone that left or a pairing that was not accepted all
// give false.
bool HostModel::approvePendingPairing(std::uint64_t requestNumber) {
  assertOnMain();
  if (!isTheRequestOnScreen(*pairingManager_, *eventLog_, requestNumber, "Pairing not approved")) return false;
  // Without the phone's connection nobody would receive the pairing: storing it would leave a
  // trusted device that no phone knows about.
  if (!pendingPairingConnectionID_) {
    const auto& pending = pairingManager_->pendingRequest();
    if (!pending) return false;
    // Copied because the request it is read from belongs to the manager, which is told to discard
    // it on the next line.
    const std::string name = pending->request.phoneIdentity.displayName;
    pairingManager_->discardPendingRequest(
        localized("The device disconnected before the pairing was approved. Scan the code again."));
    eventLog_->append(HostLogLevel::warning, HostLogCategory::pairing, "Pairing not approved",
                      name + " disconnected before the request was approved.");
    return false;
  }
  auto reply = pairingManager_->approvePendingRequest(requestNumber);
  // Without a reply nothing was decided, so the connection stays held.
  if (!reply) return false;
  // Takes the ID and clears the member in one step, so the connection no longer counts as waiting
  // when the reply goes out, whether the pairing was accepted or not.
  const std::string connectionID = *std::exchange(pendingPairingConnectionID_, std::nullopt);
  frameServer_->sendPairingResponse(connectionID, *reply);
  if (reply->status != PairingResponse::Status::accepted) {
    // The pairing could not be stored; the phone is told so and may scan the code again.
    eventLog_->append(HostLogLevel::error, HostLogCategory::pairing, "Pairing request rejected", reply->message);
    return false;
  }
  std::optional<std::string> detail;
  if (reply->pairedDevice) detail = reply->pairedDevice->displayName;
  eventLog_->append(HostLogLevel::success, HostLogCategory::pairing, "Pairing approved", std::move(detail));
  capture("pairing_approved", {{"paired_device_count", activePairedDeviceCount()}});
  return true;
}

void HostModel::rejectPendingPairing(std::uint64_t requestNumber) {
  assertOnMain();
  if (!isTheRequestOnScreen(*pairingManager_, *eventLog_, requestNumber, "Pairing not rejected")) return;
  const auto& pending = pairingManager_->pendingRequest();
  // Copied before the rejection, since the manager may drop the request that pending refers to.
  const std::string name = pending ? pending->request.phoneIdentity.displayName : std::string("unknown");
  auto reply = pairingManager_->rejectPendingRequest(requestNumber);
  if (!reply) return;
  // The manager has already settled the request; with the phone gone, only the answer, the log
  // entry and the analytics event are left out.
  if (!pendingPairingConnectionID_) return;
  const std::string connectionID = *std::exchange(pendingPairingConnectionID_, std::nullopt);
  frameServer_->sendPairingResponse(connectionID, *reply);
  eventLog_->append(HostLogLevel::warning, HostLogCategory::pairing, "Pairing rejected", name);
  capture("pairing_rejected");
}

void HostModel::cancelPairing() {
  assertOnMain();
  if (pendingPairingConnectionID_) {
    // A waiting phone gets its answer before the offer is withdrawn. Without one, the offer is
    // still cancelled and logged.
    sendPairingRejection(*pendingPairingConnectionID_, localized("Pairing was cancelled on the Mac."));
  }
  pendingPairingConnectionID_.reset();
  pairingManager_->cancelPairingOffer();
  eventLog_->append(HostLogLevel::warning, HostLogCategory::pairing, "Pairing cancelled");
}

std::optional<PairedDevice> HostModel::handleAuthRequest(const PairingAuthRequest& request,
                                                         const std::optional<std::string>& remoteEndpoint) {
  assertOnMain();
  return pairingManager_->authenticate(request, remoteEndpoint);
}

// Brings a new client up to date with the lock state, windows, menu and device controls, then
// opens its audit record.
void HostModel::handleConnectionAuthenticated(const std::string& connectionID, const PairedDevice& device,
                                              const std::optional<std::string>& remoteEndpoint) {
  assertOnMain();
  systemLog(
      fmt::format("QuillmereLockState host authenticated client id={} device={} endpoint={}; refreshing lock state",
                  connectionID, device.displayName, remoteEndpoint.value_or("unknown")));
  eventLog_->append(HostLogLevel::success, HostLogCategory::connection, "Client authenticated",
                    nameFromEndpoint(device.displayName, remoteEndpoint));
  sessionGate_->evaluateLockState(std::nullopt, "session lock state");
  // Forced, unlike the lookup in refresh().
  queueWindowDiscoveryApplying(true);
  publishMenuTree();
  publishDeviceControls();
  SessionAuditRecord record = pairingManager_->startSessionAudit(device, remoteEndpoint);
  // Kept by connection rather than by device, so two connections of one phone have separate
  // records and each closing ends its own.
  activeAuditSessionIDs_[connectionID] = record.id;
}

void HostModel::handleConnectionClosed(const std::string& connectionID, const std::optional<std::string>& reason) {
  assertOnMain();
  // A phone that left while waiting is no longer held: an approval must not pair it.
  if (pendingPairingConnectionID_ == connectionID) pendingPairingConnectionID_.reset();
  auto found = activeAuditSessionIDs_.find(connectionID);
  // A connection that never authenticated has no audit record to end.
  if (found == activeAuditSessionIDs_.end()) return;
  // The ID is moved out first, because erasing the entry destroys the string it holds.
  const std::string recordID = std::move(found->second);
  activeAuditSessionIDs_.erase(found);
  pairingManager_->endSessionAudit(recordID, reason);
}

void HostModel::removePairedDevice(const PairedDevice& device) {
  assertOnMain();
  // A revocation that cannot be stored still holds for this run; the manager says so itself.
  (void)pairingManager_->revokeDevice(device);
  // The device is revoked even when its registration cannot be removed.
  handoff_->forgetDevice(device.id);
  // Disconnecting comes after the revocation, so a phone that reconnects at once does so as a
  // revoked device.
  frameServer_
      ->disconnectDevice(device.id,
                         localized("This device was removed from Paired Devices on the Mac. Pair again to reconnect."));
  eventLog_->append(HostLogLevel::warning, HostLogCategory::pairing, "Pairing removed", device.displayName);
  // Counted after the revocation, so that a device now marked as revoked is left out.
  capture("pairing_revoked", {{"paired_device_count", activePairedDeviceCount()}});
}

}  // namespace quillmere
