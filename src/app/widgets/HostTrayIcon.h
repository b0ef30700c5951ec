#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>

#include <functional>
#include <memory>
#include <vector>

#include "app/CoordinatorRefreshAdapter.h"
#include "app/HostMenuBarMenu.h"
#include "platform/SettingsStore.h"

class QMenu;
class QSystemTrayIcon;

namespace quillmere {

class SecurityAlertPresenter;

// The tray icon with its menu, rebuilt from the coordinator's state whenever it changes. It shows
// while the tray setting is on; without a tray host it stays hidden, and the application is
// reached through its window and a second launch instead. Main executor only.
class HostTrayIcon final : public QObject {
 public:
  struct Environment {
    HostCoordinator& coordinator;
    Executor& mainExecutor;
    SettingsStore& settings;
    // Runs what a menu item asks for.
    std::function<void(HostMenuBarAction)> perform;
    // Told where the icon is before each notice; may be null.
    SecurityAlertPresenter* alerts = nullptr;
    bool updateCheckAvailable = false;
  };

  explicit HostTrayIcon(Environment environment);
  ~HostTrayIcon() override;

  void refresh();
  // The tray setting is on and a tray host runs.
  bool isShown() const;
  bool isStreaming() const { return streaming_; }
  QSystemTrayIcon* icon() const { return icon_.get(); }
  // Where the icon is on screen; empty while it is not shown or the tray host does not say.
  QRect iconGeometry() const;
  QMenu* menu() const { return menu_.get(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuildMenu(const std::vector<HostMenuBarItem>& items);
  void applyVisibility();

  Environment env_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::unique_ptr<CoordinatorRefreshAdapter> adapter_;
  Observation settingsObservation_;
  std::vector<HostMenuBarItem> shownItems_;
  bool streaming_ = false;
  std::optional<bool> shownDark_;
  std::optional<bool> shownStreaming_;
};

}  // namespace quillmere
