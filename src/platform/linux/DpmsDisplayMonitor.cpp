/*
 * Polls the DPMS state through a reader and announces a change between on and off to observers.
 * start runs the first poll; each poll then reads, updates the stored state under the mutex, posts
 * the next poll and announces last. The data sits in a shared State that pending polls hold only
 * weakly, so destroying the monitor ends the polling.
 */
#include "platform/linux/DpmsDisplayMonitor.h"

#include <xcb/dpms.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/SessionEventObservers.h"

namespace quillmere {

namespace {

// One connection to the X server, closed with the last reader that holds it.
class X11DpmsConnection {
 public:
  // xcb_connect returns an object even when connecting fails; displaysOff then reports nothing,
  // and the object still has to be disconnected.
  explicit X11DpmsConnection(const std::string& displayName)
      : connection_(xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr)) {}
  ~X11DpmsConnection() { xcb_disconnect(connection_); }
  X11DpmsConnection(const X11DpmsConnection&) = delete;
  X11DpmsConnection& operator=(const X11DpmsConnection&) = delete;

  std::optional<bool> displaysOff() {
    // Copies of a reader share this connection, so calls are taken one at a time.
    std::lock_guard lock(mutex_);
    if (xcb_connection_has_error(connection_)) return std::nullopt;
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection_, &xcb_dpms_id);
    if (!extension || !extension->present) return std::nullopt;
    xcb_dpms_info_reply_t* info = xcb_dpms_info_reply(connection_, xcb_dpms_info(connection_), nullptr);
    if (!info) return std::nullopt;
    // state is zero while DPMS is disabled, which counts as on whatever the power level.
    const bool off = info->state && info->power_level != XCB_DPMS_DPMS_MODE_ON;
    std::free(info);
    return off;
  }

 private:
  std::mutex mutex_;
  xcb_connection_t* connection_;
};

}  // namespace

struct DpmsDisplayMonitor::State {
  Reader reader;
  std::shared_ptr<Executor> executor;
  double pollSeconds = kDefaultPollSeconds;

  mutable std::mutex mutex;
  std::optional<bool> off;  // guarded
  TaskHandle timer;         // guarded
  SessionEventObservers observers;

  void poll(const std::weak_ptr<State>& weak) {
    std::optional<bool> now = reader();
    std::optional<SessionEvent> change;
    {
      std::lock_guard lock(mutex);
      // A state that cannot be read says nothing, so no change is made up from it.
      if (now && off && *now != *off) change = *now ? SessionEvent::screensDidSleep : SessionEvent::screensDidWake;
      // Set only by a good read, so the sequence on, unreadable, off still announces a sleep. The
      // first good read has nothing to compare with and announces nothing.
      if (now) off = now;
      timer = executor->postAfter(pollSeconds, [weak] {
        if (auto state = weak.lock()) state->poll(weak);
      });
    }
    // Outside the lock, so that a handler can call displaysOff without deadlock.
    if (change) observers.announce(*change);
  }
};

DpmsDisplayMonitor::Reader DpmsDisplayMonitor::x11Reader(std::string displayName) {
  auto connection = std::make_shared<X11DpmsConnection>(displayName);
  return [connection] { return connection->displaysOff(); };
}

DpmsDisplayMonitor::DpmsDisplayMonitor(Reader reader, std::shared_ptr<Executor> executor, double pollSeconds)
    : state_(std::make_shared<State>()) {
  state_->reader = std::move(reader);
  state_->executor = std::move(executor);
  state_->pollSeconds = pollSeconds;
}

DpmsDisplayMonitor::~DpmsDisplayMonitor() {
  std::lock_guard lock(state_->mutex);
  state_->timer.cancel();
}

void DpmsDisplayMonitor::start() { state_->poll(state_); }

std::optional<bool> DpmsDisplayMonitor::displaysOff() const {
  std::lock_guard lock(state_->mutex);
  return state_->off;
}

Observation DpmsDisplayMonitor::observe(SessionEvent event, std::function<void()> handler) {
  return state_->observers.add(event, std::move(handler));
}

}  // namespace quillmere
