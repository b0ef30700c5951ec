#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quillmere {

// What a listener announces as a browsable service on the local network.
struct ServiceAdvertisement {
  std::string name;
  std::string type;
  std::string domain;
  std::uint16_t port = 0;

  bool operator==(const ServiceAdvertisement&) const = default;
};

// Announces one service while started. An announcement that cannot be made is logged and never
// affects the listener it belongs to. Not thread-safe: one owner calls it from one queue.
class ServiceAdvertiser {
 public:
  virtual ~ServiceAdvertiser() = default;

  // Replaces any earlier announcement of this advertiser.
  virtual void start(const ServiceAdvertisement& advertisement) = 0;
  // Withdraws the announcement; does nothing when none is running.
  virtual void stop() = 0;
};

// Makes one advertiser per listener; an empty factory means listeners are not announced.
using ServiceAdvertiserFactory = std::function<std::unique_ptr<ServiceAdvertiser>()>;

}  // namespace quillmere
