#pragma once

#include <QRect>
#include <QWidget>

#include <functional>
#include <memory>

#include "app/SecurityAlertQueue.h"
#include "platform/SettingsStore.h"

class QLabel;

namespace quillmere {

// The notice on screen: 340 x 72, frameless, above other windows, on every desktop, and never
// given the keyboard focus. It is not managed by the window manager, so it neither activates nor
// joins one desktop, and it shows over full-screen windows.
class SecurityAlertPanel final : public QWidget {
 public:
  SecurityAlertPanel();
  void setAlert(const HostSecurityAlert& alert);
  QString titleText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void applyAlert();

  HostSecurityAlert alert_;
  QLabel* symbol_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
};

// The presenter the coordinator raises notices with: the queue on the main executor and the panel,
// placed under the tray icon when its rectangle is known and the icon is turned on, else at the
// top right of the screen under the pointer.
class SecurityAlertPresenter final : public HostSecurityAlertPresenter {
 public:
  struct Environment {
    Executor& mainExecutor;
    const SettingsStore& settings;
  };

  explicit SecurityAlertPresenter(Environment environment);
  ~SecurityAlertPresenter() override;
  SecurityAlertPresenter(const SecurityAlertPresenter&) = delete;
  SecurityAlertPresenter& operator=(const SecurityAlertPresenter&) = delete;

  void enqueue(HostSecurityAlert alert) override;

  // Where the tray icon is, asked again before each notice; an empty rectangle keeps the last one.
  void setAnchorSource(std::function<QRect()> source) { anchorSource_ = std::move(source); }
  void updateMenuBarAnchor(const QRect& anchor);

  SecurityAlertQueue& queue() { return *queue_; }
  // Null until the first notice.
  SecurityAlertPanel* panel() const { return panel_.get(); }

 private:
  void show(const HostSecurityAlert& alert);
  void hide();

  Environment env_;
  std::function<QRect()> anchorSource_;
  std::unique_ptr<SecurityAlertPanel> panel_;
  std::unique_ptr<SecurityAlertQueue> queue_;
};

}  // namespace quillmere
