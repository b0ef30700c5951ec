#pragma once

#include <QFrame>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/ConnectPaneModel.h"
#include "app/CoordinatorRefreshAdapter.h"

class QGroupBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace quillmere {

class CurrentMirrorPanel;
class ReadinessRowView;

// One address of the Connection panel, with a button that copies it.
class ConnectionHintRow final : public QWidget {
 public:
  ConnectionHintRow(const ConnectionHintRowModel& model, QWidget* parent = nullptr);
  const ConnectionHintRowModel& model() const { return model_; }
  QPushButton* copyButton() const { return copy_; }

 private:
  ConnectionHintRowModel model_;
  QPushButton* copy_ = nullptr;
};

// The box at the top of the tab while a grant is missing: one row per permission with its button.
class PermissionSummary final : public QFrame {
 public:
  PermissionSummary(std::function<void(PermissionRowModel::Action)> perform, QWidget* parent = nullptr);
  void setRows(const std::array<PermissionRowModel, 2>& rows);
  QPushButton* button(std::size_t row) const { return rows_[row].button; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Row {
    QLabel* symbol = nullptr;
    QLabel* title = nullptr;
    QPushButton* button = nullptr;
    PermissionRowModel::Action action = PermissionRowModel::Action::requestScreenRecording;
  };
  std::array<Row, 2> rows_;
  std::optional<std::array<PermissionRowModel, 2>> shown_;
  std::function<void(PermissionRowModel::Action)> perform_;
};

// The Connect tab: whether the host is ready for phones, what it streams, and how phones reach it.
class ConnectPane final : public QWidget {
 public:
  struct Environment {
    HostCoordinator& coordinator;
    Executor& mainExecutor;
    // Creates a pairing code, then shows the pairing sheet.
    std::function<void()> startPairing;
    ProductAnalyticsClient* analytics = nullptr;
  };

  explicit ConnectPane(Environment environment, QWidget* parent = nullptr);
  ~ConnectPane() override;

  void refresh();
  CurrentMirrorPanel* currentMirrorPanel() const { return mirror_; }
  PermissionSummary* permissionSummary() const { return permissions_; }
  const std::vector<ConnectionHintRow*>& hintRows() const { return hintRows_; }
  // The explanation a permission button opened, if it is still open (for tests).
  QMessageBox* openExplanation() const { return explanation_; }

 private:
  void explain(PermissionPane pane, bool granted, bool inputGranted);
  void rebuildAddresses(const std::vector<ConnectionHintRowModel>& addresses);

  Environment env_;
  PermissionActions actions_;
  std::unique_ptr<CoordinatorRefreshAdapter> adapter_;

  QLabel* headline_ = nullptr;
  QLabel* availability_ = nullptr;
  PermissionSummary* permissions_ = nullptr;
  CurrentMirrorPanel* mirror_ = nullptr;
  ReadinessRowView* serviceRow_ = nullptr;
  ReadinessRowView* devicesRow_ = nullptr;
  ReadinessRowView* permissionsRow_ = nullptr;
  ReadinessRowView* connectionRow_ = nullptr;
  ReadinessRowView* discoveryRow_ = nullptr;
  QVBoxLayout* addressList_ = nullptr;
  QLabel* noAddresses_ = nullptr;
  std::vector<ConnectionHintRow*> hintRows_;
  std::vector<ConnectionHintRowModel> shownAddresses_;
  QPointer<QMessageBox> explanation_;
};

}  // namespace quillmere
