/*
 * Answers reads from a cached set of booted simulator identifiers and lets those same reads
 * trigger its renewal. A read copies the set under the lock and posts a refresh when the set is
 * too old; the refresh runs the command with the lock released, stores a well-formed answer and,
 * if the set differs, posts the change callback to the main executor. Everything shares one State,
 * which queued tasks hold only weakly, so those still waiting when it is gone do nothing.
 */
#include "control/SimulatorCatalog.h"

#include <limits>
#include <mutex>

#include "base/Json.h"

namespace quillmere {

struct SimulatorCatalog::State {
  std::shared_ptr<ProcessRunner> runner;
  std::shared_ptr<Executor> background;
  std::shared_ptr<Executor> mainExecutor;
  const Clock& clock;

  // Guards the four members below. It is not held while the command or the callback runs, so a
  // slow command never delays a reader.
  mutable std::mutex lock;
  std::set<std::string> bootedIdentifiers;
  // The distant past, so that the first read starts a refresh.
  double refreshedAt = -std::numeric_limits<double>::infinity();
  bool isRefreshing = false;
  std::function<void()> onChange;

  State(std::shared_ptr<ProcessRunner> runner, std::shared_ptr<Executor> background,
        std::shared_ptr<Executor> mainExecutor, const Clock& clock)
      : runner(std::move(runner)),
        background(std::move(background)),
        mainExecutor(std::move(mainExecutor)),
        clock(clock) {}
};

namespace {

// The UDIDs in the command's output; nothing when it is not the expected shape: an object whose
// "devices" maps each runtime to a list of device objects.
std::optional<std::set<std::string>> bootedIdentifiersIn(const Bytes& output) {
  auto parsed = parseJson(asText(output));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto devices = parsed->find("devices");
  if (devices == parsed->end() || !devices->is_object()) return std::nullopt;
  std::set<std::string> identifiers;
  for (const auto& [runtime, list] : devices->items()) {
    // One malformed list or device rejects the whole output, so the previous set stays instead of
    // being replaced by a partial one. A device merely lacking a string UDID is skipped.
    if (!list.is_array()) return std::nullopt;
    for (const Json& device : list) {
      if (!device.is_object()) return std::nullopt;
      auto udid = device.find("udid");
      if (udid != device.end() && udid->is_string()) identifiers.insert(udid->get<std::string>());
    }
  }
  return identifiers;
}

}  // namespace

ProcessRequest SimulatorCatalog::command() {
  return ProcessRequest{"/usr/bin/xcrun", {"simctl", "list", "devices", "booted", "-j"}, commandTimeout};
}

SimulatorCatalog::SimulatorCatalog(std::shared_ptr<ProcessRunner> runner, std::shared_ptr<Executor> background,
                                   std::shared_ptr<Executor> mainExecutor, const Clock& clock)
    : state_(std::make_shared<State>(std::move(runner), std::move(background), std::move(mainExecutor), clock)) {}

SimulatorCatalog::~SimulatorCatalog() = default;

std::set<std::string> SimulatorCatalog::currentBootedIdentifiers() {
  std::set<std::string> current;
  bool startRefresh = false;
  {
    std::lock_guard guard(state_->lock);
    double age = state_->clock.steadySeconds() - state_->refreshedAt;
    current = state_->bootedIdentifiers;
    // With a lifetime of 5, an age of 4 only returns the set, while 6 also posts a refresh. The
    // flag keeps further reads from posting another until that one ends.
    if (age > lifetime && !state_->isRefreshing) {
      state_->isRefreshing = true;
      startRefresh = true;
    }
  }
  if (startRefresh) {
    state_->background->post([weak = std::weak_ptr<State>(state_)] {
      if (auto state = weak.lock()) refresh(state);
    });
  }
  return current;
}

void SimulatorCatalog::setOnChange(std::function<void()> onChange) {
  std::lock_guard guard(state_->lock);
  state_->onChange = std::move(onChange);
}

bool SimulatorCatalog::hasOnChange() const {
  std::lock_guard guard(state_->lock);
  return static_cast<bool>(state_->onChange);
}

void SimulatorCatalog::refresh(const std::shared_ptr<State>& state) {
  auto output = state->runner->run(command());
  std::optional<std::set<std::string>> identifiers;
  if (output) identifiers = bootedIdentifiersIn(output->standardOutput);
  bool changed = false;
  {
    std::lock_guard guard(state->lock);
    if (identifiers) {
      // Must come before the move below, which takes the new set's contents away.
      changed = *identifiers != state->bootedIdentifiers;
      state->bootedIdentifiers = std::move(*identifiers);
    }
    state->isRefreshing = false;
    // Stamped after a failure too, so a missing command is retried once per lifetime and not on
    // every read.
    state->refreshedAt = state->clock.steadySeconds();
  }
  if (changed) {
    state->mainExecutor->post([weak = std::weak_ptr<State>(state)] {
      auto alive = weak.lock();
      if (!alive) return;
      std::function<void()> onChange;
      {
        std::lock_guard guard(alive->lock);
        // Copied so that the call happens unlocked: a callback that reads the catalog takes this
        // same non-recursive mutex.
        onChange = alive->onChange;
      }
      if (onChange) onChange();
    });
  }
}

}  // namespace quillmere
