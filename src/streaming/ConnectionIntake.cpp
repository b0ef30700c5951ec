/*
 * Queues one connection's messages and counts them and their bytes, so that reading can pause
 * before too much piles up. A message enters through add, leaves through takeNext and stays in the
 * byte count until done is called with its size, so each takeNext needs one matching done. A
 * barrier closes both next and mayRead from the moment it is taken until its done.
 */
#include "streaming/ConnectionIntake.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "protocol/RemoteControlMessage.h"

namespace quillmere {

std::optional<RemoteControlMessage> ConnectionIntake::merged(const RemoteControlMessage& earlier,
                                                             const RemoteControlMessage& later) {
  using Kind = RemoteControlMessage::Kind;
  if (earlier.kind != later.kind) return std::nullopt;
  if (later.kind == Kind::pointerMove) return later;
  // A gesture's phases tell where it begins and ends, so only scrolls within one phase add up; and
  // only as far as one scroll goes, as what is beyond would be cut off.
  if (later.kind == Kind::scroll && earlier.scrollPhase == later.scrollPhase) {
    RemoteControlMessage sum = later;
    sum.scrollDeltaX += earlier.scrollDeltaX;
    sum.scrollDeltaY += earlier.scrollDeltaY;
    const double limit = RemoteControlMessage::maximumScrollDelta;
    // The sum is tested uncut: scrolls of 0.7 and 0.6 of the limit stay two messages, while 0.7
    // and -0.6 become one of 0.1.
    if (std::fabs(sum.scrollDeltaX) > limit || std::fabs(sum.scrollDeltaY) > limit) return std::nullopt;
    return sum;
  }
  return std::nullopt;
}

void ConnectionIntake::add(Message message) {
  if (auto* scroll = message.control(); scroll && scroll->kind == RemoteControlMessage::Kind::scroll) {
    const double limit = RemoteControlMessage::maximumScrollDelta;
    scroll->scrollDeltaX = std::clamp(scroll->scrollDeltaX, -limit, limit);
    scroll->scrollDeltaY = std::clamp(scroll->scrollDeltaY, -limit, limit);
  }
  if (!waiting_.empty()) {
    auto* earlier = waiting_.back().control();
    auto* later = message.control();
    if (earlier && later) {
      if (auto sum = merged(*earlier, *later)) {
        // The merged message costs only the later frame: 90 bytes merged into a waiting 80 leave
        // 90 counted, the size that done has to give back.
        bytes_ -= waiting_.back().bytes;
        bytes_ += message.bytes;
        waiting_.back() = Message{std::move(*sum), message.bytes};
        return;
      }
    }
  }
  bytes_ += message.bytes;
  waiting_.push_back(std::move(message));
}

const ConnectionIntake::Message* ConnectionIntake::next() const {
  if (waiting_.empty() || barrierHanded_ || handed_ >= std::max<std::size_t>(1, limits_.maximumHandedMessages)) {
    return nullptr;
  }
  return &waiting_.front();
}

std::optional<ConnectionIntake::Message> ConnectionIntake::takeNext() {
  if (!next()) return std::nullopt;
  Message next = std::move(waiting_.front());
  waiting_.pop_front();
  ++handed_;
  // No earlier barrier is lost by overwriting the flag, as next gives nothing while one is out.
  barrierHanded_ = next.isBarrier();
  return next;
}

void ConnectionIntake::done(std::size_t bytes, bool wasBarrier) {
  // A surplus done must not wrap the unsigned counters.
  if (handed_ > 0) --handed_;
  bytes_ -= std::min(bytes, bytes_);
  if (wasBarrier) barrierHanded_ = false;
}

bool ConnectionIntake::mayRead() const {
  return !barrierHanded_ && waiting_.size() + handed_ < std::max<std::size_t>(1, limits_.maximumWaitingMessages) &&
         bytes_ < std::max<std::size_t>(1, limits_.maximumWaitingMessageBytes);
}

}  // namespace quillmere
