/*
 * Drives the pairing window: it asks the coordinator for a code, counts down its lifetime, and
 * passes on the user's decision about a phone that wants to pair. The offer and the pending
 * request live in the coordinator's pairing manager; snapshot() reads them afresh and also updates
 * what the model remembers as shown. Timers and actions change the model and then call changed(),
 * after which the window is expected to take a new snapshot. allowPairing() and rejectPairing()
 * act on the request number of the latest snapshot, so they do nothing before one has shown a
 * request.
 */
#include "app/PairingFlowModel.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/AppLocale.h"
#include "app/HostMenuCommands.h"
#include "app/ShownName.h"
#include "base/Localized.h"

namespace quillmere {

namespace {

using Kind = HostConnectionHint::Kind;

// Two networks of the same kind would read alike, so these kinds prefer the interface's label when
// there is one.
std::string hintEntryLabel(const HostConnectionHint& hint) {
  if (hint.kind == Kind::localNetwork || hint.kind == Kind::otherNetwork) {
    if (auto label = hint.interfaceLabel()) return *label;
  }
  return HostConnectionHint::displayName(hint.kind);
}

// The value is the endpoint text, the same key that a stored selection is compared with.
PairingEndpointEntry hintEntry(const HostConnectionHint& hint) {
  return {hintEntryLabel(hint) + " \u00B7 " + hint.host, endpointText(hint)};
}

std::vector<HostConnectionHint> pairingCandidates(const std::vector<HostConnectionHint>& hints) {
  return sortConnectionHints(excludingOtherNetworkHints(hints));
}

}  // namespace

std::string pairingCountdownText(Date now, Date expiresAt) {
  double left = std::ceil(expiresAt.secondsSince1970 - now.secondsSince1970);
  auto seconds = left > 0 && std::isfinite(left) ? static_cast<long long>(left) : 0LL;
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

// A selection may name any hint, including one on another network. If no hint matches it any more,
// the first sorted candidate is used, the same one that the menu names as automatic.
std::optional<HostConnectionHint> currentPairingHint(const std::vector<HostConnectionHint>& hints,
                                                     const std::optional<std::string>& selection) {
  if (selection) {
    for (const auto& hint : hints) {
      if (endpointText(hint) == *selection) return hint;
    }
  }
  auto candidates = pairingCandidates(hints);
  if (candidates.empty()) return std::nullopt;
  return candidates.front();
}

PairingEndpointMenu pairingEndpointMenu(const std::vector<HostConnectionHint>& hints,
                                        const std::optional<std::string>& selection) {
  PairingEndpointMenu menu;
  auto candidates = pairingCandidates(hints);
  menu.automatic.title = candidates.empty() ? localized("Automatic")
                                            : localized("Automatic \u00B7 ") + candidates.front().host;
  for (const auto& hint : candidates) menu.candidates.push_back(hintEntry(hint));
  for (const auto& hint : hints) {
    if (hint.kind == Kind::otherNetwork) menu.otherNetworks.push_back(hintEntry(hint));
  }
  // An empty value stands for automatic. A selection that is in neither group is not copied into
  // chosenValue, so the menu does not claim an entry it lacks.
  std::string wanted = selection.value_or("");
  if (wanted.empty()) {
    menu.chosenValue = "";
  } else {
    for (const auto* group : {&menu.candidates, &menu.otherNetworks}) {
      for (const auto& entry : *group) {
        if (entry.value == wanted) menu.chosenValue = wanted;
      }
    }
  }
  return menu;
}

// Shown when Tailscale is among the candidates but the endpoint in use is of another kind.
bool showsTailscaleCaption(const std::vector<HostConnectionHint>& hints, const std::optional<std::string>& selection) {
  bool tailscaleCandidate = false;
  for (const auto& hint : pairingCandidates(hints))
    tailscaleCandidate = tailscaleCandidate || hint.kind == Kind::tailscale;
  if (!tailscaleCandidate) return false;
  auto current = currentPairingHint(hints, selection);
  return !current || current->kind != Kind::tailscale;
}

// self_ holds a pointer to this model, and timer callbacks keep a weak reference to it. Once the
// model is destroyed the lock fails and a late callback returns without touching it.
PairingFlowModel::PairingFlowModel(Environment environment)
    : env_(std::move(environment)), now_(env_.clock.now()), self_(std::make_shared<PairingFlowModel*>(this)) {}

PairingFlowModel::~PairingFlowModel() {
  tick_.cancel();
  decisionPause_.cancel();
}

// Clearing dismissedItself_ lets closing() cancel again when the same model is shown a second
// time.
void PairingFlowModel::appeared() {
  dismissedItself_ = false;
  requestCodeIfNeeded();
  now_ = env_.clock.now();
  scheduleTick();
}

void PairingFlowModel::askedAgain() { requestCodeIfNeeded(); }

// A pending request or an unexpired offer is kept, so showing the window again does not replace a
// code that may be in use. At exactly expiresAt the offer counts as expired, as in phase().
void PairingFlowModel::requestCodeIfNeeded() {
  env_.coordinator.refresh();
  auto& manager = env_.coordinator.pairingManager();
  if (manager.pendingRequest()) return;
  const auto& offer = manager.activeOffer();
  if (!offer || !(env_.clock.now() < offer->expiresAt)) requestCode();
}

void PairingFlowModel::requestCode() {
  env_.coordinator.createPairingCode();
  // Making a code takes no time: an offer that is not there now will not come by waiting.
  const auto& manager = env_.coordinator.pairingManager();
  if (manager.activeOffer() || manager.pendingRequest()) {
    codeProblem_.reset();
  } else {
    codeProblem_ = manager.pairingStatusMessage().value_or(localized("The pairing code could not be created."));
  }
  if (env_.changed) env_.changed();
}

// Stops just the countdown; cancelling the pairing is left to cancel() and closing().
void PairingFlowModel::disappeared() { tick_.cancel(); }

// Each tick arms the next one, and cancelling first keeps a single chain running. The next tick is
// armed before changed(), so if that call leads to disappeared(), the new tick is cancelled too.
void PairingFlowModel::scheduleTick() {
  tick_.cancel();
  std::weak_ptr<PairingFlowModel*> weak = self_;
  tick_ = env_.mainExecutor.postAfter(kTickSeconds, [weak] {
    auto self = weak.lock();
    if (!self) return;
    auto& model = **self;
    model.now_ = model.env_.clock.now();
    model.scheduleTick();
    if (model.env_.changed) model.env_.changed();
  });
}

// The order decides: a pending request wins even over an expired code, and failure needs both a
// problem and no offer. Expiry is judged by now_, not the clock, so that the phase and the
// countdown in one snapshot agree.
PairingOfferPhase PairingFlowModel::phase() const {
  const auto& manager = env_.coordinator.pairingManager();
  if (manager.pendingRequest()) return PairingOfferPhase::pending;
  if (!manager.activeOffer() && codeProblem_) return PairingOfferPhase::failed;
  if (!manager.activeOfferQRCodeImage() || !manager.activeOffer()) return PairingOfferPhase::preparing;
  if (now_ < manager.activeOffer()->expiresAt) return PairingOfferPhase::active;
  return PairingOfferPhase::expired;
}

// Going from request 3 to request 4 pauses the buttons; a first request, or one that goes away,
// does not. Another replacement during the pause starts it over.
void PairingFlowModel::followShownRequest(const std::optional<PendingPairingRequest>& pending) {
  std::optional<std::uint64_t> number;
  if (pending) number = pending->number;
  if (number == shownRequestNumber_) return;
  if (number && shownRequestNumber_) {
    // The card changes under the user's hand: what they were about to press was meant for the
    // request that just went.
    replacingRequestNumber_ = number;
    decisionPaused_ = true;
    decisionPause_.cancel();
    std::weak_ptr<PairingFlowModel*> weak = self_;
    decisionPause_ = env_.mainExecutor.postAfter(kReplacedCardPauseSeconds, [weak] {
      auto self = weak.lock();
      if (!self) return;
      (*self)->decisionPaused_ = false;
      if ((*self)->env_.changed) (*self)->env_.changed();
    });
  }
  shownRequestNumber_ = number;
}

// Not a plain read: it records the offer and request now shown. Those updates come before the
// fields that depend on them, so phase() sees the cleared problem and the new time, and
// decisionEnabled sees a pause that has just begun.
PairingFlowSnapshot PairingFlowModel::snapshot() {
  auto& manager = env_.coordinator.pairingManager();
  PairingFlowSnapshot snapshot;
  const auto& offer = manager.activeOffer();
  // An offer made elsewhere also ends an earlier failure.
  if (offer) codeProblem_.reset();
  if (offer && offer->id != shownOfferID_) {
    // A new code, wherever it was asked for: its countdown starts at its full time, and "Copied"
    // spoke of the link of the code before.
    if (shownOfferID_) didCopyPairingCode_ = false;
    shownOfferID_ = offer->id;
    // now_ can be older than the offer. For a code lasting 300 seconds, a time 0.8 seconds behind
    // would round up to 5:01 instead of 5:00. Taking the later time also keeps the countdown from
    // stepping back.
    now_ = std::max(now_, env_.clock.now());
  }
  snapshot.phase = phase();
  snapshot.pendingRequest = manager.pendingRequest();
  followShownRequest(snapshot.pendingRequest);
  snapshot.decisionEnabled = !decisionPaused_;
  // The notice stays for as long as the replacing request is shown, beyond the short pause of the
  // buttons.
  if (snapshot.pendingRequest && snapshot.pendingRequest->number == replacingRequestNumber_) {
    snapshot.replacedNotice = localized("New request: the earlier one was replaced.");
  }
  snapshot.height = pairingContentHeight(snapshot.pendingRequest.has_value());

  if (snapshot.pendingRequest) {
    snapshot.title = localized("Approve Pairing");
    snapshot.subtitle = localizedWithArgument("%@ is waiting for approval.",
                                              shownName(snapshot.pendingRequest->request.phoneIdentity.displayName));
  } else if (snapshot.phase == PairingOfferPhase::failed) {
    snapshot.title = localized("Pair Device");
    snapshot.subtitle = localized("No pairing code could be created.");
    // codeProblem_ is set here, because phase() reports failed only when it is.
    snapshot.codeProblem = shownText(*codeProblem_, kShownSentenceCharacters);
  } else {
    snapshot.title = localized("Pair Device");
    snapshot.subtitle = !offer || now_ < offer->expiresAt ? localized("Scan this code from the Quillmere app.")
                                                          : localized("Start over to create a fresh pairing code.");
  }

  snapshot.qrImage = manager.activeOfferQRCodeImage();
  if (offer) snapshot.expiresLine = localized("Expires in ") + pairingCountdownText(now_, offer->expiresAt);
  // It may quote the phone's name.
  if (const auto& status = manager.pairingStatusMessage())
    snapshot.statusMessage = shownText(*status, kShownSentenceCharacters);

  const auto& hints = env_.coordinator.connectionHints();
  const auto& selection = env_.coordinator.pairingEndpointSelection();
  snapshot.showsEndpointSection = !hints.empty();
  snapshot.endpointMenu = pairingEndpointMenu(hints, selection);
  snapshot.showsTailscaleCaption = showsTailscaleCaption(hints, selection);

  snapshot.copyTitle = didCopyPairingCode_ ? localized("Copied") : localized("Copy Code");
  snapshot.copySymbol = didCopyPairingCode_ ? "checkmark" : "doc.on.doc";
  snapshot.copyEnabled = offer && offer->qrPayloadURLString().has_value();
  return snapshot;
}

// Without an offer or a link nothing is copied, and the button does not claim otherwise.
void PairingFlowModel::copyPairingCode() {
  const auto& offer = env_.coordinator.pairingManager().activeOffer();
  if (!offer) return;
  auto link = offer->qrPayloadURLString();
  if (!link) return;
  if (env_.copySecretText) env_.copySecretText(*link);
  didCopyPairingCode_ = true;
  if (env_.changed) env_.changed();
  // Every press has its own reset; the first to come turns the feedback off.
  std::weak_ptr<PairingFlowModel*> weak = self_;
  env_.mainExecutor.postAfter(kCopyFeedbackSeconds, [weak] {
    auto self = weak.lock();
    if (!self) return;
    (*self)->didCopyPairingCode_ = false;
    if ((*self)->env_.changed) (*self)->env_.changed();
  });
}

// The flag is set before dismiss(), because closing the window may reach closing(), which would
// otherwise cancel a pairing that was just approved.
void PairingFlowModel::dismissItself() {
  dismissedItself_ = true;
  if (env_.dismiss) env_.dismiss();
}

void PairingFlowModel::cancel() {
  env_.coordinator.cancelPairing();
  dismissItself();
}

// For a window closed by other means than this model: the pairing is cancelled once, and later
// calls do nothing.
void PairingFlowModel::closing() {
  if (dismissedItself_) return;
  dismissedItself_ = true;
  env_.coordinator.cancelPairing();
}

// Asks for a new code even while the present one is valid, unlike askedAgain().
void PairingFlowModel::startOver() {
  now_ = env_.clock.now();
  requestCode();
}

// The choice is kept by the coordinator, where the next snapshot reads it.
void PairingFlowModel::chooseEndpoint(const std::string& value) {
  env_.coordinator.pairingEndpointSelectionChanged(value.empty() ? std::nullopt : std::optional<std::string>(value));
}

// The pause is checked here as well as in the snapshot's decisionEnabled, so a press that still
// arrives has no effect. The number shown is passed on, not whatever is pending by now, and the
// window stays open if the approval fails.
void PairingFlowModel::allowPairing() {
  if (decisionPaused_ || !shownRequestNumber_) return;
  if (env_.coordinator.approvePendingPairing(*shownRequestNumber_)) dismissItself();
}

// Leaves the window open, unlike a successful approval.
void PairingFlowModel::rejectPairing() {
  if (decisionPaused_ || !shownRequestNumber_) return;
  env_.coordinator.rejectPendingPairing(*shownRequestNumber_);
}

}  // namespace quillmere
