#pragma once

// Installed applications a test lists, and launches it answers as scripted: the process id it
// gives for each location, no process (as when the message bus starts the application), or the
// sentence of a failure. Each launch that starts a process hands it a startup id of its own. What
// the launched application then shows is for the test to add to the simulated desktop. Every
// location is installed until the test removes it.

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/InstalledApplications.h"

namespace quillmere {

class SimulatedInstalledApplications final : public InstalledApplications {
 public:
  void setApplications(std::vector<InstalledApplication> applications) {
    std::lock_guard guard(mutex_);
    applications_ = std::move(applications);
  }
  // What opening the application at `location` gives; unscripted locations fail.
  void scriptLaunch(const std::filesystem::path& location, Result<std::int32_t, std::string> outcome) {
    std::lock_guard guard(mutex_);
    launches_.insert_or_assign(location, outcome ? Launch(std::optional(*outcome)) : Launch(fail(outcome.error())));
  }
  // Opening `location` starts the application without a process of ours.
  void scriptLaunchWithoutProcess(const std::filesystem::path& location) {
    std::lock_guard guard(mutex_);
    launches_.insert_or_assign(location, Launch(std::optional<std::int32_t>()));
  }
  // The icon the application with that identifier shows.
  void setIcon(const std::string& identifier, Image icon) {
    std::lock_guard guard(mutex_);
    icons_.insert_or_assign(identifier, std::move(icon));
  }
  std::vector<std::filesystem::path> opened() const {
    std::lock_guard guard(mutex_);
    return opened_;
  }
  std::size_t scanCount() const {
    std::lock_guard guard(mutex_);
    return scans_;
  }
  // The startup ids handed out, in order.
  std::vector<std::string> startupIDs() const {
    std::lock_guard guard(mutex_);
    return startupIDs_;
  }
  // The entry at `location` is removed, as its file deleted; the list keeps it until set again.
  void removeLocation(const std::filesystem::path& location) {
    std::lock_guard guard(mutex_);
    removed_.push_back(location);
  }

  std::vector<InstalledApplication> scanApplications() override {
    std::lock_guard guard(mutex_);
    ++scans_;
    return applications_;
  }
  Result<LaunchedApplication, std::string> openApplication(const std::filesystem::path& location) override {
    std::lock_guard guard(mutex_);
    opened_.push_back(location);
    auto found = launches_.find(location);
    if (found == launches_.end()) return fail(std::string("The app could not be started."));
    if (!found->second) return fail(found->second.error());
    LaunchedApplication launched{*found->second, std::nullopt};
    if (launched.processID) {
      launched.startupID = "simulated-" + std::to_string(startupIDs_.size() + 1) + "_TIME0";
      startupIDs_.push_back(*launched.startupID);
    }
    return launched;
  }
  bool isStillInstalled(const std::filesystem::path& location) override {
    std::lock_guard guard(mutex_);
    return std::find(removed_.begin(), removed_.end(), location) == removed_.end();
  }

  std::optional<Image> applicationIcon(const InstalledApplication& application, std::int32_t) override {
    std::lock_guard guard(mutex_);
    auto found = icons_.find(application.bundleIdentifier);
    if (found == icons_.end()) return std::nullopt;
    return found->second;
  }

 private:
  using Launch = Result<std::optional<std::int32_t>, std::string>;

  mutable std::mutex mutex_;
  std::vector<InstalledApplication> applications_;
  std::map<std::filesystem::path, Launch> launches_;
  std::vector<std::filesystem::path> opened_;
  std::map<std::string, Image> icons_;
  std::size_t scans_ = 0;
  std::vector<std::string> startupIDs_;
  std::vector<std::filesystem::path> removed_;
};

}  // namespace quillmere
