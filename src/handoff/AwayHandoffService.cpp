/*
 * Notifies paired phones about one window and remembers, under a random token, which window was
 * meant. sendHandoff picks the recipients, stores the target and sends one request per recipient;
 * the answers meet in a shared AnswerCollection, which calls the completion after the last one.
 * When a token comes back, targetFor looks it up, liveWindow finds a window that still fits it,
 * and targetMessage words the reply. Targets expire after kTargetLifetimeSeconds and are dropped
 * on the next send or lookup, not by a timer.
 */
#include "handoff/AwayHandoffService.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <set>
#include <utility>

#include "control/MirrorWindowValues.h"
#include "pairing/PairingPrimitives.h"

namespace quillmere {
namespace {

// Last resort of handoffSound, which returns a reference and so needs an object even when no sound
// could be loaded.
class SilentSound final : public PlayableSound {
 public:
  void play() override {}
  void stop() override {}
};

// OPENSSL_cleanse rather than memset, because a compiler may leave out a plain overwrite of memory
// that is about to be freed.
void wipeSecret(PushRegistration& registration) {
  OPENSSL_cleanse(registration.secret.data(), registration.secret.size());
}

// The copies of the signing secrets this service makes are wiped when they go.
struct ReadRegistrations {
  PushRegistrations registrations;
  ~ReadRegistrations() {
    for (auto& [id, registration] : registrations) wipeSecret(registration);
  }
};

// One phone to notify, with its own copy of the signing secret. Declaring the copy constructor
// leaves the type without a move constructor, so a growing vector copies its elements and destroys
// the old ones, each wiping its secret. Assignment is deleted because it would replace a secret
// without passing through the destructor that wipes it.
struct Recipient {
  std::string id;
  std::string displayName;
  PushRegistration registration;

  Recipient(std::string id, std::string displayName, PushRegistration registration)
      : id(std::move(id)), displayName(std::move(displayName)), registration(std::move(registration)) {}
  Recipient(const Recipient&) = default;
  Recipient& operator=(const Recipient&) = delete;
  ~Recipient() { wipeSecret(registration); }
};

// The answers of one handoff's requests, taken one by one on the main executor.
struct AnswerCollection {
  HandoffPushRegistrationStore store;
  std::size_t outstanding = 0;
  HandoffSendResult result;
  AwayHandoffService::SendCompletion completion;

  void take(const Recipient& recipient, const Result<void, PushServiceClient::Failure>& outcome) {
    if (outcome.ok()) {
      result.deliveredNames.push_back(recipient.displayName);
    } else {
      // The phone still counts as failed for this handoff; dropping its registration only keeps
      // later handoffs from trying it.
      if (outcome.error().kind == PushServiceClient::Failure::Kind::unregistered) forget(recipient);
      result.failedNames.push_back(recipient.displayName);
    }
    if (--outstanding == 0) finish();
  }

  // Only the registration the request was made with: a phone that registered anew meanwhile
  // keeps its new one.
  void forget(const Recipient& recipient) const {
    // Read anew, since the registrations sendHandoff worked from may be out of date by the time an
    // answer arrives.
    ReadRegistrations stored{store.registrations()};
    auto found = stored.registrations.find(recipient.id);
    if (found == stored.registrations.end() || found->second != recipient.registration) return;
    // A failed write leaves the registration for the next handoff to try again.
    (void)store.remove(recipient.id);
  }

  // Meant to run once per handoff, because it moves the result out: either take calls it at the
  // last answer, or sendHandoff posts it when no request is made. Sorting makes the name lists
  // independent of the order in which phones answered.
  void finish() {
    std::sort(result.deliveredNames.begin(), result.deliveredNames.end());
    std::sort(result.failedNames.begin(), result.failedNames.end());
    completion(std::move(result));
  }
};

}  // namespace

AwayHandoffService::AwayHandoffService(HandoffPushRegistrationStore registrationStore, PushServiceClient client,
                                       std::shared_ptr<Executor> mainExecutor, SoundPlayer& sounds, const Clock& clock,
                                       crypto::RandomSource randomSource)
    : registrationStore_(std::move(registrationStore)),
      client_(std::move(client)),
      mainExecutor_(std::move(mainExecutor)),
      sounds_(sounds),
      clock_(clock),
      randomSource_(std::move(randomSource)) {}

void AwayHandoffService::sendHandoff(const MirrorWindow& window, const std::vector<PairedDevice>& pairedDevices,
                                     std::string hostName, SendCompletion completion) {
  ReadRegistrations stored{registrationStore_.registrations()};
  std::vector<Recipient> recipients;
  // Revoked devices and those without a registration are passed over silently: they appear neither
  // as delivered nor as failed.
  for (const PairedDevice& device : pairedDevices) {
    if (device.isRevoked) continue;
    auto found = stored.registrations.find(device.id);
    if (found != stored.registrations.end()) recipients.emplace_back(device.id, device.displayName, found->second);
  }

  auto collection = std::make_shared<AnswerCollection>();
  collection->store = registrationStore_;
  collection->completion = std::move(completion);
  if (recipients.empty()) {
    collection->result.noRecipients = true;
    // Posted rather than called here, so the completion runs on the main executor on this path
    // too.
    mainExecutor_->post([collection] { collection->finish(); });
    return;
  }
  collection->result.applicationName = window.applicationName;
  collection->result.windowTitle = displayTitle(window);
  // The full count is set before the first request leaves. Counted up inside the loop, a quick
  // first answer could take it from 1 to 0 and finish while other phones were still to be asked.
  collection->outstanding = recipients.size();

  dropStaleTargets();
  std::optional<std::string> token = randomBase64URLToken(kHandoffTokenBytes, randomSource_);
  if (!token) {
    // Without a token there is nothing a phone could open: no phone is notified.
    for (const Recipient& recipient : recipients) collection->result.failedNames.push_back(recipient.displayName);
    mainExecutor_->post([collection] { collection->finish(); });
    return;
  }
  // Stored before any request leaves, so that a phone that answers at once finds it.
  HandoffTarget target{window.id, window.processID, window.applicationBundleIdentifier, window.applicationName,
                       clock_.now()};
  // Two clock readings are kept: now() travels inside the target, while steadySeconds() stays
  // beside it and alone decides when the entry expires.
  targets_[*token] = Entry{std::move(target), clock_.steadySeconds()};

  for (const Recipient& recipient : recipients) {
    PushServiceClient client = client_;
    // Captured by value, because the recipients vector is gone once sendHandoff returns and an
    // answer may come later. The shared collection lives as long as an answer still holds it.
    auto answer = [collection, recipient](Result<void, PushServiceClient::Failure> outcome) {
      collection->take(recipient, outcome);
    };
    client.handoff(recipient.registration, window.applicationName, hostName, recipient.id, *token, std::move(answer));
  }
}

// Expired and unknown tokens look the same to the caller. A lookup does not use the token up: it
// keeps working until its entry expires.
std::optional<HandoffTarget> AwayHandoffService::targetFor(const std::string& token) {
  dropStaleTargets();
  auto found = targets_.find(token);
  if (found == targets_.end()) return std::nullopt;
  return found->second.target;
}

// Tries the very window first, then the first on-screen window of its process, then that of a
// process with the same bundle identifier, as after a restart. The identifier is consulted only
// when the process id has no running application; a running one without an acceptable window gives
// nothing.
std::optional<std::uint32_t> AwayHandoffService::liveWindow(const HandoffTarget& target,
                                                            WindowDiscoveryService& discovery, Workspace& workspace,
                                                            WindowServer& windowServer) {
  if (discovery.windowExists(target.windowID)) return target.windowID;
  std::optional<std::int32_t> process;
  if (workspace.runningApplication(target.processID)) {
    process = target.processID;
  } else if (target.applicationBundleIdentifier) {
    process = processOfApplication(*target.applicationBundleIdentifier, workspace, windowServer);
  }
  if (!process) return std::nullopt;
  if (auto window = discovery.firstWindow(*process)) return window->id;
  return std::nullopt;
}

// An unknown token is answered with neither window nor name. A known target whose window is gone
// still carries the application name, so the two cases can be told apart.
RemoteHandoffTargetMessage AwayHandoffService::targetMessage(const std::string& token,
                                                             const std::optional<HandoffTarget>& target,
                                                             std::optional<std::uint32_t> windowID) {
  if (!target) return RemoteHandoffTargetMessage{token, std::nullopt, std::nullopt};
  return RemoteHandoffTargetMessage{token, windowID, target->applicationName};
}

void AwayHandoffService::warmUp() const {
  PushServiceClient client = client_;
  client.warm();
}

// Resolved on first use and then kept, so a fallback chosen once stays for the life of the
// service.
PlayableSound& AwayHandoffService::handoffSound() {
  if (!handoffSound_) {
    handoffSound_ = sounds_.resourceSound(kHandoffSoundName);
    if (!handoffSound_) handoffSound_ = sounds_.systemSound(kFallbackSoundName);
    if (!handoffSound_) handoffSound_ = std::make_shared<SilentSound>();
  }
  return *handoffSound_;
}

// Does not drop stale entries first, so expired targets can still be among them.
std::map<std::string, HandoffTarget> AwayHandoffService::targets() const {
  std::map<std::string, HandoffTarget> targets;
  for (const auto& [token, entry] : targets_) targets.emplace(token, entry.target);
  return targets;
}

// The comparison is strict: an entry made at second 100 is stale as soon as the clock reads 100
// plus the lifetime.
bool AwayHandoffService::isTargetFresh(const Entry& entry) const {
  return entry.createdSteadySeconds > clock_.steadySeconds() - kTargetLifetimeSeconds;
}

void AwayHandoffService::dropStaleTargets() {
  std::erase_if(targets_, [this](const auto& item) { return !isTargetFresh(item.second); });
}

// Searches by way of the window list, so an application that owns no listed window is not found
// even if it runs. The first match in list order wins.
std::optional<std::int32_t> AwayHandoffService::processOfApplication(const std::string& bundleIdentifier,
                                                                     Workspace& workspace, WindowServer& windowServer) {
  auto entries = windowServer.copyWindowInfo(window_list::excludeDesktopElements, window_list::nullWindowID);
  if (!entries) return std::nullopt;
  std::set<std::int32_t> asked;
  for (const WindowListEntry& entry : *entries) {
    auto process = windowListInteger<std::int32_t>(entry, window_list::ownerPID);
    // Each process is looked up once, however many windows it owns: insert reports false for an id
    // already asked about.
    if (!process || !asked.insert(*process).second) continue;
    auto application = workspace.runningApplication(*process);
    if (application && application->bundleIdentifier == bundleIdentifier) return process;
  }
  return std::nullopt;
}

}  // namespace quillmere
