#include "platform/linux/X11ScreenLockerStatus.h"

#include <cstdlib>
#include <cstring>
#include <memory>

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

xcb_atom_t internLockerAtom(xcb_connection_t* connection, std::string_view name) {
  auto reply = lockerReply(
      xcb_intern_atom_reply(connection,
                            xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()),
                            nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

}  // namespace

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
  wakeWindow_ = xcb_generate_id(connection_);
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, wakeWindow_, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  // Other clients' event masks on the root are their own; this one adds property changes for us.
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
  // Read after the selection is in force, so that a change between the two is announced.
  const bool locked = isLocked().value_or(false);
  reader_ = std::thread([this, locked] { readEvents(locked); });
}

X11ScreenLockerStatus::~X11ScreenLockerStatus() {
  if (!connection_) return;
  stopping_ = true;
  wakeX11EventReader(connection_, wakeWindow_);
  reader_.join();
  xcb_disconnect(connection_);
}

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
  return lockedAtom_ != XCB_ATOM_NONE && state == lockedAtom_;
}

Observation X11ScreenLockerStatus::observe(SessionEvent event, std::function<void()> handler) {
  return observers_.add(event, std::move(handler));
}

void X11ScreenLockerStatus::readEvents(bool locked) {
  while (auto event = lockerReply(xcb_wait_for_event(connection_))) {
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == XCB_CLIENT_MESSAGE && stopping_) return;
    if (type != XCB_PROPERTY_NOTIFY) continue;
    const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
    if (change->window != root_ || change->atom != statusAtom_) continue;
    std::optional<bool> now = isLocked();
    if (!now || *now == locked) continue;
    locked = *now;
    observers_.announce(locked ? SessionEvent::screenLocked : SessionEvent::screenUnlocked);
  }
}

}  // namespace quillmere
