/*
 * Plays nothing and writes a line of text to a log instead. A lookup returns a sound object only
 * for a name declared beforehand, and the object's play and stop go to the same log as beep().
 * Player and sounds share ownership of the State, so a sound can still record after the player is
 * gone.
 */
#include "platform/sim/SimulatedSoundPlayer.h"

#include <utility>

namespace quillmere {
namespace {

// A template because State is a private type of the player, which code in this namespace cannot
// name; the player's own methods supply it as the argument.
template <class State>
class RecordedSound final : public PlayableSound {
 public:
  RecordedSound(std::shared_ptr<State> state, std::string name) : state_(std::move(state)), name_(std::move(name)) {}

  void play() override { state_->record("play " + name_); }
  void stop() override { state_->record("stop " + name_); }

 private:
  std::shared_ptr<State> state_;
  std::string name_;
};

}  // namespace

// Takes the mutex itself, so callers must not already hold it.
void SimulatedSoundPlayer::State::record(std::string event) {
  std::lock_guard lock(mutex);
  events.push_back(std::move(event));
}

SimulatedSoundPlayer::SimulatedSoundPlayer() : state_(std::make_shared<State>()) {}

void SimulatedSoundPlayer::addResourceSound(std::string name) {
  std::lock_guard lock(state_->mutex);
  state_->resources.insert(std::move(name));
}

void SimulatedSoundPlayer::addSystemSound(std::string name) {
  std::lock_guard lock(state_->mutex);
  state_->system.insert(std::move(name));
}

std::vector<std::string> SimulatedSoundPlayer::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

void SimulatedSoundPlayer::clearEvents() {
  std::lock_guard lock(state_->mutex);
  state_->events.clear();
}

std::shared_ptr<PlayableSound> SimulatedSoundPlayer::resourceSound(std::string_view name) {
  std::lock_guard lock(state_->mutex);
  // The set's std::less<> lets a string_view be looked up without building a string.
  if (!state_->resources.contains(name)) return nullptr;
  return std::make_shared<RecordedSound<State>>(state_, std::string(name));
}

std::shared_ptr<PlayableSound> SimulatedSoundPlayer::systemSound(std::string_view name) {
  std::lock_guard lock(state_->mutex);
  // The two sets are independent, but a name found in either is logged the same way, as "play
  // NAME".
  if (!state_->system.contains(name)) return nullptr;
  return std::make_shared<RecordedSound<State>>(state_, std::string(name));
}

void SimulatedSoundPlayer::beep() { state_->record("beep"); }

}  // namespace quillmere
