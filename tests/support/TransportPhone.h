#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/FakeStreamTransport.h"
#include "support/TestPhone.h"
#include "support/TestPhoneWire.h"

namespace quillmere::test {

// A test phone on one fake connection to a stream server, reading what the server sends.
struct TransportPhone {
  TransportPhone(std::shared_ptr<FakeTransportConnection> connection, TestPhone phone)
      : connection(std::move(connection)), phone(std::move(phone)) {}

  // Every packet that arrived since the last call. Like a real phone, it opens its session as
  // soon as the status accepting its authentication request arrives.
  std::vector<HostPacket> newPackets();
  // Every packet of `kind` that arrived so far.
  std::vector<HostPacket> packetsOfKind(std::uint8_t kind);
  // The server nonce of the challenge this phone received; empty before one came.
  std::string serverNonce();
  // An authentication request answering that challenge; its accepting status opens the session.
  std::string authRequestBody(TestPhone::Proof proof = TestPhone::Proof::right);

  void send(std::string_view body);
  void sendSealed(std::string_view body);

  std::shared_ptr<FakeTransportConnection> connection;
  TestPhone phone;
  TestPhoneWire wire;
  std::vector<HostPacket> all;
  bool awaitingAuthStatus = false;
};

}  // namespace quillmere::test
