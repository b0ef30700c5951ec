/*
 * Exercises the X11 clipboard class from outside, over a shared test display. The counterparts are
 * xclip child processes, which really copy and paste, and a second raw XCB connection, which takes
 * or drops ownership, never serves content and reports ownership changes. The fixture opens the
 * pasteboard and that second client for each test, and drops the clipboard afterwards because the
 * display outlives the test. Steps are ordered by events and server round trips rather than by
 * sleeping: a helper returns once the server has handled its request or the expected change was
 * seen, or gives up at a deadline.
 */
#include "platform/linux/X11Pasteboard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/TempFolder.h"
#include "support/X11TestDisplay.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;

// Waits for other processes and the X server; never a measure of speed.
constexpr auto kPasteboardPatience = 10s;

// An unset XAUTHORITY is passed on as an empty value, since a std::string can't be built from the
// null pointer getenv returns.
std::vector<std::string> clientEnvironment(const std::string& display) {
  const char* authority = std::getenv("XAUTHORITY");
  return {"DISPLAY=" + display, std::string("XAUTHORITY=") + (authority ? authority : "")};
}

// Another X client on its own connection: it takes and drops the clipboard, never answers a
// request, and watches who owns it.
class OtherPasteboardClient {
 public:
  // After a failed connection the members keep their defaults, so ok() is false; xcb_connect
  // returns an object even then, which the destructor still has to release.
  explicit OtherPasteboardClient(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(connection_)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    // waitUntilLaterThan() lives on PropertyNotify events of this window; without this mask it
    // would wait forever.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    // The 9 is the length of "CLIPBOARD", and the 0 before it lets the server create the atom if
    // no client has used the name yet.
    auto* interned = xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, 9, "CLIPBOARD"), nullptr);
    clipboard_ = interned ? interned->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(interned);
    // XFixes wants the client to announce its version before any other XFixes request, so this
    // comes before the selection is watched; the answer itself isn't needed.
    std::free(xcb_xfixes_query_version_reply(connection_, xcb_xfixes_query_version(connection_, 5, 0), nullptr));
    // The server assigns extension event numbers at run time, so the base has to be added to the
    // event's own number when comparing.
    xfixesEvents_ = xcb_get_extension_data(connection_, &xcb_xfixes_id)->first_event;
    // The first mask reports owners being set, including to none; the second reports an owner
    // whose connection closed, which is how the exit of xclip becomes visible.
    xcb_xfixes_select_selection_input(connection_, window_, clipboard_,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    sync();
  }
  ~OtherPasteboardClient() { xcb_disconnect(connection_); }

  bool ok() const { return clipboard_ != XCB_ATOM_NONE; }

  // Returns after the round trip, so whatever the test asks of the pasteboard next happens after
  // the server has changed the owner.
  void take() {
    xcb_set_selection_owner(connection_, window_, clipboard_, XCB_CURRENT_TIME);
    sync();
  }
  // Setting the owner to none works whoever holds the clipboard, which is why TearDown() can use
  // it to clear up after any test.
  void drop() {
    xcb_set_selection_owner(connection_, XCB_WINDOW_NONE, clipboard_, XCB_CURRENT_TIME);
    sync();
  }
  // Makes the server close the connection that created the window.
  void killClientOf(xcb_window_t window) {
    xcb_kill_client(connection_, window);
    sync();
  }
  xcb_window_t owner() {
    auto* reply = xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, clipboard_), nullptr);
    xcb_window_t owner = reply ? reply->owner : xcb_window_t{XCB_WINDOW_NONE};
    std::free(reply);
    return owner;
  }

  // Waits for the next change that leaves the clipboard with an owner (or, `wantOwner` false,
  // without one).
  bool waitForChange(bool wantOwner) {
    // One deadline covers the whole wait, so unrelated events can't prolong it.
    auto deadline = std::chrono::steady_clock::now() + kPasteboardPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      // The queue is emptied before poll() is called: XCB may already have read events off the
      // socket while waiting for a reply, and poll() wouldn't wake for those.
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        bool seen = false;
        // The top bit of response_type only marks events sent by another client, so it is masked
        // off before the comparison.
        if ((event->response_type & 0x7f) == xfixesEvents_ + XCB_XFIXES_SELECTION_NOTIFY) {
          auto* notice = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event);
          seen = (notice->owner != XCB_WINDOW_NONE) == wantOwner;
          // selection_timestamp is when ownership was taken; the event's separate timestamp field
          // is not what changedAt() promises.
          if (seen) changedAt_ = notice->selection_timestamp;
        }
        std::free(event);
        if (seen) return true;
      }
      pollfd readable{xcb_get_file_descriptor(connection_), POLLIN, 0};
      ::poll(&readable, 1, 100);
    }
    return false;
  }
  // The time the owner gave when it took the clipboard, as the last change waited for says.
  xcb_timestamp_t changedAt() const { return changedAt_; }

  // Waits until the server's clock has passed `time`.
  void waitUntilLaterThan(xcb_timestamp_t time) {
    while (true) {
      // Appending zero bytes changes nothing in the property but still makes the server send a
      // PropertyNotify, which carries its current time.
      xcb_change_property(connection_, XCB_PROP_MODE_APPEND, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
      xcb_flush(connection_);
      xcb_generic_event_t* event = nullptr;
      while ((event = xcb_wait_for_event(connection_)) && (event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) {
        std::free(event);
      }
      // A null event means the connection broke; returning avoids an endless loop.
      if (!event) return;
      const xcb_timestamp_t now = reinterpret_cast<xcb_property_notify_event_t*>(event)->time;
      std::free(event);
      // Server time is a 32-bit millisecond count that wraps. The signed difference survives that:
      // now 5 and time 0xFFFFFFFB give 10, so now counts as later.
      if (static_cast<std::int32_t>(now - time) > 0) return;
      std::this_thread::sleep_for(1ms);
    }
  }

  // Asks the owner for the clipboard as `target`, stamped `time`; true once it answered with it.
  bool convert(const std::string& target, xcb_timestamp_t time) {
    auto* interned = xcb_intern_atom_reply(connection_,
                                           xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(target.size()),
                                                           target.data()),
                                           nullptr);
    const xcb_atom_t targetAtom = interned ? interned->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(interned);
    // XCB_ATOM_PRIMARY serves only as the name of the property on window_ that should receive the
    // data; the selection asked for is still the clipboard.
    xcb_convert_selection(connection_, window_, clipboard_, targetAtom, XCB_ATOM_PRIMARY, time);
    xcb_flush(connection_);
    auto deadline = std::chrono::steady_clock::now() + kPasteboardPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        // Stays empty for events of other kinds, and holds the result so that the event can be
        // freed before returning.
        std::optional<bool> answered;
        if ((event->response_type & 0x7f) == XCB_SELECTION_NOTIFY) {
          // An owner that refuses answers with the property set to none. The data itself is never
          // read or deleted here, so this suits content that fits in a single answer.
          answered = reinterpret_cast<xcb_selection_notify_event_t*>(event)->property != XCB_ATOM_NONE;
        }
        std::free(event);
        if (answered) return *answered;
      }
      pollfd readable{xcb_get_file_descriptor(connection_), POLLIN, 0};
      ::poll(&readable, 1, 100);
    }
    return false;
  }

  // Forgets the changes seen so far.
  void forgetChanges() {
    // The round trip comes first: events the server sent before its reply are then in the queue,
    // and the loop below discards them too.
    sync();
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) std::free(event);
  }

 private:
  // Asking for the input focus has no side effects, and the server handles one connection's
  // requests in order, so its reply proves that the earlier ones were carried out.
  void sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

  xcb_connection_t* connection_;
  xcb_window_t window_ = XCB_WINDOW_NONE;
  xcb_atom_t clipboard_ = XCB_ATOM_NONE;
  std::uint8_t xfixesEvents_ = 0;
  // Written only by waitForChange(), and only for a change that matched what the caller wanted.
  xcb_timestamp_t changedAt_ = XCB_CURRENT_TIME;
};

struct ProgramRun {
  int status = -1;  // the exit status; -1 when it did not end by itself
  std::string output;
};

// Runs a program to its end and collects its standard output.
ProgramRun run(const std::vector<std::string>& argv, const std::string& display) {
  int output[2];
  // O_CLOEXEC keeps unrelated children from inheriting the write end, which would hold the pipe
  // open and hide the end of the output.
  if (::pipe2(output, O_CLOEXEC) != 0) return {};
  int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // The parent closes its own write end right after this; otherwise read() would never return 0
  // and each run would last until the deadline.
  pid_t pid = test::spawnChild(argv, clientEnvironment(display), {nothing, output[1], nothing});
  ::close(output[1]);
  ::close(nothing);
  ProgramRun result;
  auto deadline = std::chrono::steady_clock::now() + kPasteboardPatience;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{output[0], POLLIN, 0};
    // A timeout or an interrupted poll() just goes round again, back to the deadline check.
    if (::poll(&readable, 1, 100) <= 0) continue;
    char buffer[65536];
    ssize_t got = ::read(output[0], buffer, sizeof buffer);
    if (got > 0) result.output.append(buffer, static_cast<std::size_t>(got));
    // Only a read of 0 bytes, the end of the pipe, counts as the end; a failed read gives -1 and
    // is tried again until the deadline.
    ended = got == 0;
  }
  ::close(output[0]);
  // A program that still holds its output open at the deadline is killed; the caller gets what was
  // read so far, with status -1.
  if (!ended) {
    test::stopChild(pid, SIGKILL);
    return result;
  }
  // Reached only after the output was closed. This wait has no deadline and relies on the program
  // exiting soon after that.
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// What another program reads from the clipboard as `target`; nothing when the owner refuses it.
std::optional<std::string> pasteElsewhere(const std::string& display, const std::string& target) {
  // A run that timed out or couldn't be started has status -1, so it too yields nothing, just like
  // a refusal.
  auto read = run({test::findProgram("xclip"), "-o", "-selection", "clipboard", "-t", target}, display);
  if (read.status != 0) return std::nullopt;
  return read.output;
}

// Another program that copies `bytes` as `target` and owns the clipboard until it is destroyed.
class ProgramCopy {
 public:
  ProgramCopy(const std::string& display, OtherPasteboardClient& watcher, const std::string& bytes,
              const std::string& target) {
    // The unnamed stream is destroyed at the end of this statement, so the content is flushed to
    // the file before xclip opens it.
    std::ofstream(folder_.path / "content", std::ios::binary) << bytes;
    // Has to come before the spawn: a change left over from an earlier owner would otherwise
    // satisfy waitForChange(true) before xclip has the clipboard.
    watcher.forgetChanges();
    int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // With -quiet xclip stays in the foreground, so pid_ remains the process that owns the
    // clipboard and stopping it ends the ownership.
    pid_ = test::spawnChild({test::findProgram("xclip"), "-i", "-quiet", "-selection", "clipboard", "-t", target,
                             (folder_.path / "content").string()},
                            clientEnvironment(display), {nothing, nothing, nothing});
    ::close(nothing);
    owns_ = watcher.waitForChange(true);
  }
  ~ProgramCopy() { test::stopChild(pid_, SIGTERM); }

  bool owns() const { return owns_; }

 private:
  // Members are destroyed after the destructor's body, so the folder is removed only once the
  // child has been told to stop.
  test::TempFolder folder_;
  pid_t pid_ = -1;
  bool owns_ = false;
};

// Text that needs several requests of the server: non-ASCII, and no piece boundary falls on a
// whole character throughout.
std::string largeText(std::size_t atLeast) {
  std::string text;
  // The line number makes each line different, so a lost, repeated or swapped piece can't go
  // unnoticed. The first ten lines have 29 bytes each, the next ninety 30; the result may exceed
  // `atLeast` by part of a line.
  for (std::size_t i = 0; text.size() < atLeast; ++i) text += "line " + std::to_string(i) + ": Grüße, 世界 🙂\n";
  return text;
}

class X11PasteboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = test::X11TestDisplay::shared();
    ASSERT_NE(display_, nullptr) << test::X11TestDisplay::problem();
    ASSERT_FALSE(test::findProgram("xclip").empty()) << "xclip is needed (scripts/install-deps installs it)";
    pasteboard_ = open();
    ASSERT_NE(pasteboard_, nullptr);
    other_ = std::make_unique<OtherPasteboardClient>(display_->name());
    ASSERT_TRUE(other_->ok());
    xcb_connection_t* probe = xcb_connect(display_->name().c_str(), nullptr);
    // The server states its limit in units of four bytes: a value of 65535 means 262140 bytes.
    maximumRequestBytes_ = std::size_t{xcb_get_setup(probe)->maximum_request_length} * 4;
    xcb_disconnect(probe);
  }

  void TearDown() override {
    // other_ is still null when SetUp() stopped at an earlier assertion.
    if (other_) other_->drop();
  }

  // A failure to open is recorded here with its reason, and the null result lets the test stop by
  // itself.
  std::shared_ptr<X11Pasteboard> open(X11Pasteboard::Limits limits = {}) {
    auto opened = X11Pasteboard::open(display_->name(), limits);
    if (!opened) ADD_FAILURE() << opened.error();
    return opened ? *opened : nullptr;
  }

  std::optional<std::string> paste(const std::string& target = "UTF8_STRING") {
    return pasteElsewhere(display_->name(), target);
  }

  test::X11TestDisplay* display_ = nullptr;
  std::shared_ptr<X11Pasteboard> pasteboard_;
  std::unique_ptr<OtherPasteboardClient> other_;
  std::size_t maximumRequestBytes_ = 0;
};

TEST_F(X11PasteboardTest, OtherClientsReadTheHostsTextInEachTextTarget) {
  const std::string mixed = "Grüße, 世界 🙂";
  struct Case {
    std::string text;
    std::string target;
    std::optional<std::string> pasted;  // nothing: refused
  };
  // STRING carries Latin-1, where ü is 0xfc and ß is 0xdf, so text with other characters is
  // refused; TEXT falls back to UTF-8 instead. The literals are split because "\xdfe" would be
  // read as a single hex escape. The bytes ef bf bd are U+FFFD, the replacement character.
  const Case cases[] = {
      {"Hello", "UTF8_STRING", "Hello"},
      {mixed, "UTF8_STRING", mixed},
      {mixed, "text/plain;charset=utf-8", mixed},
      {"Grüße", "STRING",
       "Gr\xfc\xdf"
       "e"},
      {mixed, "STRING", std::nullopt},
      {"Grüße", "TEXT",
       "Gr\xfc\xdf"
       "e"},
      {mixed, "TEXT", mixed},
      {mixed, "image/png", std::nullopt},
      // Invalid UTF-8 from a caller never goes out under a UTF-8 target.
      {"a\xff"
       "b",
       "UTF8_STRING",
       "a\xef\xbf\xbd"
       "b"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(pasteboard_->setString(c.text));
    EXPECT_EQ(paste(c.target), c.pasted) << c.text << " as " << c.target;
  }
}

TEST_F(X11PasteboardTest, TargetsListStringOnlyForLatin1Text) {
  const std::set<std::string> textTargets = {"TARGETS", "TIMESTAMP", "UTF8_STRING", "text/plain;charset=utf-8", "TEXT"};
  auto listed = [&]() -> std::set<std::string> {
    // A failed paste turns into an empty set, which the comparisons below report as a mismatch.
    std::istringstream lines(paste("TARGETS").value_or(""));
    std::set<std::string> names;
    for (std::string line; std::getline(lines, line);) names.insert(line);
    return names;
  };
  ASSERT_TRUE(pasteboard_->setString("Grüße"));
  auto latin1 = textTargets;
  latin1.insert("STRING");
  EXPECT_EQ(listed(), latin1);
  // These characters don't exist in Latin-1, so STRING must disappear from the list again when the
  // text is replaced.
  ASSERT_TRUE(pasteboard_->setString("世界"));
  EXPECT_EQ(listed(), textTargets);
}

TEST_F(X11PasteboardTest, TextLargerThanOneRequestGoesOutInPieces) {
  // Three times the largest request can't be sent in one, whatever limit the server has.
  std::string text = largeText(3 * maximumRequestBytes_);
  ASSERT_TRUE(pasteboard_->setString(text));
  auto pasted = paste();
  ASSERT_TRUE(pasted);
  EXPECT_EQ(pasted->size(), text.size());
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print both huge texts.
  EXPECT_TRUE(*pasted == text);
  // Two requestors one after the other, and a short text afterwards.
  EXPECT_TRUE(paste() == text);
  ASSERT_TRUE(pasteboard_->setString("short"));
  EXPECT_EQ(paste(), "short");
}

TEST_F(X11PasteboardTest, HostReadsAnotherClientsContentAsUTF8Text) {
  struct Case {
    std::string bytes;
    std::string target;
    std::optional<std::string> read;  // nothing: no text
  };
  const std::string mixed = "Grüße, 世界 🙂";
  const std::string large = largeText(5 << 20);
  // In the invalid case both the stray 0xff and the cut-off 0xc3 at the end become one replacement
  // character each. The PNG bytes contain NULs, so their length of 16 is given explicitly.
  const Case cases[] = {
      {mixed, "UTF8_STRING", mixed},
      {mixed, "text/plain;charset=utf-8", mixed},
      {"Gr\xfc\xdf"
       "e",
       "STRING", "Grüße"},
      {"a\xff"
       "b\xc3",
       "UTF8_STRING",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd"},
      {large, "UTF8_STRING", large},
      {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "image/png", std::nullopt},
  };
  for (const auto& c : cases) {
    // The copy lives until the end of the iteration, because xclip has to be there to answer when
    // string() asks for the content.
    ProgramCopy copy(display_->name(), *other_, c.bytes, c.target);
    ASSERT_TRUE(copy.owns()) << c.target;
    auto read = pasteboard_->string();
    EXPECT_EQ(read.has_value(), c.read.has_value()) << c.target;
    if (read && c.read) {
      EXPECT_TRUE(*read == *c.read) << c.target << ": " << read->size() << " bytes";
    }
  }
}

TEST_F(X11PasteboardTest, ContentOverTheSizeLimitReadsAsNothing) {
  struct Case {
    std::size_t size;
    std::size_t limit;
    bool read;
  };
  // The limit is inclusive: 1000 bytes pass at a limit of 1000 but not at 999. The 5 MiB cases
  // test the same rule against limits of 1 MiB and 6 MiB.
  const Case cases[] = {
      {1000, 999, false},
      {1000, 1000, true},
      {5 << 20, 1 << 20, false},  // in pieces
      {5 << 20, 6 << 20, true},
  };
  for (const auto& c : cases) {
    X11Pasteboard::Limits limits;
    limits.maximumBytes = c.limit;
    // Limits are given when opening, so each case needs a pasteboard of its own instead of the
    // fixture's.
    auto pasteboard = open(limits);
    ASSERT_NE(pasteboard, nullptr);
    std::string text(c.size, 'x');
    ProgramCopy copy(display_->name(), *other_, text, "UTF8_STRING");
    ASSERT_TRUE(copy.owns());
    auto read = pasteboard->string();
    EXPECT_EQ(read.has_value(), c.read) << c.size << " bytes, limit " << c.limit;
    if (read) {
      EXPECT_EQ(read->size(), c.size);
    }
    // An abandoned transfer leaves the next read alone.
    ProgramCopy next(display_->name(), *other_, "next", "UTF8_STRING");
    ASSERT_TRUE(next.owns());
    EXPECT_EQ(pasteboard->string(), "next");
  }
}

TEST_F(X11PasteboardTest, ChangeCountGrowsWithEveryChangeOfOwner) {
  std::int64_t start = pasteboard_->changeCount();
  // Merely asking must not raise the count.
  EXPECT_EQ(pasteboard_->changeCount(), start);

  ASSERT_TRUE(pasteboard_->setString("one"));
  std::int64_t written = pasteboard_->changeCount();
  EXPECT_GT(written, start);
  EXPECT_EQ(pasteboard_->changeCount(), written);
  // The same text again is a new copy all the same.
  ASSERT_TRUE(pasteboard_->setString("one"));
  EXPECT_GT(pasteboard_->changeCount(), written);

  std::int64_t beforeClear = pasteboard_->changeCount();
  std::int64_t cleared = pasteboard_->clearContents();
  EXPECT_GT(cleared, beforeClear);
  EXPECT_EQ(pasteboard_->changeCount(), cleared);
  EXPECT_EQ(pasteboard_->string(), std::nullopt);

  other_->take();
  // take() has already waited for the server, so the count must include the change at once,
  // without any waiting in the test.
  std::int64_t taken = pasteboard_->changeCount();
  EXPECT_GT(taken, cleared);
  other_->drop();
  std::int64_t dropped = pasteboard_->changeCount();
  EXPECT_GT(dropped, taken);

  // An owner that goes away takes its content along.
  std::int64_t beforeExit = 0;
  {
    ProgramCopy copy(display_->name(), *other_, "gone soon", "UTF8_STRING");
    ASSERT_TRUE(copy.owns());
    beforeExit = pasteboard_->changeCount();
    EXPECT_GT(beforeExit, dropped);
  }
  // ProgramCopy discarded earlier events when it started, so the ownerless change found here comes
  // from xclip ending and not from the drop() above.
  ASSERT_TRUE(other_->waitForChange(false));
  EXPECT_GT(pasteboard_->changeCount(), beforeExit);
  EXPECT_EQ(pasteboard_->string(), std::nullopt);
}

TEST_F(X11PasteboardTest, SilentOwnerReadsAsNothingAndTheHostGoesOn) {
  // other_ never answers a request, so only these limits end the read; short ones keep the test
  // quick.
  X11Pasteboard::Limits limits;
  limits.answer = 200ms;
  limits.whole = 500ms;
  auto pasteboard = open(limits);
  ASSERT_NE(pasteboard, nullptr);
  other_->take();
  EXPECT_EQ(pasteboard->string(), std::nullopt);

  // A read that gave up must not block the pasteboard from writing, serving others and reading its
  // own text.
  ASSERT_TRUE(pasteboard->setString("after"));
  EXPECT_EQ(paste(), "after");
  EXPECT_EQ(pasteboard->string(), "after");
}

TEST_F(X11PasteboardTest, HostKeepsAnsweringAfterAnotherClientTakesAndDrops) {
  ASSERT_TRUE(pasteboard_->setString("first"));
  EXPECT_EQ(paste(), "first");

  other_->take();
  other_->drop();
  // Makes sure that the clipboard really has no owner, so the empty reads below aren't due to a
  // refusal.
  EXPECT_EQ(other_->owner(), xcb_window_t{XCB_WINDOW_NONE});
  EXPECT_EQ(pasteboard_->string(), std::nullopt);
  EXPECT_EQ(paste(), std::nullopt);

  ASSERT_TRUE(pasteboard_->setString("second"));
  EXPECT_EQ(paste(), "second");
  EXPECT_EQ(pasteboard_->string(), "second");
}

TEST_F(X11PasteboardTest, LostDisplayReadsNothingAndRefusesWrites) {
  ASSERT_TRUE(pasteboard_->setString("held"));
  std::int64_t held = pasteboard_->changeCount();
  // The owner at this point is the pasteboard's window, since it has just written, so this cuts
  // the pasteboard's own connection.
  other_->killClientOf(other_->owner());

  // What the server said before it closed the connection still counts; nothing after.
  std::int64_t last = pasteboard_->changeCount();
  // Equality is allowed as well, because a last change may or may not have arrived before the
  // connection closed.
  EXPECT_GE(last, held);
  EXPECT_FALSE(pasteboard_->setString("more"));
  EXPECT_EQ(pasteboard_->string(), std::nullopt);
  // With the display gone, clearing changes nothing and reports the count as it stands.
  EXPECT_EQ(pasteboard_->clearContents(), last);
  EXPECT_EQ(pasteboard_->changeCount(), last);
}

// A paste's fetch is the request that takes the text: asking which targets there are, or the time,
// is none, nor is a request stamped before the watch began (a clipboard manager copying the new
// content); a text in pieces is taken once its last piece is out.
TEST_F(X11PasteboardTest, AWatchHearsOfTheRequestsThatTakeTheTextSinceItBegan) {
  // The lambdas in the cases refer to this text, so it has to outlive them.
  const std::string large = largeText(3 * maximumRequestBytes_);
  struct Case {
    const char* name;
    std::string text;
    // Asked of the host with the time it took the clipboard.
    std::function<void(xcb_timestamp_t taken)> asks;
    int fetches;
  };
  const Case cases[] = {
      {"the targets", "short", [&](xcb_timestamp_t) { EXPECT_TRUE(paste("TARGETS")); }, 0},
      {"the time", "short", [&](xcb_timestamp_t) { EXPECT_TRUE(paste("TIMESTAMP")); }, 0},
      {"UTF8_STRING", "short", [&](xcb_timestamp_t) { EXPECT_EQ(paste("UTF8_STRING"), "short"); }, 1},
      {"STRING", "short", [&](xcb_timestamp_t) { EXPECT_EQ(paste("STRING"), "short"); }, 1},
      {"stamped before the watch", "short",
       [&](xcb_timestamp_t taken) { EXPECT_TRUE(other_->convert("UTF8_STRING", taken)); }, 0},
      {"in pieces", large, [&](xcb_timestamp_t) { EXPECT_EQ(paste(), large); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Old changes are dropped first, so the next one with an owner is this write and changedAt()
    // gives its time.
    other_->forgetChanges();
    ASSERT_TRUE(pasteboard_->setString(c.text));
    ASSERT_TRUE(other_->waitForChange(true));
    const xcb_timestamp_t taken = other_->changedAt();
    // The watch must begin later than the write on the server's clock; within the same
    // millisecond, a request stamped `taken` couldn't be told from one made after the watch began.
    other_->waitUntilLaterThan(taken);
    // Shared with the callback, which may still be held by the pasteboard when this iteration has
    // ended.
    auto fetches = std::make_shared<std::atomic<int>>(0);
    ASSERT_TRUE(pasteboard_->watchFetch(pasteboard_->changeCount(), [fetches] { ++*fetches; }));
    c.asks(taken);
    // Then a fetch of the whole text: a watch hears of fetches in the order they came.
    EXPECT_EQ(paste(), c.text);
    // The extra 1 is the paste just above: "the targets" expects 0 + 1 = 1 and "UTF8_STRING" 1 + 1
    // = 2. Waiting for the minimum and then comparing exactly also catches a request that was
    // wrongly counted.
    EXPECT_TRUE(test::eventually([&] { return *fetches >= c.fetches + 1; }));
    EXPECT_EQ(*fetches, c.fetches + 1);
  }
}

TEST_F(X11PasteboardTest, AWatchIsRefusedAndEndsOnceTheHostNoLongerHoldsThatWrite) {
  // All watches share one counter, so a call from a watch that should have ended would push it
  // past the number of pastes.
  auto fetches = std::make_shared<std::atomic<int>>(0);
  auto fetched = [fetches] { ++*fetches; };
  ASSERT_TRUE(pasteboard_->setString("first"));
  const std::int64_t first = pasteboard_->changeCount();
  EXPECT_TRUE(pasteboard_->watchFetch(first, fetched));
  ASSERT_TRUE(pasteboard_->setString("second"));
  const std::int64_t second = pasteboard_->changeCount();
  // The count still names the first write, which the second has replaced.
  EXPECT_FALSE(pasteboard_->watchFetch(first, fetched));
  other_->take();
  // The count is the right one for the latest write, but the host lost the clipboard to the other
  // client.
  EXPECT_FALSE(pasteboard_->watchFetch(second, fetched));
  ASSERT_TRUE(pasteboard_->setString("third"));
  EXPECT_TRUE(pasteboard_->watchFetch(pasteboard_->changeCount(), fetched));
  // Only the watch of the text that was taken hears of it.
  EXPECT_EQ(paste(), "third");
  EXPECT_TRUE(test::eventually([&] { return *fetches >= 1; }));
  // A second paste is heard as well, so a watch isn't used up by its first fetch; it also gives a
  // stray extra call time to show up before the exact check.
  EXPECT_EQ(paste(), "third");
  EXPECT_TRUE(test::eventually([&] { return *fetches >= 2; }));
  EXPECT_EQ(*fetches, 2);
}

TEST_F(X11PasteboardTest, CallsFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string text = "thread " + std::to_string(t) + " copy " + std::to_string(i);
        std::int64_t before = pasteboard_->changeCount();
        if (pasteboard_->setString(text)) {
          // Other threads may raise the count too, so only growth can be expected, not a step of
          // exactly one.
          EXPECT_GT(pasteboard_->changeCount(), before);
        }
        auto read = pasteboard_->string();
        // Another thread may have written in between, so the text needn't be this thread's own; it
        // only has to be one that some thread wrote, recognised by its prefix.
        EXPECT_TRUE(read && read->rfind("thread ", 0) == 0);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Read after the joins, when no writer is left, so the pasteboard's answer and the one xclip
  // gets must agree.
  auto last = pasteboard_->string();
  ASSERT_TRUE(last);
  EXPECT_EQ(paste(), last);
}

}  // namespace
}  // namespace quillmere
