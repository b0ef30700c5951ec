#pragma once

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
  AvahiServiceAdvertiser();
  ~AvahiServiceAdvertiser() override;

  AvahiServiceAdvertiser(const AvahiServiceAdvertiser&) = delete;
  AvahiServiceAdvertiser& operator=(const AvahiServiceAdvertiser&) = delete;

  void start(const ServiceAdvertisement& advertisement) override;
  void stop() override;

 private:
  struct Session;
  std::unique_ptr<Session> session_;
};

}  // namespace quillmere
