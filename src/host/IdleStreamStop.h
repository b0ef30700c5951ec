#pragma once

// Stopping a stream that nobody has watched for the number of minutes the settings choose. The
// stop date is published state: the window shows when the stream will end.
//
// Confined to the main executor; its timer holds it weakly.

#include <cstdint>
#include <memory>
#include <optional>

#include "base/Clock.h"
#include "base/Date.h"
#include "base/Executor.h"
#include "host/StreamStateView.h"
#include "platform/SettingsStore.h"

namespace quillmere {

class IdleStreamStop final : public std::enable_shared_from_this<IdleStreamStop> {
  struct PassKey {};

 public:
  class Context {
   public:
    virtual ~Context() = default;
    // The stop date changed.
    virtual void idleStopDateChanged() = 0;
    // The time is up with the stream running and nobody watching: stop it.
    virtual void idleTimeoutReached() = 0;
  };

  struct Environment {
    std::shared_ptr<Executor> mainExecutor;
    Clock& clock;
    std::shared_ptr<SettingsStore> settings;
    StreamStateView stream;
  };

  static std::shared_ptr<IdleStreamStop> create(Environment environment, Context& context);
  IdleStreamStop(PassKey, Environment environment, Context& context);
  ~IdleStreamStop();
  IdleStreamStop(const IdleStreamStop&) = delete;
  IdleStreamStop& operator=(const IdleStreamStop&) = delete;

  // Armed while a stream runs that nobody watches; cancelled otherwise.
  void update();
  // Arms the timer with the configured minutes; a pending timer is never pushed back, and a
  // timeout below one minute means none.
  void schedule();
  void cancel();
  // A changed timeout re-arms a pending timer with the new minutes.
  void settingsChanged();

  const std::optional<Date>& stopDate() const { return stopDate_; }
  std::optional<std::int64_t> scheduledTimeoutMinutes() const { return scheduledTimeoutMinutes_; }

 private:
  void fired();

  Environment env_;
  Context& context_;
  std::optional<TaskHandle> stopTask_;
  std::optional<Date> stopDate_;
  std::optional<std::int64_t> scheduledTimeoutMinutes_;
};

}  // namespace quillmere
