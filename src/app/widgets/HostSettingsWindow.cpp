/*
 * Builds a scrolling settings form once, in the constructor, and afterwards only updates the
 * widgets it made. State flows one way through refresh(), which takes a fresh snapshot from
 * hostSettingsState and pushes it into the widgets; input flows the other way, as a control's
 * signal writes its value and then calls refresh(). Changes reported by the settings store or the
 * coordinator end in the same refresh(). Signals are blocked while the snapshot is pushed, so
 * showing a value never counts as choosing it. The add helpers need form_ and formLayout_ to
 * exist, and refresh() needs every widget to exist, which fixes the order of the constructor.
 */
#include "app/widgets/HostSettingsWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/widgets/HandoffShortcutRecorderControl.h"
#include "app/widgets/PrivacySettings.h"
#include "app/widgets/WidgetSupport.h"
#include "base/Localized.h"
#include "host/HostSettings.h"

namespace quillmere {

namespace {

// Works on a copy of the label's palette and replaces one role, so the label's other colours stay
// as they were. refresh() calls it again on each pass because several of the colours depend on the
// state.
void setTextColor(QLabel* label, const QColor& color) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
}

QFrame* separator(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  // A plain frame line is drawn in the foreground colour, so "color" is what tints it.
  line->setStyleSheet(QStringLiteral("color: palette(midlight);"));
  return line;
}

// A title on the left and a value or control on the right.
QWidget* labelledRow(const std::string& title, QWidget* value, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  auto* label = plainLabel(title, row);
  // A screen reader names a control by the label it is the buddy of.
  label->setBuddy(value);
  layout->addWidget(label);
  // The stretch takes all spare width, which pushes the value to the right edge.
  layout->addStretch(1);
  // The value may arrive with another parent or with none, as the shortcut recorder does; from
  // here on the row owns it and destroys it.
  value->setParent(row);
  layout->addWidget(value);
  return row;
}

}  // namespace

// Sets up in a fixed order: the login state is read, the form is filled from top to bottom, and
// only then are the observers attached and the first refresh() run. refresh() uses the labels, the
// picker and the toggles without checking for null, so a new widget that it touches must be
// created before the observers.
HostSettingsWindow::HostSettingsWindow(Environment environment, QWidget* parent)
    : QMainWindow(parent), env_(std::move(environment)) {
  setObjectName(QStringLiteral("settingsWindow"));
  setWindowTitle(qs(localized("Quillmere Host Settings")));
  closeOnDesktopKeys(this);
  launchAtLoginState_.refresh(env_.launchAtLogin);

  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  // Every control in it takes the focus and scrolls into view; the area itself is no stop.
  scroll_->setFocusPolicy(Qt::NoFocus);
  // The form has a fixed width and fitToScreen() makes the window wide enough for it, so there is
  // nothing to scroll sideways.
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Lets the form grow to the height of the viewport; the stretch at the end of the form takes up
  // the slack.
  scroll_->setWidgetResizable(true);
  setCentralWidget(scroll_);

  form_ = new QWidget(scroll_);
  form_->setObjectName(QStringLiteral("settingsForm"));
  // The margins are added outside the content width: 460 + 2 * 20 = 500.
  form_->setFixedWidth(kFormWidth + 2 * kFormMargin);
  formLayout_ = new QVBoxLayout(form_);
  formLayout_->setContentsMargins(kFormMargin, kFormMargin, kFormMargin, kFormMargin);
  formLayout_->setSpacing(6);

  auto& settings = env_.settings;
  // Makes the write function for a plain on/off setting. The inner function keeps a reference to
  // the store itself, not to the local name, so it outlives the constructor. It keeps the key as a
  // view, so pass only keys whose characters live as long as the window, such as the settings
  // constants.
  auto writer = [&settings](std::string_view key) { return [&settings, key](bool on) { settings.setValue(key, on); }; };

  auto* startup = addSection(localized("Startup"));
  // This key only names the check box; the value goes through launchAtLoginState_ and not through
  // the settings store.
  addToggle(startup, "launchAtLogin", localized("Open Quillmere at Login"),
            [this](bool on) { launchAtLoginState_.update(env_.launchAtLogin, on); });
  launchAtLoginDetail_ = addCaption(startup, "");
  launchAtLoginDetail_->setObjectName(QStringLiteral("launchAtLoginDetail"));

  auto* presence = addSection(localized("System Tray and Taskbar"));
  addToggle(presence, std::string(settings::showInMenuBar), localized("Show in System Tray"),
            [&settings](bool on) { settings::setShowInMenuBar(settings, on); });
  addToggle(presence, std::string(settings::showInDock), localized("Show in Taskbar"), writer(settings::showInDock));
  addCaption(presence, localized("Quillmere Host always shows in at least one of these, so you can reach it."));
  noTrayNote_ = addCaption(presence, "");
  noTrayNote_->setObjectName(QStringLiteral("noTrayNote"));

  auto* permissions = addSection(localized("Permissions"));
  screenRecordingValue_ = plainLabel("", form_);
  screenRecordingValue_->setObjectName(QStringLiteral("screenRecordingValue"));
  permissions->addWidget(labelledRow(localized("Screen Recording"), screenRecordingValue_, form_));
  accessibilityValue_ = plainLabel("", form_);
  accessibilityValue_->setObjectName(QStringLiteral("accessibilityValue"));
  permissions->addWidget(labelledRow(localized("Accessibility"), accessibilityValue_, form_));
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  // Each pane string does three jobs: it names the button, selects which permission to look up,
  // and tells openPrivacySettings what to open.
  const std::pair<const char*, std::string_view> panes[] = {{"Open Screen Recording", kScreenCapturePrivacyPane},
                                                            {"Open Accessibility", kAccessibilityPrivacyPane}};
  for (const auto& [title, pane] : panes) {
    auto* button = new QPushButton(actionText(localized(title)), form_);
    button->setObjectName(qs(pane));
    // The capture copies the view, because the array and the loop variable are gone by the time of
    // a click.
    QObject::connect(button, &QPushButton::clicked, this, [this, pane = pane] {
      // The grant is read from the coordinator at the moment of the click, not from the last
      // snapshot in state_.
      const auto& permissions = env_.coordinator.permissions();
      bool granted = pane == kScreenCapturePrivacyPane ? permissions.screenCaptureGranted
                                                       : permissions.accessibilityGranted;
      openPrivacySettings(pane, granted, this, env_.coordinator.isInputGranted());
    });
    buttons->addWidget(button);
  }
  buttons->addStretch(1);
  permissions->addLayout(buttons);

  auto* liveView = addSection(localized("Live View"));
  addToggle(liveView, std::string(settings::preventMacSleep),
            localized("Keep This Computer Awake While Quillmere Is Open"), writer(settings::preventMacSleep));
  addCaption(liveView,
             localized("Prevents system sleep so paired devices can always reach this computer. Remote wake can "
                       "light a dark display, but it cannot reach a computer that has fully gone to sleep."));
  liveView->addWidget(separator(form_));
  idlePicker_ = new QComboBox(form_);
  idlePicker_->setObjectName(qs(settings::idleLiveViewTimeoutMinutes));
  // Items go in by the order of kIdleTimeoutOptions, so an index in the picker is also an index in
  // that array. The handler below and refresh() both rely on this. Filling comes before
  // connecting, because the first item added becomes the current one and its signal would
  // overwrite the stored timeout.
  for (auto minutes : kIdleTimeoutOptions) idlePicker_->addItem(qs(idleTimeoutLabel(minutes)));
  QObject::connect(idlePicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
    // A combo box reports -1 when nothing is selected, which must not be used as an index.
    if (index < 0 || index >= static_cast<int>(kIdleTimeoutOptions.size())) return;
    env_.settings.setValue(settings::idleLiveViewTimeoutMinutes, kIdleTimeoutOptions[static_cast<std::size_t>(index)]);
    refresh();
  });
  liveView->addWidget(labelledRow(localized("No-Client Timeout"), idlePicker_, form_));
  addCaption(liveView,
             localized(
                 "App streaming continues after client disconnect & stops after timeout. (Speeds up a reconnect)"));
  liveView->addWidget(separator(form_));
  addToggle(liveView, std::string(settings::showDesktopWallpaper), localized("Show Desktop Picture on Paired Devices"),
            writer(settings::showDesktopWallpaper));
  addCaption(liveView, localized("Your desktop picture appears behind apps on paired devices. If it’s kept in a cloud "
                                 "storage folder or another private folder, Quillmere asks before reading it."));

  auto* sizes = addSection(localized("Window Sizes"));
  addToggle(sizes, std::string(settings::restoreWindowSizesOnDisconnect),
            localized("Restore Window Sizes When the Last Phone Disconnects"),
            writer(settings::restoreWindowSizesOnDisconnect));
  addCaption(sizes, localized("A phone can resize the window it is viewing to fit its screen. The desktop size comes "
                              "back when no phone is connected."));
  sizes->addWidget(separator(form_));
  addToggle(sizes, std::string(settings::applyRememberedWindowSizes),
            localized("Apply Remembered Phone Sizes Automatically"), writer(settings::applyRememberedWindowSizes));
  addCaption(sizes, localized("Sizes a phone chose to remember are applied as soon as that window streams again."));

  auto* handoff = addSection(localized("Away Handoff"));
  addToggle(handoff, std::string(settings::awayHandoffEnabled), localized("Hand Off the Front Window with a Shortcut"),
            writer(settings::awayHandoffEnabled));
  recorder_ = new HandoffShortcutRecorderControl(
      HandoffShortcutRecorderControl::Environment{.settings = settings, .beep = env_.beep});
  // The row is kept as a member so that refresh() can disable the label and the recorder together.
  shortcutRow_ = labelledRow(localized("Shortcut"), recorder_, form_);
  shortcutRow_->setObjectName(QStringLiteral("shortcutRow"));
  handoff->addWidget(shortcutRow_);
  handoffProblem_ = addCaption(handoff, "");
  handoffProblem_->setObjectName(QStringLiteral("handoffProblem"));
  handoffRecipients_ = addCaption(handoff, "");
  handoffRecipients_->setObjectName(QStringLiteral("handoffRecipients"));

  auto* unlock = addSection(localized("Remote Unlock"));
  addToggle(unlock, std::string(settings::allowRemoteUnlock), localized("Allow Paired Devices to Unlock This Computer"),
            writer(settings::allowRemoteUnlock));
  addCaption(unlock,
             localized("When on, a paired device can wake this computer and type your login password to unlock it "
                       "remotely. The password is sent only over the encrypted, authenticated session and is "
                       "never stored on this computer."));
  // Keeps the sections at the top when the viewport is taller than they are.
  formLayout_->addStretch(1);
  // Qt wants the layout in place before the widget is handed to the scroll area, which then owns
  // the form.
  scroll_->setWidget(form_);

  // From here on a change can call refresh(), so both observers come after the last widget.
  adapter_ = std::make_unique<CoordinatorRefreshAdapter>(env_.mainExecutor, env_.coordinator, [this] { refresh(); });
  settingsObservation_ = env_.settings.observeChanges([this] { refresh(); });
  refresh();
}

// The callback holds a bare pointer to this window, so it is cancelled while all members still
// exist.
HostSettingsWindow::~HostSettingsWindow() { settingsObservation_.cancel(); }

// Appends a heading and a framed box to the form and returns the layout inside the box, where the
// caller puts its rows. Sections therefore appear in the order of the calls.
QVBoxLayout* HostSettingsWindow::addSection(const std::string& title) {
  auto* header = plainLabel(title, form_);
  header->setFont(systemFont(font().pointSizeF(), 600));
  // The first heading sits directly at the form's margin. Later ones add 12 to the layout's
  // spacing of 6, which leaves 18 between a box and the next heading's text.
  header->setContentsMargins(4, formLayout_->count() == 0 ? 0 : 12, 0, 2);
  formLayout_->addWidget(header);
  auto* box = new QFrame(form_);
  // The style sheet below selects by this name. A bare QFrame selector would also reach the labels
  // inside the box, since QLabel is a QFrame, and give each of them a border.
  box->setObjectName(QStringLiteral("settingsSection"));
  // On a dark palette the base colour is where check boxes draw their own box, which would vanish
  // into the section; the alternate base is a step apart.
  box->setStyleSheet(
      QStringLiteral("QFrame#settingsSection { background: palette(%1); border: 1px solid palette(midlight); "
                     "border-radius: 8px; }")
          .arg(isDarkAppearance(this) ? QStringLiteral("alternate-base") : QStringLiteral("base")));
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(12, 10, 12, 10);
  layout->setSpacing(6);
  formLayout_->addWidget(box);
  return layout;
}

// Creates a check box whose change runs `write` and then refresh(). The key is both its object
// name and its entry in toggles_, so it must be unique: a second box with the same key would
// replace the first in the map, and refresh() would no longer update the first.
QCheckBox* HostSettingsWindow::addToggle(QVBoxLayout* section, const std::string& key, const std::string& title,
                                         std::function<void(bool)> write) {
  auto* toggle = new QCheckBox(actionText(title), form_);
  toggle->setObjectName(qs(key));
  QObject::connect(toggle, &QCheckBox::toggled, this, [this, write = std::move(write)](bool on) {
    write(on);
    // Reading everything back makes the box show the resulting state, even where that differs from
    // the click, and updates the other controls that depend on it.
    refresh();
  });
  section->addWidget(toggle);
  toggles_[key] = toggle;
  return toggle;
}

// Adds a smaller, wrapping note in the secondary colour; a window font of 10 points gives 8.5. The
// constructor passes an empty text for notes that refresh() fills in later, and keeps the returned
// label for that.
QLabel* HostSettingsWindow::addCaption(QVBoxLayout* section, const std::string& text) {
  auto* caption = plainLabel(text, form_);
  caption->setWordWrap(true);
  caption->setFont(systemFont(font().pointSizeF() * 0.85));
  setTextColor(caption, namedColor(NamedColor::secondary, this));
  section->addWidget(caption);
  return caption;
}

// Gives null for a key that no addToggle() call has registered.
QCheckBox* HostSettingsWindow::toggle(const std::string& key) const {
  auto found = toggles_.find(key);
  return found == toggles_.end() ? nullptr : found->second;
}

// Replaces state_ as a whole and sets every dependent widget to an absolute value, without
// comparing. One click may lead here twice, through the toggle's handler and through the settings
// observer, and the second pass simply sets the same values again.
void HostSettingsWindow::refresh() {
  state_ = hostSettingsState(env_.settings, env_.coordinator, env_.launchAtLogin, launchAtLoginState_, env_.locale,
                             !env_.isTrayAvailable || env_.isTrayAvailable());
  // The box is used unchecked, so every key passed here must have been registered by addToggle()
  // in the constructor.
  auto setToggle = [this](std::string_view key, bool on, bool enabled = true) {
    auto* box = toggle(std::string(key));
    // Without the block, a setChecked() that changes the box would emit toggled, which would write
    // the setting and enter refresh() again.
    QSignalBlocker block(box);
    box->setChecked(on);
    box->setEnabled(enabled);
  };
  setToggle("launchAtLogin", state_.launchAtLogin, state_.launchAtLoginToggleEnabled);
  setPlainText(launchAtLoginDetail_, state_.launchAtLoginDetail);
  setTextColor(launchAtLoginDetail_, namedColor(state_.launchAtLoginDetailColor, this));

  setToggle(settings::showInMenuBar, state_.showInMenuBar, state_.menuBarAndDock.menuBarToggleEnabled);
  setToggle(settings::showInDock, state_.showInDock, state_.menuBarAndDock.dockToggleEnabled);
  // A hidden label takes no room in its section, so the form's height depends on which notes are
  // showing.
  noTrayNote_->setVisible(state_.noTrayNote.has_value());
  setPlainText(noTrayNote_, state_.noTrayNote.value_or(""));

  setPlainText(screenRecordingValue_, state_.screenRecording.value);
  setTextColor(screenRecordingValue_, namedColor(state_.screenRecording.color, this));
  setPlainText(accessibilityValue_, state_.accessibility.value);
  setTextColor(accessibilityValue_, namedColor(state_.accessibility.color, this));

  setToggle(settings::preventMacSleep, state_.preventMacSleep);
  {
    // Selecting an item would otherwise write the timeout back and call refresh() again. The
    // braces end the block as soon as the choice is made.
    QSignalBlocker block(idlePicker_);
    for (std::size_t i = 0; i < kIdleTimeoutOptions.size(); ++i) {
      // A value that equals none of the options leaves the picker on the item it already showed.
      if (kIdleTimeoutOptions[i] == state_.idleTimeoutMinutes) idlePicker_->setCurrentIndex(static_cast<int>(i));
    }
  }
  setToggle(settings::showDesktopWallpaper, state_.showDesktopWallpaper);
  setToggle(settings::restoreWindowSizesOnDisconnect, state_.restoreWindowSizesOnDisconnect);
  setToggle(settings::applyRememberedWindowSizes, state_.applyRememberedWindowSizes);

  setToggle(settings::awayHandoffEnabled, state_.awayHandoffEnabled);
  // Disabling the row disables its children too, so the recorder needs no call of its own.
  shortcutRow_->setEnabled(state_.shortcutRowEnabled);
  handoffProblem_->setVisible(state_.handoffProblem.has_value());
  setPlainText(handoffProblem_, state_.handoffProblem.value_or(""));
  // Replaces the secondary colour that addCaption() gave this label.
  setTextColor(handoffProblem_, namedColor(NamedColor::orange, this));
  setPlainText(handoffRecipients_, state_.handoffRecipients);

  setToggle(settings::allowRemoteUnlock, state_.allowRemoteUnlock);
}

void HostSettingsWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // A change made meanwhile outside the application shows.
  launchAtLoginState_.refresh(env_.launchAtLogin);
  refresh();
  // Comes after refresh(), since the notes that it shows, hides or rewraps change the height being
  // measured.
  fitToScreen();
}

// Makes the window as tall as the form, up to a limit set by the screen, and fixes its width. If
// no screen is known the height stays uncapped.
void HostSettingsWindow::fitToScreen() {
  form_->adjustSize();
  int height = form_->sizeHint().height();
  int width = form_->width();
  if (auto* shown = screen()) {
    // With 1000 available the limit is 920: a form of 800 is shown whole, while one of 1200 is cut
    // to 920 and scrolls.
    int available = shown->availableGeometry().height() - 80;
    if (height > available) {
      height = available;
      // The vertical bar takes its width from the viewport; without this addition it would cover
      // the right edge of the fixed-width form.
      width += scroll_->verticalScrollBar()->sizeHint().width();
    }
  }
  resize(width, height);
  // Only the width is fixed, so the height can still be dragged. This also replaces the width
  // fixed by an earlier show, which resize() alone could not get past.
  setFixedWidth(width);
}

}  // namespace quillmere
