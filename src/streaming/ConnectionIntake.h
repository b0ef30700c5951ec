#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>
#include <variant>

#include "base/Boxed.h"
#include "protocol/HandoffRecords.h"
#include "protocol/PairingRecords.h"
#include "protocol/RemoteClipboardMessage.h"
#include "protocol/UnlockMessages.h"
#include "streaming/ConnectionLimits.h"

namespace quillmere {

struct RemoteControlMessage;

// What one connection has sent that waits for the coordinator: messages read and not yet handed
// over, and messages handed over whose handler has not said it is done. The server reads the
// connection only while both stay under the bounds, so a client that sends faster than the host
// acts is held back by TCP instead of by the host's memory. Messages are handed over in the order
// they came. Keeps the accounting only; the server does the reading and the handing over.
class ConnectionIntake {
 public:
  struct Message {
    // A control message is boxed: the stream server's header holds the intake, and its readers
    // need not be recompiled with every control kind.
    std::variant<Boxed<RemoteControlMessage>, RemoteClipboardMessage, RemoteUnlockRequestMessage,
                 RemotePushRegistrationMessage, PairingRequest>
        body;
    // What it costs while it waits: the length of the frame it came in.
    std::size_t bytes = 0;

    // A clipboard message is applied before anything after it is handed over or read.
    bool isBarrier() const { return std::holds_alternative<RemoteClipboardMessage>(body); }
    bool isPairingRequest() const { return std::holds_alternative<PairingRequest>(body); }
    // The control message, when it is one.
    const RemoteControlMessage* control() const {
      auto* boxed = std::get_if<Boxed<RemoteControlMessage>>(&body);
      return boxed ? &**boxed : nullptr;
    }
    RemoteControlMessage* control() { return const_cast<RemoteControlMessage*>(std::as_const(*this).control()); }
  };

  explicit ConnectionIntake(const ConnectionLimits& limits) : limits_(limits) {}

  // The one message that `later` and the `earlier` one still waiting before it become, if they
  // may become one: two pointer moves (the later position wins) or two scrolls of the same phase
  // whose deltas add up to no more than one scroll may make (the later position wins). Presses,
  // releases, keys, text and every other kind are never merged, so none is lost and none changes
  // its place; nor is any scrolling.
  static std::optional<RemoteControlMessage> merged(const RemoteControlMessage& earlier,
                                                    const RemoteControlMessage& later);

  // A message read from the connection, merged into the last waiting one where it may be. A
  // scroll is cut to the largest one message makes first, as it would be on its own.
  void add(Message message);
  // The next message to hand over, when the handed-over ones leave room: fewer than the handed
  // bound, and no clipboard message among them. `next` only looks; `takeNext` takes it out.
  const Message* next() const;
  std::optional<Message> takeNext();
  // A handed-over message is done.
  void done(std::size_t bytes, bool wasBarrier);

  // Whether the connection may be read: less waits than both bounds, and no clipboard message is
  // being applied.
  bool mayRead() const;

  std::size_t waitingCount() const { return waiting_.size(); }
  std::size_t handedCount() const { return handed_; }
  // Bytes of the waiting and the handed-over messages.
  std::size_t bytes() const { return bytes_; }

  // The server stopped reading at a bound and reads again once under it.
  bool readingPaused = false;

 private:
  ConnectionLimits limits_;
  std::deque<Message> waiting_;
  std::size_t handed_ = 0;
  std::size_t bytes_ = 0;
  bool barrierHanded_ = false;
};

}  // namespace quillmere
