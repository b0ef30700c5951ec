#pragma once

// Shared by the app tests: the pinned locale and zone, and dates written as local ISO-8601 text.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>

#include "app/AppLocale.h"
#include "base/Date.h"
#include "base/VirtualScheduler.h"
#include "protocol/PairingRecords.h"
#include "protocol/SessionAuditRecords.h"

namespace quillmere::apptest {

inline constexpr const char* kZone = "America/New_York";

inline const AppLocale& englishUS() {
  static const AppLocale locale("en_US", kZone);
  return locale;
}

// "2026-12-14T23:59:00-05:00"
inline Date at(const std::string& iso) {
  auto date = parseISO8601(iso);
  EXPECT_TRUE(date.has_value()) << iso;
  return date.value_or(Date{});
}

// A paired phone as the keychain keeps it.
inline PairedDevice pairedDevice(std::string id, std::string name, bool revoked = false) {
  PairedDevice device;
  device.id = std::move(id);
  device.peerDeviceID = "PEER-" + device.id;
  device.displayName = std::move(name);
  device.symbolName = "iphone";
  device.sharedSecret = "c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LXNlY3JldA";
  device.isRevoked = revoked;
  return device;
}

// A session record whose paired-device id and disconnect reason are marked, so that a test can
// tell they are never shown.
inline SessionAuditRecord sessionRecord(std::string id, std::string name, const char* started,
                                        std::optional<const char*> ended,
                                        SessionNetworkKind kind = SessionNetworkKind::localNetwork,
                                        std::optional<std::string> address = std::nullopt) {
  SessionAuditRecord r;
  r.id = std::move(id);
  r.pairedDeviceID = "PAIRED-DEVICE-ID-" + r.id;
  r.pairedDeviceName = std::move(name);
  r.startedAt = at(started);
  if (ended) r.endedAt = at(*ended);
  r.networkKind = kind;
  r.remoteAddress = std::move(address);
  r.disconnectReason = "DISCONNECT-REASON-" + r.id;
  return r;
}

// Runs `work` as a task of `main` (what confines itself to the main executor needs that) and
// gives back its result.
template <class F>
auto onMain(VirtualScheduler& scheduler, Executor& main, F work) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    main.post(work);
    scheduler.runUntilIdle();
  } else {
    std::optional<R> result;
    main.post([&] { result.emplace(work()); });
    scheduler.runUntilIdle();
    return std::move(result.value());
  }
}

}  // namespace quillmere::apptest
