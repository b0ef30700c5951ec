#pragma once

// A started model on the simulated desktop with one authenticated phone, and helpers to put
// applications and windows on the desktop and to read what the phone received, by packet kind.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/ControlDispatcher.h"
#include "host/HostModelHarness.h"
#include "support/ManualExecutor.h"

namespace quillmere::hosttest {

inline const LocalDeviceIdentity kAda{"PHONE-1", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"};
inline const LocalDeviceIdentity kBo{"PHONE-2", "Bo's iPad", QuillmereDeviceKind::iPad, "ipad"};

// Runs every posted task `delay` seconds later, so that a test can act while that work is under
// way: made with (inner executor, delay).
using DelayingExecutor = test::ManualExecutor;

class HostModelControlTest : public ::testing::Test {
 protected:
  static constexpr std::int32_t kEditorPID = 300;
  static constexpr std::int32_t kMailPID = 310;

  void addApplication(std::int32_t pid, std::string name, std::optional<std::string> bundleIdentifier,
                      ActivationPolicy policy = ActivationPolicy::regular) {
    h.desktop->addApplication({.processID = pid,
                               .localizedName = std::move(name),
                               .bundleIdentifier = std::move(bundleIdentifier),
                               .activationPolicy = policy});
  }
  // A listed window with its accessibility window, so that discovery offers it.
  void addWindow(std::uint32_t number, std::int32_t pid, std::string owner, std::string title,
                 Rect bounds = {100, 100, 800, 600}) {
    h.desktop->addWindow({.number = number,
                          .processID = pid,
                          .ownerName = std::move(owner),
                          .title = std::move(title),
                          .bounds = bounds});
    auto& numbers = accessible_[pid];
    numbers.push_back(number);
    std::vector<SimulatedElement> elements;
    for (auto n : numbers) elements.push_back(SimulatedElement::windowOf(n));
    h.desktop->setAccessibleWindows(pid, std::move(elements));
  }
  // The editor with its window 7 "Draft" and the mail application with window 9 "Inbox".
  void usualDesktop() {
    addApplication(kEditorPID, "Editor", "org.example.Editor");
    addWindow(7, kEditorPID, "Editor", "Draft");
    addApplication(kMailPID, "Mail", "org.example.Mail");
    addWindow(9, kMailPID, "Mail", "Inbox", {200, 150, 700, 500});
  }

  void start(bool withPhone = true) {
    h.createModel();
    if (withPhone) {
      phone.emplace(h.pairAndAuthenticate(kAda));
      unread_.clear();
      phone->newPackets();
    }
    h.markLog();
    h.newEvents();
    h.trace.clear();
  }

  void onMain(const std::function<void()>& body) { h.onMain(body); }
  void handle(RemoteControlMessage message) {
    onMain([&] { h.model->controlDispatcher().handle(message); });
  }
  // Sent over the wire, sealed, as a phone does.
  void send(const RemoteControlMessage& message) {
    phone->sendSealed(encodeJson(message).value_or(""));
    h.run();
  }
  void selectWindow(std::uint32_t number) {
    RemoteControlMessage message;
    message.kind = RemoteControlMessage::Kind::selectWindow;
    message.windowID = number;
    handle(message);
  }
  // Locks the session and has the host look at it (HostModelControlFixture.cpp, so that this
  // header needs no concern's).
  void lockScreen();

  // The packets of that kind that arrived since the last call for that kind.
  std::vector<HostPacket> take(std::uint8_t kind) {
    for (auto& packet : phone->newPackets()) unread_.push_back(std::move(packet));
    std::vector<HostPacket> taken;
    std::vector<HostPacket> rest;
    for (auto& packet : unread_) (packet.kind == kind ? taken : rest).push_back(std::move(packet));
    unread_ = std::move(rest);
    return taken;
  }
  template <class T>
  std::vector<T> takeDecoded(std::uint8_t kind) {
    std::vector<T> decoded;
    for (const auto& packet : take(kind)) {
      auto value = decodeJson<T>(packet.text());
      EXPECT_TRUE(value) << packet.text();
      if (value) decoded.push_back(std::move(value).value());
    }
    return decoded;
  }

  HostModelHarness h;
  std::optional<FakePhone> phone;

 private:
  std::map<std::int32_t, std::vector<std::uint32_t>> accessible_;
  std::vector<HostPacket> unread_;
};

}  // namespace quillmere::hosttest
