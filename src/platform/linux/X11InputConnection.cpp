/*
 * Sends synthetic keys, buttons and pointer moves over one xcb connection, and reads back the
 * keymap, the focus and ping answers over the same one. open() checks the extensions and builds
 * the object, which from then on owns the connection and the keyboard context. Input calls only
 * queue requests; flush(), or a call that waits for a reply, makes sure they leave. Arriving
 * events pass through drainEvents(), which marks the keymap stale, drops trust in the watched
 * focus or records ping answers, and later calls act on those marks. Public methods that touch the
 * connection or the cached state take the lock themselves, so they must not call one another.
 */
#include "platform/linux/X11InputConnection.h"

// The XKB header names a member "explicit", which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "platform/linux/X11DisplayConnection.h"
#include "platform/linux/X11InputFocus.h"
#include "platform/linux/X11KeyCodes.h"
#include "platform/linux/X11Replies.h"

namespace quillmere {
namespace {

// How many looks in a row at the focus of a window seen holding it the focus changes told of
// answer, before the server is asked again.
constexpr int kFocusTrustedLooks = 16;

// The XKB events after which the keymap is read again.
constexpr std::uint16_t kKeymapEvents = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY |
                                        XCB_XKB_EVENT_TYPE_NAMES_NOTIFY;
// Passed below both as the parts affected and as the parts wanted, so a map change in one of these
// parts is reported.
constexpr std::uint16_t kAllMapParts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                                       XCB_XKB_MAP_PART_MODIFIER_MAP | XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS |
                                       XCB_XKB_MAP_PART_KEY_ACTIONS | XCB_XKB_MAP_PART_KEY_BEHAVIORS |
                                       XCB_XKB_MAP_PART_VIRTUAL_MODS | XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;

// Lets a shared_ptr give back xkbcommon's reference; xkb_keymap is an opaque type that delete
// cannot handle.
struct KeymapDeleter {
  void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
};

}  // namespace

// Cuts one key code's row out of the flat list. With firstKeyCode 8 and 7 keysyms per key code,
// key code 10 starts at (10 - 8) * 7 = 14 and takes entries 14 to 20. A key code below the first,
// or a row running past the end, gives an empty list.
X11InputConnection::Keysyms X11InputConnection::KeyboardMapping::keysymsOf(std::uint8_t keyCode) const {
  if (keyCode < firstKeyCode || keysymsPerKeyCode == 0) return {};
  std::size_t start = std::size_t(keyCode - firstKeyCode) * keysymsPerKeyCode;
  if (start + keysymsPerKeyCode > keysyms.size()) return {};
  return Keysyms(keysyms.begin() + static_cast<std::ptrdiff_t>(start),
                 keysyms.begin() + static_cast<std::ptrdiff_t>(start + keysymsPerKeyCode));
}

// Sets up in order of dependence: extensions, keyboard device, event selection, atoms, then the
// context. Until the object exists nothing else owns the connection, so each failure after
// connecting must go through `refuse`, which closes it.
Result<std::shared_ptr<X11InputConnection>, std::string> X11InputConnection::open(const std::string& displayName) {
  auto display = connectToX11Display(displayName);
  if (!display) return fail(display.error());
  xcb_connection_t* connection = display->connection;
  auto refuse = [&](std::string why) {
    xcb_disconnect(connection);
    return fail(std::move(why));
  };

  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection, &xcb_test_id);
  if (!xtest || !xtest->present) return refuse("The X display does not offer synthetic input (XTest).");
  std::uint8_t xkbEventBase = 0;
  if (!xkb_x11_setup_xkb_extension(connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &xkbEventBase, nullptr)) {
    return refuse("The X display does not offer keyboard layouts (XKB).");
  }
  std::int32_t device = xkb_x11_get_core_keyboard_device_id(connection);
  if (device < 0) return refuse("The X display has no keyboard.");
  // Selected before any keymap is read, so a change that comes after a read leaves an event behind
  // and currentLayout() knows to read again.
  xcb_xkb_select_events(connection, static_cast<xcb_xkb_device_spec_t>(device), kKeymapEvents, 0, kKeymapEvents,
                        kAllMapParts, kAllMapParts, nullptr);
  auto intern = [&](std::string_view name) {
    XReply<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(connection,
                              xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()),
                              nullptr));
    // A failed lookup leaves XCB_ATOM_NONE instead of failing open(); for WM_TAKE_FOCUS,
    // x11InputFocusPlace then reports no focus of the client's own.
    return atom ? atom->atom : xcb_atom_t{XCB_ATOM_NONE};
  };
  const xcb_atom_t wmProtocols = intern("WM_PROTOCOLS");
  const xcb_atom_t ping = intern("_NET_WM_PING");
  const xcb_atom_t takeFocus = intern("WM_TAKE_FOCUS");
  // Keymaps come from the server only: no include paths or names from the environment.
  xkb_context* context = xkb_context_new(
      static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  if (!context) return refuse("No keyboard context could be made.");
  // The constructor is private, so std::make_shared cannot be used. From here the destructor
  // releases both the context and the connection, and `refuse` must not be called any more.
  auto opened = std::shared_ptr<X11InputConnection>(
      new X11InputConnection(displayName, connection, display->screen, device, xkbEventBase, context));
  opened->wmProtocols_ = wmProtocols;
  opened->ping_ = ping;
  opened->takeFocus_ = takeFocus;
  return opened;
}

X11InputConnection::X11InputConnection(std::string displayName, xcb_connection_t* connection, xcb_screen_t* screen,
                                       std::int32_t keyboardDevice, std::uint8_t xkbEventBase, xkb_context* context)
    : displayName_(std::move(displayName)),
      connection_(connection),
      screen_(screen),
      keyboardDevice_(keyboardDevice),
      xkbEventBase_(xkbEventBase),
      context_(context) {}

// Layouts handed out by currentLayout() share the keymap and may outlive this object: resetting
// keymap_ drops only this reference, and an xkbcommon keymap holds its own reference to the
// context.
X11InputConnection::~X11InputConnection() {
  keymap_.reset();
  xkb_context_unref(context_);
  xcb_disconnect(connection_);
}

// Makes no round trip: it tells only of an error libxcb has already met, so a connection that
// broke silently can still count as connected until it is next used.
bool X11InputConnection::isConnected() {
  std::lock_guard guard(lock_);
  return xcb_connection_has_error(connection_) == 0;
}

// Empties the event queue without blocking. With `read` false only events that libxcb already took
// in, as while waiting for a reply, are handled; with true the socket is looked at as well. X
// errors of unchecked requests arrive here too, with type 0, and are dropped.
void X11InputConnection::drainEvents(bool read) {
  while (xcb_generic_event_t* event = read ? xcb_poll_for_event(connection_) : xcb_poll_for_queued_event(connection_)) {
    // The top bit marks events made with SendEvent. Ping answers carry it, so it is masked off
    // before the types are compared.
    const std::uint8_t type = event->response_type & 0x7f;
    // XKB events share one event code and tell their kind in the second byte.
    if (type == xkbEventBase_) {
      std::uint8_t kind = event->pad0;
      // Only marks the keymap; reading it here would need round trips in the middle of the drain.
      // Several changes in a row thus cost one read.
      keymapStale_ = keymapStale_ || kind == XCB_XKB_NEW_KEYBOARD_NOTIFY || kind == XCB_XKB_MAP_NOTIFY ||
                     kind == XCB_XKB_NAMES_NOTIFY;
    } else if (type == XCB_FOCUS_IN || type == XCB_FOCUS_OUT) {
      // Any change around the window is looked at anew; one inside it costs a round trip, no more.
      if (reinterpret_cast<const xcb_focus_in_event_t*>(event)->event == focusWatched_) focusInside_ = false;
    } else if (type == XCB_UNMAP_NOTIFY) {
      // The X server moves the focus away from a window that is no longer viewable, so an unmapped
      // window has to be asked about again.
      if (reinterpret_cast<const xcb_unmap_notify_event_t*>(event)->window == focusWatched_) focusInside_ = false;
    } else if (type == XCB_DESTROY_NOTIFY) {
      // A window going with its client is not always told of losing the focus, and its id may
      // name another client's window next.
      if (reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window == focusWatched_) {
        // Forgetting the window as well makes the next holdsFocus() for the same id select its
        // events again; the old selection went with the window.
        focusWatched_ = XCB_WINDOW_NONE;
        focusInside_ = false;
      }
    } else if (type == XCB_CLIENT_MESSAGE) {
      // A client answers a ping by sending it back to the root window.
      const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
      if (message->window == screen_->root && message->type == wmProtocols_ && message->format == 32 &&
          message->data.data32[0] == ping_) {
        const std::uint32_t window = message->data.data32[2];
        const std::uint32_t token = message->data.data32[1];
        // Only tokens recorded by ping() count, which leaves out the window manager's pings and
        // answers that come after stopWatchingPings(). With 5, 6 and 7 outstanding, an answer of 6
        // erases 5 and 6, keeps 7 waiting and records 6.
        auto sent = pingsSent_.find(window);
        if (sent != pingsSent_.end() && sent->second.count(token)) {
          // A client answers in turn: the pings sent to it before are answered too.
          sent->second.erase(sent->second.begin(), sent->second.upper_bound(token));
          if (sent->second.empty()) pingsSent_.erase(sent);
          std::uint32_t& answered = pingAnswers_[window];
          answered = std::max(answered, token);
        }
      }
    }
    // libxcb hands over each event as malloc'd memory that the caller must free.
    std::free(event);
  }
}

std::optional<X11KeyboardLayout> X11InputConnection::currentLayout() {
  std::lock_guard guard(lock_);
  // The state's reply comes after every event sent before it, so a change made by another client
  // before this call is seen here.
  XReply<xcb_xkb_get_state_reply_t> state(
      xcb_xkb_get_state_reply(connection_,
                              xcb_xkb_get_state(connection_, static_cast<xcb_xkb_device_spec_t>(keyboardDevice_)),
                              nullptr));
  drainEvents();
  if (!state) return std::nullopt;
  // If the read fails, the stale mark stays set and nothing is returned, so the next call tries
  // again and an outdated keymap is not handed out.
  if (keymapStale_ || !keymap_) {
    xkb_keymap* keymap = xkb_x11_keymap_new_from_device(context_, connection_, keyboardDevice_,
                                                        XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) return std::nullopt;
    keymap_.reset(keymap, KeymapDeleter{});
    keymapStale_ = false;
  }
  std::uint32_t group = state->group;
  xkb_layout_index_t layouts = xkb_keymap_num_layouts(keymap_.get());
  // The server's group can lie beyond the layouts the keymap has, and it is wrapped into range:
  // with 2 layouts, group 3 becomes 1. With no layouts it is left alone, as there is nothing to
  // divide by.
  if (layouts > 0 && group >= layouts) group %= layouts;
  // The digest walks the whole key table, so it is kept until the keymap or group changes.
  // Comparing pointers is enough, because a new keymap is made while the old one is still held and
  // so has another address.
  if (identifierOf_ != keymap_.get() || identifierGroup_ != group) {
    identifier_ = layoutIdentifier(keymap_.get(), group);
    identifierOf_ = keymap_.get();
    identifierGroup_ = group;
  }
  return X11KeyboardLayout{keymap_, group, identifier_};
}

std::string X11InputConnection::layoutIdentifier(xkb_keymap* keymap, std::uint32_t group) {
  // What the keys with a virtual key code give, so that a key code lent to a character (or any
  // other change that leaves those keys alone) keeps the identifier.
  std::uint64_t hash = 0xcbf29ce484222325;
  // Takes each value low byte first, whatever the machine's byte order. As every byte is followed
  // by a multiplication, the order of the values counts and not only which ones occur.
  auto mix = [&](std::uint64_t value) {
    for (int byte = 0; byte < 8; ++byte) {
      hash ^= (value >> (8 * byte)) & 0xff;
      hash *= 0x100000001b3;
    }
  };
  for (const X11KeyCodeMapping& key : x11KeyCodeTable()) {
    xkb_keycode_t code = key.x11KeyCode();
    xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, code, group);
    for (xkb_level_index_t level = 0; level < levels; ++level) {
      const xkb_keysym_t* syms = nullptr;
      int count = xkb_keymap_key_get_syms_by_level(keymap, code, group, level, &syms);
      // Key code and level go in before the keysyms, so the same keysym moved to another key or
      // level changes the digest, and a level without keysyms still counts.
      mix(code);
      mix(level);
      for (int i = 0; i < count; ++i) mix(syms[i]);
    }
  }
  const char* name = xkb_keymap_layout_get_name(keymap, group);
  return fmt::format("{} #{} {:016x}", name ? name : "", group, hash);
}

// Builds a table from keysym to key on the first question about a keymap, then answers from it.
// The two maps keep plain and shifted places apart until the end, so that a plain key wins even
// when its key code is higher.
std::optional<X11KeyPlace> X11InputConnection::placeOf(const X11KeyboardLayout& layout, std::uint32_t keysym) {
  std::lock_guard guard(lock_);
  xkb_keymap* keymap = layout.keymap.get();
  if (!keymap) return std::nullopt;
  if (placesOf_ != keymap) {
    places_.clear();
    placesOf_ = keymap;
    xkb_mod_index_t shiftIndex = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
    xkb_mod_mask_t shift = shiftIndex == XKB_MOD_INVALID ? 0 : xkb_mod_mask_t{1} << shiftIndex;
    Places shifted;
    // Capped at 255 because core key codes, and X11KeyPlace::keyCode, are one byte.
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap) && code <= 255;
         ++code) {
      for (xkb_level_index_t level = 0; level < 2; ++level) {
        const xkb_keysym_t* syms = nullptr;
        // Levels that give no keysym or several at once are passed over: one press of such a key
        // would not type exactly the one asked for.
        if (xkb_keymap_key_get_syms_by_level(keymap, code, layout.group, level, &syms) != 1) continue;
        xkb_mod_mask_t masks[8];
        std::size_t count = xkb_keymap_key_get_mods_for_level(keymap, code, layout.group, level, masks, 8);
        // The level must be reached by exactly no modifiers, or by exactly Shift. A key whose
        // second level needs another modifier is left out, since the caller is only told whether
        // to hold Shift.
        xkb_mod_mask_t wanted = level == 0 ? 0 : shift;
        bool reachable = false;
        for (std::size_t i = 0; i < count; ++i) reachable = reachable || masks[i] == wanted;
        if (!reachable || (level == 1 && shift == 0)) continue;
        // The lowest key code without Shift wins, then the lowest with it.
        auto& into = level == 0 ? places_ : shifted;
        // emplace() keeps the first entry, and key codes rise, so the lowest one stays.
        into.emplace(syms[0], X11KeyPlace{static_cast<std::uint8_t>(code), level == 1});
      }
    }
    // merge() moves only keysyms not yet present. If a keysym is on key 20 with Shift and on key
    // 60 without, places_ keeps key 60 and the shifted entry stays behind in `shifted`, to be
    // wiped with it.
    places_.merge(shifted);
  }
  auto found = places_.find(keysym);
  if (found == places_.end()) return std::nullopt;
  return found->second;
}

void X11InputConnection::movePointer(std::int16_t x, std::int16_t y) {
  std::lock_guard guard(lock_);
  // Detail 0 makes the position absolute on the given root window. XTest reads the time argument
  // as a delay, and XCB_CURRENT_TIME is 0, so this and the calls below add none.
  xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen_->root, x, y, 0);
}

void X11InputConnection::button(std::uint8_t button, bool press) {
  std::lock_guard guard(lock_);
  xcb_test_fake_input(connection_, press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME,
                      XCB_WINDOW_NONE, 0, 0, 0);
}

void X11InputConnection::key(std::uint8_t keyCode, bool press) {
  std::lock_guard guard(lock_);
  xcb_test_fake_input(connection_, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keyCode, XCB_CURRENT_TIME, XCB_WINDOW_NONE,
                      0, 0, 0);
}

// Takes in queued events first, so that a caller who only sends does not let them pile up.
bool X11InputConnection::flush() {
  std::lock_guard guard(lock_);
  drainEvents();
  return xcb_flush(connection_) > 0 && xcb_connection_has_error(connection_) == 0;
}

// The focus itself is of no interest: the server handles a connection's requests in order, so a
// reply to this one means that those queued before it have been handled. Without a reply the
// connection is broken.
bool X11InputConnection::sync() {
  std::lock_guard guard(lock_);
  XReply<xcb_get_input_focus_reply_t> focus(
      xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  return focus != nullptr;
}

std::optional<Point> X11InputConnection::pointerLocation() {
  std::lock_guard guard(lock_);
  XReply<xcb_query_pointer_reply_t> pointer(
      xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, screen_->root), nullptr));
  // With the pointer on another screen of the display, its coordinates would not belong to this
  // root window.
  if (!pointer || !pointer->same_screen) return std::nullopt;
  return Point{double(pointer->root_x), double(pointer->root_y)};
}

std::optional<X11InputConnection::KeyboardMapping> X11InputConnection::keyboardMapping() {
  std::lock_guard guard(lock_);
  const xcb_setup_t* setup = xcb_get_setup(connection_);
  // Both ends are included: key codes 8 to 255 make 248.
  std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  XReply<xcb_get_keyboard_mapping_reply_t> reply(
      xcb_get_keyboard_mapping_reply(connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, count),
                                     nullptr));
  if (!reply) return std::nullopt;
  xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
  int length = xcb_get_keyboard_mapping_keysyms_length(reply.get());
  KeyboardMapping mapping{setup->min_keycode, reply->keysyms_per_keycode, Keysyms(keysyms, keysyms + length)};
  // It holds what spare key codes were lent, a password's characters among them.
  OPENSSL_cleanse(keysyms, std::size_t(std::max(length, 0)) * sizeof(xcb_keysym_t));
  return mapping;
}

std::optional<bool> X11InputConnection::holdsFocus(std::uint32_t window) {
  std::lock_guard guard(lock_);
  // Must come before the cached answer is used, as an event already waiting on the socket may end
  // the trust in it.
  drainEvents(true);
  // The counter rises only while the answer comes from the cache. After the server was asked,
  // looks 1 to 15 are answered here and the 16th asks again.
  if (window == focusWatched_ && focusInside_ && ++focusTrusted_ < kFocusTrustedLooks) return true;
  if (window != focusWatched_) {
    const std::uint32_t none = 0;
    // Only one window is watched at a time; events of the earlier one are turned off so that they
    // do not keep arriving.
    if (focusWatched_ != XCB_WINDOW_NONE) {
      xcb_change_window_attributes(connection_, focusWatched_, XCB_CW_EVENT_MASK, &none);
    }
    // Heard of before the focus is looked at: a change after the look is never missed.
    const std::uint32_t events = XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &events);
    focusWatched_ = window;
  }
  std::optional<X11FocusPlace> place = x11InputFocusPlace(connection_, screen_->root, window,
                                                          {wmProtocols_, takeFocus_});
  if (!place) return std::nullopt;
  // Focus on another window of the client changes without a word to this one: looked at each time.
  focusInside_ = *place == X11FocusPlace::inside;
  focusTrusted_ = 0;
  // A focus the client placed on a window of its own counts as held, but as focusInside_ is false
  // then, the next look asks the server again.
  return *place != X11FocusPlace::elsewhere;
}

std::optional<std::uint32_t> X11InputConnection::focusedPingTarget() {
  std::lock_guard guard(lock_);
  XReply<xcb_get_input_focus_reply_t> focus(
      xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  if (!focus) return std::nullopt;
  // A toolkit may keep the focus on a window of its own inside the client's: the client window is
  // the nearest that says which protocols it speaks.
  for (xcb_window_t at = focus->focus; at != XCB_NONE && at != XCB_INPUT_FOCUS_POINTER_ROOT && at != screen_->root;) {
    XReply<xcb_get_property_reply_t> protocols(
        xcb_get_property_reply(connection_, xcb_get_property(connection_, 0, at, wmProtocols_, XCB_ATOM_ATOM, 0, 32),
                               nullptr));
    if (protocols && protocols->format == 32 && xcb_get_property_value_length(protocols.get()) > 0) {
      const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(protocols.get()));
      // The length is in bytes, and format 32 means four bytes for each atom.
      const int count = xcb_get_property_value_length(protocols.get()) / 4;
      if (std::find(atoms, atoms + count, ping_) != atoms + count) return at;
      return std::nullopt;
    }
    XReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, at), nullptr));
    if (!tree) return std::nullopt;
    at = tree->parent;
  }
  return std::nullopt;
}

// Tokens sent to one window should rise, since an answer also settles every lower token
// outstanding there.
void X11InputConnection::ping(std::uint32_t window, std::uint32_t token) {
  std::lock_guard guard(lock_);
  if (!watchingPings_) {
    // Answers go to the root window, to those who watch its children.
    const std::uint32_t events = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    // Queued ahead of the first ping, so the server is already reporting to this connection when
    // the answer comes.
    xcb_change_window_attributes(connection_, screen_->root, XCB_CW_EVENT_MASK, &events);
    watchingPings_ = true;
  }
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = wmProtocols_;
  message.data.data32[0] = ping_;
  message.data.data32[1] = token;
  message.data.data32[2] = window;
  // With an empty event mask the message goes to the client that created the window, whatever
  // events it selected.
  xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
  // Recorded after the send is queued, yet before an answer can be looked at, because draining
  // needs the same lock.
  pingsSent_[window].insert(token);
}

// Hands over the collected answers and starts again from an empty map, so each is reported once.
// It sends nothing: a ping still in the queue needs flush() first.
std::map<std::uint32_t, std::uint32_t> X11InputConnection::takePingAnswers() {
  std::lock_guard guard(lock_);
  drainEvents(true);
  return std::exchange(pingAnswers_, {});
}

void X11InputConnection::stopWatchingPings() {
  std::lock_guard guard(lock_);
  if (!watchingPings_) return;
  const std::uint32_t events = XCB_EVENT_MASK_NO_EVENT;
  xcb_change_window_attributes(connection_, screen_->root, XCB_CW_EVENT_MASK, &events);
  xcb_flush(connection_);
  watchingPings_ = false;
  // Answers that have already arrived are taken in while their tokens are still known, and stay
  // for takePingAnswers(). Clearing the tokens then makes later ones count for nothing.
  drainEvents(true);
  pingsSent_.clear();
}

// The request carries the number of keysyms in one byte, so an empty list or one of more than 255
// is ignored without a word.
void X11InputConnection::setKeysyms(std::uint8_t keyCode, std::span<const std::uint32_t> keysyms) {
  if (keysyms.empty() || keysyms.size() > 255) return;
  std::lock_guard guard(lock_);
  xcb_change_keyboard_mapping(connection_, 1, keyCode, static_cast<std::uint8_t>(keysyms.size()), keysyms.data());
}

}  // namespace quillmere
