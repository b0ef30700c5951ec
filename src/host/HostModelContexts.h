/*
 * Turns the calls a concern makes on its abstract context into calls on the model, so a concern
 * can work without knowing HostModel. Most adaptors build on Reporting, which supplies logging and
 * analytics, while IdleStop and Dispatch hold the model themselves. Answers of one step are
 * written in place, and longer ones are only declared here. The adaptors keep no state beyond a
 * reference to the same model, so what one changes the others see at once, and none may be used
 * after the model is gone. Some calls cross over to another concern, as when an app launch stops
 * the stream follower's waiting.
 */
#pragma once

// The model's side of each concern's context: small adaptors, one per concern, that answer what
// the concern asks with the model's state and operations. Private to the model's sources.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/AwayHandoffKeeper.h"
#include "host/ControlDispatcher.h"
#include "host/HostModel.h"
#include "host/IdleStreamStop.h"
#include "host/RemoteAppLauncher.h"
#include "host/SessionLockGate.h"
#include "host/StreamQualityLog.h"
#include "host/StreamWindowFollower.h"
#include "host/WindowListPublisher.h"
#include "host/WindowSizeKeeper.h"

namespace quillmere {

// Nested in HostModel so that the adaptors can reach its private members. makeConcerns creates one
// instance and hands its members to the concerns, so it must outlive their last call to a context.
struct HostModel::Contexts {
  // A context that reports through the model's event log and analytics.
  template <class Context>
  class Reporting : public Context {
   public:
    explicit Reporting(HostModel& model) : model_(model) {}
    void log(HostLogLevel level, HostLogCategory category, std::string title,
             std::optional<std::string> detail) override {
      model_.eventLog_->append(level, category, std::move(title), std::move(detail));
    }
    // The call is qualified with model_ because the adaptor's own method has the same name;
    // unqualified, it would call itself.
    void capture(const std::string& event, const AnalyticsProperties& properties) override {
      model_.capture(event, properties);
    }

   protected:
    // Protected, so that the derived adaptors can answer their own questions through it. The
    // reference owns nothing and cannot be pointed at another model.
    HostModel& model_;
  };

  class SessionGate final : public Reporting<SessionLockGate::Context> {
   public:
    using Reporting::Reporting;
    // A changed status and a published one are separate calls: this one only signals the model's
    // state change, and nothing goes to the frame server until publishHostSessionStatus is called.
    void sessionStatusChanged() override { model_.publishedStateChanged(); }
    void publishHostSessionStatus(const RemoteHostSessionStatusMessage& status) override {
      model_.frameServer_->publish(status);
    }
    void publishUnlockResult(const RemoteUnlockResultMessage& result) override { model_.frameServer_->publish(result); }
  };

  class WindowSizes final : public Reporting<WindowSizeKeeper::Context> {
   public:
    using Reporting::Reporting;
    // Read from the model at each call, so the keeper sees the flag as soon as it is set.
    bool isPreparingForAppTermination() const override { return model_.isPreparingForAppTermination_; }
    void queueWindowDiscovery(WindowListWaiter waiter) override { model_.queueWindowDiscovery(std::move(waiter)); }
    void refreshWindowsThenSendList() override;
  };

  // Reporting overrides log and capture and so fits only a context that declares both. This
  // adaptor derives from its context directly and therefore keeps its own model reference.
  class IdleStop final : public IdleStreamStop::Context {
   public:
    explicit IdleStop(HostModel& model) : model_(model) {}
    void idleStopDateChanged() override { model_.publishedStateChanged(); }
    void idleTimeoutReached() override;

   private:
    HostModel& model_;
  };

  // The dispatcher's input path, and the commands the model carries out itself.
  class Dispatch final : public ControlDispatcher::Context,
                         public control::Handler<control::RequestWindowList>,
                         public control::Handler<control::SelectWindow>,
                         public control::Handler<control::StartStream>,
                         public control::Handler<control::RequestMenuTree>,
                         public control::Handler<control::PerformMenuItem>,
                         public control::Handler<control::RotateSimulator>,
                         public control::Handler<control::RequestDeviceControls>,
                         public control::Handler<control::PerformDeviceAction>,
                         public control::Handler<control::SelectDevice> {
   public:
    // makeConcerns passes this one object to the dispatcher twice, as its context and as the
    // handler of the model's own commands. Both roles therefore act on the same model.
    explicit Dispatch(HostModel& model) : model_(model) {}
    // Goes through the model to the session gate, which must exist by the time the dispatcher
    // asks.
    const RemoteHostSessionStatusMessage& hostSessionStatus() const override { return model_.hostSessionStatus(); }
    void publishHostSessionStatus(const RemoteHostSessionStatusMessage& status) override {
      model_.frameServer_->publish(status);
    }
    bool postInput(control::Input input, RemoteInputInjectionService::Delivery delivery) override;
    // Called with the requested window, and does not select it; that happens in the SelectWindow
    // handler. With window 7 selected, a request for 7 keeps the pending typing, while one for 9
    // drops it, for this connection only.
    void selectionRequested(const std::string& connectionID, std::uint32_t windowID) override {
      // What the phone typed for the window it leaves is not typed into the next one.
      if (model_.windowSelection_.selectedWindowID() != windowID) model_.dropPendingTyping(connectionID);
    }
    void sendFocusedInput() override { model_.sendFocusedInput(); }
    // The completion is passed on rather than called here, so the model decides when the
    // dispatcher hears that the work is done; pasteText does the same.
    void publishClipboardIfChanged(std::function<void()> done) override {
      model_.publishClipboardIfChanged(std::move(done));
    }
    void pasteText(const std::string& connectionID, control::PasteText paste,
                   const ControlDispatcher::Completion& done) override {
      model_.pasteText(connectionID, std::move(paste), done);
    }

    // The command's type picks the overload, so a new command for the model needs both a Handler
    // base above and a handle method here.
    void handle(const control::RequestWindowList&) override { model_.handleWindowListRequest(); }
    void handle(const control::SelectWindow& select) override { model_.selectWindow(*select.windowID); }
    void handle(const control::StartStream& start) override {
      // Reduces the profile to one yes or no: only cellular gives true, and any other value counts
      // as not cellular.
      model_.handleStartStreamRequest(start.networkProfile == RemoteControlMessage::NetworkProfile::cellular);
    }
    void handle(const control::RequestMenuTree&) override { model_.publishMenuTree(); }
    void handle(const control::PerformMenuItem& perform) override { model_.performMenuCommand(perform); }
    void handle(const control::RotateSimulator& rotate) override;
    void handle(const control::RequestDeviceControls&) override { model_.publishDeviceControls(); }
    void handle(const control::PerformDeviceAction& action) override { model_.performDeviceActionRequest(action); }
    void handle(const control::SelectDevice& select) override { model_.selectDeviceRequest(select); }

   private:
    HostModel& model_;
  };

  // Adds nothing of its own, because logging and analytics are all this context has to supply.
  class QualityLog final : public Reporting<StreamQualityLog::Context> {
   public:
    using Reporting::Reporting;
  };

  class StreamFollower final : public Reporting<StreamWindowFollower::Context> {
   public:
    using Reporting::Reporting;
    void queueWindowDiscovery(WindowListWaiter waiter) override { model_.queueWindowDiscovery(std::move(waiter)); }
    void captureRetargeted(const MirrorWindow& window, Rect screenFrame, std::vector<MirrorWindow> listedWindows,
                           double listedAt) override;
    void streamInterrupted(const std::string& displayName, const RemoteStreamInterruptionMessage& message) override;
    void replaceWindows(std::vector<MirrorWindow> windows) override;
    // The follower chooses only the icons and the discovery time; the middle argument is fixed to
    // false.
    void publishWindowList(bool sendIcons, std::optional<double> discoveryMilliseconds) override {
      model_.publishRemoteWindowList(sendIcons, false, discoveryMilliseconds);
    }
    void streamTargetReturned(const MirrorWindow& window, double discoveryMilliseconds) override;
  };

  class WindowList final : public Reporting<WindowListPublisher::Context> {
   public:
    using Reporting::Reporting;
    void sendWindowList(RemoteWindowListMessage message) override { model_.frameServer_->publish(std::move(message)); }
    std::vector<RemoteHubDevice> hubDevices(const MirrorWindow& window) override;
    void watchHubDevices(std::function<void()> republish) override;
  };

  class AppLauncher final : public Reporting<RemoteAppLauncher::Context> {
   public:
    using Reporting::Reporting;
    void queueWindowDiscovery(WindowListWaiter waiter) override { model_.queueWindowDiscovery(std::move(waiter)); }
    void publishAppLaunchStatus(const RemoteAppLaunchStatusMessage& status) override {
      model_.frameServer_->publish(status);
    }
    // Keeps the stream follower from returning to an earlier target while the launched app is on
    // its way. A handoff does the same and cancels the launch too, so the latest request wins.
    void appLaunchStarting() override { model_.streamFollower_->stopWaitingForOtherTargets(); }
    void launchedAppWindowFound(std::optional<std::vector<MirrorWindow>> windows, std::uint32_t windowID) override;
  };

  class Handoff final : public Reporting<AwayHandoffKeeper::Context> {
   public:
    using Reporting::Reporting;
    void handoffStateChanged() override { model_.publishedStateChanged(); }
    const std::vector<PairedDevice>& pairedDevices() const override { return model_.pairingManager_->pairedDevices(); }
    std::string hostDisplayName() const override { return model_.pairingManager_->localIdentity().displayName; }
    void streamHandedOffWindow(std::uint32_t windowNumber) override;
    // Goes through the dispatcher so that this work keeps its place in the order of control
    // messages. Like the hold and release below, it needs dispatcher_, which is created after the
    // handoff keeper.
    void runAmongControlAnswers(std::function<void()> work) override {
      model_.dispatcher_->runInOrder(std::move(work));
    }
    void holdControlAnswers() override { model_.dispatcher_->holdControlMessages(); }
    void releaseControlAnswers() override { model_.dispatcher_->releaseControlMessages(); }
    // Names one connection, unlike the plain publish calls of the other adaptors, which take only
    // a message.
    void publishHandoffTarget(RemoteHandoffTargetMessage message, const std::string& connectionID) override {
      model_.frameServer_->publishHandoffTarget(std::move(message), connectionID);
    }
  };

  // Only binds references and calls nothing on the model, so it can run while the model has no
  // concerns yet.
  explicit Contexts(HostModel& model)
      : sessionGate(model),
        windowSizes(model),
        idleStop(model),
        dispatch(model),
        qualityLog(model),
        streamFollower(model),
        windowList(model),
        appLauncher(model),
        handoff(model) {}

  // Held by value, so the addresses the concerns were given stay valid as long as this object
  // does. Keep the order the same as in the constructor's list, since members are initialized in
  // the order of declaration.
  SessionGate sessionGate;
  WindowSizes windowSizes;
  IdleStop idleStop;
  Dispatch dispatch;
  QualityLog qualityLog;
  StreamFollower streamFollower;
  WindowList windowList;
  AppLauncher appLauncher;
  Handoff handoff;
};

}  // namespace quillmere
