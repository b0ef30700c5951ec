#include "platform/linux/X11HotKeyRegistry.h"

#include <fmt/format.h>
#include <xcb/xcb.h>
// The XKB header names a member "explicit", which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/SystemLog.h"
#include "platform/linux/X11DisplayConnection.h"
#include "platform/linux/X11KeyCodes.h"
#include "platform/linux/X11Replies.h"

namespace quillmere {
namespace {

constexpr std::uint8_t kBadAccessCode = 10;
constexpr xcb_keysym_t kNumLockKeysym = 0xff7f;

constexpr std::pair<std::uint32_t, std::uint16_t> kModifierMasks[] = {
    {hot_key_modifiers::shift, XCB_MOD_MASK_SHIFT},
    {hot_key_modifiers::control, XCB_MOD_MASK_CONTROL},
    {hot_key_modifiers::option, XCB_MOD_MASK_1},
    {hot_key_modifiers::command, XCB_MOD_MASK_4},
};

std::uint16_t x11Modifiers(std::uint32_t modifiers) {
  std::uint16_t mask = 0;
  for (auto [ours, theirs] : kModifierMasks) {
    if (modifiers & ours) mask |= theirs;
  }
  return mask;
}

// Nothing when the state holds a modifier that no combination uses.
std::optional<std::uint32_t> hotKeyModifiers(std::uint16_t state) {
  std::uint32_t modifiers = 0;
  for (auto [ours, theirs] : kModifierMasks) {
    if (state & theirs) {
      modifiers |= ours;
      state &= static_cast<std::uint16_t>(~theirs);
    }
  }
  if (state != 0) return std::nullopt;
  return modifiers;
}

}  // namespace

bool X11KeyPressFilter::isNewPress(bool press, std::uint8_t keyCode, std::uint32_t time) {
  KeyState& key = keys_[keyCode];
  if (!press) {
    key = {false, true, time};
    return false;
  }
  bool repeat = key.down || (!detectableAutoRepeat_ && key.released && key.releaseTime == time);
  key = {true, false, 0};
  return !repeat;
}

struct X11HotKeyRegistry::Core {
  struct Grab {
    xcb_keycode_t keyCode = 0;
    std::vector<std::uint16_t> modifierSets;
  };

  explicit Core(std::shared_ptr<Executor> mainExecutor) : registrations(std::move(mainExecutor)) {}

  bool connected() const { return connection && !xcb_connection_has_error(connection); }

  // The modifier that Num Lock sets in this keyboard map; 0 when it sets none.
  std::uint16_t numLockMask() {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    auto modifierCookie = xcb_get_modifier_mapping(connection);
    auto keyboardCookie =
        xcb_get_keyboard_mapping(connection, setup->min_keycode,
                                 static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1));
    XReply<xcb_get_modifier_mapping_reply_t> modifierMap(
        xcb_get_modifier_mapping_reply(connection, modifierCookie, nullptr));
    XReply<xcb_get_keyboard_mapping_reply_t> keyboardMap(
        xcb_get_keyboard_mapping_reply(connection, keyboardCookie, nullptr));
    if (!modifierMap || !keyboardMap || keyboardMap->keysyms_per_keycode == 0) return 0;

    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(keyboardMap.get());
    int keysymCount = xcb_get_keyboard_mapping_keysyms_length(keyboardMap.get());
    auto isNumLock = [&](xcb_keycode_t keyCode) {
      if (keyCode < setup->min_keycode) return false;
      int first = (keyCode - setup->min_keycode) * keyboardMap->keysyms_per_keycode;
      for (int i = first; i < first + keyboardMap->keysyms_per_keycode && i < keysymCount; ++i) {
        if (keysyms[i] == kNumLockKeysym) return true;
      }
      return false;
    };

    const xcb_keycode_t* keyCodes = xcb_get_modifier_mapping_keycodes(modifierMap.get());
    int perModifier = modifierMap->keycodes_per_modifier;
    for (int modifier = 0; modifier < 8; ++modifier) {
      for (int i = 0; i < perModifier; ++i) {
        if (isNumLock(keyCodes[modifier * perModifier + i])) return static_cast<std::uint16_t>(1u << modifier);
      }
    }
    return 0;
  }

  // Releases the grabs; returns once the server has done so.
  void ungrab(xcb_keycode_t keyCode, const std::vector<std::uint16_t>& modifierSets) {
    std::vector<xcb_void_cookie_t> cookies;
    for (std::uint16_t modifierSet : modifierSets) {
      cookies.push_back(xcb_ungrab_key_checked(connection, keyCode, root, modifierSet));
    }
    for (auto cookie : cookies) std::free(xcb_request_check(connection, cookie));
  }

  void readEvents() {
    while (XReply<xcb_generic_event_t> event{xcb_wait_for_event(connection)}) {
      switch (event->response_type & 0x7f) {
        case XCB_CLIENT_MESSAGE:
          if (stopping) return;
          break;
        case XCB_KEY_PRESS:
        case XCB_KEY_RELEASE: {
          auto* key = reinterpret_cast<xcb_key_press_event_t*>(event.get());
          keyEvent((event->response_type & 0x7f) == XCB_KEY_PRESS, key->detail, key->state, key->time);
          break;
        }
        default:
          break;
      }
    }
  }

  // Without it fast synthetic strokes, which can share a timestamp, would pass for repeats.
  bool askForDetectableAutoRepeat() {
    XReply<xcb_xkb_use_extension_reply_t> extension(
        xcb_xkb_use_extension_reply(connection,
                                    xcb_xkb_use_extension(connection, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION),
                                    nullptr));
    if (!extension || !extension->supported) return false;
    constexpr std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    XReply<xcb_xkb_per_client_flags_reply_t> flags(xcb_xkb_per_client_flags_reply(
        connection, xcb_xkb_per_client_flags(connection, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
    return flags && (flags->value & flag);
  }

  void keyEvent(bool press, xcb_keycode_t keyCode, std::uint16_t state, xcb_timestamp_t time) {
    if (!pressFilter || !pressFilter->isNewPress(press, keyCode, time)) return;
    auto virtualKey = virtualKeyForX11KeyCode(keyCode);
    auto modifiers = hotKeyModifiers(state & 0xff & static_cast<std::uint16_t>(~ignoredModifiers.load()));
    if (virtualKey && modifiers) registrations.press({*virtualKey, *modifiers});
  }

  void stopReader() {
    if (!reader.joinable()) return;
    stopping = true;
    wakeX11EventReader(connection, wakeWindow);
    reader.join();
  }

  xcb_connection_t* connection = nullptr;
  xcb_window_t root = XCB_WINDOW_NONE;
  // An unmapped window of ours that the reader is woken through.
  xcb_window_t wakeWindow = XCB_WINDOW_NONE;

  HotKeyRegistrations registrations;
  std::map<HotKeyID, Grab> grabs;  // main thread

  std::atomic<std::uint16_t> ignoredModifiers{XCB_MOD_MASK_LOCK};
  std::atomic<bool> stopping{false};
  std::optional<X11KeyPressFilter> pressFilter;  // made before the reader starts, then its own
  std::thread reader;
};

X11HotKeyRegistry::X11HotKeyRegistry(std::shared_ptr<Executor> mainExecutor, std::string displayName)
    : core_(std::make_unique<Core>(std::move(mainExecutor))) {
  int screenNumber = 0;
  xcb_connection_t* connection = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    systemLog(fmt::format("Hot keys are not available: the X display \"{}\" cannot be opened.",
                          displayName.empty() ? "$DISPLAY" : displayName));
    return;
  }
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) {
    xcb_disconnect(connection);
    return;
  }
  core_->connection = connection;
  core_->root = screens.data->root;
  core_->wakeWindow = xcb_generate_id(connection);
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, core_->wakeWindow, core_->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  core_->pressFilter.emplace(core_->askForDetectableAutoRepeat());
  core_->reader = std::thread([core = core_.get()] { core->readEvents(); });
}

X11HotKeyRegistry::~X11HotKeyRegistry() {
  if (!core_->connection) return;
  core_->stopReader();
  // Closing the connection releases every grab it still holds.
  xcb_disconnect(core_->connection);
}

Result<HotKeyRegistry::HotKeyID, HotKeyRegistryError> X11HotKeyRegistry::registerHotKey(std::uint32_t virtualKey,
                                                                                        std::uint32_t modifiers,
                                                                                        std::function<void()> action) {
  HotKeyRegistrations::Combination wanted{virtualKey, modifiers & hot_key_modifiers::all};
  if (!core_->connected()) return fail(HotKeyRegistryError::failed(kStatusNoDisplay));
  auto keyCode = x11KeyCodeForVirtualKey(virtualKey);
  if (!keyCode) return fail(HotKeyRegistryError::failed(kStatusNoKeyCode));
  // X lets one client grab a combination twice, and the first release would end both.
  if (core_->registrations.holds(wanted)) return fail(HotKeyRegistryError::alreadyTaken());

  xcb_connection_t* connection = core_->connection;
  std::uint16_t numLock = core_->numLockMask();
  core_->ignoredModifiers = static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | numLock);
  std::vector<std::uint16_t> lockStates = {0, XCB_MOD_MASK_LOCK};
  if (numLock != 0) {
    lockStates.push_back(numLock);
    lockStates.push_back(static_cast<std::uint16_t>(numLock | XCB_MOD_MASK_LOCK));
  }

  std::uint16_t base = x11Modifiers(wanted.modifiers);
  std::vector<std::uint16_t> modifierSets;
  std::vector<xcb_void_cookie_t> cookies;
  for (std::uint16_t lockState : lockStates) {
    modifierSets.push_back(static_cast<std::uint16_t>(base | lockState));
    cookies.push_back(xcb_grab_key_checked(connection, 0, core_->root, modifierSets.back(), *keyCode,
                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  }
  std::vector<std::uint16_t> granted;
  std::optional<std::uint8_t> refusal;
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    XReply<xcb_generic_error_t> error(xcb_request_check(connection, cookies[i]));
    if (!error) {
      granted.push_back(modifierSets[i]);
    } else if (!refusal || error->error_code == kBadAccessCode) {
      refusal = error->error_code;
    }
  }
  if (!core_->connected()) return fail(HotKeyRegistryError::failed(kStatusNoDisplay));
  if (refusal) {
    core_->ungrab(*keyCode, granted);
    if (*refusal == kBadAccessCode) return fail(HotKeyRegistryError::alreadyTaken());
    return fail(HotKeyRegistryError::failed(*refusal));
  }

  HotKeyID id = core_->registrations.add(wanted, std::move(action));
  core_->grabs[id] = {*keyCode, std::move(modifierSets)};
  return id;
}

void X11HotKeyRegistry::unregisterHotKey(HotKeyID id) {
  core_->registrations.remove(id);
  auto grab = core_->grabs.find(id);
  if (grab == core_->grabs.end()) return;
  if (core_->connected()) core_->ungrab(grab->second.keyCode, grab->second.modifierSets);
  core_->grabs.erase(grab);
}

}  // namespace quillmere
