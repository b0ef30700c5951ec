#pragma once

#include <functional>
#include <memory>

#include "streaming/ServiceAdvertiser.h"

namespace quillmere {

// Announces a service through the Avahi daemon. Avahi's events run on the advertiser's own thread,
// so no queue of the caller has to drive them; start and stop make short local D-Bus calls. A name
// taken elsewhere is replaced by Avahi's alternative name, and the announcement is made again when
// the daemon restarts. While the daemon (or the system bus) is missing, one system-log line says
// the service is not announced; with a system bus running, it is announced once the daemon appears.
class AvahiServiceAdvertiser final : public ServiceAdvertiser {
 public:
  // Told whether the service is announced: false when an announcement fails, true once one holds.
  // Called on Avahi's thread or in start(); it must only hand the news on.
  using AnnouncedChanged = std::function<void(bool announced)>;

  explicit AvahiServiceAdvertiser(AnnouncedChanged announcedChanged = {});
  ~AvahiServiceAdvertiser() override;

  AvahiServiceAdvertiser(const AvahiServiceAdvertiser&) = delete;
  AvahiServiceAdvertiser& operator=(const AvahiServiceAdvertiser&) = delete;

  void start(const ServiceAdvertisement& advertisement) override;
  void stop() override;

 private:
  struct Session;
  AnnouncedChanged announcedChanged_;
  std::unique_ptr<Session> session_;
};

}  // namespace quillmere
