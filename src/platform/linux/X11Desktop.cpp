/*
 * Keeps a picture of an X11 desktop's client windows over one xcb connection: facts are read in
 * groups, cached, and read again only after an event has marked their group unread. A query goes
 * from the client list through refresh to readAncestors and readFacts, while handleEvent clears
 * known groups, frame links and icons as notifications arrive. A watcher thread takes events in
 * while callers are idle, and lock_ guards the caches both sides share. Events are selected on a
 * window before its facts are read, since a change in between would otherwise go unheard. Raising
 * and moving go through the window manager, or straight to the server where none runs.
 */
#include "platform/linux/X11Desktop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/res.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <unordered_set>
#include <utility>

#include "base/Utf8.h"
#include "platform/Geometry.h"
#include "platform/linux/X11DisplayConnection.h"
#include "platform/linux/X11InputFocus.h"
#include "platform/linux/X11Replies.h"

namespace quillmere {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The core protocol's error number for an id that names no window; reply() uses it to tell a
// vanished window from other failures.
constexpr std::uint8_t kBadWindowCode = 3;
// Longest text property read, in 32-bit units.
constexpr std::uint32_t kTextLength = 4096;
// Lists (of windows, atoms, areas) beyond this many 32-bit units (4 MiB) are not read.
constexpr std::uint32_t kListLength = std::uint32_t{1} << 20;
// How many images of one icon property are looked at: applications offer a handful of sizes.
constexpr int kMostIconImages = 16;
// What the icons kept of all windows may hold; beyond it they are all read again when asked for.
constexpr std::size_t kKeptIconBytes = 4 * 1024 * 1024;
// How many windows may stand between a client and the root (frames inside frames).
constexpr int kDeepestFrame = 8;
// How long to wait for the server to tell its time.
constexpr double kServerTimePatience = 0.1;

// Waits on the window manager are bounded, whatever a caller asks.
SteadyClock::time_point deadlineAfter(double seconds) {
  // A request for 5 seconds waits 1, and a negative one becomes 0, which gives a deadline that has
  // already come.
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                  std::chrono::duration<double>(std::clamp(seconds, 0.0, 1.0)));
}

// WM_HINTS: the flag that says it names a group leader, and where.
constexpr std::uint32_t kWindowGroupFlag = 1u << 6;
// The last of the nine words of WM_HINTS, whose first word holds the flags; readFacts therefore
// asks for index + 1 = 9 words.
constexpr std::size_t kWindowGroupIndex = 8;

// WM_SIZE_HINTS flags and the positions of the minimum and maximum sizes in it.
constexpr std::uint32_t kMinimumSizeFlag = 1u << 4;
constexpr std::uint32_t kMaximumSizeFlag = 1u << 5;
// Each index names the width, and the height is the word after it: the minimum size is words 5 and
// 6, the maximum words 7 and 8.
constexpr std::size_t kMinimumWidthIndex = 5;
constexpr std::size_t kMaximumWidthIndex = 7;

// _NET_MOVERESIZE_WINDOW: static gravity (x and y are the client area's), which fields apply, and
// a request from a pager-like tool, which window managers honour.
constexpr std::uint32_t kStaticGravity = 10;
// The gravity fills the low byte of the flags word, these bits say which of the four values count,
// and the source goes in from bit 12 up.
constexpr std::uint32_t kMoveResizeX = 1u << 8;
constexpr std::uint32_t kMoveResizeY = 1u << 9;
constexpr std::uint32_t kMoveResizeWidth = 1u << 10;
constexpr std::uint32_t kMoveResizeHeight = 1u << 11;
constexpr std::uint32_t kSourcePager = 2;

// What this connection hears of every window it keeps facts of, and of the frames around them.
constexpr std::uint32_t kWatchedEvents = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;

// Blocks until the answer to one request is in and hands it to an XReply, empty if the request
// failed. xcb leaves the error for the caller to free. missingWindow is only ever set, never
// cleared, so one flag can gather the outcome of many replies about the same window.
template <class ReplyFunction, class Cookie>
auto reply(xcb_connection_t* connection, ReplyFunction function, Cookie cookie, bool* missingWindow = nullptr) {
  xcb_generic_error_t* error = nullptr;
  auto* raw = function(connection, cookie, &error);
  if (error && missingWindow && error->error_code == kBadWindowCode) *missingWindow = true;
  std::free(error);
  return XReply<std::remove_pointer_t<decltype(raw)>>(raw);
}

// Latin-1 bytes are their own code points. The loop variable must be unsigned: byte 0xE9 has to
// arrive as 233, while a signed char would make it negative.
std::string latin1ToUTF8(std::string_view text) {
  std::string out;
  for (unsigned char c : text) appendUTF8(out, c);
  return out;
}

// The view points into the reply and is valid only as long as the reply lives. It may contain NUL
// bytes, which WM_CLASS uses as separators.
std::string_view propertyBytes(const xcb_get_property_reply_t* property) {
  return std::string_view(static_cast<const char*>(xcb_get_property_value(property)),
                          static_cast<std::size_t>(xcb_get_property_value_length(property)));
}

// The kernel cuts this name to 15 bytes. If the process is gone the file does not open, getline
// reads nothing and the result is built from an empty string.
std::string commandName(std::int32_t processID) {
  std::ifstream comm("/proc/" + std::to_string(processID) + "/comm");
  std::string name;
  std::getline(comm, name);
  return sanitizeUTF8(name);
}

// readFacts turns these names into atoms and looks up a window's types among them; a type that is
// not listed here is passed over. The five short-lived kinds at the end all become popup.
const std::pair<const char*, X11WindowType> kWindowTypeNames[] = {
    {"_NET_WM_WINDOW_TYPE_NORMAL", X11WindowType::normal},
    {"_NET_WM_WINDOW_TYPE_DIALOG", X11WindowType::dialog},
    {"_NET_WM_WINDOW_TYPE_UTILITY", X11WindowType::utility},
    {"_NET_WM_WINDOW_TYPE_TOOLBAR", X11WindowType::toolbar},
    {"_NET_WM_WINDOW_TYPE_MENU", X11WindowType::menu},
    {"_NET_WM_WINDOW_TYPE_SPLASH", X11WindowType::splash},
    {"_NET_WM_WINDOW_TYPE_DOCK", X11WindowType::dock},
    {"_NET_WM_WINDOW_TYPE_DESKTOP", X11WindowType::desktop},
    {"_NET_WM_WINDOW_TYPE_NOTIFICATION", X11WindowType::notification},
    {"_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", X11WindowType::popup},
    {"_NET_WM_WINDOW_TYPE_POPUP_MENU", X11WindowType::popup},
    {"_NET_WM_WINDOW_TYPE_TOOLTIP", X11WindowType::popup},
    {"_NET_WM_WINDOW_TYPE_COMBO", X11WindowType::popup},
    {"_NET_WM_WINDOW_TYPE_DND", X11WindowType::popup},
};

// The properties each group of facts rests on, so that a change to one marks that group unread.
const std::pair<const char*, unsigned> kPropertyGroups[] = {
    {"_NET_WM_PID", x11_facts::process},
    {"WM_CLASS", x11_facts::identity},
    {"_NET_WM_NAME", x11_facts::identity},
    {"WM_NAME", x11_facts::identity},
    {"_GTK_APPLICATION_ID", x11_facts::identity},
    {"_NET_WM_WINDOW_TYPE", x11_facts::kind},
    {"WM_TRANSIENT_FOR", x11_facts::kind},
    {"_NET_WM_STATE", x11_facts::kind},
    {"_NET_WM_WINDOW_OPACITY", x11_facts::place},
    {"WM_NORMAL_HINTS", x11_facts::sizing},
    {"_NET_WM_ALLOWED_ACTIONS", x11_facts::sizing},
    {"_NET_WM_STRUT_PARTIAL", x11_facts::struts},
    {"_NET_WM_STRUT", x11_facts::struts},
    {"_NET_STARTUP_ID", x11_facts::launch},
    {"WM_HINTS", x11_facts::launch},
};

}  // namespace

// What is kept of one window. A value in facts may be relied on only while the bit of its group is
// set in known.
struct X11Desktop::Tracked {
  // An invalidation clears bits, not values: the old values stay here until readFacts overwrites
  // the group.
  X11ClientFacts facts;
  // The groups read and unchanged since.
  unsigned known = 0;
  // The windows between it and the root, innermost first; their moves move it too.
  std::vector<xcb_window_t> ancestors;
  // Kept apart from the list being empty, because a client directly under the root has no
  // ancestors and is still fully read.
  bool ancestorsKnown = false;
};

// The requests for one window's facts, sent before any reply is awaited.
struct X11Desktop::FactCookies {
  // Only the cookies of the requested groups are filled in, the rest stay zero. The reading loop
  // must go by the same group mask as the sending loop, or it would wait on requests never made.
  xcb_get_property_cookie_t pid{}, wmClass{}, netName{}, wmName{}, gtkID{}, type{}, transient{}, state{}, opacity{},
      hints{}, actions{}, strutPartial{}, strut{}, startupID{}, wmHints{};
  xcb_get_geometry_cookie_t geometry{};
  xcb_translate_coordinates_cookie_t translate{};
  xcb_get_window_attributes_cookie_t attributes{};
};

// Goes from the most telling name to the least: class, then instance, then the command name of the
// process. The result is empty when the window offers none of them. The facts passed in need the
// identity and process groups read.
std::string x11OwnerName(const X11ClientFacts& facts) {
  if (!facts.className.empty()) return facts.className;
  if (!facts.instanceName.empty()) return facts.instanceName;
  if (facts.processID) return commandName(*facts.processID);
  return {};
}

// The kinds that isOnTop counts as covering another window; docks, menus, popups and notifications
// lying above do not count.
bool isX11OrdinaryWindow(X11WindowType type) {
  return type == X11WindowType::normal || type == X11WindowType::dialog || type == X11WindowType::splash;
}

// The new object takes over the connection, and its destructor disconnects it.
Result<std::shared_ptr<X11Desktop>, std::string> X11Desktop::open(const std::string& displayName) {
  auto display = connectToX11Display(displayName);
  if (!display) return fail(display.error());
  return std::shared_ptr<X11Desktop>(new X11Desktop(display->connection, display->screen));
}

// Everything the watcher thread relies on is set up here before the thread starts, which is why
// nothing in this constructor takes lock_.
X11Desktop::X11Desktop(xcb_connection_t* connection, xcb_screen_t* screen) : connection_(connection), screen_(screen) {
  // Prefetching sends both extension queries before the first answer is awaited, which saves a
  // round trip.
  xcb_prefetch_extension_data(connection_, &xcb_randr_id);
  xcb_prefetch_extension_data(connection_, &xcb_res_id);
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection_, &xcb_randr_id);
  if (randr && randr->present) {
    auto version = reply(connection_, xcb_randr_query_version_reply, xcb_randr_query_version(connection_, 1, 5));
    // The monitor list came with RandR 1.5. A server answering 1.4 leaves this false, and
    // monitors() then reports the whole root as one monitor.
    randrMonitors_ = version && (version->major_version > 1 || version->minor_version >= 5);
  }
  const xcb_query_extension_reply_t* resources = xcb_get_extension_data(connection_, &xcb_res_id);
  if (resources && resources->present) {
    // Client ids (and their processes) came with version 1.2.
    auto version = reply(connection_, xcb_res_query_version_reply, xcb_res_query_version(connection_, 1, 2));
    // Decides whether readFacts can ask the server for the process of a window that does not name
    // one itself.
    resourceExtension_ = version && (version->server_major > 1 || version->server_minor >= 2);
  }
  // Every atom an event is compared with, asked for at once.
  std::vector<std::string_view> names{"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST", "_NET_SUPPORTED",
                                      "_NET_ACTIVE_WINDOW", "_NET_WM_ICON"};
  for (const auto& [name, group] : kPropertyGroups) names.push_back(name);
  std::vector<xcb_intern_atom_cookie_t> interned;
  for (std::string_view name : names) {
    // All 20 requests go out before the first reply is read, so they cost about one round trip.
    // The 0 asks for the atom to be created if need be, so a property that no client has used yet
    // is recognised as well.
    interned.push_back(xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto answer = reply(connection_, xcb_intern_atom_reply, interned[i]);
    if (answer && answer->atom != XCB_ATOM_NONE) atoms_.emplace(std::string(names[i]), answer->atom);
  }
  // A property whose atom could not be had gets no entry here, and handleEvent then finds no group
  // for it.
  for (const auto& [name, group] : kPropertyGroups) {
    if (auto found = atoms_.find(std::string_view(name)); found != atoms_.end())
      propertyGroups_[found->second] |= group;
  }
  if (auto found = atoms_.find(std::string_view("_NET_WM_ICON")); found != atoms_.end()) iconAtom_ = found->second;
  // Looked up once here, so that holdsInputFocus needs no access to atoms_.
  focusAtoms_ = {atom("WM_PROTOCOLS"), atom("WM_TAKE_FOCUS")};
  // The client list and the stacking order change on the root.
  const std::uint32_t rootEvents = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(connection_, screen_->root, XCB_CW_EVENT_MASK, &rootEvents);
  // No reply is awaited after this, so without the flush the event selection could stay in xcb's
  // buffer and root changes would go untold.
  xcb_flush(connection_);
  // The destructor writes to this descriptor to wake the watcher out of its poll. If it cannot be
  // created no watcher runs, and events are taken in only when a caller processes them.
  stopWatching_ = ::eventfd(0, EFD_CLOEXEC);
  if (stopWatching_ >= 0) watcher_ = std::thread([this] { watchEvents(); });
}

// The order matters: the watcher polls both descriptors, so it has to be joined before either the
// eventfd or the connection is closed.
X11Desktop::~X11Desktop() {
  if (watcher_.joinable()) {
    // An eventfd takes writes of exactly eight bytes, and any nonzero count makes it readable.
    const std::uint64_t one = 1;
    (void)!::write(stopWatching_, &one, sizeof one);
    watcher_.join();
  }
  if (stopWatching_ >= 0) ::close(stopWatching_);
  xcb_disconnect(connection_);
}

// Sleeps without the lock and takes it only to drain the queue, so callers are held up no longer
// than the events take to handle.
void X11Desktop::watchEvents() {
  pollfd watched[2] = {{xcb_get_file_descriptor(connection_), POLLIN, 0}, {stopWatching_, POLLIN, 0}};
  for (;;) {
    // A poll broken off by a signal is simply started again.
    if (::poll(watched, 2, -1) < 0) continue;
    // Looked at before the lock is taken, so that shutting down does not depend on the state of
    // the connection.
    if (watched[1].revents) return;
    std::lock_guard guard(lock_);
    processEvents();
    // A broken connection never recovers and its socket would keep poll returning at once. Waiters
    // are woken first, because their condition also tests for this error.
    if (xcb_connection_has_error(connection_)) {
      eventsArrived_.notify_all();
      return;
    }
  }
}

// An xcb connection does not come back from an error, so once this is false it stays false.
bool X11Desktop::isConnected() { return xcb_connection_has_error(connection_) == 0; }

// Answers from atoms_ where it can; a first lookup costs a round trip. A failure returns
// XCB_ATOM_NONE and is not remembered, so the next call asks again. Except in the constructor,
// lock_ must be held, as the map may grow.
xcb_atom_t X11Desktop::atom(std::string_view name) {
  auto found = atoms_.find(name);
  if (found != atoms_.end()) return found->second;
  auto interned = reply(connection_, xcb_intern_atom_reply,
                        xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()));
  xcb_atom_t value = interned ? interned->atom : xcb_atom_t{XCB_ATOM_NONE};
  if (value != XCB_ATOM_NONE) atoms_.emplace(std::string(name), value);
  return value;
}

// Nothing means that the property is absent, of another type or not in 32-bit units. An empty
// vector means that it exists and holds no entries. readClientWindows depends on the difference:
// an empty client list is an answer, a missing one sends it on to the next source.
std::optional<std::vector<std::uint32_t>> X11Desktop::cardinals(xcb_window_t window, xcb_atom_t property,
                                                                xcb_atom_t type) {
  auto value = reply(connection_, xcb_get_property_reply,
                     xcb_get_property(connection_, 0, window, property, type, 0, kListLength));
  if (!value || value->type != type || value->format != 32) return std::nullopt;
  return x11PropertyWords(value.get());
}

// Asked of the server on every call, so a window manager that starts later is noticed.
bool X11Desktop::hasWindowManager() {
  auto check = cardinals(screen_->root, atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW);
  return check && !check->empty() && (*check)[0] != XCB_WINDOW_NONE;
}

// The list is read once and kept until the root tells of a new _NET_SUPPORTED. An absent property
// is kept as an empty list, so it is not asked for again at every call.
bool X11Desktop::supports(std::string_view hint) {
  if (!supported_) {
    supported_ = cardinals(screen_->root, atom("_NET_SUPPORTED"), XCB_ATOM_ATOM).value_or(std::vector<std::uint32_t>{});
  }
  return std::find(supported_->begin(), supported_->end(), atom(hint)) != supported_->end();
}

// Takes in whatever has arrived without blocking. lock_ must be held, since the handlers change
// the caches.
void X11Desktop::processEvents() {
  bool any = false;
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
    handleEvent(event);
    // xcb passes ownership of each event to whoever polls it.
    std::free(event);
    any = true;
  }
  if (any) {
    // Goes up once a batch, not once an event: waiters only compare it for being different.
    ++eventsHandled_;
    eventsArrived_.notify_all();
  }
}

// Returns true once at least one event has been handled, false when the deadline passes or the
// connection breaks. The wait lets go of lock_, so iterators and references into the caches must
// not be carried across a call.
bool X11Desktop::waitForEvents(std::unique_lock<std::mutex>& guard, SteadyClock::time_point deadline) {
  const std::uint64_t seen = eventsHandled_;
  // Events that came in along with an earlier reply sit in xcb's queue and no longer make the
  // socket readable, so the watcher would not wake for them.
  processEvents();
  if (eventsHandled_ != seen) return true;
  // The request whose effect is being awaited may still be in the output buffer.
  xcb_flush(connection_);
  // The watcher takes the events in meanwhile; other callers may use the connection.
  eventsArrived_.wait_until(guard, deadline,
                            [&] { return eventsHandled_ != seen || xcb_connection_has_error(connection_); });
  return eventsHandled_ != seen;
}

// The window may be a client, a frame around clients, or both. If window 50 is the frame of client
// 51, a move of 50 finds 51 through clientsInside_ and clears its place, as a client's position on
// the root depends on every window around it.
void X11Desktop::invalidatePlace(xcb_window_t window) {
  if (auto found = tracked_.find(window); found != tracked_.end()) found->second.known &= ~x11_facts::place;
  if (auto inside = clientsInside_.find(window); inside != clientsInside_.end()) {
    for (xcb_window_t client : inside->second) {
      if (auto found = tracked_.find(client); found != tracked_.end()) found->second.known &= ~x11_facts::place;
    }
  }
}

// Tracked::ancestors and clientsInside_ hold the same links from both ends, and this removes them
// from both. Entries left without clients go as well, so that the map does not fill up with dead
// frames.
void X11Desktop::forgetAncestors(xcb_window_t client) {
  auto found = tracked_.find(client);
  if (found == tracked_.end()) return;
  for (xcb_window_t ancestor : found->second.ancestors) {
    auto inside = clientsInside_.find(ancestor);
    if (inside == clientsInside_.end()) continue;
    std::erase(inside->second, client);
    if (inside->second.empty()) clientsInside_.erase(inside);
  }
  found->second.ancestors.clear();
  found->second.ancestorsKnown = false;
  // refresh rereads ancestors only when the place group is missing, so the two have to be cleared
  // together.
  found->second.known &= ~x11_facts::place;
}

// The ancestors go first, because their list is in the entry erased next and is needed to clean up
// clientsInside_.
void X11Desktop::forget(xcb_window_t window) {
  forgetAncestors(window);
  tracked_.erase(window);
  forgetIcon(window);
}

// Turns one event into cleared caches and raised counters; it reads no facts itself, that waits
// until somebody asks. lock_ must be held, and the event stays the caller's to free.
void X11Desktop::handleEvent(const xcb_generic_event_t* event) {
  // A frame that goes away or moves elsewhere takes its clients' places along.
  auto ancestorChanged = [this](xcb_window_t window) {
    auto inside = clientsInside_.find(window);
    if (inside == clientsInside_.end()) return;
    // A copy, since forgetAncestors removes the client from this very vector and may erase the
    // whole map entry.
    std::vector<xcb_window_t> clients = inside->second;
    for (xcb_window_t client : clients) forgetAncestors(client);
    clientsInside_.erase(window);
  };
  // The top bit marks an event sent by another client. Masking it off lets the configure
  // notifications that window managers send themselves count like the server's.
  switch (event->response_type & 0x7f) {
    case XCB_PROPERTY_NOTIFY: {
      const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event);
      if (change->window == screen_->root) {
        // Both names were asked for in the constructor, so atom() normally answers from its map
        // here and no round trip interrupts the draining of the queue.
        if (change->atom == atom("_NET_CLIENT_LIST_STACKING") || change->atom == atom("_NET_CLIENT_LIST")) {
          stacking_.reset();
          // raise() compares this counter to learn that the stacking order or the active window
          // may have changed.
          ++rootChanges_;
        } else if (change->atom == atom("_NET_ACTIVE_WINDOW")) {
          // The active window is not cached, so there is nothing to drop, only the change to
          // count.
          ++rootChanges_;
        } else if (change->atom == atom("_NET_SUPPORTED")) {
          supported_.reset();
        }
        return;
      }
      if (change->atom == iconAtom_) {
        forgetIcon(change->window);
        // Lets icon() notice that an icon changed while it was reading without the lock.
        ++iconChanges_;
        return;
      }
      auto found = tracked_.find(change->window);
      auto group = propertyGroups_.find(change->atom);
      // Only the group that rests on this property is read again: a new WM_NAME clears identity
      // and leaves place and the others as they are.
      if (found != tracked_.end() && group != propertyGroups_.end()) found->second.known &= ~group->second;
      return;
    }
    case XCB_CONFIGURE_NOTIFY:
      // Counts the configure events of every watched window, so moveResize takes a change as a
      // reason to look and not as proof that its own window moved.
      ++configures_;
      invalidatePlace(reinterpret_cast<const xcb_configure_notify_event_t*>(event)->window);
      return;
    case XCB_MAP_NOTIFY:
      invalidatePlace(reinterpret_cast<const xcb_map_notify_event_t*>(event)->window);
      return;
    case XCB_UNMAP_NOTIFY:
      invalidatePlace(reinterpret_cast<const xcb_unmap_notify_event_t*>(event)->window);
      return;
    case XCB_GRAVITY_NOTIFY:
      invalidatePlace(reinterpret_cast<const xcb_gravity_notify_event_t*>(event)->window);
      return;
    case XCB_CIRCULATE_NOTIFY:
      invalidatePlace(reinterpret_cast<const xcb_circulate_notify_event_t*>(event)->window);
      return;
    case XCB_REPARENT_NOTIFY: {
      xcb_window_t window = reinterpret_cast<const xcb_reparent_notify_event_t*>(event)->window;
      // The window is treated in both its roles: as a client it loses its own chain of frames, and
      // as a frame it takes the chains of the clients inside it along.
      forgetAncestors(window);
      ancestorChanged(window);
      return;
    }
    case XCB_DESTROY_NOTIFY: {
      xcb_window_t window = reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window;
      // Its own entry goes, icon included. Clients that had it as an ancestor are only unlinked
      // and stay tracked.
      forget(window);
      ancestorChanged(window);
      return;
    }
    default:
      return;
  }
}

// Reads the connection itself while the caller holds lock_, so the watcher stays shut out until it
// returns. Each event updates the caches before `done` sees it. Returns true as soon as `done`
// accepts an event, false at the deadline or when the connection breaks.
bool X11Desktop::awaitEvents(double seconds, const std::function<bool(const xcb_generic_event_t*)>& done) {
  xcb_flush(connection_);
  const auto deadline = deadlineAfter(seconds);
  while (!xcb_connection_has_error(connection_)) {
    // `done` may wait for replies, and events that arrive meanwhile wait in the queue, not on the
    // socket: the queue is emptied before the socket is watched.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      handleEvent(event);
      ++eventsHandled_;
      eventsArrived_.notify_all();
      // The event is freed right after this call, so `done` must copy what it wants to keep.
      bool finished = done(event);
      std::free(event);
      if (finished) return true;
    }
    // Rounded down to whole milliseconds, so 0.4 ms left counts as 0 and ends the wait. Stopping
    // at zero or below also matters because a negative timeout would make poll wait without end.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return false;
    pollfd readable{xcb_get_file_descriptor(connection_), POLLIN, 0};
    ::poll(&readable, 1, static_cast<int>(left));
  }
  return false;
}

// Lists the clients, topmost first when the stacking order is known, and drops what is kept of
// windows that have left the list. Tries the stacking list, then the plain client list, then the
// window tree. Nothing is returned when the connection is broken or the tree cannot be read. lock_
// must be held.
std::optional<std::vector<xcb_window_t>> X11Desktop::readClientWindows() {
  if (xcb_connection_has_error(connection_)) return std::nullopt;
  auto fromProperty = [this](std::string_view name) -> std::optional<std::vector<xcb_window_t>> {
    auto listed = cardinals(screen_->root, atom(name), XCB_ATOM_WINDOW);
    // Whatever changed before the list was read has been told by now.
    processEvents();
    return listed;
  };
  std::optional<std::vector<xcb_window_t>> listed;
  if (auto stacking = fromProperty("_NET_CLIENT_LIST_STACKING")) {
    // The property runs from bottom to top, so {1, 2, 3} becomes {3, 2, 1}. The plain client list
    // below is taken in the order it has.
    listed.emplace(stacking->rbegin(), stacking->rend());
  } else if (auto clients = fromProperty("_NET_CLIENT_LIST")) {
    listed = std::move(*clients);
  }
  if (listed) {
    // The clean-up is skipped while the list is the same as the one kept, which spares building
    // the set on every query.
    if (!stacking_ || *stacking_ != *listed) {
      // Clients no longer listed are read afresh should they come back.
      std::unordered_set<xcb_window_t> current(listed->begin(), listed->end());
      // Collected first, because forget() erases from tracked_ and that must not happen while the
      // loop walks it.
      std::vector<xcb_window_t> gone;
      for (const auto& [window, tracked] : tracked_) {
        if (!current.count(window)) gone.push_back(window);
      }
      for (xcb_window_t window : gone) forget(window);
    }
    // Kept only after fromProperty has handled the waiting events: one older than the reading
    // would otherwise throw the fresh list away.
    stacking_ = listed;
    return listed;
  }
  // The list built below is not kept. Only property changes are selected on the root, so nothing
  // would tell when such a list is out of date.
  stacking_.reset();

  // No window manager lists its clients: the shown top-level windows, topmost first, each
  // standing for the client inside it that carries WM_STATE (itself when none does).
  auto tree = reply(connection_, xcb_query_tree_reply, xcb_query_tree(connection_, screen_->root));
  if (!tree) return std::nullopt;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  int count = xcb_query_tree_children_length(tree.get());
  xcb_atom_t wmState = atom("WM_STATE");
  std::vector<xcb_window_t> windows;
  // The server lists children from bottom to top, so counting down gives topmost first.
  for (int i = count - 1; i >= 0; --i) {
    auto attributes = reply(connection_, xcb_get_window_attributes_reply,
                            xcb_get_window_attributes(connection_, children[i]));
    // Leaves out windows that are not shown, those that bypass window management, as menus and
    // tooltips do, and input-only windows, which have no picture.
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE || attributes->override_redirect ||
        attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) {
      continue;
    }
    xcb_window_t client = children[i];
    // WM_STATE is a property whose type has the same name, hence the atom passed twice. Only
    // direct children are searched, topmost first; if none carries it, or the tree cannot be read,
    // the top-level window stands for itself.
    if (!cardinals(client, wmState, wmState)) {
      auto inner = reply(connection_, xcb_query_tree_reply, xcb_query_tree(connection_, client));
      if (inner) {
        const xcb_window_t* grandchildren = xcb_query_tree_children(inner.get());
        for (int j = xcb_query_tree_children_length(inner.get()) - 1; j >= 0; --j) {
          if (cardinals(grandchildren[j], wmState, wmState)) {
            client = grandchildren[j];
            break;
          }
        }
      }
    }
    windows.push_back(client);
  }
  processEvents();
  return windows;
}

std::optional<std::vector<xcb_window_t>> X11Desktop::clientWindows() {
  std::lock_guard guard(lock_);
  return readClientWindows();
}

// Makes sure that the groups in `which` are known for each of the windows that still exists,
// asking the server only for what is missing. The results stay in tracked_, where a window that
// has vanished has no entry afterwards. lock_ must be held.
void X11Desktop::refresh(const std::vector<xcb_window_t>& windows, unsigned which) {
  processEvents();
  std::vector<xcb_window_t> unread;
  std::vector<unsigned> groups;
  std::vector<xcb_window_t> unplaced;
  for (xcb_window_t window : windows) {
    auto [found, added] = tracked_.try_emplace(window);
    if (added) {
      // Watched before anything is read, so that no change after the read goes unheard.
      found->second.facts.window = window;
      found->second.facts.exists = true;
      xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &kWatchedEvents);
    }
    // With process and kind wanted and process already known, only kind is left to read.
    unsigned missing = which & ~found->second.known;
    if (missing) {
      unread.push_back(window);
      groups.push_back(missing);
    }
    // Frames matter to the place group alone, so other queries do not pay for climbing the tree.
    if ((missing & x11_facts::place) && !found->second.ancestorsKnown) unplaced.push_back(window);
  }
  // Must come before readFacts: the frames have to be watched before positions are read, or a
  // frame moving in between would leave a wrong place marked as known.
  if (!unplaced.empty()) readAncestors(unplaced);
  if (!unread.empty()) readFacts(unread, groups);
}

// For client 7 in frame 5 under the root, the first round asks about 7, learns of 5 and links the
// two; the second asks about 5, meets the root and marks the chain of 7 as complete.
void X11Desktop::readAncestors(const std::vector<xcb_window_t>& clients) {
  // One level of the tree at a time for every client at once, each frame watched as it is found.
  std::vector<std::pair<xcb_window_t, xcb_window_t>> climbing;  // client, window to ask about
  for (xcb_window_t client : clients) {
    forgetAncestors(client);
    climbing.emplace_back(client, client);
  }
  for (int depth = 0; depth <= kDeepestFrame && !climbing.empty(); ++depth) {
    std::vector<xcb_query_tree_cookie_t> cookies;
    // All questions of a level are sent before an answer is read, so the cost is one round trip
    // per level, however many clients there are.
    for (const auto& [client, window] : climbing) cookies.push_back(xcb_query_tree(connection_, window));
    std::vector<std::pair<xcb_window_t, xcb_window_t>> next;
    for (std::size_t i = 0; i < climbing.size(); ++i) {
      auto tree = reply(connection_, xcb_query_tree_reply, cookies[i]);
      auto found = tracked_.find(climbing[i].first);
      // A failed query leaves ancestorsKnown false, so the next refresh that needs the place
      // climbs again.
      if (!tree || found == tracked_.end()) continue;
      xcb_window_t parent = tree->parent;
      // Rounds 0 to 7 can each add a frame; round 8 closes the chain whatever it finds, so a
      // client gets at most eight ancestors.
      if (parent == screen_->root || parent == XCB_WINDOW_NONE || depth == kDeepestFrame) {
        found->second.ancestorsKnown = true;
        continue;
      }
      xcb_change_window_attributes(connection_, parent, XCB_CW_EVENT_MASK, &kWatchedEvents);
      found->second.ancestors.push_back(parent);
      clientsInside_[parent].push_back(climbing[i].first);
      next.emplace_back(climbing[i].first, parent);
    }
    climbing = std::move(next);
  }
}

// Works in two passes, all requests first and then all replies, so many windows cost little more
// waiting than one. windows and groups run in parallel: groups[i] holds the groups to read for
// windows[i]. Two smaller rounds follow, for startup ids found on group leaders and for processes
// only the server knows. Every window should already be in tracked_, as results for others are
// dropped.
void X11Desktop::readFacts(const std::vector<xcb_window_t>& windows, const std::vector<unsigned>& groups) {
  // Looked up before the batch starts, because the first lookup of an atom waits for the server.
  const xcb_atom_t utf8 = atom("UTF8_STRING");
  const xcb_atom_t pidAtom = atom("_NET_WM_PID");
  const xcb_atom_t netName = atom("_NET_WM_NAME");
  const xcb_atom_t gtkID = atom("_GTK_APPLICATION_ID");
  const xcb_atom_t typeAtom = atom("_NET_WM_WINDOW_TYPE");
  const xcb_atom_t stateAtom = atom("_NET_WM_STATE");
  const xcb_atom_t opacityAtom = atom("_NET_WM_WINDOW_OPACITY");
  const xcb_atom_t actionsAtom = atom("_NET_WM_ALLOWED_ACTIONS");
  const xcb_atom_t strutPartialAtom = atom("_NET_WM_STRUT_PARTIAL");
  const xcb_atom_t strutAtom = atom("_NET_WM_STRUT");
  const xcb_atom_t startupAtom = atom("_NET_STARTUP_ID");
  std::map<xcb_atom_t, X11WindowType> types;
  for (const auto& [name, type] : kWindowTypeNames) types.emplace(atom(name), type);
  const xcb_atom_t hidden = atom("_NET_WM_STATE_HIDDEN");
  const xcb_atom_t skipTaskbar = atom("_NET_WM_STATE_SKIP_TASKBAR");
  const xcb_atom_t moveAction = atom("_NET_WM_ACTION_MOVE");
  const xcb_atom_t resizeAction = atom("_NET_WM_ACTION_RESIZE");

  auto property = [&](xcb_window_t window, xcb_atom_t name, xcb_atom_t type, std::uint32_t length) {
    return xcb_get_property(connection_, 0, window, name, type, 0, length);
  };
  std::vector<FactCookies> cookies(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    xcb_window_t window = windows[i];
    unsigned which = groups[i];
    FactCookies& c = cookies[i];
    if (which & x11_facts::process) c.pid = property(window, pidAtom, XCB_ATOM_CARDINAL, 1);
    if (which & x11_facts::identity) {
      c.wmClass = property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, kTextLength);
      c.netName = property(window, netName, utf8, kTextLength);
      // Any type is accepted here, since clients store WM_NAME in several encodings; the reply's
      // type decides below how it is decoded.
      c.wmName = property(window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, kTextLength);
      c.gtkID = property(window, gtkID, utf8, kTextLength);
    }
    if (which & x11_facts::kind) {
      c.type = property(window, typeAtom, XCB_ATOM_ATOM, 64);
      c.transient = property(window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 1);
      c.state = property(window, stateAtom, XCB_ATOM_ATOM, 64);
    }
    if (which & x11_facts::place) {
      c.geometry = xcb_get_geometry(connection_, window);
      // A window's geometry gives its position relative to its parent, which is usually a frame.
      // Translating its corner (0, 0) gives the position on the root.
      c.translate = xcb_translate_coordinates(connection_, window, screen_->root, 0, 0);
      c.attributes = xcb_get_window_attributes(connection_, window);
      c.opacity = property(window, opacityAtom, XCB_ATOM_CARDINAL, 1);
    }
    if (which & x11_facts::sizing) {
      c.hints = property(window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 18);
      c.actions = property(window, actionsAtom, XCB_ATOM_ATOM, 64);
    }
    if (which & x11_facts::struts) {
      c.strutPartial = property(window, strutPartialAtom, XCB_ATOM_CARDINAL, 12);
      c.strut = property(window, strutAtom, XCB_ATOM_CARDINAL, 4);
    }
    if (which & x11_facts::launch) {
      c.startupID = property(window, startupAtom, utf8, kTextLength);
      c.wmHints = property(window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, kWindowGroupIndex + 1);
    }
  }
  // An empty text counts as none, so that the group leader is still asked.
  auto startupText = [&](const xcb_get_property_reply_t* reply) -> std::optional<std::string> {
    if (!reply || reply->type != utf8 || reply->format != 8 || xcb_get_property_value_length(reply) == 0) {
      return std::nullopt;
    }
    return sanitizeUTF8(propertyBytes(reply));
  };
  // Windows without a startup id of their own, and the group leader that may have one for them.
  std::vector<std::pair<xcb_window_t, xcb_window_t>> led;

  std::vector<xcb_window_t> withoutProcess;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    FactCookies& c = cookies[i];
    unsigned which = groups[i];
    // Values are gathered here first and reach the cache only once the window has proved to exist.
    X11ClientFacts read;
    std::optional<xcb_window_t> groupLeader;
    read.window = windows[i];
    // Set by any reply that reports a bad window, whichever group it belongs to.
    bool missing = false;
    auto get = [&](xcb_get_property_cookie_t cookie) {
      return reply(connection_, xcb_get_property_reply, cookie, &missing);
    };
    if (which & x11_facts::process) {
      auto words = x11PropertyWords(get(c.pid).get());
      // 0 and anything above 2147483647 cannot be a process id and are treated as if the property
      // were absent, which leaves the server to be asked further down.
      if (!words.empty() && std::in_range<std::int32_t>(words[0]) && words[0] > 0) {
        read.processID = static_cast<std::int32_t>(words[0]);
      }
    }
    if (which & x11_facts::identity) {
      auto wmClass = get(c.wmClass);
      if (wmClass && wmClass->format == 8) {
        std::string_view bytes = propertyBytes(wmClass.get());
        // The property holds two strings, each ended by a NUL: in "xterm\0XTerm\0" the split is at
        // 5, the instance is "xterm" and the class "XTerm". Without a NUL the whole text is the
        // instance and the class stays empty.
        std::size_t split = bytes.find('\0');
        read.instanceName = latin1ToUTF8(bytes.substr(0, split));
        if (split != std::string_view::npos) {
          std::string_view rest = bytes.substr(split + 1);
          read.className = latin1ToUTF8(rest.substr(0, rest.find('\0')));
        }
      }
      auto name = get(c.netName);
      // Fetched even when the first name is the one used, because xcb holds on to an answer until
      // it is collected.
      auto plainName = get(c.wmName);
      if (name && name->type == utf8 && name->format == 8) {
        read.title = sanitizeUTF8(propertyBytes(name.get()));
      } else if (plainName && plainName->format == 8 && plainName->type != XCB_ATOM_NONE) {
        read.title = plainName->type == utf8 ? sanitizeUTF8(propertyBytes(plainName.get()))
                                             : latin1ToUTF8(propertyBytes(plainName.get()));
      }
      auto application = get(c.gtkID);
      if (application && application->type == utf8 && application->format == 8) {
        read.gtkApplicationID = sanitizeUTF8(propertyBytes(application.get()));
      }
    }
    if (which & x11_facts::kind) {
      auto typeWords = x11PropertyWords(get(c.type).get());
      read.isTransient = !x11PropertyWords(get(c.transient).get()).empty();
      // The fallback for a window that states no known type: a dialog if it belongs to another
      // window, otherwise normal.
      read.type = read.isTransient ? X11WindowType::dialog : X11WindowType::normal;
      // Clients list their types by preference, so the first one known here wins.
      for (std::uint32_t word : typeWords) {
        if (auto found = types.find(word); found != types.end()) {
          read.type = found->second;
          break;
        }
      }
      for (std::uint32_t word : x11PropertyWords(get(c.state).get())) {
        if (word == hidden) read.isHidden = true;
        if (word == skipTaskbar) read.isSkipTaskbar = true;
      }
    }
    if (which & x11_facts::place) {
      auto geometry = reply(connection_, xcb_get_geometry_reply, c.geometry, &missing);
      auto translated = reply(connection_, xcb_translate_coordinates_reply, c.translate, &missing);
      auto attributes = reply(connection_, xcb_get_window_attributes_reply, c.attributes, &missing);
      if (geometry && translated) {
        read.frame = Rect{double(translated->dst_x), double(translated->dst_y), double(geometry->width),
                          double(geometry->height)};
      } else {
        // Without a geometry or a position there is no place to record, so the window is treated
        // as gone even if the error was a different one.
        missing = true;
      }
      // Viewable means that the window and all its ancestors are mapped; one inside an unmapped
      // frame does not count.
      read.isViewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      auto opacity = x11PropertyWords(get(c.opacity).get());
      // The full 32-bit range stands for 0 to 1: 0xFFFFFFFF gives 1.0 and 0x7FFFFFFF about 0.5. An
      // unset property leaves the value empty, which isOnTop reads as opaque.
      if (!opacity.empty()) read.opacity = opacity[0] / double(std::numeric_limits<std::uint32_t>::max());
    }
    if (which & x11_facts::sizing) {
      auto hints = x11PropertyWords(get(c.hints).get());
      // At least nine words are needed, as the maximum height is word 8. The flags in word 0 then
      // say which of the sizes mean anything.
      if (hints.size() > kMaximumWidthIndex + 1) {
        auto size = [&](std::size_t index) {
          return std::pair<std::int32_t, std::int32_t>(static_cast<std::int32_t>(hints[index]),
                                                       static_cast<std::int32_t>(hints[index + 1]));
        };
        if (hints[0] & kMinimumSizeFlag) read.minimumSize = size(kMinimumWidthIndex);
        if (hints[0] & kMaximumSizeFlag) read.maximumSize = size(kMaximumWidthIndex);
      }
      auto actionsReply = get(c.actions);
      // The type tells an absent property from an empty list: when absent, the defaults for moving
      // and resizing stand, while an empty list turns both off.
      if (actionsReply && actionsReply->type == XCB_ATOM_ATOM) {
        auto actions = x11PropertyWords(actionsReply.get());
        read.canMove = std::find(actions.begin(), actions.end(), moveAction) != actions.end();
        read.canResize = std::find(actions.begin(), actions.end(), resizeAction) != actions.end();
      }
    }
    if (which & x11_facts::struts) {
      auto partial = x11PropertyWords(get(c.strutPartial).get());
      auto plain = x11PropertyWords(get(c.strut).get());
      std::uint32_t width = screen_->width_in_pixels;
      std::uint32_t height = screen_->height_in_pixels;
      if (partial.size() >= 12) {
        std::array<std::uint32_t, 12> strut{};
        std::copy_n(partial.begin(), 12, strut.begin());
        read.strut = strut;
      } else if (plain.size() >= 4) {
        // A plain strut reserves its whole edge.
        read.strut = std::array<std::uint32_t, 12>{plain[0], plain[1],   plain[2], plain[3],  0, height - 1,
                                                   0,        height - 1, 0,        width - 1, 0, width - 1};
      }
    }
    if (which & x11_facts::launch) {
      read.startupID = startupText(get(c.startupID).get());
      auto hints = x11PropertyWords(get(c.wmHints).get());
      // The leader is consulted only if the window has no id of its own, the flag says that the
      // field is filled in, and the leader is not this same window, which has just been asked.
      if (!read.startupID && hints.size() > kWindowGroupIndex && (hints[0] & kWindowGroupFlag) &&
          hints[kWindowGroupIndex] != XCB_WINDOW_NONE && hints[kWindowGroupIndex] != windows[i]) {
        groupLeader = hints[kWindowGroupIndex];
      }
    }

    auto found = tracked_.find(windows[i]);
    if (found == tracked_.end()) continue;  // destroyed meanwhile
    if (missing) {
      // Afterwards kept() answers for this window with a record that carries only its id.
      forget(windows[i]);
      continue;
    }
    X11ClientFacts& facts = found->second.facts;
    // Copied group by group: `read` holds plain defaults for groups not asked for, and copying it
    // whole would wipe out values that are still good.
    if (which & x11_facts::process) {
      facts.processID = read.processID;
      if (!read.processID && resourceExtension_) withoutProcess.push_back(windows[i]);
    }
    if (which & x11_facts::identity) {
      facts.instanceName = std::move(read.instanceName);
      facts.className = std::move(read.className);
      facts.title = std::move(read.title);
      facts.gtkApplicationID = std::move(read.gtkApplicationID);
    }
    if (which & x11_facts::kind) {
      facts.type = read.type;
      facts.isTransient = read.isTransient;
      facts.isHidden = read.isHidden;
      facts.isSkipTaskbar = read.isSkipTaskbar;
    }
    if (which & x11_facts::place) {
      facts.frame = read.frame;
      facts.isViewable = read.isViewable;
      facts.opacity = read.opacity;
    }
    if (which & x11_facts::sizing) {
      facts.minimumSize = read.minimumSize;
      facts.maximumSize = read.maximumSize;
      facts.canMove = read.canMove;
      facts.canResize = read.canResize;
    }
    if (which & x11_facts::struts) facts.strut = read.strut;
    if (which & x11_facts::launch) {
      facts.startupID = std::move(read.startupID);
      if (groupLeader) led.emplace_back(windows[i], *groupLeader);
    }
    // This also covers the startup ids and processes filled in by the rounds below. If one of
    // those finds nothing, it is not tried again until a property of the group changes or the
    // window is forgotten.
    found->second.known |= which;
  }

  std::vector<xcb_get_property_cookie_t> leaders;
  for (const auto& [window, leader] : led) leaders.push_back(property(leader, startupAtom, utf8, kTextLength));
  for (std::size_t i = 0; i < led.size(); ++i) {
    auto id = startupText(reply(connection_, xcb_get_property_reply, leaders[i]).get());
    auto found = tracked_.find(led[i].first);
    if (found != tracked_.end()) found->second.facts.startupID = std::move(id);
  }

  // A client that does not say which process it is: the server knows the process of a local
  // client's connection.
  std::vector<xcb_res_query_client_ids_cookie_t> owners;
  for (xcb_window_t window : withoutProcess) {
    // Any window id will do to point out the client that created it. The mask asks for the process
    // only, which the server can tell for local connections.
    xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    owners.push_back(xcb_res_query_client_ids(connection_, 1, &spec));
  }
  for (std::size_t i = 0; i < withoutProcess.size(); ++i) {
    auto ids = reply(connection_, xcb_res_query_client_ids_reply, owners[i]);
    auto found = tracked_.find(withoutProcess[i]);
    if (!ids || found == tracked_.end()) continue;
    for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem > 0; xcb_res_client_id_value_next(&it)) {
      // Skips entries of another kind and those without a value, as the first word is read right
      // after.
      if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) ||
          xcb_res_client_id_value_value_length(it.data) < 1) {
        continue;
      }
      std::uint32_t pid = *xcb_res_client_id_value_value(it.data);
      if (pid > 0 && std::in_range<std::int32_t>(pid)) found->second.facts.processID = static_cast<std::int32_t>(pid);
    }
  }
}

// Takes the lock for callers outside; the result is empty if the server's time does not arrive
// within 0.1 seconds.
std::optional<std::uint32_t> X11Desktop::currentTime() {
  std::lock_guard guard(lock_);
  return serverTime();
}

// Returns a copy, so the caller may use it after lock_ has been released.
X11ClientFacts X11Desktop::kept(xcb_window_t window) const {
  auto found = tracked_.find(window);
  if (found != tracked_.end()) return found->second.facts;
  X11ClientFacts gone;
  gone.window = window;
  return gone;
}

// The other overload returns one record for each window asked about, even one that is gone, so
// front() has something to return.
X11ClientFacts X11Desktop::facts(xcb_window_t window, unsigned which) {
  return facts(std::vector<xcb_window_t>{window}, which).front();
}

// The answers match the windows in number and order. Windows that no longer exist are not left
// out.
std::vector<X11ClientFacts> X11Desktop::facts(const std::vector<xcb_window_t>& windows, unsigned which) {
  std::lock_guard guard(lock_);
  refresh(windows, which);
  std::vector<X11ClientFacts> all;
  all.reserve(windows.size());
  for (xcb_window_t window : windows) all.push_back(kept(window));
  return all;
}

// Calls `visit` with lock_ held and with a reference into the cache. The visitor must not call a
// method that takes the lock, as the mutex is not recursive and the thread would block itself, and
// it must copy what it wants to keep. False means that the clients could not be listed; a visitor
// that stops early still gives true.
bool X11Desktop::visitClients(unsigned which, const std::function<bool(const X11ClientFacts&)>& visit) {
  std::lock_guard guard(lock_);
  auto windows = readClientWindows();
  if (!windows) return false;
  refresh(*windows, which);
  for (xcb_window_t window : *windows) {
    auto found = tracked_.find(window);
    if (found == tracked_.end()) continue;
    if (!visit(found->second.facts)) break;
  }
  return true;
}

std::vector<X11ClientFacts> X11Desktop::clientsOfProcess(std::int32_t processID, unsigned which) {
  std::lock_guard guard(lock_);
  processEvents();
  // The order kept from an earlier query is good until the root tells of a change, so the list is
  // usually not asked for again.
  std::optional<std::vector<xcb_window_t>> windows = stacking_;
  if (!windows) windows = readClientWindows();
  if (!windows) return {};
  // Narrows the list by process first, so the other groups are read only for the few windows that
  // match.
  refresh(*windows, x11_facts::process);
  std::vector<xcb_window_t> own;
  for (xcb_window_t window : *windows) {
    auto found = tracked_.find(window);
    if (found != tracked_.end() && found->second.facts.processID == processID) own.push_back(window);
  }
  // Handles new events before reading, so a window may vanish or change its process at this point.
  // The process is therefore asked for again and compared once more below.
  refresh(own, which | x11_facts::process);
  std::vector<X11ClientFacts> facts;
  for (xcb_window_t window : own) {
    X11ClientFacts one = kept(window);
    if (one.exists && one.processID == processID) facts.push_back(std::move(one));
  }
  return facts;
}

// Goes through three steps: look in the cache under the lock, read without it so that others can
// go on, then keep the result under the lock again. An empty result means that there is no usable
// icon.
std::optional<Image> X11Desktop::icon(xcb_window_t window, std::int32_t side) {
  if (iconAtom_ == XCB_ATOM_NONE) return std::nullopt;
  // The property's length, asked for before anything is looked up: once it is answered, every
  // change to the icon made before has been told too.
  auto whole = reply(connection_, xcb_get_property_reply,
                     xcb_get_property(connection_, 0, window, iconAtom_, XCB_ATOM_CARDINAL, 0, 0));
  std::uint32_t length = 0;
  // Asking for zero words returns no data, just the number of bytes left. A single 64x64 icon
  // takes 2 + 4096 words, which is 16392 bytes and gives 4098 here.
  if (whole && whole->type == XCB_ATOM_CARDINAL && whole->format == 32) length = whole->bytes_after / 4;
  std::uint64_t changes = 0;
  {
    std::lock_guard guard(lock_);
    processEvents();
    auto found = icons_.find(window);
    // The requested side is part of the match because it decides which image is chosen. A kept
    // entry without an image is an answer too, so windows without an icon are not read again and
    // again.
    if (found != icons_.end() && found->second.side == side && found->second.length == length) {
      return found->second.image;
    }
    changes = iconChanges_;
  }
  std::optional<Image> image = length > 0 ? readIcon(window, side, length) : std::nullopt;
  std::lock_guard guard(lock_);
  // Takes in the changes told during the reading. If the counter has moved, for this window or
  // another, the image is still returned but not kept.
  processEvents();
  // Only a watched window tells when its icon changes.
  if (iconChanges_ == changes && tracked_.count(window)) keepIcon(window, KeptIcon{image, side, length});
  return image;
}

// Walks the headers, picks the image whose shorter side suits best and then fetches the pixels of
// that one alone. Offsets and lengths are in 32-bit words throughout. Needs no lock, as it touches
// only the connection and iconAtom_.
std::optional<Image> X11Desktop::readIcon(xcb_window_t window, std::int32_t side, std::uint32_t length) {
  // The property is a run of images, each its width, its height and then its ARGB pixels. Only
  // the two numbers of each are read until the one to use is known.
  const std::uint32_t wanted = static_cast<std::uint32_t>(std::max(side, 1));
  std::uint32_t chosen = 0;
  std::uint32_t chosenWidth = 0;
  std::uint32_t chosenHeight = 0;
  std::uint32_t at = 0;
  // Widened to 64 bits so that the sum cannot wrap around near the end of the range.
  for (int image = 0; image < kMostIconImages && std::uint64_t{at} + 2 <= length; ++image) {
    auto header = reply(connection_, xcb_get_property_reply,
                        xcb_get_property(connection_, 0, window, iconAtom_, XCB_ATOM_CARDINAL, at, 2));
    const std::vector<std::uint32_t> size = x11PropertyWords(header.get());
    if (size.size() < 2) break;
    const std::uint32_t width = size[0];
    const std::uint32_t height = size[1];
    // In 32 bits, 65536 x 65536 would wrap to 0 and pass the next test.
    const std::uint64_t count = std::uint64_t{width} * height;
    // The loop condition guarantees at + 2 <= length, so the subtraction cannot go below zero. An
    // impossible header ends the walk, as the next one could not be found, and what was chosen so
    // far is used.
    if (width == 0 || height == 0 || count > length - at - 2) break;
    if (width <= kLargestIconSide && height <= kLargestIconSide) {
      const std::uint32_t shorter = std::min(width, height);
      const std::uint32_t chosenShorter = std::min(chosenWidth, chosenHeight);
      // The smallest image that reaches the wanted side wins, or the largest if none does. With 48
      // wanted and 16, 32, 64 and 128 on offer, the choice goes from 16 to 32 to 64; 128 is
      // refused because 64 already suffices and is smaller.
      const bool better = chosenWidth == 0 || (shorter >= wanted ? (chosenShorter < wanted || shorter < chosenShorter)
                                                                 : (chosenShorter < wanted && shorter > chosenShorter));
      if (better) {
        chosen = at + 2;
        chosenWidth = width;
        chosenHeight = height;
      }
    }
    // Images over the size limit are stepped over here as well, so the later ones are still
    // considered.
    at += 2 + static_cast<std::uint32_t>(count);
  }
  if (chosenWidth == 0) return std::nullopt;

  // Cannot overflow: the same product was found to fit into the property above.
  const std::uint32_t count = chosenWidth * chosenHeight;
  auto pixels = reply(connection_, xcb_get_property_reply,
                      xcb_get_property(connection_, 0, window, iconAtom_, XCB_ATOM_CARDINAL, chosen, count));
  const std::vector<std::uint32_t> words = x11PropertyWords(pixels.get());
  // Changed under the reading: shorter than its header said.
  if (words.size() != count) return std::nullopt;
  std::vector<std::uint8_t> bgra(std::size_t{count} * 4);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t argb = words[i];
    // Shifts take the word apart by value, whatever the byte order of the machine: 0x80FF0000
    // becomes the bytes 00 00 FF 80, half transparent red.
    bgra[4 * i] = static_cast<std::uint8_t>(argb);
    bgra[4 * i + 1] = static_cast<std::uint8_t>(argb >> 8);
    bgra[4 * i + 2] = static_cast<std::uint8_t>(argb >> 16);
    bgra[4 * i + 3] = static_cast<std::uint8_t>(argb >> 24);
  }
  return Image::makeBGRA(static_cast<std::int32_t>(chosenWidth), static_cast<std::int32_t>(chosenHeight),
                         std::move(bgra), AlphaInfo::first);
}

void X11Desktop::keepIcon(xcb_window_t window, KeptIcon icon) {
  // The old entry has to go first: emplace would leave it in place, and its bytes would stay
  // counted.
  forgetIcon(window);
  // An entry without an image takes up nothing of the budget.
  const std::size_t bytes = icon.image && icon.image->pixels ? icon.image->pixels->size() : 0;
  // Bounded however many windows show large icons: past the bound, what was kept goes.
  if (keptIconBytes_ + bytes > kKeptIconBytes) {
    // With 3 MiB kept, an icon of 2 MiB empties the cache and then stands in it alone.
    icons_.clear();
    keptIconBytes_ = 0;
  }
  keptIconBytes_ += bytes;
  icons_.emplace(window, std::move(icon));
}

void X11Desktop::forgetIcon(xcb_window_t window) {
  auto found = icons_.find(window);
  if (found == icons_.end()) return;
  const auto& image = found->second.image;
  // The size is read through a reference into the entry, so this comes before the erase. The
  // minimum keeps the unsigned total from wrapping below zero.
  keptIconBytes_ -= std::min(keptIconBytes_, image && image->pixels ? image->pixels->size() : std::size_t{0});
  icons_.erase(found);
}

// Always asks the server. A missing property, an empty one and the value "no window" all give an
// empty result.
std::optional<xcb_window_t> X11Desktop::activeWindow() {
  std::lock_guard guard(lock_);
  auto active = cardinals(screen_->root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
  if (!active || active->empty() || (*active)[0] == XCB_WINDOW_NONE) return std::nullopt;
  return (*active)[0];
}

// Takes no lock itself, because raise() calls it with lock_ held. An empty result means that the
// focus could not be determined, which is not the same as false.
std::optional<bool> X11Desktop::holdsInputFocus(xcb_window_t window) {
  std::optional<X11FocusPlace> place = x11InputFocusPlace(connection_, screen_->root, window, focusAtoms_);
  if (!place) return std::nullopt;
  return *place != X11FocusPlace::elsewhere;
}

Rect X11Desktop::rootFrame() { return Rect{0, 0, double(screen_->width_in_pixels), double(screen_->height_in_pixels)}; }

// Never returns an empty list: without the RandR monitor request, or if it fails or lists nothing,
// the whole root counts as one primary monitor.
std::vector<X11Desktop::Monitor> X11Desktop::monitors() {
  std::vector<Monitor> monitors;
  if (randrMonitors_) {
    auto listed = reply(connection_, xcb_randr_get_monitors_reply,
                        xcb_randr_get_monitors(connection_, screen_->root, 1));
    if (listed) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(listed.get()); it.rem > 0;
           xcb_randr_monitor_info_next(&it)) {
        monitors.push_back(
            Monitor{Rect{double(it.data->x), double(it.data->y), double(it.data->width), double(it.data->height)},
                    it.data->primary != 0});
      }
    }
  }
  if (monitors.empty()) monitors.push_back(Monitor{rootFrame(), true});
  return monitors;
}

// The property holds four words for each virtual desktop: x, y, width and height. Desktop 2 has
// words 8 to 11.
std::optional<Rect> X11Desktop::workArea() {
  std::lock_guard guard(lock_);
  auto areas = cardinals(screen_->root, atom("_NET_WORKAREA"), XCB_ATOM_CARDINAL);
  if (!areas || areas->size() < 4) return std::nullopt;
  auto current = cardinals(screen_->root, atom("_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL);
  std::size_t desktop = current && !current->empty() ? (*current)[0] : 0;
  // If the list has no area for the current desktop, the first one is used; the size check above
  // guarantees that it is there.
  if (desktop * 4 + 4 > areas->size()) desktop = 0;
  const std::uint32_t* area = areas->data() + desktop * 4;
  return Rect{double(static_cast<std::int32_t>(area[0])), double(static_cast<std::int32_t>(area[1])), double(area[2]),
              double(area[3])};
}

// Sends the request and returns without waiting for the outcome; raise() is the one that checks.
void X11Desktop::activate(xcb_window_t window) {
  std::lock_guard guard(lock_);
  if (!hasWindowManager()) {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
    xcb_flush(connection_);
    return;
  }
  askWindowManager(window, "_NET_ACTIVE_WINDOW", {kSourcePager, XCB_CURRENT_TIME});
  // No reply is awaited, so the request has to be pushed out of the buffer here.
  xcb_flush(connection_);
}

// Sends a client message to the root, with the event masks by which a window manager receives such
// requests. The message is only queued: the caller has to flush, or wait for something that does.
// Data words not given are zero.
void X11Desktop::askWindowManager(xcb_window_t window, std::string_view request,
                                  const std::array<std::uint32_t, 5>& data) {
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = atom(request);
  std::copy(data.begin(), data.end(), message.data.data32);
  xcb_send_event(connection_, 0, screen_->root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&message));
}

// Must be called with lock_ held, which awaitEvents relies on. The first call creates a one-pixel
// input-only window that is never mapped, and later calls use it again.
std::optional<xcb_timestamp_t> X11Desktop::serverTime() {
  if (clockWindow_ == XCB_WINDOW_NONE) {
    clockWindow_ = xcb_generate_id(connection_);
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection_, 0, clockWindow_, screen_->root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  }
  // Appending nothing to a property changes nothing but is told with the server's time.
  xcb_change_property(connection_, XCB_PROP_MODE_APPEND, clockWindow_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0,
                      nullptr);
  std::optional<xcb_timestamp_t> time;
  // Other events that arrive meanwhile are handled by awaitEvents before this test sees them, so
  // none is lost to the caches.
  awaitEvents(kServerTimePatience, [&](const xcb_generic_event_t* event) {
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
    const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event);
    if (change->window != clockWindow_) return false;
    time = change->time;
    return true;
  });
  return time;
}

// On top means that no ordinary, visible window above it overlaps it, not that it is the first in
// the list. A window that is not listed gives false. lock_ must be held.
bool X11Desktop::isOnTop(xcb_window_t window) {
  auto windows = readClientWindows();
  if (!windows) return false;
  refresh(*windows, x11_facts::kind | x11_facts::place);
  auto target = tracked_.find(window);
  if (target == tracked_.end()) return false;
  const Rect frame = target->second.facts.frame;
  // Runs from the top down, so whatever comes before the window itself lies above it.
  for (xcb_window_t above : *windows) {
    if (above == window) return true;
    auto found = tracked_.find(above);
    if (found == tracked_.end()) continue;
    const X11ClientFacts& facts = found->second.facts;
    // A fully transparent window covers nothing; one without a stated opacity counts as opaque.
    if (!facts.isViewable || facts.isHidden || !isX11OrdinaryWindow(facts.type) || !(facts.opacity.value_or(1) > 0)) {
      continue;
    }
    if (intersection(facts.frame, frame)) return false;
  }
  return false;
}

// Asks for the window to be activated and stacked on top, then waits up to `patience`, at most one
// second, for both to show. With a window manager, true means that the window was found on top;
// without one, that the server has processed the requests.
bool X11Desktop::raise(xcb_window_t window, double patience) {
  std::unique_lock guard(lock_);
  processEvents();
  if (!hasWindowManager()) {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_PARENT, window, serverTime().value_or(XCB_CURRENT_TIME));
    // Done once the server has answered what came after: a look from another connection right
    // after this returns could otherwise be served first and see the old focus.
    return reply(connection_, xcb_get_input_focus_reply, xcb_get_input_focus(connection_)) != nullptr;
  }
  const xcb_atom_t activeAtom = atom("_NET_ACTIVE_WINDOW");
  auto activeIs = [&]() -> std::optional<xcb_window_t> {
    auto active = cardinals(screen_->root, activeAtom, XCB_ATOM_WINDOW);
    if (!active || active->empty()) return std::nullopt;
    return (*active)[0];
  };
  // Also sent along with the request below, where the message has a field for the requester's
  // active window.
  std::optional<xcb_window_t> current = activeIs();
  // The focus may have left an active window without the window manager's doing.
  if (current == window && isOnTop(window) && holdsInputFocus(window) == true) return true;

  // A current timestamp, so that no focus-stealing rule takes the request for a stale one.
  askWindowManager(window, "_NET_ACTIVE_WINDOW",
                   {kSourcePager, serverTime().value_or(XCB_CURRENT_TIME), current.value_or(XCB_WINDOW_NONE)});
  // Activating may only focus the window; restacking it is asked for on its own.
  if (supports("_NET_RESTACK_WINDOW")) {
    // No sibling together with "above" asks for the top of the whole stack.
    askWindowManager(window, "_NET_RESTACK_WINDOW", {kSourcePager, XCB_WINDOW_NONE, XCB_STACK_MODE_ABOVE});
  } else {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    // The window manager intercepts this request and decides on it itself, as it does for any
    // client that restacks its window.
    xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  }

  // The window manager restacks and focuses in its own time and then publishes the new order and
  // the active window. A change told while they were being checked calls for another look. The
  // answer is whether the window is on top; the focus is awaited for the keys that may follow.
  const auto deadline = deadlineAfter(patience);
  for (;;) {
    // Noted before the checks, which handle events themselves. A change that arrives during them
    // makes the numbers differ, and the inner loop is skipped instead of waiting for an event that
    // has already come.
    const std::uint64_t seen = rootChanges_;
    if (isOnTop(window) && activeIs() == window) return true;
    // Events that do not concern the root list or the active window end a wait without changing
    // the counter, so the wait goes on.
    while (rootChanges_ == seen) {
      // When time is up, one last look at the stacking alone decides, whatever the focus.
      if (!waitForEvents(guard, deadline)) return isOnTop(window);
    }
  }
}

// Reads past the cache, so that moveResize sees the window as the server has it now. Empty if the
// window is gone.
std::optional<Rect> X11Desktop::clientFrame(xcb_window_t window) {
  auto geometry = reply(connection_, xcb_get_geometry_reply, xcb_get_geometry(connection_, window));
  auto translated = reply(connection_, xcb_translate_coordinates_reply,
                          xcb_translate_coordinates(connection_, window, screen_->root, 0, 0));
  if (!geometry || !translated) return std::nullopt;
  return Rect{double(translated->dst_x), double(translated->dst_y), double(geometry->width), double(geometry->height)};
}

// Position and size are those of the client area, and either may be left out to stay as it is.
// Returns nothing about success: it ends when the change is seen, the window is gone or the time
// is up.
void X11Desktop::moveResize(xcb_window_t window, std::optional<std::pair<std::int32_t, std::int32_t>> position,
                            std::optional<std::pair<std::int32_t, std::int32_t>> size, double patience) {
  std::unique_lock guard(lock_);
  processEvents();
  auto applied = [&](const Rect& frame) {
    return (!position || (frame.x == position->first && frame.y == position->second)) &&
           (!size || (frame.width == size->first && frame.height == size->second));
  };
  auto current = clientFrame(window);
  // A window that is already in place would cause no configure notification, and the wait below
  // would run its full length.
  if (!current || applied(*current)) return;

  // Its configure notifications tell when the change has landed (and what is kept of it is read
  // again).
  xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &kWatchedEvents);
  if (hasWindowManager()) {
    // With position and size both given the word comes to 0x2F0A: source 2, all four fields,
    // gravity 10. With only a position it is 0x230A.
    std::uint32_t flags = kStaticGravity | (kSourcePager << 12);
    if (position) flags |= kMoveResizeX | kMoveResizeY;
    if (size) flags |= kMoveResizeWidth | kMoveResizeHeight;
    askWindowManager(window, "_NET_MOVERESIZE_WINDOW",
                     {flags, position ? static_cast<std::uint32_t>(position->first) : 0,
                      position ? static_cast<std::uint32_t>(position->second) : 0,
                      size ? static_cast<std::uint32_t>(size->first) : 0,
                      size ? static_cast<std::uint32_t>(size->second) : 0});
  } else {
    // The server expects the values packed in the order of the mask bits x, y, width, height,
    // without gaps. With only a size, the width is therefore values[0].
    std::uint16_t mask = 0;
    std::uint32_t values[4];
    int count = 0;
    if (position) {
      mask |= XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y;
      values[count++] = static_cast<std::uint32_t>(position->first);
      values[count++] = static_cast<std::uint32_t>(position->second);
    }
    if (size) {
      mask |= XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT;
      values[count++] = static_cast<std::uint32_t>(size->first);
      values[count++] = static_cast<std::uint32_t>(size->second);
    }
    xcb_configure_window(connection_, window, mask, values);
  }

  // The window manager answers in its own time; each configure notification is a moment to look
  // whether the change has landed.
  const auto deadline = deadlineAfter(patience);
  // No events have been handled since the request went out, so a notification that is already
  // waiting still counts as new.
  for (std::uint64_t looked = configures_;;) {
    if (!waitForEvents(guard, deadline)) return;
    // Something else happened, so the frame need not be asked for.
    if (configures_ == looked) continue;
    looked = configures_;
    auto frame = clientFrame(window);
    // A window manager may settle on another size than the one asked for; the loop then goes on
    // until the deadline.
    if (!frame || applied(*frame)) return;
  }
}

}  // namespace quillmere
