#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/AppLocale.h"
#include "app/CoordinatorRefreshAdapter.h"
#include "app/PairedDevicesPaneModel.h"

class QLabel;
class QListWidget;
class QMessageBox;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace quillmere {

// The Paired Devices tab: header with "Pair Device", then either the empty state or the device
// list beside the selected device's details. Every removal asks first.
class PairedDevicesPane final : public QWidget {
 public:
  struct Environment {
    HostCoordinator& coordinator;
    Executor& mainExecutor;
    const AppLocale& locale;
    // Creates a pairing code, then shows the pairing sheet.
    std::function<void()> startPairing;
  };

  explicit PairedDevicesPane(Environment environment, QWidget* parent = nullptr);
  ~PairedDevicesPane() override;

  void refresh();
  PairedDevicesPaneModel& model() { return model_; }
  // The confirmation being shown, if any (for tests).
  QMessageBox* openConfirmation() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* makeEmptyState();
  QWidget* makeDetailPane();
  QWidget* makeRow(const PairedDevice& device, bool selected);
  void rebuildList(const std::vector<PairedDevice>& visible);
  void refreshDetail(const std::optional<PairedDevice>& device);
  void showListMenu(const QPoint& position);
  void confirmPaneRemoval();
  void confirmDeviceRemoval(const PairedDevice& device);
  QMessageBox* makeConfirmation(const RemovalConfirmation& texts, std::function<void()> onRemove);
  const std::vector<PairedDevice>& devices();

  Environment env_;
  PairedDevicesPaneModel model_;
  std::unique_ptr<CoordinatorRefreshAdapter> adapter_;

  QStackedWidget* content_ = nullptr;
  QListWidget* list_ = nullptr;
  QStackedWidget* detail_ = nullptr;
  QLabel* detailIcon_ = nullptr;
  QLabel* detailName_ = nullptr;
  QLabel* detailKind_ = nullptr;
  std::vector<QLabel*> detailValues_;
  std::optional<PairedDevice> detailDevice_;
  std::vector<PairedDevice> shownDevices_;
  std::optional<std::string> shownSelection_;
  bool updatingList_ = false;
  QMessageBox* confirmation_ = nullptr;
};

}  // namespace quillmere
