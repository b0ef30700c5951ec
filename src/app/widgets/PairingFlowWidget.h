#pragma once

#include <QWidget>

#include <functional>
#include <memory>

#include "app/CoordinatorRefreshAdapter.h"
#include "app/PairingFlowModel.h"

class QComboBox;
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
  void hideEvent(QHideEvent* event) override;

 private:
  QWidget* makeCodeCard();
  QWidget* makeExpiredCard();
  QWidget* makePendingCard();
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
  QPushButton* startOver_ = nullptr;
  QPushButton* allow_ = nullptr;
  QPushButton* reject_ = nullptr;
  QLabel* pendingReplacedNotice_ = nullptr;
  PairingEndpointMenu shownMenu_;
  const void* shownQRPixels_ = nullptr;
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
