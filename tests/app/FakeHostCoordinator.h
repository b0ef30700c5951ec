#pragma once

// A coordinator for the window tests: its published state is set by the test, its pairing
// operations go to a real pairing manager over a memory keychain, and every operation is recorded.
// The pairing manager asserts that it runs on the main executor; tests call it through onMain().

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host/HostCoordinator.h"
#include "pairing/PairedDeviceStore.h"
#include "pairing/PairingKeychainStore.h"
#include "platform/sim/MemoryKeychain.h"
#include "support/TestPhone.h"

namespace quillmere::apptest {

class FakeHostCoordinator final : public HostCoordinator {
 public:
  // `devices` are in the keychain before the pairing manager loads it.
  FakeHostCoordinator(Executor& main, const Clock& clock, std::filesystem::path dataFolder,
                      const std::vector<PairedDevice>& devices = {})
      : clock_(clock),
        // The log file is written on the main executor here, so that the tests' event loop writes it.
        log_(HostEventLogStore::Environment{.mainExecutor = main,
                                            .clock = clock,
                                            .makeUUID = {},
                                            .writeQueue = std::shared_ptr<Executor>(&main, [](Executor*) {})},
             dataFolder / "HostLog.json") {
    if (!devices.empty()) (void)PairedDeviceStore::make(keychain, pairingKeychainService()).store.saveItem(devices);
    restartPairingManager(main, dataFolder);
  }

  // A new pairing manager over the same keychain, as at the next start: it reads the keychain
  // again (a test may make it fail first).
  void restartPairingManager(Executor& main, const std::filesystem::path& dataFolder) {
    manager.reset();
    MacPairingManager::Environment environment{.mainExecutor = main,
                                               .clock = clock_,
                                               .keychain = keychain,
                                               .keychainService = pairingKeychainService(),
                                               .dataFolder = dataFolder};
    environment.makeUUID = [this] { return fmt::format("00000000-0000-4000-8000-{:012}", ++uuidCount_); };
    manager = std::make_unique<MacPairingManager>(std::move(environment),
                                                  MacPairingManager::HostDescription{"Studio", "studio.local",
                                                                                     "macstudio"});
  }

  Observation observeChanges(std::function<void()> onChange) override {
    auto callback = std::make_shared<std::function<void()>>(std::move(onChange));
    observers_.push_back(callback);
    return Observation([callback] { *callback = nullptr; });
  }
  // Tells the observers that the test changed the published state.
  void announce() {
    for (auto& observer : observers_) {
      if (auto callback = observer.lock(); callback && *callback) (*callback)();
    }
  }

  const LiveStreamStatus& streamStatus() const override { return streamStatusValue; }
  const FrameServerStatus& frameServerStatus() const override { return frameServerStatusValue; }
  const std::vector<MirrorWindow>& windows() const override { return windowsValue; }
  std::optional<std::uint32_t> selectedWindowID() const override { return selectedWindowIDValue; }
  const HostPermissionState& permissions() const override { return permissionsValue; }
  bool isInputGranted() const override { return inputGrantedValue.value_or(permissionsValue.accessibilityGranted); }
  const std::optional<Image>& liveFrame() const override { return liveFrameValue; }
  const std::vector<HostConnectionHint>& connectionHints() const override { return hints; }
  const std::optional<std::string>& pairingEndpointSelection() const override { return selection; }
  const DeveloperActivityState& developerActivity() const override { return developerActivityValue; }
  const RemoteHostSessionStatusMessage& hostSessionStatus() const override { return sessionStatusValue; }
  const std::optional<std::string>& handoffHotKeyProblem() const override { return hotKeyProblem; }
  const std::set<std::string>& handoffRegisteredPairIDs() const override { return registeredPairIDs; }
  bool showsHostWindowAtLaunch() const override { return showsWindowAtLaunch; }
  bool isAnnouncedOnLocalNetwork() const override { return announcedOnLocalNetwork; }
  MacPairingManager& pairingManager() override { return *manager; }
  HostEventLogStore& eventLog() override { return log_; }

  void createPairingCode() override {
    calls.push_back("createPairingCode");
    selection.reset();
    manager->createPairingOffer(pairingEndpoints(std::nullopt), 58224);
  }
  void refresh() override { calls.push_back("refresh"); }
  void setLivePreviewRoom(std::int32_t width, std::int32_t height) override { livePreviewRoom = {width, height}; }
  void refreshPermissions() override { calls.push_back("refreshPermissions"); }
  void cancelPairing() override {
    calls.push_back("cancelPairing");
    manager->cancelPairingOffer();
  }
  bool approvePendingPairing(std::uint64_t requestNumber) override {
    calls.push_back(fmt::format("approvePendingPairing {}", requestNumber));
    if (!holdsPairingConnection) {
      manager->rejectPendingRequest(requestNumber);
      return false;
    }
    auto response = manager->approvePendingRequest(requestNumber);
    return response && response->status == PairingResponse::Status::accepted;
  }
  void rejectPendingPairing(std::uint64_t requestNumber) override {
    calls.push_back(fmt::format("rejectPendingPairing {}", requestNumber));
    manager->rejectPendingRequest(requestNumber);
  }
  // The number of the request waiting now; 0 (no request) when none waits.
  std::uint64_t pendingRequestNumber() const {
    return manager->pendingRequest() ? manager->pendingRequest()->number : 0;
  }
  void pairingEndpointSelectionChanged(const std::optional<std::string>& endpoint) override {
    if (endpoint == selection) return;
    calls.push_back("pairingEndpointSelectionChanged " + endpoint.value_or("(automatic)"));
    selection = endpoint;
    manager->updateOfferEndpointHints(pairingEndpoints(endpoint));
    announce();
  }
  void removePairedDevice(const PairedDevice& device) override {
    calls.push_back("removePairedDevice " + device.id);
    (void)manager->revokeDevice(device);
  }
  std::optional<Image> selectedApplicationIcon() const override { return applicationIcon; }

  // A phone that scanned the current code asks to pair; it then waits for the user.
  void receivePairingRequest(const LocalDeviceIdentity& phone,
                             std::optional<std::string> remoteEndpoint = "192.168.1.40:61000") {
    TestPhone testPhone(phone);
    testPhone.scan(manager->activeOffer().value().qrPayloadURLString().value());
    manager->handlePairingRequest(testPhone.pairingRequest(clock_.now()), remoteEndpoint);
  }

  // The pairing order, with the chosen endpoint first when it names a hint.
  std::vector<std::string> pairingEndpoints(const std::optional<std::string>& choice) const {
    std::vector<std::string> endpoints;
    for (const auto& hint : sortConnectionHints(excludingOtherNetworkHints(hints)))
      endpoints.push_back(endpointText(hint));
    if (choice) {
      bool known = false;
      for (const auto& hint : hints) known = known || endpointText(hint) == *choice;
      if (known) {
        std::erase(endpoints, *choice);
        endpoints.insert(endpoints.begin(), *choice);
      }
    }
    return endpoints;
  }

  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  std::unique_ptr<MacPairingManager> manager;
  std::vector<std::string> calls;
  bool holdsPairingConnection = true;
  bool announcedOnLocalNetwork = true;

  LiveStreamStatus streamStatusValue;
  FrameServerStatus frameServerStatusValue;
  std::vector<MirrorWindow> windowsValue;
  std::optional<std::uint32_t> selectedWindowIDValue;
  HostPermissionState permissionsValue;
  // None: as the accessibility grant.
  std::optional<bool> inputGrantedValue;
  std::optional<Image> liveFrameValue;
  std::pair<std::int32_t, std::int32_t> livePreviewRoom;
  std::vector<HostConnectionHint> hints;
  std::optional<std::string> selection;
  DeveloperActivityState developerActivityValue;
  RemoteHostSessionStatusMessage sessionStatusValue;
  std::optional<std::string> hotKeyProblem;
  std::set<std::string> registeredPairIDs;
  bool showsWindowAtLaunch = false;
  std::optional<Image> applicationIcon;

 private:
  const Clock& clock_;
  HostEventLogStore log_;
  int uuidCount_ = 0;
  std::vector<std::weak_ptr<std::function<void()>>> observers_;
};

}  // namespace quillmere::apptest
