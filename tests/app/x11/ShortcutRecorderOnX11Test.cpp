// The settings window on a real X server: the shortcut recorder takes a combination typed through
// XTest, and the global hot key registered from what it stored answers that combination.

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QScreen>
#include <QWindow>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "app/AppTestSupport.h"
#include "app/FakeHostCoordinator.h"
#include "app/widgets/HandoffShortcutRecorderControl.h"
#include "app/widgets/HostSettingsWindow.h"
#include "app/widgets/QtMainExecutor.h"
#include "app/widgets/WidgetTestSupport.h"
#include "handoff/GlobalHotKey.h"
#include "host/HostSettings.h"
#include "platform/linux/X11HotKeyRegistry.h"
#include "platform/sim/MemorySettingsStore.h"
#include "support/Eventually.h"
#include "support/TempFolder.h"
#include "support/X11TestDisplay.h"
#include "support/XTestHands.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;

// Waits for the X server and the event loop; never a measure of speed.
constexpr auto kPatience = 10s;

namespace vk = test::virtual_key;

// Qt on the test display, made once for the program.
QApplication* xcbApplication(std::string& problem) {
  // Static, so that every later call reports the same failure: the lambda below runs once, on the
  // first call, and a null result is kept just as a made application is.
  static std::string startProblem;
  static QApplication* app = []() -> QApplication* {
    auto* display = test::X11TestDisplay::shared();
    if (!display) {
      startProblem = test::X11TestDisplay::problem();
      return nullptr;
    }
    ::setenv("DISPLAY", display->name().c_str(), 1);
    // Qt picks its platform plugin while QApplication is constructed, so this and DISPLAY have to
    // be set first.
    qputenv("QT_QPA_PLATFORM", "xcb");
    // QApplication keeps references to argc and argv for as long as it lives, so they must outlast
    // this call.
    static int argc = 1;
    static char name[] = "app_x11_tests";
    static char* argv[] = {name, nullptr};
    auto* created = new QApplication(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    return created;
  }();
  // Written on success as well, where it leaves the caller's text empty.
  problem = startProblem;
  return app;
}

// The test runs on the thread that also serves Qt's events, so nothing arrives from the X server
// unless it is pumped here between two checks of `done`. One pass handles events for at most 20
// ms.
bool processEventsUntil(const std::function<bool()>& done) {
  return test::eventually(done, {.limit = kPatience, .interval = 5ms, .meanwhile = [] {
                                   QApplication::processEvents(QEventLoop::AllEvents, 20);
                                 }});
}

TEST(ShortcutRecorderOnX11Test, ARecordedCombinationIsTheOneTheHotKeyAnswers) {
  std::string problem;
  // Ends the test before the shared display is used, which may be null when no server could be
  // started.
  ASSERT_TRUE(xcbApplication(problem)) << problem;
  auto* display = test::X11TestDisplay::shared();

  auto main = std::make_shared<QtMainExecutor>();
  VirtualScheduler scheduler;
  MemorySettingsStore settings{main};
  test::TempFolder folder;
  apptest::FakeHostCoordinator coordinator(*main, scheduler.clock(), folder.path,
                                           {apptest::pairedDevice("1", "Ada's iPhone")});
  coordinator.registeredPairIDs = {"1"};
  LaunchAtLogin launchAtLogin{
      {folder.path / "autostart", "/usr/bin/quillmere-host", {}, "com.brevon7.quillmere", "Quillmere Host"}};
  int beeps = 0;
  // Declared after the coordinator, settings and login item it is given, so a failed assertion
  // that leaves the test early still destroys the window before them.
  auto window = std::make_unique<HostSettingsWindow>(HostSettingsWindow::Environment{.coordinator = coordinator,
                                                                                     .mainExecutor = *main,
                                                                                     .settings = settings,
                                                                                     .launchAtLogin = launchAtLogin,
                                                                                     .locale = apptest::englishUS(),
                                                                                     .beep = [&] { ++beeps; }});
  window->show();
  // isVisible() turns true with show(), while isExposed() waits for the server to put the window
  // on screen. X refuses the input focus to a window that is not viewable, so the next steps
  // depend on it.
  ASSERT_TRUE(processEventsUntil([&] { return window->isVisible() && window->windowHandle()->isExposed(); }));

  test::XTestHands keyboard(display->name());
  ASSERT_TRUE(keyboard.ok());
  keyboard.focus(static_cast<xcb_window_t>(window->winId()));
  // Qt has to see the activation as well, or the chord could be typed before the window takes
  // keys.
  ASSERT_TRUE(processEventsUntil([&] { return QApplication::activeWindow() == window.get(); }));

  auto* recorder = window->shortcutRecorder();
  recorder->button()->click();
  ASSERT_TRUE(recorder->recorder().isRecording());
  keyboard.chord({vk::control, vk::option}, vk::keyK);
  // The keys travel through the server and come back as events, so the end of recording has to be
  // waited for.
  ASSERT_TRUE(processEventsUntil([&] { return !recorder->recorder().isRecording(); }));
  EXPECT_EQ(beeps, 0);
  // Read back from the settings and not from the control, and used again below to register the hot
  // key: that ties the recorded combination to the one being answered.
  const auto stored = settings::storedAwayHandoffShortcut(settings);
  EXPECT_EQ(stored, (HandoffShortcut{vk::keyK, HandoffShortcut::kControlFlag | HandoffShortcut::kOptionFlag, "K"}));
  EXPECT_EQ(recorder->button()->text(), "Ctrl+Alt+K");
  processEventsUntil([] { return true; });
  // Window 0 stands for the whole screen, hence the frame's position and size to cut out the part
  // the window covers.
  apptest::savePicture(window->screen()->grabWindow(0, window->frameGeometry().x(), window->frameGeometry().y(),
                                                    window->frameGeometry().width(), window->frameGeometry().height()),
                       "x11-settings-window-recorded");

  int answered = 0;
  // Registered only after recording has ended, so the first chord reaches the window and cannot
  // count as an answer; `answered` goes from 0 to 1 through the second chord alone.
  auto registry = std::make_shared<X11HotKeyRegistry>(main, display->name());
  auto hotKey = GlobalHotKey::create(registry, stored, [&] { ++answered; });
  ASSERT_TRUE(hotKey.ok());
  keyboard.chord({vk::control, vk::option}, vk::keyK);
  EXPECT_TRUE(processEventsUntil([&] { return answered == 1; }));
  // Lets the hot key go while the registry, the executor and the counter its callback refers to
  // are still alive.
  hotKey->reset();
  window.reset();
}

}  // namespace
}  // namespace quillmere
