/*
 * Decides the order and pace at which waiting bodies are taken, from lengths and caller-supplied
 * times alone. Bodies enter through add and leave through takeNext, takeExpired or forget, and the
 * first two also remove through forget, which keeps the per-peer serving table in step with the
 * queue. Deadlines are checked only in takeExpired, so it has to run before takeNext for overdue
 * bodies to be dropped.
 */
#include "streaming/UnauthenticatedBodyQueue.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace quillmere {

UnauthenticatedBodyQueue::UnauthenticatedBodyQueue(const ConnectionLimits& limits)
    : deadline_(limits.unauthenticatedBodySeconds),
      bytesPerSecond_(static_cast<double>(limits.unauthenticatedBodyBytesPerSecond)),
      smallLength_(limits.smallUnauthenticatedBodyLength),
      allowance_(bytesPerSecond_) {}

void UnauthenticatedBodyQueue::add(std::string id, std::string peer, std::size_t length, double now) {
  // Goes before the peer's entry is made, since removing its last body would erase that entry.
  forget(id);
  lastServed_.try_emplace(peer, 0);
  waiting_.push_back(Waiting{std::move(id), std::move(peer), length, now, nextOrder_++});
}

void UnauthenticatedBodyQueue::forget(const std::string& id) {
  auto found = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& body) { return body.id == id; });
  if (found == waiting_.end()) return;
  // Moved out first because the erase destroys the element that holds it.
  std::string peer = std::move(found->peer);
  waiting_.erase(found);
  forgetPeerIfIdle(peer);
}

bool UnauthenticatedBodyQueue::contains(const std::string& id) const {
  return std::any_of(waiting_.begin(), waiting_.end(), [&](const Waiting& body) { return body.id == id; });
}

void UnauthenticatedBodyQueue::forgetPeerIfIdle(const std::string& peer) {
  // A peer with nothing waiting starts afresh, so the table stays as small as the queue.
  if (std::none_of(waiting_.begin(), waiting_.end(), [&](const Waiting& body) { return body.peer == peer; })) {
    lastServed_.erase(peer);
  }
}

std::vector<std::string> UnauthenticatedBodyQueue::takeExpired(double now) {
  std::vector<std::string> expired;
  while (!waiting_.empty() && waiting_.front().arrival + deadline_ <= now) {
    expired.push_back(waiting_.front().id);
    // Passes the copy in the result, as the queue's own string goes away during the removal.
    forget(expired.back());
  }
  return expired;
}

std::vector<UnauthenticatedBodyQueue::Waiting>::const_iterator UnauthenticatedBodyQueue::nextWaiting() const {
  auto rank = [&](const Waiting& body) {
    auto served = lastServed_.find(body.peer);
    // Compared left to right: false sorts before true, so short bodies lead, then the lowest serve
    // number, with 0 for unserved peers, then arrival.
    return std::make_tuple(body.length > smallLength_, served == lastServed_.end() ? 0 : served->second, body.order);
  };
  return std::min_element(waiting_.begin(), waiting_.end(),
                          [&](const Waiting& a, const Waiting& b) { return rank(a) < rank(b); });
}

std::optional<std::string> UnauthenticatedBodyQueue::next() const {
  if (waiting_.empty()) return std::nullopt;
  return nextWaiting()->id;
}

double UnauthenticatedBodyQueue::allowanceAt(double now) const {
  // Refills with time up to one second's worth; a clock that steps back adds nothing.
  return std::min(bytesPerSecond_, allowance_ + std::max(0.0, now - allowanceTime_) * bytesPerSecond_);
}

double UnauthenticatedBodyQueue::costOf(const Waiting& body) const {
  // A body longer than a second's worth costs a second's worth, or it could never be decoded.
  return std::min(static_cast<double>(body.length), bytesPerSecond_);
}

std::optional<UnauthenticatedBodyQueue::Body> UnauthenticatedBodyQueue::takeNext(double now) {
  if (waiting_.empty()) return std::nullopt;
  auto chosen = nextWaiting();
  if (bytesPerSecond_ > 0) {
    const double allowance = allowanceAt(now);
    // A body too costly for now holds up the rest; no cheaper one is tried instead.
    if (allowance < costOf(*chosen)) return std::nullopt;
    allowance_ = allowance - costOf(*chosen);
    allowanceTime_ = now;
  }
  Body body{chosen->id, chosen->length, chosen->arrival};
  // Recorded before the removal, which drops the entry again if the peer has nothing left waiting.
  lastServed_[chosen->peer] = ++serveCount_;
  forget(body.id);
  return body;
}

std::optional<double> UnauthenticatedBodyQueue::nextChangeAt(double now) const {
  if (waiting_.empty()) return std::nullopt;
  const double deadline = waiting_.front().arrival + deadline_;
  if (!(bytesPerSecond_ > 0)) return now;
  const double missing = costOf(*nextWaiting()) - allowanceAt(now);
  // At 1000 bytes a second with 200 available, a 700-byte body lacks 500 and is due in 0.5
  // seconds, unless the oldest deadline comes sooner.
  return std::min(deadline, missing <= 0 ? now : now + missing / bytesPerSecond_);
}

}  // namespace quillmere
