#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/Clock.h"
#include "base/Date.h"
#include "base/Executor.h"
#include "base/Image.h"
#include "base/Result.h"
#include "base/Uuid.h"
#include "pairing/Crypto.h"
#include "pairing/DeviceIdentityStore.h"
#include "pairing/PairedDeviceStore.h"
#include "pairing/PairingKeychainStore.h"
#include "pairing/SessionAuditStore.h"
#include "platform/BoundedKeychain.h"
#include "platform/KeychainBackend.h"
#include "protocol/PairingRecords.h"
#include "protocol/SessionAuditRecords.h"

namespace quillmere {

// How long a pairing code stays valid after it is made.
inline constexpr double kPairingOfferLifetimeSeconds = 120;

// The pairing request that waits for the user's decision.
struct PendingPairingRequest {
  PairingRequest request;
  std::optional<std::string> remoteEndpoint;
  Date receivedAt;
  // Given by the manager to each request it holds, never twice in a run. A decision names the
  // request it was made on: a rival that replaced the one on screen, even under the same phone
  // name and id, is never decided in its place.
  std::uint64_t number = 0;

  const std::string& id() const { return request.phoneIdentity.id; }
  bool operator==(const PendingPairingRequest&) const = default;
};

// Keeps an observer registered for as long as it lives.
class PairingChangeObservation {
 public:
  PairingChangeObservation() = default;
  explicit PairingChangeObservation(std::shared_ptr<std::function<void()>> callback) : callback_(std::move(callback)) {}
  void reset() { callback_.reset(); }

 private:
  std::shared_ptr<std::function<void()>> callback_;
};

// The host's authority on trust: its identity, the pairing offer shown as a QR code, the one
// request waiting for the user, the paired devices and the recent session audit. Confined to the
// main executor: every operation and every observer call happens there.
class MacPairingManager final {
 public:
  // What the manager takes from the machine and the application around it.
  struct Environment {
    Executor& mainExecutor;
    const Clock& clock;
    std::shared_ptr<KeychainBackend> keychain;
    std::string keychainService;
    std::filesystem::path dataFolder;
    crypto::RandomSource randomSource = crypto::systemRandomBytes;
    UUIDSource makeUUID = {};  // empty: random UUIDs
    // Where the session audit file is written; empty: a queue of the audit's own.
    std::shared_ptr<Executor> auditWriteQueue = {};
  };

  // This computer as the phone sees it. The composition root fills it from the platform.
  struct HostDescription {
    std::string displayName;
    std::string hostName;
    std::string symbolName;
  };

  // The computer's own name when it has one, else the host name; " (Dev)" follows in a
  // development build.
  static std::string hostDisplayName(const std::optional<std::string>& localizedName, std::string_view hostName,
                                     bool developmentBuild);

  // Loads the identity (creating it on first use), the paired devices and the session audit.
  MacPairingManager(Environment environment, HostDescription host);
  ~MacPairingManager();
  MacPairingManager(const MacPairingManager&) = delete;
  MacPairingManager& operator=(const MacPairingManager&) = delete;

  // Published state.
  const LocalDeviceIdentity& localIdentity() const { return localIdentity_; }
  const std::optional<PairingOffer>& activeOffer() const { return activeOffer_; }
  const std::optional<Image>& activeOfferQRCodeImage() const { return activeOfferQRCodeImage_; }
  const std::optional<std::string>& pairingStatusMessage() const { return pairingStatusMessage_; }
  const std::optional<PendingPairingRequest>& pendingRequest() const { return pendingRequest_; }
  // As last read from the keychain, revoked entries included.
  const std::vector<PairedDevice>& pairedDevices() const { return pairedDevices_; }
  // The last 30 days, newest first.
  const std::deque<SessionAuditRecord>& auditRecords() const { return auditStore_.records(); }
  const SessionAuditStore& auditStore() const { return auditStore_; }

  // Called on the main executor after every change of the published state. Observers may read the
  // state and call the operations; one registered from inside a notification is first called at
  // the next change.
  [[nodiscard]] PairingChangeObservation addChangeObserver(std::function<void()> observer);

  // A new offer valid for two minutes, replacing any earlier one and any waiting request. When the
  // stored identity cannot be read (a locked keychain), or the secure random source fails, there
  // is no offer at all and the status line says why.
  void createPairingOffer(std::vector<std::string> endpointHints, std::uint16_t port);
  // Only for an offer that has not expired and while no request waits.
  void updateOfferEndpointHints(std::vector<std::string> endpointHints);
  void cancelPairingOffer();

  // The reply to send at once, or nothing when the request now waits for the user.
  std::optional<PairingResponse> handlePairingRequest(const PairingRequest& request,
                                                      const std::optional<std::string>& remoteEndpoint);
  // The reply for the waiting request `number`; nothing when no request waits or another one does.
  // When the pairing cannot be stored the reply is a refusal and the offer stays, so the phone can
  // scan it again.
  std::optional<PairingResponse> approvePendingRequest(std::uint64_t number);
  std::optional<PairingResponse> rejectPendingRequest(std::uint64_t number);
  // Forgets the waiting request without storing or answering anything (its phone is gone); the
  // offer stays and the status line shows `statusMessage`.
  void discardPendingRequest(std::string statusMessage);

  // Marks the device revoked. When the keychain cannot be written it stays revoked in memory for
  // the life of the process, and the error tells the caller that it is still trusted on disk.
  Result<void, PairingStoreError> revokeDevice(const PairedDevice& device);

  // The non-revoked device whose ids and proof match, updated with this visit; nothing otherwise.
  std::optional<PairedDevice> authenticate(const PairingAuthRequest& request,
                                           const std::optional<std::string>& remoteEndpoint);

  // Opens and stores the audit record of a session that just authenticated.
  SessionAuditRecord startSessionAudit(const PairedDevice& device, const std::optional<std::string>& remoteEndpoint);
  // What the coordinator records in a running session, each followed by the 30-day rule and a
  // change notification: the windows chosen for streaming, and the end.
  void appendSessionWindowSelection(const SessionWindowSelection& selection, std::string_view sessionID);
  void endSessionAudit(std::string_view sessionID, const std::optional<std::string>& disconnectReason);
  // Writes the session audit file at once; the host calls it when it quits.
  void flushSessionAudit();

 private:
  void assertOnMain() const;
  void loadIdentity();
  std::string makeUUID() const;
  void notifyObservers();
  void clearOffer();
  void publishOfferImage();
  void publishStoredDevices();

  Environment env_;
  HostDescription host_;
  DeviceIdentityStore identityStore_;
  PairedDeviceStore pairedDeviceStore_;
  SessionAuditStore auditStore_;

  LocalDeviceIdentity localIdentity_;
  std::optional<PairingOffer> activeOffer_;
  std::optional<Image> activeOfferQRCodeImage_;
  std::optional<std::string> pairingStatusMessage_;
  std::optional<PendingPairingRequest> pendingRequest_;
  std::vector<PairedDevice> pairedDevices_;
  std::uint64_t lastRequestNumber_ = 0;

  // The stored identity exists but could not be read; localIdentity_ is a stand-in for this run.
  bool identityUnreadable_ = false;
  // ...because the keyring did not answer in time (it may be prompting).
  bool identityKeyringSilent_ = false;
  // Devices whose revocation could not be stored; they stay revoked until the process ends.
  std::set<std::string> revokedInMemory_;
  std::vector<std::weak_ptr<std::function<void()>>> observers_;
};

}  // namespace quillmere
