/*
 * Tells whether xscreensaver has locked the X11 session, announces when that changes, and judges
 * whether typed keys would arrive at its lock screen. The lock state comes from a status property
 * on the root window, believed only while a daemon window can be found. A reader thread waits for
 * changes of that property and for the end of the daemon's window, then asks isLocked again and
 * compares the answer with the last one. Callers' threads and the reader share one connection and
 * the remembered daemon window.
 */
#include "platform/linux/X11ScreenLockerStatus.h"

#include <xcb/res.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/SystemLog.h"
#include "platform/linux/X11DisplayConnection.h"

namespace quillmere {
namespace {

template <class Reply>
using LockerReply = std::unique_ptr<Reply, decltype(&std::free)>;

template <class Reply>
LockerReply<Reply> lockerReply(Reply* reply) {
  return {reply, &std::free};
}

// Creates the atom when the server does not know it yet, so a locker that starts later uses the
// same value. A failed request gives XCB_ATOM_NONE, which the callers test for.
xcb_atom_t internLockerAtom(xcb_connection_t* connection, std::string_view name) {
  auto reply = lockerReply(
      xcb_intern_atom_reply(connection,
                            xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()),
                            nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// How many parents are looked through for the daemon: it starts its helpers itself.
constexpr int kLockerProcessDepth = 8;

// For "12 (a) b) S 7 ..." the last parenthesis is the one before S, so the result is 7. A process
// that has ended has no stat file to read and gives nothing, as does a parent of 0.
std::optional<std::int32_t> parentProcess(std::int32_t processID) {
  std::ifstream stat("/proc/" + std::to_string(processID) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // "pid (command) state ppid ...": the command may hold anything, parentheses too.
  const std::size_t end = line.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  char state = 0;
  int parent = 0;
  if (std::sscanf(line.c_str() + end + 1, " %c %d", &state, &parent) != 2 || parent <= 0) return std::nullopt;
  return parent;
}

// The walk begins at the parent, so a process is not its own descendant. It gives up at process 1,
// at a parent that cannot be read, or after kLockerProcessDepth steps.
bool isDescendant(std::int32_t processID, std::int32_t ancestor) {
  std::optional<std::int32_t> at = processID;
  for (int depth = 0; at && *at > 1 && depth < kLockerProcessDepth; ++depth) {
    at = parentProcess(*at);
    if (at == ancestor) return true;
  }
  return false;
}

// Whether the rectangles together cover `area`: every cell of the grid their edges draw over it
// lies in one of them.
bool coversArea(const std::vector<xcb_rectangle_t>& rectangles, const xcb_rectangle_t& area) {
  const std::int32_t left = area.x;
  const std::int32_t top = area.y;
  const std::int32_t right = left + area.width;
  const std::int32_t bottom = top + area.height;
  // Sets keep the edges sorted and free of duplicates, so neighbours bound one column or row.
  // Windows at x 0 and 1920, with widths 1920 and 1280, give 0, 1920, 3200: two columns. Clamping
  // keeps edges outside the area from adding cells beyond it.
  std::set<std::int32_t> xs{left, right};
  std::set<std::int32_t> ys{top, bottom};
  for (const auto& r : rectangles) {
    xs.insert(std::clamp<std::int32_t>(r.x, left, right));
    xs.insert(std::clamp<std::int32_t>(r.x + r.width, left, right));
    ys.insert(std::clamp<std::int32_t>(r.y, top, bottom));
    ys.insert(std::clamp<std::int32_t>(r.y + r.height, top, bottom));
  }
  for (auto x = xs.begin(); std::next(x) != xs.end(); ++x) {
    for (auto y = ys.begin(); std::next(y) != ys.end(); ++y) {
      if (*std::next(x) == *x || *std::next(y) == *y) continue;
      // No rectangle edge runs through the inside of a cell, so one that does not contain the cell
      // whole misses it altogether. If the second window above is 1000 high on a root of 1080, the
      // cell from 1000 to 1080 under it lies in none, and the area is not covered.
      const bool covered = std::any_of(rectangles.begin(), rectangles.end(), [&](const xcb_rectangle_t& r) {
        return r.x <= *x && r.x + r.width >= *std::next(x) && r.y <= *y && r.y + r.height >= *std::next(y);
      });
      if (!covered) return false;
    }
  }
  return true;
}

}  // namespace

// Without a display it returns before the thread is started, and the other methods that use the
// connection check for that case.
X11ScreenLockerStatus::X11ScreenLockerStatus(const std::string& displayName) {
  auto display = connectToX11Display(displayName);
  if (!display) {
    systemLog(fmt::format("Screen locker status unavailable: {}", display.error()));
    return;
  }
  connection_ = display->connection;
  root_ = display->screen->root;
  statusAtom_ = internLockerAtom(connection_, statusProperty);
  lockedAtom_ = internLockerAtom(connection_, lockedState);
  daemonAtom_ = internLockerAtom(connection_, daemonProperty);
  const xcb_query_extension_reply_t* resources = xcb_get_extension_data(connection_, &xcb_res_id);
  if (resources && resources->present) {
    auto version = lockerReply(
        xcb_res_query_version_reply(connection_, xcb_res_query_version(connection_, 1, 2), nullptr));
    // Asking for client ids came with version 1.2 of the X-Resource extension, so ownerOf makes
    // that request only when this is set.
    resourceExtension_ = version && (version->server_major > 1 || version->server_minor >= 2);
  }
  // Never mapped; it exists so that the destructor has a window through which to wake the reader,
  // whose wait has no timeout.
  wakeWindow_ = xcb_generate_id(connection_);
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, wakeWindow_, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  // Other clients' event masks on the root are their own; this one adds property changes for us.
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
  // Read after the selection is in force, so that a change between the two is announced.
  const bool locked = isLocked().value_or(false);
  // Started last, once the atoms and the extension flag it reads are in place. It gets its own
  // copy of the state, so a session already locked at this point is not announced.
  reader_ = std::thread([this, locked] { readEvents(locked); });
}

X11ScreenLockerStatus::~X11ScreenLockerStatus() {
  if (!connection_) return;
  // The flag has to be set before the wake-up, because the reader drops a client message that
  // comes while it is unset and goes on waiting. The join comes before the disconnect since the
  // reader uses the connection until it returns.
  stopping_ = true;
  wakeX11EventReader(connection_, wakeWindow_);
  reader_.join();
  xcb_disconnect(connection_);
}

// Tries the remembered window first and searches the root's direct children only when that one no
// longer carries the daemon's property.
std::optional<xcb_window_t> X11ScreenLockerStatus::runningDaemon() {
  if (daemonAtom_ == XCB_ATOM_NONE) return std::nullopt;
  auto carriesVersion = [this](xcb_get_property_cookie_t cookie) {
    auto reply = lockerReply(xcb_get_property_reply(connection_, cookie, nullptr));
    return reply && reply->type != XCB_ATOM_NONE;
  };
  auto askVersion = [this](xcb_window_t window) {
    // A length of 0 fetches no content: the reply's type alone tells whether the property exists.
    return xcb_get_property(connection_, 0, window, daemonAtom_, XCB_GET_PROPERTY_TYPE_ANY, 0, 0);
  };
  const xcb_window_t known = daemonWindow_.load();
  if (known != XCB_WINDOW_NONE && carriesVersion(askVersion(known))) return known;

  auto tree = lockerReply(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr));
  if (!tree) return std::nullopt;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  std::vector<xcb_get_property_cookie_t> cookies;
  cookies.reserve(static_cast<std::size_t>(count));
  // All requests go out before the first reply is read, so the search does not cost a round trip
  // per window.
  for (int i = 0; i < count; ++i) cookies.push_back(askVersion(children[i]));
  std::optional<xcb_window_t> found;
  for (int i = 0; i < count; ++i) {
    // The reply is taken before `found` is tested, so those after the match are collected too and
    // do not pile up in the connection.
    if (carriesVersion(cookies[static_cast<std::size_t>(i)]) && !found) found = children[i];
  }
  if (!found) {
    daemonWindow_ = XCB_WINDOW_NONE;
    return std::nullopt;
  }
  if (*found != known) {
    // Its end is told to the reader, which then announces the lock gone.
    const std::uint32_t watched = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, *found, XCB_CW_EVENT_MASK, &watched);
    // No reply is awaited here, so without the flush the request could stay in the output buffer
    // and the window's end go unreported.
    xcb_flush(connection_);
    daemonWindow_ = *found;
  }
  return found;
}

// An empty result means the server could not be asked, which is kept apart from false; the reader
// ignores it instead of announcing an unlock.
std::optional<bool> X11ScreenLockerStatus::isLocked() {
  if (!connection_ || xcb_connection_has_error(connection_) || statusAtom_ == XCB_ATOM_NONE) return std::nullopt;
  auto reply = lockerReply(
      xcb_get_property_reply(connection_,
                             xcb_get_property(connection_, 0, root_, statusAtom_, XCB_GET_PROPERTY_TYPE_ANY, 0, 1),
                             nullptr));
  if (!reply) return std::nullopt;
  // No status, or one of another shape, is no locker saying it has locked.
  if (reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return false;
  std::uint32_t state = 0;
  std::memcpy(&state, xcb_get_property_value(reply.get()), sizeof state);
  if (lockedAtom_ == XCB_ATOM_NONE || state != lockedAtom_) return false;
  // A root property outlives the client that set it, so after a daemon crash the status may still
  // say locked.
  if (runningDaemon()) return true;
  systemLog("QuillmereLockState host xscreensaver's status says locked, but no xscreensaver daemon runs");
  return false;
}

// With an id mask of 0x1fffff, window 0x3a00007 belongs to client 0x3a00000. The process id stays
// empty when the extension is too old or the server gives no usable one.
X11ScreenLockerStatus::Owner X11ScreenLockerStatus::ownerOf(xcb_window_t window) {
  Owner owner;
  // The server's resource ids carry their client's base in the bits that the id mask leaves out.
  owner.client = window & ~xcb_get_setup(connection_)->resource_id_mask;
  if (!resourceExtension_) return owner;
  xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  auto ids = lockerReply(
      xcb_res_query_client_ids_reply(connection_, xcb_res_query_client_ids(connection_, 1, &spec), nullptr));
  if (!ids) return owner;
  for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem > 0; xcb_res_client_id_value_next(&it)) {
    if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) ||
        xcb_res_client_id_value_value_length(it.data) < 1) {
      continue;
    }
    const std::uint32_t process = *xcb_res_client_id_value_value(it.data);
    // A value that does not fit a signed 32-bit id is dropped, so it cannot turn negative.
    if (process > 0 && std::in_range<std::int32_t>(process)) owner.processID = static_cast<std::int32_t>(process);
  }
  return owner;
}

// The client base decides without any process id; the walk through /proc needs both ids, and a
// window lacking one is treated as foreign.
bool X11ScreenLockerStatus::isLockerWindow(const Owner& daemon, const Owner& window) const {
  if (window.client == daemon.client) return true;
  // xscreensaver draws its lock screen and asks for the password in processes it starts; another
  // connection of the daemon's own process is no part of it.
  return window.processID && daemon.processID && isDescendant(*window.processID, *daemon.processID);
}

// Requires a running daemon, its windows on top and together filling the root, and then either the
// focus inside one of them or a keyboard already grabbed. Any of the first steps that gets no
// answer makes the result false.
bool X11ScreenLockerStatus::keysReachLockScreen() {
  if (!connection_ || xcb_connection_has_error(connection_)) return false;
  auto daemon = runningDaemon();
  if (!daemon) return false;
  const Owner locker = ownerOf(*daemon);

  // The screen's size as it is now: it changes with the displays.
  const xcb_get_geometry_cookie_t screen = xcb_get_geometry(connection_, root_);
  auto tree = lockerReply(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr));
  auto rootGeometry = lockerReply(xcb_get_geometry_reply(connection_, screen, nullptr));
  if (!tree || !rootGeometry) return false;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  std::vector<xcb_get_window_attributes_cookie_t> attributes;
  std::vector<xcb_get_geometry_cookie_t> geometries;
  for (int i = 0; i < count; ++i) {
    attributes.push_back(xcb_get_window_attributes(connection_, children[i]));
    geometries.push_back(xcb_get_geometry(connection_, children[i]));
  }
  // The shown windows from the top down, as long as they are the locker's own.
  std::vector<xcb_window_t> lockScreen;
  std::vector<xcb_rectangle_t> covered;
  bool otherAbove = false;
  // The server lists children from bottom to top, so counting down starts at the topmost. The loop
  // runs on after a foreign window to collect the replies still due.
  for (int i = count - 1; i >= 0; --i) {
    const auto at = static_cast<std::size_t>(i);
    auto shown = lockerReply(xcb_get_window_attributes_reply(connection_, attributes[at], nullptr));
    auto geometry = lockerReply(xcb_get_geometry_reply(connection_, geometries[at], nullptr));
    if (otherAbove || !shown || shown->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    // An ordinary managed window ends the run even if it is the locker's own. With locker,
    // notification, locker from the top down, only the first counts towards the cover.
    if (!shown->override_redirect || !geometry || !isLockerWindow(locker, ownerOf(children[i]))) {
      otherAbove = true;
      continue;
    }
    lockScreen.push_back(children[i]);
    covered.push_back(xcb_rectangle_t{geometry->x, geometry->y, geometry->width, geometry->height});
  }
  if (lockScreen.empty() || !coversArea(covered, xcb_rectangle_t{0, 0, rootGeometry->width, rootGeometry->height})) {
    return false;
  }

  auto focus = lockerReply(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  for (xcb_window_t at = focus ? focus->focus : xcb_window_t{XCB_WINDOW_NONE};
       at != XCB_WINDOW_NONE && at != XCB_INPUT_FOCUS_POINTER_ROOT && at != root_;) {
    // The focus may sit in a window nested deep inside the lock screen, so its parents are climbed
    // until one is in the list or the root is reached.
    if (std::find(lockScreen.begin(), lockScreen.end(), at) != lockScreen.end()) return true;
    auto up = lockerReply(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, at), nullptr));
    if (!up) break;
    at = up->parent;
  }
  // Lockers hold the keyboard grabbed, and then keys go to them wherever the focus is.
  auto grab = lockerReply(xcb_grab_keyboard_reply(connection_,
                                                  xcb_grab_keyboard(connection_, 0, root_, XCB_CURRENT_TIME,
                                                                    XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                                  nullptr));
  // Success means nobody held the keyboard. It is given back at once, and flushed, because an
  // ungrab left in the buffer would keep keys from every other client.
  if (grab && grab->status == XCB_GRAB_STATUS_SUCCESS) {
    xcb_ungrab_keyboard(connection_, XCB_CURRENT_TIME);
    xcb_flush(connection_);
  }
  return grab && grab->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
}

// Handlers are told of changes only; a caller that needs the current state asks isLocked.
Observation X11ScreenLockerStatus::observe(SessionEvent event, std::function<void()> handler) {
  return observers_.add(event, std::move(handler));
}

// `locked` holds the last known state, so a status rewritten with the same meaning announces
// nothing. The loop also ends when the connection is lost, as the wait then returns null.
void X11ScreenLockerStatus::readEvents(bool locked) {
  while (auto event = lockerReply(xcb_wait_for_event(connection_))) {
    // The top bit marks events sent by a client rather than the server; it is masked off so that a
    // sent message is still recognised by its type.
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == XCB_CLIENT_MESSAGE && stopping_) return;
    if (type == XCB_PROPERTY_NOTIFY) {
      const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
      if (change->window != root_ || change->atom != statusAtom_) continue;
    } else if (type != XCB_DESTROY_NOTIFY) {
      continue;
    }
    // Only daemon windows are watched for their end, and any end is read again: another thread's
    // look may have forgotten the window that ended before its event came.
    std::optional<bool> now = isLocked();
    if (!now || *now == locked) continue;
    locked = *now;
    observers_.announce(locked ? SessionEvent::screenLocked : SessionEvent::screenUnlocked);
  }
}

}  // namespace quillmere
