// The server harness as a separate process, driven by the test phone over loopback TCP: pairing,
// the return visit with its replay, messages reaching the coordinator, a quit that a client which
// never reads cannot hold up, and a crowd of silent connections cut without harm to a real one.

#include <poll.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Clock.h"
#include "base/Json.h"
#include "protocol/HostStateMessages.h"
#include "protocol/PairingRecords.h"
#include "protocol/RemoteClientEnvelope.h"
#include "protocol/RemoteClipboardMessage.h"
#include "protocol/RemoteControlMessage.h"
#include "protocol/WindowListMessages.h"
#include "support/PhoneSocket.h"
#include "support/TestPhone.h"
#include "support/TestPhoneWire.h"
#include "support/harness/HarnessPhone.h"
#include "support/harness/HarnessProcess.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

std::string envelopeBody(const RemoteClientEnvelope& envelope) { return encodeJson(envelope).value_or(""); }

RemoteControlMessage control(RemoteControlMessage::Kind kind) {
  RemoteControlMessage message;
  message.kind = kind;
  return message;
}

std::vector<int> harnessPacketKinds(const std::vector<HostPacket>& packets) {
  std::vector<int> kinds;
  for (const auto& packet : packets) kinds.push_back(packet.kind);
  return kinds;
}

class ServerHarnessEndToEndTest : public ::testing::Test {
 protected:
  explicit ServerHarnessEndToEndTest(std::vector<std::string> harnessOptions = {})
      : harness_(QUILLMERE_SERVER_HARNESS, {withPort(std::move(harnessOptions)), std::nullopt}) {}

  static std::vector<std::string> withPort(std::vector<std::string> options) {
    options.insert(options.begin(), {"--port", "0"});
    return options;
  }

  void SetUp() override {
    ASSERT_TRUE(harness_.started());
    auto portText = harness_.waitForPrefix("port=");
    ASSERT_TRUE(portText) << "the harness never listened";
    port_ = static_cast<std::uint16_t>(std::stoi(*portText));
    ASSERT_NE(port_, 0);
  }

  void pair(TestPhone& phone) {
    auto paired = pairWithHarness(harness_, port_, phone);
    ASSERT_TRUE(paired) << paired.error();
  }

  // Connects, authenticates and takes the replay; the phone then holds its session.
  std::vector<HostPacket> authenticate(TestPhone& phone, PhoneSocket& socket) {
    auto replay = logInToHarness(harness_, phone, socket);
    EXPECT_TRUE(replay) << replay.error();
    return replay ? *replay : std::vector<HostPacket>{};
  }

  HarnessProcess harness_;
  std::uint16_t port_ = 0;
};

TEST_F(ServerHarnessEndToEndTest, PairsComesBackAuthenticatesAndTalks) {
  TestPhone phone(LocalDeviceIdentity{"PHONE-E2E-1", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"});
  ASSERT_NO_FATAL_FAILURE(pair(phone));
  ASSERT_TRUE(phone.pairID());

  PhoneSocket socket(port_);
  ASSERT_TRUE(socket.connected());
  std::vector<HostPacket> replay = authenticate(phone, socket);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(harnessPacketKinds(replay), (std::vector<int>{9, 20, 1, 13, 15, 25, 18}));
  auto hostInfo = decodeJson<RemoteHostInfoMessage>(replay[0].text());
  ASSERT_TRUE(hostInfo) << replay[0].text();
  EXPECT_EQ(hostInfo->displayName, "Harness (Dev)");
  EXPECT_EQ(decodeJson<RemoteHostSessionStatusMessage>(replay[1].text()).valueOr({}),
            (RemoteHostSessionStatusMessage{false, true, false, std::nullopt}));
  EXPECT_EQ(decodeJson<RemoteClipboardMessage>(replay[3].text()).valueOr({}).text, "Copied on the harness");
  TestPhoneCrypto& session = *phone.session();

  // Control messages, in an envelope and bare; a key-frame request stays in the server.
  RemoteControlMessage typed = control(RemoteControlMessage::Kind::textInput);
  typed.text = "héllo\nworld";
  std::string barePointerUp = encodeJson(control(RemoteControlMessage::Kind::pointerUp)).value_or("");
  for (const std::string& body :
       {controlEnvelopeBody(RemoteControlMessage::Kind::pointerDown),
        controlEnvelopeBody(RemoteControlMessage::Kind::requestKeyFrame), controlEnvelopeBody(typed), barePointerUp,
        controlEnvelopeBody(RemoteControlMessage::Kind::requestWindowList)}) {
    ASSERT_TRUE(socket.write(TestPhoneWire::sealedFrame(session, body)));
  }
  RemoteClientEnvelope clipboard;
  clipboard.kind = RemoteClientEnvelope::Kind::clipboard;
  clipboard.clipboard = RemoteClipboardMessage{RemoteClipboardMessage::ContentKind::plainText, "From the phone", 7};
  ASSERT_TRUE(socket.write(TestPhoneWire::sealedFrame(session, envelopeBody(clipboard))));

  // The coordinator answers the window-list request to the clients.
  auto windowList = socket.nextPacket(&session);
  ASSERT_TRUE(windowList);
  EXPECT_TRUE(windowList->sealed);
  ASSERT_EQ(windowList->kind, 2);
  auto windows = decodeJson<RemoteWindowListMessage>(windowList->text());
  ASSERT_TRUE(windows) << windowList->text();
  EXPECT_EQ(windows->windows.size(), 2u);

  ASSERT_TRUE(harness_.waitForPrefix("clipboard "));
  EXPECT_EQ(harness_.linesStartingWith("control "),
            (std::vector<std::string>{"control kind=pointerDown", "control kind=textInput text=héllo\\nworld",
                                      "control kind=pointerUp", "control kind=requestWindowList"}));
  EXPECT_EQ(harness_.linesStartingWith("clipboard "),
            (std::vector<std::string>{"clipboard sequence=7 text=From the phone"}));

  // Quitting sends the phone away with the quitting message, sealed, and closes the connection.
  auto exitStatus = harness_.terminate();
  ASSERT_TRUE(exitStatus);
  EXPECT_TRUE(WIFEXITED(*exitStatus) && WEXITSTATUS(*exitStatus) == 0);
  auto goodbye = socket.nextPacket(&session);
  ASSERT_TRUE(goodbye);
  EXPECT_TRUE(goodbye->sealed);
  EXPECT_EQ(goodbye->kind, 17);
  EXPECT_EQ(goodbye->text(), R"({"message":"The Mac host is quitting."})");
  EXPECT_TRUE(socket.closedByHost());
  EXPECT_EQ(harness_.countLines("closed device=" + *phone.pairID() + " reason=The Mac host is quitting."), 1u);
}

TEST_F(ServerHarnessEndToEndTest, AClientThatNeverReadsCannotHoldUpTheQuit) {
  TestPhone phone(LocalDeviceIdentity{"PHONE-E2E-2", "Stalled iPad", QuillmereDeviceKind::iPad, "ipad"});
  ASSERT_NO_FATAL_FAILURE(pair(phone));
  PhoneSocket socket(port_, 4096);
  ASSERT_TRUE(socket.connected());
  authenticate(phone, socket);
  ASSERT_FALSE(HasFailure());

  // Far more than the socket buffers hold; from here on the phone reads nothing.
  ASSERT_TRUE(harness_.command("flood 8 1000000"));
  ASSERT_TRUE(harness_.waitForPrefix("flooded "));
  std::this_thread::sleep_for(300ms);

  auto exitStatus = harness_.terminate();
  ASSERT_TRUE(exitStatus) << "the harness did not end";
  EXPECT_TRUE(WIFEXITED(*exitStatus) && WEXITSTATUS(*exitStatus) == 0);
  auto stopped = harness_.waitForPrefix("stopped seconds=");
  ASSERT_TRUE(stopped);
  // The stop gives the last packets 1.25 s; the bound leaves room for a loaded machine.
  EXPECT_LT(std::stod(*stopped), 3.0);
  EXPECT_EQ(harness_.countLines("closed device=" + *phone.pairID() + " reason=The Mac host is quitting."), 1u);
}

// The server's first-message timeout, shortened through the harness so that the test takes
// seconds rather than ten.
class ServerHarnessSilentConnectionTest : public ServerHarnessEndToEndTest {
 protected:
  static constexpr auto kTimeout = 2s;
  ServerHarnessSilentConnectionTest() : ServerHarnessEndToEndTest({"--first-message-timeout", "2"}) {}
};

TEST_F(ServerHarnessSilentConnectionTest, SilentConnectionsAreCutAfterTheTimeoutWithoutDisturbingAPairedPhone) {
  TestPhone phone(LocalDeviceIdentity{"PHONE-E2E-3", "Grace's iPhone", QuillmereDeviceKind::iPhone, "iphone"});
  ASSERT_NO_FATAL_FAILURE(pair(phone));
  PhoneSocket paired(port_);
  ASSERT_TRUE(paired.connected());
  authenticate(phone, paired);
  ASSERT_FALSE(HasFailure());
  TestPhoneCrypto& session = *phone.session();

  // As many as the caps on unauthenticated connections let stay: 16 from each of four addresses.
  // Each connection's time is taken before it connects, so the server's timer for it cannot have
  // started earlier.
  constexpr int kSilent = 64;
  std::vector<std::unique_ptr<PhoneSocket>> silent;
  std::vector<SteadyClock::time_point> connectedAt;
  for (int i = 0; i < kSilent; ++i) {
    const std::string source = "127.0.0." + std::to_string(2 + i % 4);
    connectedAt.push_back(SteadyClock::now());
    silent.push_back(std::make_unique<PhoneSocket>(port_, std::nullopt, source.c_str()));
    ASSERT_TRUE(silent.back()->connected()) << i;
  }
  for (auto& socket : silent) {
    auto challenge = socket->nextPacket(nullptr);
    ASSERT_TRUE(challenge);
    ASSERT_EQ(challenge->kind, 14);
  }

  // The paired phone keeps talking while the crowd waits.
  int windowLists = 0;
  auto talk = [&] {
    if (!paired.write(
            TestPhoneWire::sealedFrame(session, controlEnvelopeBody(RemoteControlMessage::Kind::requestWindowList)))) {
      return false;
    }
    auto answer = paired.nextPacket(&session);
    if (!answer || answer->kind != 2) return false;
    ++windowLists;
    return true;
  };

  // Every silent connection is closed once its time has passed, and none before.
  const auto deadline = connectedAt.back() + kTimeout + 5s;
  std::vector<pollfd> open;
  for (auto& socket : silent) open.push_back({socket->fd(), POLLIN, 0});
  int closed = 0;
  auto nextTalk = SteadyClock::now();
  while (closed < kSilent && SteadyClock::now() < deadline) {
    if (SteadyClock::now() >= nextTalk) {
      ASSERT_TRUE(talk());
      nextTalk = SteadyClock::now() + kTimeout / 20;
    }
    ASSERT_GE(::poll(open.data(), open.size(), 20), 0);
    const auto now = SteadyClock::now();
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (open[i].fd < 0 || !open[i].revents) continue;
      EXPECT_GE(now - connectedAt[i], kTimeout) << "silent connection " << i << " was cut early";
      EXPECT_TRUE(silent[i]->closedByHost());
      open[i].fd = -1;
      ++closed;
    }
  }
  EXPECT_EQ(closed, kSilent);
  EXPECT_TRUE(harness_.waitForLine(
      [](const std::string& line) { return line == "closed device=- reason=Authentication timed out."; }, 5s,
      kSilent - 1));
  EXPECT_EQ(harness_.countLines("closed device=- reason=Authentication timed out."), static_cast<std::size_t>(kSilent));

  // The paired phone was never touched and still talks.
  ASSERT_TRUE(talk());
  EXPECT_GE(windowLists, 5);
  EXPECT_EQ(harness_.linesStartingWith("closed device=" + *phone.pairID()).size(), 0u);

  auto exitStatus = harness_.terminate();
  ASSERT_TRUE(exitStatus);
  EXPECT_TRUE(WIFEXITED(*exitStatus) && WEXITSTATUS(*exitStatus) == 0);
}

}  // namespace
}  // namespace quillmere
