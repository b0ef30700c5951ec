// Application and window icons on a display without a window manager, since the test's window
// manager gives every window an icon of its own.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/X11Desktop.h"
#include "platform/linux/X11Workspace.h"
#include "support/ChildProcess.h"
#include "support/RecordingIconRenderer.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"
#include "support/TextFile.h"
#include "support/XvfbServer.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

// A field of this process's /proc status in bytes: its resident size ("VmRSS") or the peak of it
// ("VmHWM").
std::uint64_t ownMemoryBytes(const std::string& field) {
  const std::string status = test::readText("/proc/self/status");
  const auto at = status.find(field + ":");
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + field.size() + 1, nullptr, 10) * 1024;
}

// Starts the peak of the resident size again from the size now.
bool resetOwnMemoryPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// A shown window of this process, of class "sketch.Sketch", whose properties the test changes as
// its program would.
class SketchWindow {
 public:
  explicit SketchWindow(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 10, 10, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    const char wmClass[] = "sketch\0Sketch";
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof wmClass, wmClass);
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                        &pid);
    xcb_map_window(connection_, window_);
    sync();
  }
  // Gone from the server once this returns.
  ~SketchWindow() {
    xcb_destroy_window(connection_, window_);
    sync();
    xcb_disconnect(connection_);
  }
  SketchWindow(const SketchWindow&) = delete;
  SketchWindow& operator=(const SketchWindow&) = delete;

  bool connected() const { return !xcb_connection_has_error(connection_); }
  xcb_window_t window() const { return window_; }

  // Squares of these sides and colours (ARGB), one after another, written in pieces as a program
  // with a large icon must: as large as the server takes, since it copies what it holds at every
  // piece appended, and made one at a time, so that this process never holds the whole icon. The
  // piece is mapped rather than allocated: the allocator would keep a buffer that large for the
  // process after it is freed.
  void setIcon(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& squares) {
    const std::size_t pieceLength = xcb_get_maximum_request_length(connection_) - 16;
    void* mapped = ::mmap(nullptr, pieceLength * 4, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* piece = static_cast<std::uint32_t*>(mapped);
    std::size_t filled = 0;
    bool first = true;
    auto send = [&] {
      xcb_change_property(connection_, first ? XCB_PROP_MODE_REPLACE : XCB_PROP_MODE_APPEND, window_,
                          atom("_NET_WM_ICON"), XCB_ATOM_CARDINAL, 32, static_cast<std::uint32_t>(filled), piece);
      filled = 0;
      first = false;
    };
    auto put = [&](std::uint32_t word, std::size_t count) {
      while (count > 0) {
        const std::size_t now = std::min(count, pieceLength - filled);
        std::fill_n(piece + filled, now, word);
        filled += now;
        count -= now;
        if (filled == pieceLength) send();
      }
    };
    for (const auto& [side, colour] : squares) {
      put(side, 2);
      put(colour, std::size_t{side} * side);
    }
    if (filled > 0 || first) send();
    sync();
    ::munmap(mapped, pieceLength * 4);
  }
  void setTitle(const std::string& title) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    sync();
  }

 private:
  xcb_atom_t atom(const std::string& name) {
    auto* reply = xcb_intern_atom_reply(connection_,
                                        xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()),
                                                        name.c_str()),
                                        nullptr);
    xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
  }
  // Once this returns, the server has carried out everything asked before.
  void sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

  xcb_connection_t* connection_;
  xcb_window_t window_ = XCB_WINDOW_NONE;
};

class X11WorkspaceIconTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = test::XvfbServer::start("640x480x24", problem_); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << problem_;
    authority_.emplace("XAUTHORITY", server_->authority().c_str());
  }

  static std::unique_ptr<test::XvfbServer> server_;
  static std::string problem_;
  std::optional<test::ScopedEnvironment> authority_;
};

std::unique_ptr<test::XvfbServer> X11WorkspaceIconTest::server_;
std::string X11WorkspaceIconTest::problem_;

// An application whose windows carry no icon of their own shows the theme icon its desktop entry
// names; once a window carries one, that one.
TEST_F(X11WorkspaceIconTest, WindowsWithoutAnIconShowTheirDesktopEntrysThemeIcon) {
  SketchWindow sketch(server_->name());
  ASSERT_TRUE(sketch.connected());

  test::TempFolder folder;
  const fs::path entries = folder.path / "applications";
  const fs::path icons = folder.path / "icons";
  test::writeTextFile(
      entries / "org.example.Sketch.desktop",
      "[Desktop Entry]\nType=Application\nName=Sketch\nExec=true\nStartupWMClass=Sketch\nIcon=sketch\n");
  test::writeTextFile(icons / "hicolor/index.theme", "[Icon Theme]\nDirectories=64x64/apps\n[64x64/apps]\nSize=64\n");
  test::writeTextFile(icons / "hicolor/64x64/apps/sketch.png", "picture");
  auto renderer = std::make_shared<test::RecordingIconRenderer>();
  auto themeIcons = std::make_shared<ThemeIcons>(renderer, std::make_shared<IconTheme>("hicolor", std::vector{icons}));
  auto index = std::make_shared<DesktopEntryIndex>(std::vector{entries});
  auto desktop = X11Desktop::open(server_->name());
  ASSERT_TRUE(desktop.ok()) << desktop.error();
  X11Workspace workspace(*desktop, index, themeIcons);
  X11Workspace withoutThemeIcons(*desktop, index);

  auto themed = workspace.applicationIcon(::getpid());
  ASSERT_TRUE(themed);
  EXPECT_EQ(themed->width, 64);
  EXPECT_EQ(renderer->drawn(), (std::vector<fs::path>{icons / "hicolor/64x64/apps/sketch.png"}));
  EXPECT_FALSE(withoutThemeIcons.applicationIcon(::getpid()));

  sketch.setIcon({{16, 0xff30c030u}});
  auto carried = workspace.applicationIcon(::getpid());
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->width, 16);
  EXPECT_EQ(renderer->drawn().size(), 1u);
}

// A window's icon is its program's to make as large as it likes: only the image that is used is
// read, none above the largest side, and what was read is kept until the icon itself changes.
TEST_F(X11WorkspaceIconTest, OnlyTheIconImageInUseIsReadAndItIsKeptUntilTheIconChanges) {
  SketchWindow sketch(server_->name());
  ASSERT_TRUE(sketch.connected());
  const std::uint32_t oversized = X11Desktop::kLargestIconSide + 1;
  sketch.setIcon({{1024, 0xff0000ffu}, {32, 0xff00ff00u}, {128, 0xffff0000u}, {oversized, 0xff000000u}});
  auto desktop = X11Desktop::open(server_->name());
  ASSERT_TRUE(desktop.ok()) << desktop.error();
  X11Desktop& kept = **desktop;
  // Watched from now on, as every window the desktop has read.
  ASSERT_TRUE(kept.facts(sketch.window(), x11_facts::process).exists);

  auto first = kept.icon(sketch.window(), 64);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 128);
  EXPECT_EQ(first->row(0)[2], 0xff);  // red, in BGRA
  EXPECT_EQ(first->pixels, kept.icon(sketch.window(), 64)->pixels);

  // Another property's change leaves the icon kept; a change of the icon has it read again.
  sketch.setTitle("Sketch 2");
  EXPECT_EQ(first->pixels, kept.icon(sketch.window(), 64)->pixels);
  sketch.setIcon({{64, 0xff00ff00u}});
  auto changed = kept.icon(sketch.window(), 64);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->width, 64);
  EXPECT_EQ(changed->row(0)[1], 0xff);  // green

  // An icon with no image of a size to read gives none.
  sketch.setIcon({{1024, 0xff0000ffu}, {oversized, 0xff000000u}});
  EXPECT_FALSE(kept.icon(sketch.window(), 64));
}

// Six windows one after another, each with a 4096-pixel icon (64 MiB) beside a small one and each
// closed before the next: only the small image ever comes into the process, none of the large
// one's pixels (replies included), and nothing of a closed window's icon stays.
TEST_F(X11WorkspaceIconTest, HugeIconsOfWindowsOneAfterAnotherLeaveNothingBehind) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the quarantine of freed blocks makes resident memory say nothing about what is kept";
#endif
  auto desktop = X11Desktop::open(server_->name());
  ASSERT_TRUE(desktop.ok()) << desktop.error();
  X11Workspace workspace(*desktop, std::make_shared<DesktopEntryIndex>(std::vector<fs::path>{}));
  constexpr std::uint64_t kMiB = 1024 * 1024;
  std::optional<std::uint64_t> afterFirst;
  for (int window = 0; window < 6; ++window) {
    SCOPED_TRACE(window);
    {
      SketchWindow sketch(server_->name());
      ASSERT_TRUE(sketch.connected());
      sketch.setIcon({{4096, 0xff0000ffu}, {48, 0xff00ff00u}});
      ASSERT_TRUE(resetOwnMemoryPeak());
      const std::uint64_t before = ownMemoryBytes("VmRSS");
      auto icon = workspace.applicationIcon(::getpid());
      ASSERT_TRUE(icon);
      EXPECT_EQ(icon->width, 48);
      EXPECT_LT(ownMemoryBytes("VmHWM") - before, 4 * kMiB);
    }
    // The window is gone once the desktop has read the list without it.
    EXPECT_FALSE(workspace.applicationIcon(::getpid()));
    const std::uint64_t resident = ownMemoryBytes("VmRSS");
    if (!afterFirst) afterFirst = resident;
    EXPECT_LT(resident - std::min(resident, *afterFirst), 4 * kMiB);
  }
}

}  // namespace
}  // namespace quillmere
