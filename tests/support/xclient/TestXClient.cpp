// A small X client for the X11 tests: it shows the windows its arguments describe, prints
// "ready" and their window IDs on one line, and lives until its standard input closes.
//
//   quillmere_test_x_client --window title=Inbox,class=mail.Mail,x=100,y=80,w=640,h=480 ...
//
// Window keys: title, class (instance.Class), x, y, w, h, type (normal, dialog, utility, dock,
// desktop, notification), colour (RRGGBB), icon (side of a square icon, set in pieces when it is
// larger than one request may be), strut-top and strut-bottom (reserve that many pixels along the
// whole edge), fixed (minimum = maximum size), nopid (no _NET_WM_PID), touch (write the title again,
// unchanged, every that many milliseconds), record (print what the window receives, below), ping
// (lists _NET_WM_PING in WM_PROTOCOLS and answers pings in turn with the other events), busy=MS (the
// whole client sleeps that many milliseconds whenever events arrive, then handles all that came
// meanwhile, as a program busy with other work does), editor (records, and edits a text of its own
// as a text editor does, below), repaint=MS (fills the window with another shade every that many
// milliseconds, as a video or a game does), steal=MS (takes the input focus every that many
// milliseconds, as XSetInputFocus does), takefocus (takes the focus on its own terms: the input
// hint false and WM_TAKE_FOCUS listed; asked to take it, the client gives the focus to a small
// window of its own outside this one, which records as this one does).
//
// A recording window prints one line per event, as it happens, translating keys with the keymap
// in force (read again whenever the server says it changed, as toolkits do):
//   focus-in WINDOW
//   button-press WINDOW BUTTON X Y TIME, button-release ... (X and Y inside the window)
//   key-press WINDOW KEYCODE KEYSYM-NAME STATE TIME, key-release ...
//
// An editor window keeps a text: a key that gives a letter or a digit adds it, Ctrl+A selects it
// all (the next letter or paste replaces it), Ctrl+C takes the CLIPBOARD with what is selected, and
// Ctrl+V pastes as toolkits do, between other events: it asks the CLIPBOARD's owner for TARGETS,
// and once that answer comes for UTF8_STRING, and inserts that answer when it comes. It answers
// requests for its own copy (TARGETS, UTF8_STRING) whoever asks, itself included, and prints:
//   copied WINDOW TEXT    (what Ctrl+C copied, once the editor owns the CLIPBOARD)
//   pasted WINDOW TEXT    (what a paste inserted)
//   text WINDOW TEXT      (the whole text, after each change)

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
// The XKB header names a member "explicit", which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using Spec = std::map<std::string, std::string>;

Spec parseSpec(const std::string& text) {
  Spec spec;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    std::size_t equals = item.find('=');
    if (!item.empty()) spec[item.substr(0, equals)] = equals == std::string::npos ? "" : item.substr(equals + 1);
    start = end + 1;
  }
  return spec;
}

std::string value(const Spec& spec, const std::string& key, const std::string& fallback) {
  auto found = spec.find(key);
  return found == spec.end() ? fallback : found->second;
}

int number(const Spec& spec, const std::string& key, int fallback) {
  return std::stoi(value(spec, key, std::to_string(fallback)));
}

struct Editor {
  std::string text;
  bool allSelected = false;
  xcb_timestamp_t pasteTime = XCB_CURRENT_TIME;
};

class Client {
 public:
  Client() {
    connection_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection_)) {
      std::fprintf(stderr, "cannot open the display\n");
      std::exit(2);
    }
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    wmProtocols_ = atom("WM_PROTOCOLS");
    ping_ = atom("_NET_WM_PING");
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    utf8String_ = atom("UTF8_STRING");
    pasteProperty_ = atom("_TEST_CLIENT_PASTE");
    takeFocus_ = atom("WM_TAKE_FOCUS");
  }
  ~Client() {
    if (keymap_) xkb_keymap_unref(keymap_);
    if (context_) xkb_context_unref(context_);
    xcb_disconnect(connection_);
  }

  xcb_atom_t atom(const char* name) {
    auto cookie = xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection_, cookie, nullptr);
    xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
  }

  void set(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, int format, const void* data, std::size_t count) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, property, type, static_cast<std::uint8_t>(format),
                        static_cast<std::uint32_t>(count), data);
  }

  xcb_window_t create(const Spec& spec) {
    int x = number(spec, "x", 50), y = number(spec, "y", 50), w = number(spec, "w", 300), h = number(spec, "h", 200);
    std::uint32_t colour = static_cast<std::uint32_t>(std::stoul(value(spec, "colour", "3060c0"), nullptr, 16));
    xcb_window_t window = xcb_generate_id(connection_);
    const std::uint32_t values[] = {colour, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen_->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                      values);

    std::string title = value(spec, "title", "");
    set(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, title.data(), title.size());
    set(window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, title.data(), title.size());
    std::string classes = value(spec, "class", "testclient.TestClient");
    std::size_t dot = classes.find('.');
    std::string wmClass = classes.substr(0, dot) + '\0' +
                          (dot == std::string::npos ? classes : classes.substr(dot + 1)) + '\0';
    set(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, wmClass.data(), wmClass.size());
    if (!spec.count("nopid")) {
      std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
      set(window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, &pid, 1);
    }
    std::string type = value(spec, "type", "normal");
    for (auto& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    xcb_atom_t typeAtom = atom(("_NET_WM_WINDOW_TYPE_" + type).c_str());
    set(window, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, &typeAtom, 1);

    // WM_NORMAL_HINTS: the place and size were chosen by the user, so the window manager keeps them.
    std::uint32_t hints[18] = {};
    hints[0] = 1 | 2;  // USPosition, USSize
    hints[1] = static_cast<std::uint32_t>(x);
    hints[2] = static_cast<std::uint32_t>(y);
    hints[3] = static_cast<std::uint32_t>(w);
    hints[4] = static_cast<std::uint32_t>(h);
    if (spec.count("fixed")) {
      hints[0] |= 16 | 32;  // PMinSize, PMaxSize
      hints[5] = hints[7] = static_cast<std::uint32_t>(w);
      hints[6] = hints[8] = static_cast<std::uint32_t>(h);
    }
    set(window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, hints, 18);

    int top = number(spec, "strut-top", 0), bottom = number(spec, "strut-bottom", 0);
    if (top > 0 || bottom > 0) {
      std::uint32_t width = screen_->width_in_pixels;
      std::uint32_t strut[12] =
          {0, 0,        static_cast<std::uint32_t>(top), static_cast<std::uint32_t>(bottom), 0, 0, 0, 0, 0, width - 1,
           0, width - 1};
      set(window, atom("_NET_WM_STRUT_PARTIAL"), XCB_ATOM_CARDINAL, 32, strut, 12);
    }
    if (int side = number(spec, "icon", 0); side > 0) {
      std::vector<std::uint32_t> icon{static_cast<std::uint32_t>(side), static_cast<std::uint32_t>(side)};
      icon.resize(2 + static_cast<std::size_t>(side) * side, 0xff000000u | colour);
      // A 4096-pixel icon (64 MiB) is more than one request may carry; the server copies what it
      // holds at every piece appended, so the pieces are as large as it takes.
      const std::size_t piece = xcb_get_maximum_request_length(connection_) - 16;
      for (std::size_t at = 0; at < icon.size(); at += piece) {
        xcb_change_property(connection_, at == 0 ? XCB_PROP_MODE_REPLACE : XCB_PROP_MODE_APPEND, window,
                            atom("_NET_WM_ICON"), XCB_ATOM_CARDINAL, 32,
                            static_cast<std::uint32_t>(std::min(piece, icon.size() - at)), icon.data() + at);
      }
    }
    std::vector<xcb_atom_t> protocols;
    if (spec.count("ping")) protocols.push_back(ping_);
    if (spec.count("takefocus")) {
      protocols.push_back(takeFocus_);
      // WM_HINTS: the input hint given, and false.
      const std::uint32_t hints[9] = {1, 0};
      set(window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, hints, 9);
      focusProxy_ = xcb_generate_id(connection_);
      const std::uint32_t proxyValues[] = {1};
      xcb_create_window(connection_, XCB_COPY_FROM_PARENT, focusProxy_, screen_->root, -10, -10, 1, 1, 0,
                        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_OVERRIDE_REDIRECT, proxyValues);
      if (spec.count("record")) record(focusProxy_);
      xcb_map_window(connection_, focusProxy_);
    }
    if (!protocols.empty()) set(window, wmProtocols_, XCB_ATOM_ATOM, 32, protocols.data(), protocols.size());
    if (int every = number(spec, "steal", 0); every > 0) stealing_.push_back({window, every, {}});
    busyMilliseconds_ = std::max(busyMilliseconds_, number(spec, "busy", 0));
    if (int every = number(spec, "touch", 0); every > 0) touched_.push_back({window, title, every});
    if (int every = number(spec, "repaint", 0); every > 0) {
      xcb_gcontext_t context = xcb_generate_id(connection_);
      xcb_create_gc(connection_, context, window, 0, nullptr);
      repainted_.push_back({window, context, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), every});
    }
    if (spec.count("record") || spec.count("editor")) record(window);
    if (spec.count("editor")) editors_[window] = Editor{};
    xcb_map_window(connection_, window);
    return window;
  }

  void record(xcb_window_t window) {
    const std::uint32_t events = XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_KEY_PRESS |
                                 XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                                 XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_FOCUS_CHANGE;
    xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &events);
    if (context_) return;
    if (!xkb_x11_setup_xkb_extension(connection_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &xkbEventBase_, nullptr)) {
      std::fprintf(stderr, "no XKB\n");
      std::exit(2);
    }
    context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    device_ = xkb_x11_get_core_keyboard_device_id(connection_);
    const std::uint16_t changes = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    const std::uint16_t parts = 0xff;
    xcb_xkb_select_events(connection_, static_cast<xcb_xkb_device_spec_t>(device_), changes, 0, changes, parts, parts,
                          nullptr);
    readKeymap();
  }

  void readKeymap() {
    if (keymap_) xkb_keymap_unref(keymap_);
    keymap_ = xkb_x11_keymap_new_from_device(context_, connection_, device_, XKB_KEYMAP_COMPILE_NO_FLAGS);
    changedKeys_.clear();
  }

  // A few changed key codes are read as the core mapping says, in one round trip: compiling the
  // whole keymap at every change (a typist lends a key code per character) made this window fall
  // behind, and a press read late is named by a keymap that has moved on.
  void readChangedKeys(xcb_keycode_t first, std::uint8_t count) {
    auto reply = xcb_get_keyboard_mapping_reply(connection_, xcb_get_keyboard_mapping(connection_, first, count),
                                                nullptr);
    if (!reply) return;
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(reply);
    const std::size_t perKey = reply->keysyms_per_keycode;
    for (std::size_t key = 0; key < count; ++key) {
      changedKeys_[static_cast<std::uint8_t>(first + key)] = std::vector<xcb_keysym_t>(symbols + key * perKey,
                                                                                       symbols + (key + 1) * perKey);
    }
    std::free(reply);
  }

  // Core mapping columns: two per group, the second for Shift; a missing upper one is the lower.
  static xkb_keysym_t coreKeysym(const std::vector<xcb_keysym_t>& columns, std::uint16_t state) {
    const std::size_t group = (state >> 13) & 3;
    const std::size_t lower = group * 2 < columns.size() ? group * 2 : 0;
    const std::size_t chosen = lower + ((state & XCB_MOD_MASK_SHIFT) ? 1 : 0);
    if (chosen < columns.size() && columns[chosen] != 0) return columns[chosen];
    return lower < columns.size() ? columns[lower] : 0;
  }

  // The keysym the key gives in the state the event carries (core modifiers, and the group in bits
  // 13 and 14).
  std::string keysymName(std::uint8_t keyCode, std::uint16_t state) {
    if (!keymap_) return "?";
    xkb_keysym_t keysym = 0;
    if (auto changed = changedKeys_.find(keyCode); changed != changedKeys_.end()) {
      keysym = coreKeysym(changed->second, state);
    } else {
      xkb_state* keyState = xkb_state_new(keymap_);
      xkb_state_update_mask(keyState, state & 0xff, 0, 0, 0, 0, (state >> 13) & 3);
      keysym = xkb_state_key_get_one_sym(keyState, keyCode);
      xkb_state_unref(keyState);
    }
    char name[64];
    if (xkb_keysym_get_name(keysym, name, sizeof name) < 0) return "?";
    return name;
  }

  // Sends a ping back to the root window, as toolkits do, once every event before it is handled.
  void answerPing(xcb_client_message_event_t* message) {
    if (message->type != wmProtocols_ || message->data.data32[0] != ping_) return;
    xcb_client_message_event_t answer = *message;
    answer.response_type = XCB_CLIENT_MESSAGE;
    answer.window = screen_->root;
    xcb_send_event(connection_, 0, screen_->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&answer));
    xcb_flush(connection_);
  }

  void say(const char* what, xcb_window_t window, const std::string& text) {
    std::printf("%s %u %s\n", what, window, text.c_str());
    std::fflush(stdout);
  }

  // What an editor window makes of a key press.
  void edit(xcb_window_t window, Editor& editor, const xcb_key_press_event_t& key) {
    const std::string name = keysymName(key.detail, key.state);
    if (name.size() != 1 || !std::isalnum(static_cast<unsigned char>(name[0]))) return;
    if (!(key.state & XCB_MOD_MASK_CONTROL)) {
      insert(window, editor, name);
      return;
    }
    switch (name[0]) {
      case 'a':
        editor.allSelected = true;
        break;
      case 'c':
        copied_ = editor.allSelected ? editor.text : std::string();
        xcb_set_selection_owner(connection_, window, clipboard_, key.time);
        // Said once the server has made it the owner.
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
        say("copied", window, copied_);
        break;
      case 'v':
        // Asked now, answered between the events that come after.
        xcb_convert_selection(connection_, window, clipboard_, targets_, pasteProperty_, key.time);
        editor.pasteTime = key.time;
        break;
      default:
        break;
    }
    xcb_flush(connection_);
  }

  void insert(xcb_window_t window, Editor& editor, const std::string& text) {
    if (editor.allSelected) editor.text.clear();
    editor.allSelected = false;
    editor.text += text;
    say("text", window, editor.text);
  }

  // Answers a request for the editor's copy.
  void answer(const xcb_selection_request_event_t& request) {
    xcb_selection_notify_event_t reply{};
    reply.response_type = XCB_SELECTION_NOTIFY;
    reply.time = request.time;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.property = request.property;
    if (request.target == targets_) {
      const std::array<xcb_atom_t, 2> offered{targets_, utf8String_};
      set(request.requestor, request.property, XCB_ATOM_ATOM, 32, offered.data(), offered.size());
    } else if (request.target == utf8String_) {
      set(request.requestor, request.property, utf8String_, 8, copied_.data(), copied_.size());
    } else {
      reply.property = XCB_ATOM_NONE;
    }
    xcb_send_event(connection_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&reply));
    xcb_flush(connection_);
  }

  // The owner's answer to a paste's request: the targets lead to the text, the text is inserted.
  void pasteAnswered(const xcb_selection_notify_event_t& notice) {
    auto editor = editors_.find(notice.requestor);
    if (editor == editors_.end() || notice.property == XCB_ATOM_NONE) return;
    if (notice.target == targets_) {
      xcb_delete_property(connection_, notice.requestor, notice.property);
      xcb_convert_selection(connection_, notice.requestor, clipboard_, utf8String_, pasteProperty_,
                            editor->second.pasteTime);
      xcb_flush(connection_);
      return;
    }
    auto* value = xcb_get_property_reply(connection_,
                                         xcb_get_property(connection_, 1, notice.requestor, notice.property,
                                                          XCB_ATOM_ANY, 0, 1 << 20),
                                         nullptr);
    if (!value) return;
    std::string text(static_cast<const char*>(xcb_get_property_value(value)),
                     static_cast<std::size_t>(xcb_get_property_value_length(value)));
    std::free(value);
    say("pasted", notice.requestor, text);
    insert(notice.requestor, editor->second, text);
  }

  void report(xcb_generic_event_t* event) {
    std::uint8_t type = event->response_type & 0x7f;
    if (type == XCB_SELECTION_REQUEST) {
      answer(*reinterpret_cast<xcb_selection_request_event_t*>(event));
      return;
    }
    if (type == XCB_SELECTION_NOTIFY) {
      pasteAnswered(*reinterpret_cast<xcb_selection_notify_event_t*>(event));
      return;
    }
    if (type == XCB_CLIENT_MESSAGE) {
      auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
      if (message->type == wmProtocols_ && message->data.data32[0] == takeFocus_ && focusProxy_ != XCB_WINDOW_NONE) {
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_PARENT, focusProxy_, message->data.data32[1]);
        xcb_flush(connection_);
        return;
      }
      answerPing(message);
      return;
    }
    if (context_ && type == xkbEventBase_) {
      auto* map = reinterpret_cast<xcb_xkb_map_notify_event_t*>(event);
      if (map->xkbType == XCB_XKB_MAP_NOTIFY && (map->changed & XCB_XKB_MAP_PART_KEY_SYMS) && map->nKeySyms > 0 &&
          map->nKeySyms <= 8) {
        readChangedKeys(map->firstKeySym, map->nKeySyms);
      } else {
        readKeymap();
      }
      return;
    }
    char line[256] = {};
    switch (type) {
      case XCB_FOCUS_IN: {
        auto* focus = reinterpret_cast<xcb_focus_in_event_t*>(event);
        if (focus->mode == XCB_NOTIFY_MODE_NORMAL) std::snprintf(line, sizeof line, "focus-in %u", focus->event);
        break;
      }
      case XCB_BUTTON_PRESS:
      case XCB_BUTTON_RELEASE: {
        auto* button = reinterpret_cast<xcb_button_press_event_t*>(event);
        std::snprintf(line, sizeof line, "%s %u %u %d %d %u",
                      type == XCB_BUTTON_PRESS ? "button-press" : "button-release", button->event, button->detail,
                      button->event_x, button->event_y, button->time);
        break;
      }
      case XCB_KEY_PRESS:
      case XCB_KEY_RELEASE: {
        auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
        std::snprintf(line, sizeof line, "%s %u %u %s %u %u", type == XCB_KEY_PRESS ? "key-press" : "key-release",
                      key->event, key->detail, keysymName(key->detail, key->state).c_str(), key->state, key->time);
        break;
      }
      default:
        break;
    }
    if (line[0]) {
      std::printf("%s\n", line);
      std::fflush(stdout);
    }
    if (type == XCB_KEY_PRESS) {
      auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
      if (auto editor = editors_.find(key->event); editor != editors_.end()) edit(key->event, editor->second, *key);
    }
  }

  // Gives the focus to each stealing window whose time has come; milliseconds until the next one
  // (-1: none steals).
  int steal() {
    const auto now = std::chrono::steady_clock::now();
    int until = -1;
    for (auto& stealing : stealing_) {
      if (now >= stealing.next) {
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_PARENT, stealing.window, XCB_CURRENT_TIME);
        xcb_flush(connection_);
        stealing.next = now + std::chrono::milliseconds(stealing.every);
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(stealing.next - now).count();
      until = until < 0 ? static_cast<int>(left) : std::min(until, static_cast<int>(left));
    }
    return until;
  }

  // Until standard input closes or says "quit"; the server paints the windows' backgrounds.
  void serve() {
    xcb_flush(connection_);
    pollfd watched[2] = {{0, POLLIN, 0}, {xcb_get_file_descriptor(connection_), POLLIN, 0}};
    int every = -1;
    for (const auto& touched : touched_) every = every < 0 ? touched.every : std::min(every, touched.every);
    for (const auto& painted : repainted_) every = every < 0 ? painted.every : std::min(every, painted.every);
    while (true) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        report(event);
        std::free(event);
      }
      if (xcb_connection_has_error(connection_)) return;
      const int stealsIn = steal();
      const int wait = stealsIn < 0 ? every : every < 0 ? stealsIn : std::min(every, stealsIn);
      const int ready = ::poll(watched, 2, wait);
      if (ready < 0) continue;
      if (ready == 0 && every >= 0 && (stealsIn < 0 || every <= stealsIn)) {
        for (const auto& touched : touched_) {
          set(touched.window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, touched.title.data(), touched.title.size());
        }
        for (auto& painted : repainted_) repaint(painted);
        xcb_flush(connection_);
        continue;
      }
      if (watched[1].revents && busyMilliseconds_ > 0) ::usleep(static_cast<useconds_t>(busyMilliseconds_) * 1000);
      if (watched[0].revents) {
        char buffer[64];
        ssize_t got = ::read(0, buffer, sizeof buffer);
        if (got <= 0 || std::string(buffer, static_cast<std::size_t>(got)).find("quit") != std::string::npos) return;
      }
    }
  }

  void flush() { xcb_flush(connection_); }

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  // Set up by the first recording window.
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  // Key codes whose symbols changed since the keymap was read, by their core mapping.
  std::map<std::uint8_t, std::vector<xcb_keysym_t>> changedKeys_;
  std::int32_t device_ = -1;
  std::uint8_t xkbEventBase_ = 0;
  int busyMilliseconds_ = 0;
  xcb_atom_t wmProtocols_ = XCB_ATOM_NONE;
  xcb_atom_t ping_ = XCB_ATOM_NONE;
  xcb_atom_t clipboard_ = XCB_ATOM_NONE;
  xcb_atom_t targets_ = XCB_ATOM_NONE;
  xcb_atom_t utf8String_ = XCB_ATOM_NONE;
  xcb_atom_t pasteProperty_ = XCB_ATOM_NONE;
  std::map<xcb_window_t, Editor> editors_;
  // What the last Ctrl+C of an editor copied.
  std::string copied_;
  xcb_atom_t takeFocus_ = XCB_ATOM_NONE;
  // Where a window that takes the focus itself puts it.
  xcb_window_t focusProxy_ = XCB_WINDOW_NONE;
  struct Stealing {
    xcb_window_t window;
    int every;
    std::chrono::steady_clock::time_point next;
  };
  std::vector<Stealing> stealing_;
  struct Touched {
    xcb_window_t window;
    std::string title;
    int every;
  };
  std::vector<Touched> touched_;
  struct Repainted {
    xcb_window_t window;
    xcb_gcontext_t context;
    std::uint16_t width, height;
    int every;
    std::uint8_t shade = 0;
  };
  std::vector<Repainted> repainted_;

  void repaint(Repainted& painted) {
    painted.shade = static_cast<std::uint8_t>(painted.shade + 16);
    const std::uint32_t colour = 0x204060u | std::uint32_t(painted.shade) << 16;
    xcb_change_gc(connection_, painted.context, XCB_GC_FOREGROUND, &colour);
    const xcb_rectangle_t whole{0, 0, painted.width, painted.height};
    xcb_poly_fill_rectangle(connection_, painted.window, painted.context, 1, &whole);
  }
};

}  // namespace

int main(int argc, char** argv) {
  Client client;
  std::string line = "ready";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) != "--window") continue;
    line += " " + std::to_string(client.create(parseSpec(argv[i + 1])));
  }
  client.flush();
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  client.serve();
  return 0;
}
