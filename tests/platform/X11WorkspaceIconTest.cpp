#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/linux/X11Workspace.h"
#include "support/RecordingIconRenderer.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"
#include "support/TextFile.h"
#include "support/XvfbServer.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

xcb_atom_t internedAtom(xcb_connection_t* connection, const std::string& name) {
  auto* reply = xcb_intern_atom_reply(connection,
                                      xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()),
                                                      name.c_str()),
                                      nullptr);
  xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

// An application whose windows carry no icon of their own shows the theme icon its desktop entry
// names; once a window carries one, that one. On a display without a window manager, since the
// test's window manager gives every window an icon of its own.
TEST(X11WorkspaceIconTest, WindowsWithoutAnIconShowTheirDesktopEntrysThemeIcon) {
  std::string problem;
  auto server = test::XvfbServer::start("640x480x24", problem);
  if (!server) GTEST_SKIP() << problem;
  test::ScopedEnvironment authority("XAUTHORITY", server->authority().c_str());

  // A shown window of this process, of class "sketch.Sketch", without _NET_WM_ICON.
  xcb_connection_t* client = xcb_connect(server->name().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(client));
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(client)).data;
  xcb_window_t window = xcb_generate_id(client);
  xcb_create_window(client, XCB_COPY_FROM_PARENT, window, screen->root, 10, 10, 200, 100, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  const char wmClass[] = "sketch\0Sketch";
  xcb_change_property(client, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof wmClass,
                      wmClass);
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  xcb_change_property(client, XCB_PROP_MODE_REPLACE, window, internedAtom(client, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32,
                      1, &pid);
  xcb_map_window(client, window);
  free(xcb_get_input_focus_reply(client, xcb_get_input_focus(client), nullptr));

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
  auto desktop = X11Desktop::open(server->name());
  ASSERT_TRUE(desktop.ok()) << desktop.error();
  X11Workspace workspace(*desktop, index, themeIcons);
  X11Workspace withoutThemeIcons(*desktop, index);

  auto themed = workspace.applicationIcon(::getpid());
  ASSERT_TRUE(themed);
  EXPECT_EQ(themed->width, 64);
  EXPECT_EQ(renderer->drawn(), (std::vector<fs::path>{icons / "hicolor/64x64/apps/sketch.png"}));
  EXPECT_FALSE(withoutThemeIcons.applicationIcon(::getpid()));

  std::vector<std::uint32_t> own{16, 16};
  own.resize(2 + 16 * 16, 0xff30c030u);
  xcb_change_property(client, XCB_PROP_MODE_REPLACE, window, internedAtom(client, "_NET_WM_ICON"), XCB_ATOM_CARDINAL,
                      32, static_cast<std::uint32_t>(own.size()), own.data());
  free(xcb_get_input_focus_reply(client, xcb_get_input_focus(client), nullptr));
  auto carried = workspace.applicationIcon(::getpid());
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->width, 16);
  EXPECT_EQ(renderer->drawn().size(), 1u);
  xcb_disconnect(client);
}

}  // namespace
}  // namespace quillmere
