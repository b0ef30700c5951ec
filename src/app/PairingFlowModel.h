#pragma once

// The pairing content without its widgets, shown in the pairing window and in the host window's
// sheet: its phase, texts, countdown, address menu and copy feedback, all derived from the
// coordinator and its pairing manager at every snapshot. Its own state is the time of the last
// tick and the copy feedback. Main executor only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Executor.h"
#include "base/Image.h"
#include "host/HostCoordinator.h"

namespace quillmere {

// `failed`: the content asked for a code and none came; the snapshot says why.
enum class PairingOfferPhase { pending, preparing, failed, active, expired };

// "m:ss" of the whole seconds left, rounded up; never negative.
std::string pairingCountdownText(Date now, Date expiresAt);

// One entry of the address menu; `value` is the endpoint text, empty for Automatic.
struct PairingEndpointEntry {
  std::string title;
  std::string value;

  bool operator==(const PairingEndpointEntry&) const = default;
};

struct PairingEndpointMenu {
  PairingEndpointEntry automatic;
  std::vector<PairingEndpointEntry> candidates;     // after a divider, in pairing order
  std::vector<PairingEndpointEntry> otherNetworks;  // under "Other Networks"
  // The chosen entry's value; none when the stored choice matches no entry.
  std::optional<std::string> chosenValue;

  bool operator==(const PairingEndpointMenu&) const = default;
};

// The menu's entries, chosen value and caption for the given hints and choice.
PairingEndpointMenu pairingEndpointMenu(const std::vector<HostConnectionHint>& hints,
                                        const std::optional<std::string>& selection);
std::optional<HostConnectionHint> currentPairingHint(const std::vector<HostConnectionHint>& hints,
                                                     const std::optional<std::string>& selection);
// The Tailscale caption shows while a Tailscale address could be chosen but is not leading.
bool showsTailscaleCaption(const std::vector<HostConnectionHint>& hints, const std::optional<std::string>& selection);

struct PairingFlowSnapshot {
  PairingOfferPhase phase = PairingOfferPhase::preparing;
  std::string title;
  std::string subtitle;
  int height = 0;

  std::optional<PendingPairingRequest> pendingRequest;
  // False for a moment after a newer request replaced the one on the card: a click or a key meant
  // for the old request must not decide the new one.
  bool decisionEnabled = true;
  // While the card shows a request that replaced another one on screen.
  std::optional<std::string> replacedNotice;
  std::optional<Image> qrImage;
  std::string expiresLine;  // "Expires in 1:59"
  std::optional<std::string> statusMessage;
  // Why no code could be created (the keyring did not answer, ...), while the phase is failed.
  std::optional<std::string> codeProblem;

  bool showsEndpointSection = false;
  PairingEndpointMenu endpointMenu;
  bool showsTailscaleCaption = false;

  std::string copyTitle;
  std::string copySymbol;
  bool copyEnabled = false;
};

class PairingFlowModel {
 public:
  struct Environment {
    HostCoordinator& coordinator;
    Executor& mainExecutor;
    const Clock& clock;
    // Puts the pairing link on the clipboard, marked secret.
    std::function<void(const std::string&)> copySecretText;
    // Closes the window or sheet that shows the content.
    std::function<void()> dismiss;
    // The content must be drawn again (a tick or the copy feedback changed).
    std::function<void()> changed;
  };

  static constexpr double kTickSeconds = 1.0;
  static constexpr double kCopyFeedbackSeconds = 2.0;
  static constexpr double kReplacedCardPauseSeconds = 1.0;

  explicit PairingFlowModel(Environment environment);
  ~PairingFlowModel();
  PairingFlowModel(const PairingFlowModel&) = delete;
  PairingFlowModel& operator=(const PairingFlowModel&) = delete;

  // The content came on screen: refresh, ask for a code unless a valid one exists or a request
  // waits, and tick every second until disappeared().
  void appeared();
  void disappeared();
  // "Pair Device" again while the content shows: as an opening, it asks for a code only when none
  // is valid and no request waits. The code on screen stays while it is valid, since a phone may
  // be scanning it.
  void askedAgain();

  // What to draw now. The request it shows is the one that allowPairing() and rejectPairing()
  // then decide, so a decision never reaches a request that was not on screen.
  PairingFlowSnapshot snapshot();
  Date now() const { return now_; }
  bool didCopyPairingCode() const { return didCopyPairingCode_; }

  void copyPairingCode();
  // "Cancel Pairing" and "Cancel".
  void cancel();
  // The window or sheet closes other than through the content's buttons (Escape, the title bar's
  // close button): the same as "Cancel Pairing", so a waiting phone is answered.
  void closing();
  // "Start Over" on an expired code, and "Try Again" after no code could be created.
  void startOver();
  // An entry of the address menu; the empty value is Automatic.
  void chooseEndpoint(const std::string& value);
  void allowPairing();
  void rejectPairing();

 private:
  void scheduleTick();
  void requestCodeIfNeeded();
  // Asks the coordinator for a code and notes why none came, if none did.
  void requestCode();
  void followShownRequest(const std::optional<PendingPairingRequest>& pending);
  void dismissItself();
  PairingOfferPhase phase() const;

  Environment env_;
  Date now_;
  bool didCopyPairingCode_ = false;
  // Why the last code this content asked for did not come; cleared once an offer shows.
  std::optional<std::string> codeProblem_;
  // The code on show, whose countdown and copy feedback the content keeps.
  std::optional<std::string> shownOfferID_;
  TaskHandle tick_;
  // The request on the card as last drawn, and the one that replaced another on screen.
  std::optional<std::uint64_t> shownRequestNumber_;
  std::optional<std::uint64_t> replacingRequestNumber_;
  bool decisionPaused_ = false;
  TaskHandle decisionPause_;
  // The content closed its window itself (a decision or Cancel), so the closing cancels nothing.
  bool dismissedItself_ = false;
  std::shared_ptr<PairingFlowModel*> self_;
};

}  // namespace quillmere
