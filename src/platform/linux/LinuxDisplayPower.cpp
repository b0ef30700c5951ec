/*
 * Keeps the display awake, wakes it and reports its state over two channels: a private D-Bus
 * connection, opened when first needed, and an X connection opened in the constructor. A hold is
 * tried as a bus inhibition first and as an X suspension second, and holds_ remembers which, so
 * that the release undoes the right one. mutex_ covers both connections and holds_, and the
 * private helpers expect it to be held. Without the X server, extension or bus it needs, a call
 * gives an empty or false result.
 */
#include "platform/linux/LinuxDisplayPower.h"

#include <gio/gio.h>
#include <xcb/dpms.h>
#include <xcb/screensaver.h>

#include <algorithm>
#include <cstdlib>

namespace quillmere {
namespace {

constexpr const char* kScreenSaverName = "org.freedesktop.ScreenSaver";
constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";

// XCB allocates replies with malloc, so they are released with free; a null reply is not passed to
// it.
template <class Reply>
std::unique_ptr<Reply, decltype(&std::free)> owned(Reply* reply) {
  return {reply, &std::free};
}

// Whether the request went through without an error.
bool succeeded(xcb_connection_t* connection, xcb_void_cookie_t cookie) {
  // Waits for the server's verdict, so the cookie must come from a _checked request.
  xcb_generic_error_t* error = xcb_request_check(connection, cookie);
  std::free(error);
  return error == nullptr;
}

}  // namespace

LinuxDisplayPower::LinuxDisplayPower(Configuration configuration) : configuration_(std::move(configuration)) {
  if (!configuration_.useX) return;
  int screenNumber = 0;
  const std::string& name = configuration_.displayName;
  xcb_connection_t* connection = xcb_connect(name.empty() ? nullptr : name.c_str(), &screenNumber);
  // xcb_connect returns an object even on failure, and that object has to be disconnected too. x_
  // stays null then, which the X methods test for.
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  // Display ":0.1" gives screenNumber 1, so the iterator moves one step to the second screen.
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) {
    xcb_disconnect(connection);
    return;
  }
  x_ = connection;
  root_ = screens.data->root;
  // Both queries are sent before either answer is awaited, which saves a round trip. The extension
  // data belongs to XCB and must not be freed.
  xcb_prefetch_extension_data(x_, &xcb_screensaver_id);
  xcb_prefetch_extension_data(x_, &xcb_dpms_id);
  const xcb_query_extension_reply_t* screenSaver = xcb_get_extension_data(x_, &xcb_screensaver_id);
  hasScreenSaverExtension_ = screenSaver && screenSaver->present;
  const xcb_query_extension_reply_t* dpms = xcb_get_extension_data(x_, &xcb_dpms_id);
  if (dpms && dpms->present) {
    // The extension can be present on a display that cannot do DPMS, so the capability is asked
    // for as well.
    auto capable = owned(xcb_dpms_capable_reply(x_, xcb_dpms_capable(x_), nullptr));
    hasDPMS_ = capable && capable->capable;
  }
}

LinuxDisplayPower::~LinuxDisplayPower() {
  // unInhibit needs the bus connection, so bus_ is released only after the loop.
  std::lock_guard lock(mutex_);
  for (const auto& [id, kind] : holds_) {
    if (kind == HoldKind::inhibition) unInhibit(id);
  }
  // Suspensions end with the connection.
  if (x_) xcb_disconnect(x_);
  if (bus_) g_object_unref(bus_);
}

GDBusConnection* LinuxDisplayPower::bus() {
  if (bus_ && !g_dbus_connection_is_closed(bus_)) return bus_;
  if (bus_) g_object_unref(bus_);
  bus_ = nullptr;
  GError* error = nullptr;
  // Its own connection: an inhibition lasts as long as the connection that made it.
  gchar* address = configuration_.sessionBusAddress.empty()
                       ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error)
                       : g_strdup(configuration_.sessionBusAddress.c_str());
  if (address) {
    bus_ = g_dbus_connection_new_for_address_sync(address,
                                                  static_cast<GDBusConnectionFlags>(
                                                      G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                  nullptr, nullptr, &error);
    g_free(address);
  }
  // With exit-on-close set, GDBus would end the process when the bus goes away.
  if (bus_) g_dbus_connection_set_exit_on_close(bus_, FALSE);
  if (error) g_error_free(error);
  return bus_;
}

std::optional<std::uint32_t> LinuxDisplayPower::inhibit(std::string_view name) {
  GDBusConnection* connection = bus();
  if (!connection) return std::nullopt;
  // A string_view need not end in a zero byte, which the "s" format requires.
  std::string reason(name);
  // The expected type makes a reply of another shape fail the call, so the unpacking below finds
  // exactly one number. Without auto-start, a service that is not running is an error and is not
  // launched.
  GVariant* reply = g_dbus_connection_call_sync(connection, kScreenSaverName, kScreenSaverPath, kScreenSaverName,
                                                "Inhibit", g_variant_new("(ss)", applicationName, reason.c_str()),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                busTimeoutMilliseconds, nullptr, nullptr);
  if (!reply) return std::nullopt;
  std::uint32_t cookie = 0;
  g_variant_get(reply, "(u)", &cookie);
  g_variant_unref(reply);
  return cookie;
}

void LinuxDisplayPower::unInhibit(std::uint32_t cookie) {
  GDBusConnection* connection = bus();
  if (!connection) return;
  GVariant* reply = g_dbus_connection_call_sync(connection, kScreenSaverName, kScreenSaverPath, kScreenSaverName,
                                                "UnInhibit", g_variant_new("(u)", cookie), nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, busTimeoutMilliseconds, nullptr,
                                                nullptr);
  if (reply) g_variant_unref(reply);
}

// The X server counts a client's suspensions, so each true needs one matching false. Two
// suspension holds can thus be released in either order.
bool LinuxDisplayPower::setSuspended(bool suspended) {
  if (!x_ || !hasScreenSaverExtension_) return false;
  return succeeded(x_, xcb_screensaver_suspend_checked(x_, suspended ? 1 : 0));
}

std::optional<std::uint32_t> LinuxDisplayPower::holdDisplayAwake(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto cookie = inhibit(name)) {
    if (!holds_.count(*cookie)) {
      holds_.emplace(*cookie, HoldKind::inhibition);
      return cookie;
    }
    // The cookie names a suspension of ours already; give it back and suspend instead.
    unInhibit(*cookie);
  }
  if (!setSuspended(true)) return std::nullopt;
  // Suspension ids count down from the top, away from the small numbers services hand out.
  std::uint32_t id = UINT32_MAX;
  while (holds_.count(id)) --id;
  // The first suspension gets 4294967295 and a second one held beside it 4294967294.
  holds_.emplace(id, HoldKind::suspension);
  return id;
}

void LinuxDisplayPower::releaseDisplayAwake(std::uint32_t holdID) {
  std::lock_guard lock(mutex_);
  auto found = holds_.find(holdID);
  // An id that is not held is ignored, which keeps the suspensions sent and withdrawn in balance.
  if (found == holds_.end()) return;
  if (found->second == HoldKind::inhibition) {
    unInhibit(holdID);
  } else {
    setSuspended(false);
  }
  holds_.erase(found);
}

bool LinuxDisplayPower::declareUserActivity(std::string_view) {
  std::lock_guard lock(mutex_);
  if (!x_) return false;
  bool reset = succeeded(x_, xcb_force_screen_saver_checked(x_, XCB_SCREEN_SAVER_RESET));
  // Only the reset decides the result; a failed switch-on is not reported.
  if (monitorsOff().value_or(false)) succeeded(x_, xcb_dpms_force_level_checked(x_, XCB_DPMS_DPMS_MODE_ON));
  return reset;
}

std::optional<bool> LinuxDisplayPower::monitorsOff() {
  if (!x_ || !hasDPMS_) return std::nullopt;
  auto info = owned(xcb_dpms_info_reply(x_, xcb_dpms_info(x_), nullptr));
  if (!info) return std::nullopt;
  // A nonzero state means DPMS is enabled. Standby and suspend count as off too, like every level
  // but on.
  return info->state != 0 && info->power_level != XCB_DPMS_DPMS_MODE_ON;
}

std::optional<std::vector<OnlineDisplay>> LinuxDisplayPower::onlineDisplays() {
  const auto& desktop = configuration_.desktop;
  if (!desktop || !desktop->isConnected()) return std::nullopt;
  auto monitors = desktop->monitors();
  // Ids are positions after this reordering: with B primary among A, B and C, B gets 1, A gets 2
  // and C gets 3.
  std::stable_partition(monitors.begin(), monitors.end(), [](const auto& monitor) { return monitor.primary; });
  bool asleep = false;
  {
    std::lock_guard lock(mutex_);
    asleep = monitorsOff().value_or(false);
  }
  std::vector<OnlineDisplay> displays;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    displays.push_back(OnlineDisplay{static_cast<std::uint32_t>(i + 1), monitors[i].frame, asleep});
  }
  return displays;
}

std::optional<std::uint64_t> LinuxDisplayPower::beginActivity(std::string_view reason) {
  if (!configuration_.beginActivity) return std::nullopt;
  return configuration_.beginActivity(reason);
}

void LinuxDisplayPower::endActivity(std::uint64_t activityID) {
  if (configuration_.endActivity) configuration_.endActivity(activityID);
}

}  // namespace quillmere
