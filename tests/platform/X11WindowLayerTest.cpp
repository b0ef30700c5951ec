// The window layer on a real X server with a window manager (Xvfb and openbox): what one desktop
// connection keeps of the windows follows every change to them, the window at a point comes from
// the stacking order, and a window is raised above its own siblings.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "platform/linux/X11Desktop.h"
#include "platform/linux/X11WindowServer.h"
#include "support/Eventually.h"
#include "support/X11TestDisplay.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;

// Everything a read tells of a window, as one text, for comparing and for the failure message.
std::string describeFacts(const X11ClientFacts& facts) {
  std::ostringstream text;
  text << facts.window << " pid=" << facts.processID.value_or(-1) << " class=" << facts.instanceName << "."
       << facts.className << " title=" << facts.title.value_or("-") << " type=" << int(facts.type)
       << " transient=" << facts.isTransient << " hidden=" << facts.isHidden << " skip=" << facts.isSkipTaskbar
       << " viewable=" << facts.isViewable << " opacity=" << facts.opacity.value_or(-1) << " frame=" << facts.frame.x
       << "," << facts.frame.y << "," << facts.frame.width << "x" << facts.frame.height
       << " resizable=" << facts.canResize.value_or(false) << " movable=" << facts.canMove.value_or(false);
  if (facts.minimumSize) text << " min=" << facts.minimumSize->first << "x" << facts.minimumSize->second;
  if (facts.maximumSize) text << " max=" << facts.maximumSize->first << "x" << facts.maximumSize->second;
  return text.str();
}

// A plain connection of the test's own, through which "another program" changes windows.
class RawConnection {
 public:
  explicit RawConnection(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  }
  ~RawConnection() { xcb_disconnect(connection_); }

  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(connection_,
                                        xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)),
                                                        name),
                                        nullptr);
    xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
  }
  void setTitle(xcb_window_t window, const std::string& title) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    xcb_flush(connection_);
  }
  void setCardinal(xcb_window_t window, const char* property, xcb_atom_t type, std::uint32_t value) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom(property), type, 32, 1, &value);
    xcb_flush(connection_);
  }
  void setType(xcb_window_t window, const char* type) {
    setCardinal(window, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, atom(type));
  }
  void setStartupID(xcb_window_t window, const std::string& id) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_STARTUP_ID"), atom("UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(id.size()), id.data());
    xcb_flush(connection_);
  }
  // An unmapped window that leads the group of `members` (WM_HINTS with only the window group).
  xcb_window_t leadGroup(const std::vector<xcb_window_t>& members) {
    const xcb_window_t leader = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, leader, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    std::uint32_t hints[9] = {1u << 6, 0, 0, 0, 0, 0, 0, 0, leader};
    for (xcb_window_t member : members) {
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, member, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9,
                          hints);
    }
    xcb_flush(connection_);
    return leader;
  }
  // As a client asks to be minimised (ICCCM: WM_CHANGE_STATE with IconicState).
  void minimise(xcb_window_t window) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atom("WM_CHANGE_STATE");
    message.data.data32[0] = 3;
    xcb_send_event(connection_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(connection_);
  }

 private:
  xcb_connection_t* connection_;
  xcb_window_t root_;
};

class X11WindowLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = test::X11TestDisplay::shared();
    ASSERT_NE(display_, nullptr) << test::X11TestDisplay::problem();
    auto opened = X11Desktop::open(display_->name());
    ASSERT_TRUE(opened.ok()) << opened.error();
    kept_ = *opened;
  }

  std::unique_ptr<test::TestXClient> launch(const std::vector<std::string>& specs) {
    std::string problem;
    auto client = display_->launch(specs, problem);
    EXPECT_TRUE(client) << problem;
    return client;
  }

  std::shared_ptr<X11Desktop> fresh() {
    auto opened = X11Desktop::open(display_->name());
    return opened.ok() ? *opened : nullptr;
  }

  // The process's windows, front to back, with every fact, as one text.
  static std::string describeProcess(X11Desktop& desktop, std::int32_t processID) {
    std::string text;
    for (const X11ClientFacts& facts : desktop.clientsOfProcess(processID, x11_facts::all)) {
      text += describeFacts(facts) + "\n";
    }
    return text;
  }

  test::X11TestDisplay* display_ = nullptr;
  std::shared_ptr<X11Desktop> kept_;
};

TEST_F(X11WindowLayerTest, WhatIsKeptOfTheWindowsFollowsEveryChangeToThem) {
  auto mail = launch({"title=Inbox,class=mail.Mail,x=100,y=100,w=500,h=400",
                      "title=Drafts,class=mail.Mail,x=300,y=200,w=500,h=400",
                      "title=Notes,class=mail.Mail,x=700,y=300,w=400,h=300,nopid"});
  ASSERT_TRUE(mail);
  const xcb_window_t inbox = mail->windows()[0];
  const xcb_window_t drafts = mail->windows()[1];
  const xcb_window_t notes = mail->windows()[2];
  const std::int32_t pid = mail->processID();
  RawConnection other(display_->name());
  auto mover = fresh();
  ASSERT_TRUE(mover);
  std::unique_ptr<test::TestXClient> later;
  xcb_window_t laterWindow = XCB_WINDOW_NONE;

  auto factsOf = [&](X11Desktop& desktop, xcb_window_t window) { return desktop.facts(window, x11_facts::all); };
  const std::vector<Point> points{{350, 300}, {550, 450}, {800, 400}, {150, 150}};
  // What the kept connection tells equals what a new connection reads, the window at each point
  // included (there taken from the whole list).
  auto agree = [&](std::string& difference) {
    auto now = fresh();
    if (!now) return false;
    std::string kept = describeProcess(*kept_, pid);
    std::string read = describeProcess(*now, pid);
    X11WindowServer keptServer(kept_);
    X11WindowServer readServer(now);
    for (Point point : points) {
      auto top = keptServer.topmostWindowAt(point, -1);
      auto scanned = readServer.WindowServer::topmostWindowAt(point, -1);
      kept += "top " + std::to_string(top ? top->number : 0) + "\n";
      read += "top " + std::to_string(scanned ? scanned->number : 0) + "\n";
    }
    difference = "kept:\n" + kept + "read:\n" + read;
    return kept == read;
  };
  std::string difference;
  ASSERT_TRUE(agree(difference)) << difference;
  // A client that names no process is known by its connection's.
  EXPECT_EQ(factsOf(*kept_, notes).processID, pid);

  struct Change {
    const char* name;
    std::function<void()> make;
    // True once a new connection sees the change.
    std::function<bool(X11Desktop&)> landed;
  };
  const Change changes[] = {
      {"the client retitles a window", [&] { other.setTitle(inbox, "Inbox (3)"); },
       [&](X11Desktop& d) { return factsOf(d, inbox).title == "Inbox (3)"; }},
      {"the window manager moves a window",
       [&] {
         mover->moveResize(drafts, std::pair{40, 60}, std::nullopt, 1);
       },
       [&](X11Desktop& d) { return factsOf(d, drafts).frame.x == 40; }},
      {"the window manager resizes a window",
       [&] {
         mover->moveResize(inbox, std::nullopt, std::pair{420, 330}, 1);
       },
       [&](X11Desktop& d) { return factsOf(d, inbox).frame.width == 420; }},
      {"another window comes to the front", [&] { mover->activate(inbox); },
       [&](X11Desktop& d) { return d.clientsOfProcess(pid, x11_facts::process).front().window == inbox; }},
      {"a window becomes translucent",
       [&] { other.setCardinal(drafts, "_NET_WM_WINDOW_OPACITY", XCB_ATOM_CARDINAL, 0x80000000u); },
       [&](X11Desktop& d) { return factsOf(d, drafts).opacity.has_value(); }},
      {"a window becomes a utility window", [&] { other.setType(notes, "_NET_WM_WINDOW_TYPE_UTILITY"); },
       [&](X11Desktop& d) { return factsOf(d, notes).type == X11WindowType::utility; }},
      {"a window is minimised", [&] { other.minimise(drafts); },
       [&](X11Desktop& d) { return factsOf(d, drafts).isHidden; }},
      {"another program's window opens over them",
       [&] {
         later = launch({"title=Later,class=mail.Mail,x=500,y=350,w=300,h=200"});
         if (later) laterWindow = later->windows()[0];
       },
       [&](X11Desktop& d) { return laterWindow != XCB_WINDOW_NONE && factsOf(d, laterWindow).isViewable; }},
      {"that program ends", [&] { later.reset(); },
       [&](X11Desktop& d) {
         auto listed = d.clientWindows();
         return listed && std::find(listed->begin(), listed->end(), laterWindow) == listed->end();
       }},
  };
  for (const Change& change : changes) {
    change.make();
    ASSERT_TRUE(test::eventually([&] {
      auto now = fresh();
      return now && change.landed(*now);
    })) << change.name;
    EXPECT_TRUE(test::eventually([&] { return agree(difference); })) << change.name << "\n" << difference;
  }
}

// A window's startup id is its own _NET_STARTUP_ID, else its group leader's, as toolkits set them;
// the window list carries it.
TEST_F(X11WindowLayerTest, AWindowsStartupIDIsItsOwnElseItsGroupLeaders) {
  auto app = launch({"title=One,class=app.App,x=100,y=100,w=300,h=200",
                     "title=Two,class=app.App,x=500,y=100,w=300,h=200",
                     "title=Three,class=app.App,x=100,y=400,w=300,h=200"});
  ASSERT_TRUE(app);
  const auto& windows = app->windows();
  auto startupID = [&](xcb_window_t window) { return kept_->facts(window, x11_facts::launch).startupID; };
  EXPECT_EQ(startupID(windows[0]), std::nullopt);

  RawConnection program(display_->name());
  program.setStartupID(windows[0], "launcher-7-1_TIME100");
  const xcb_window_t leader = program.leadGroup({windows[1], windows[2]});
  program.setStartupID(leader, "launcher-7-2_TIME200");
  program.setStartupID(windows[2], "launcher-7-3_TIME300");
  // One program's requests are carried out in order: once the last is seen, the others were.
  ASSERT_TRUE(test::eventually([&] { return startupID(windows[2]) == "launcher-7-3_TIME300"; }));
  EXPECT_EQ(startupID(windows[0]), "launcher-7-1_TIME100");
  EXPECT_EQ(startupID(windows[1]), "launcher-7-2_TIME200");

  X11WindowServer server(kept_);
  auto listed = server.copyWindowInfo(window_list::includingWindow, windows[0]);
  ASSERT_TRUE(listed && listed->size() == 1);
  const std::string* id = windowListValue<std::string>(listed->front(), window_list::startupID);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "launcher-7-1_TIME100");
}

TEST_F(X11WindowLayerTest, RaisingAWindowBringsItAboveASiblingThatCoveredIt) {
  // The second window opens in front and covers the first where they overlap.
  auto editor = launch(
      {"title=First,class=edit.Edit,x=200,y=200,w=500,h=400", "title=Second,class=edit.Edit,x=400,y=300,w=500,h=400"});
  ASSERT_TRUE(editor);
  const xcb_window_t first = editor->windows()[0];
  const xcb_window_t second = editor->windows()[1];
  X11WindowServer windows(kept_);
  const Point overlap{600, 500};
  auto topAt = [&](Point point) {
    auto top = windows.topmostWindowAt(point, -1);
    return top ? top->number : 0u;
  };
  ASSERT_TRUE(test::eventually([&] { return topAt(overlap) == second; }));

  EXPECT_TRUE(windows.raiseWindow(first));
  EXPECT_EQ(topAt(overlap), first);
  EXPECT_EQ(kept_->activeWindow(), first);
  // And back: a window raised is no longer covered by the one raised before it.
  EXPECT_TRUE(windows.raiseWindow(second));
  EXPECT_EQ(topAt(overlap), second);
  EXPECT_EQ(kept_->activeWindow(), second);
}

// The displays are told (the main thread polls them) while another caller holds the desktop, as a
// discovery pass does across its round trips.
TEST_F(X11WindowLayerTest, TheDisplaysAreToldWhileAnotherCallerHoldsTheDesktop) {
  auto shown = launch({"title=Shown,class=show.Show,x=100,y=100,w=400,h=300"});
  ASSERT_TRUE(shown);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    kept_->visitClients(x11_facts::process, [&](const X11ClientFacts&) {
      holding = true;
      released.wait_for(20s);
      return false;
    });
  });
  const bool held = test::eventually([&] { return holding.load(); });
  std::future<bool> told;
  if (held) told = std::async(std::launch::async, [&] { return kept_->isConnected() && !kept_->monitors().empty(); });
  const bool answered = held && told.wait_for(10s) == std::future_status::ready;
  release.set_value();
  holder.join();
  ASSERT_TRUE(held);
  ASSERT_TRUE(answered);
  EXPECT_TRUE(told.get());
}

}  // namespace
}  // namespace quillmere
