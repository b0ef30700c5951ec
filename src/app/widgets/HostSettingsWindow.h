#pragma once

#include <QMainWindow>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/AppLocale.h"
#include "app/CoordinatorRefreshAdapter.h"
#include "app/HostSettingsModel.h"
#include "app/LaunchAtLogin.h"
#include "platform/SettingsStore.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace quillmere {

class HandoffShortcutRecorderControl;

// The settings window: seven sections of controls, each written straight to its setting. It never
// calls the coordinator; it only shows what the coordinator publishes (the permissions, the hot
// key's problem and who a handoff would notify). Built anew each time it opens. A main window, so
// that a screen reader announces it as a window (a frame) when it opens; it has no menus or bars.
class HostSettingsWindow final : public QMainWindow {
 public:
  struct Environment {
    HostCoordinator& coordinator;
    Executor& mainExecutor;
    SettingsStore& settings;
    LaunchAtLogin& launchAtLogin;
    const AppLocale& locale;
    // The shortcut recorder's refusal; empty: the system beep.
    std::function<void()> beep = {};
    // Whether the desktop has a system tray; empty: it has.
    std::function<bool()> isTrayAvailable = {};
  };

  static constexpr int kFormWidth = 460;
  static constexpr int kFormMargin = 20;

  explicit HostSettingsWindow(Environment environment, QWidget* parent = nullptr);
  ~HostSettingsWindow() override;

  // Reads everything again and shows it.
  void refresh();
  const HostSettingsState& state() const { return state_; }

  // The form's controls by the setting they show ("showInDock", ..., and "launchAtLogin").
  QCheckBox* toggle(const std::string& key) const;
  QComboBox* idleTimeoutPicker() const { return idlePicker_; }
  HandoffShortcutRecorderControl* shortcutRecorder() const { return recorder_; }
  // The whole form, however much of it the window shows.
  QWidget* form() const { return form_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QVBoxLayout* addSection(const std::string& title);
  QCheckBox* addToggle(QVBoxLayout* section, const std::string& key, const std::string& title,
                       std::function<void(bool)> write);
  QLabel* addCaption(QVBoxLayout* section, const std::string& text);
  void fitToScreen();

  Environment env_;
  LaunchAtLoginState launchAtLoginState_;
  HostSettingsState state_;
  std::unique_ptr<CoordinatorRefreshAdapter> adapter_;
  Observation settingsObservation_;

  QScrollArea* scroll_ = nullptr;
  QWidget* form_ = nullptr;
  QVBoxLayout* formLayout_ = nullptr;
  std::map<std::string, QCheckBox*> toggles_;
  QLabel* launchAtLoginDetail_ = nullptr;
  QLabel* noTrayNote_ = nullptr;
  QLabel* screenRecordingValue_ = nullptr;
  QLabel* accessibilityValue_ = nullptr;
  QComboBox* idlePicker_ = nullptr;
  QWidget* shortcutRow_ = nullptr;
  HandoffShortcutRecorderControl* recorder_ = nullptr;
  QLabel* handoffProblem_ = nullptr;
  QLabel* handoffRecipients_ = nullptr;
};

}  // namespace quillmere
