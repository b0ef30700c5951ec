#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <string_view>

#include "app/CoordinatorRefreshAdapter.h"
#include "app/PairingFlowModel.h"

class QComboBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QStackedWidget;

namespace quillmere {

// The pairing content: header, then the preparing row, the code card, the expired card or the
// approval card. The window or sheet around it closes it through `dismiss` and follows its
// height through `heightChanged`.
class PairingFlowWidget final : public QWidget {
 public:
  struct Environment {
    HostCoordinator& coordinator;
    Executor& mainExecutor;
    const Clock& clock;
    std::function<void()> dismiss;
    std::function<void(int height)> heightChanged;
  };

  explicit PairingFlowWidget(Environment environment, QWidget* parent = nullptr);
  ~PairingFlowWidget() override;

  // Draws the current state again.
  void refresh();
  PairingFlowModel& model() { return *model_; }
  int contentHeight() const { return height_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  // The column beside a card's picture: a title, the explanation, "Cancel" and a button that asks
  // for a new code (returned), which both the expired and the failed card offer.
  QPushButton* addRetryColumn(QFrame* frame, QHBoxLayout* row, std::string_view title, QLabel* explanation,
                              std::string_view retryTitle);
  QWidget* makeFailedCard();
  QWidget* makeCodeCard();
  QWidget* makeExpiredCard();
  QWidget* makePendingCard();
  // The keyboard focus on the button a person most likely wants when a card comes up.
  void focusCard(PairingOfferPhase phase);
  void fitPendingHeading();
  void refreshEndpointMenu(const PairingFlowSnapshot& snapshot);
  void refreshPendingCard(const PairingFlowSnapshot& snapshot);

  Environment env_;
  std::unique_ptr<PairingFlowModel> model_;
  std::unique_ptr<CoordinatorRefreshAdapter> adapter_;
  int height_ = 0;

  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QStackedWidget* body_ = nullptr;
  QWidget* preparing_ = nullptr;
  QWidget* codeCard_ = nullptr;
  QWidget* expiredCard_ = nullptr;
  QWidget* pendingCard_ = nullptr;
  QWidget* failedCard_ = nullptr;
  QLabel* codeProblem_ = nullptr;
  QPushButton* tryAgain_ = nullptr;
  std::optional<PairingOfferPhase> shownPhase_;
  std::string shownHeadingFormat_;
  std::string shownHeadingName_;

  QLabel* qrTile_ = nullptr;
  QLabel* expiredTile_ = nullptr;
  QWidget* expiredBadge_ = nullptr;
  QLabel* expiresLine_ = nullptr;
  QLabel* statusIcon_ = nullptr;
  QLabel* statusMessage_ = nullptr;
  QWidget* endpointSection_ = nullptr;
  QComboBox* endpointMenu_ = nullptr;
  QLabel* tailscaleCaption_ = nullptr;
  QPushButton* copyButton_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* startOver_ = nullptr;
  QPushButton* allow_ = nullptr;
  QPushButton* reject_ = nullptr;
  QLabel* pendingReplacedNotice_ = nullptr;
  PairingEndpointMenu shownMenu_;
  // Held, so that a new code's picture can never come at the address of the one on show.
  std::shared_ptr<const PixelBytes> shownQRPixels_;
  std::string shownCopySymbol_;
  std::optional<PendingPairingRequest> shownPending_;
  bool updatingMenu_ = false;

  QLabel* pendingIcon_ = nullptr;
  QLabel* pendingHeading_ = nullptr;
  QLabel* pendingDeviceIcon_ = nullptr;
  QLabel* pendingDeviceValue_ = nullptr;
  QLabel* pendingEndpointValue_ = nullptr;
};

}  // namespace quillmere
