/*
 * Keeps handlers in a registry shared with the observations it hands out, and calls those of an
 * announced event in the order they were added. Each observation holds the registry weakly, so it
 * may outlive this object and then does nothing. Announcing collects the matching ids first, then
 * looks each one up again before calling it.
 */
#include "platform/SessionEventObservers.h"

#include <utility>
#include <vector>

namespace quillmere {

struct SessionEventObservers::Registry {
  std::mutex mutex;
  std::uint64_t nextID = 1;
  std::map<std::uint64_t, std::pair<SessionEvent, std::shared_ptr<std::function<void()>>>> handlers;
};

SessionEventObservers::SessionEventObservers() : registry_(std::make_shared<Registry>()) {}

Observation SessionEventObservers::add(SessionEvent event, std::function<void()> handler) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(registry_->mutex);
    id = registry_->nextID++;
    registry_->handlers.emplace(id, std::make_pair(event, std::make_shared<std::function<void()>>(std::move(handler))));
  }
  return Observation([weak = std::weak_ptr<Registry>(registry_), id] {
    if (auto registry = weak.lock()) {
      std::lock_guard lock(registry->mutex);
      registry->handlers.erase(id);
    }
  });
}

void SessionEventObservers::announce(SessionEvent event) const {
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(registry_->mutex);
    for (const auto& [id, entry] : registry_->handlers) {
      if (entry.first == event) ids.push_back(id);
    }
  }
  for (std::uint64_t id : ids) {
    // This shared pointer keeps the function alive if the handler ends its own observation while
    // running; with the lock released, doing so cannot deadlock.
    std::shared_ptr<std::function<void()>> handler;
    {
      std::lock_guard lock(registry_->mutex);
      auto found = registry_->handlers.find(id);
      if (found == registry_->handlers.end()) continue;
      handler = found->second.second;
    }
    (*handler)();
  }
}

}  // namespace quillmere
