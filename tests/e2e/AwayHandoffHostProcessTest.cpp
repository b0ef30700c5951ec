// The away handoff with the host as a process: the hot key pressed on the test's X display, the
// signed notification at a relay the test runs on 127.0.0.1, and the phone opening it.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Base64.h"
#include "base/Json.h"
#include "e2e/HostProcessFixture.h"
#include "protocol/HandoffRecords.h"
#include "protocol/RemoteClientEnvelope.h"
#include "protocol/RemoteControlMessage.h"
#include "protocol/WindowListMessages.h"
#include "support/ChildProcess.h"
#include "support/LoopbackRelay.h"
#include "support/PhoneSocket.h"
#include "support/RelaySignature.h"
#include "support/X11RecordingWindow.h"
#include "support/XTestShortcut.h"

namespace quillmere {
namespace {

using namespace e2etest;

class AwayHandoffHostProcessTest : public HostProcessTest {
 protected:
  void turnOnHandoffNotifications(const PushRegistration& registration) {
    RemoteClientEnvelope envelope;
    envelope.kind = RemoteClientEnvelope::Kind::pushRegistration;
    envelope.pushRegistration = RemotePushRegistrationMessage{registration};
    ASSERT_TRUE(socket_->write(TestPhoneWire::sealedFrame(*session_, encodeJson(envelope).value_or(""))));
    ASSERT_TRUE(eventually([&] {
      return test::readText(home_.dataFolder() / "HostLog.json").find("Handoff notifications on") != std::string::npos;
    })) << test::readText(home_.dataFolder() / "HostLog.json");
  }

  std::vector<test::LoopbackRelay::Request> posts(const test::LoopbackRelay& relay) const {
    std::vector<test::LoopbackRelay::Request> found;
    for (auto& request : relay.requests()) {
      if (request.method == "POST") found.push_back(request);
    }
    return found;
  }
};

// The user presses the shortcut with a window in front: the relay receives one notification for
// the phone, signed with its secret; the phone, opening it, learns the window behind the token and
// is already watching that window live.
TEST_F(AwayHandoffHostProcessTest, TheHotKeyNotifiesThePhoneThroughTheRelayAndItOpensTheWindowLive) {
  constexpr int kWidth = 400;
  constexpr int kHeight = 280;
  test::LoopbackRelay relay([](const test::LoopbackRelay::Request&) { return test::LoopbackRelay::Answer{204, {}}; });
  ASSERT_TRUE(relay.listening());
  hostEnvironment_.push_back("QUILLMERE_PUSH_RELAY_URL=" + relay.baseURL());
  std::string problem;
  auto window = test::X11RecordingWindow::open(*display_, 160, 140, kWidth, kHeight, problem);
  ASSERT_TRUE(window) << problem;
  ASSERT_NO_FATAL_FAILURE(startWithAuthenticatedPhone());

  // A handle with a space and a slash: one path segment, percent-encoded, signed as it is.
  const Bytes key(32, 0x5a);
  ASSERT_NO_FATAL_FAILURE(turnOnHandoffNotifications({"ada phone/1", base64urlEncode(key)}));

  ASSERT_TRUE(eventually([&] { return activeWindowTitle(display_->name()) == "Recorder"; }))
      << activeWindowTitle(display_->name()).value_or("no active window");
  ASSERT_TRUE(test::pressShortcut(display_->name(), HandoffShortcut::defaultShortcut()));
  ASSERT_TRUE(eventually([&] { return !posts(relay).empty(); }, 60s))
      << test::readText(home_.dataFolder() / "HostLog.json");
  // Once the host logs the handoff, every notification it sent has its answer: the relay's 204
  // counts as delivered.
  ASSERT_TRUE(eventually(
      [&] {
        return test::readText(home_.dataFolder() / "HostLog.json").find("Handed off Recorder") != std::string::npos;
      },
      60s))
      << test::readText(home_.dataFolder() / "HostLog.json");
  EXPECT_NE(test::readText(home_.dataFolder() / "HostLog.json").find(R"(Window \"Recorder\". Notified Ada's iPhone.)"),
            std::string::npos);
  const auto sent = posts(relay);
  ASSERT_EQ(sent.size(), 1u);
  const auto& post = sent.front();
  EXPECT_EQ(post.target, "/v1/registrations/ada%20phone%2F1/handoffs");
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  const auto timestamp = post.header("Quillmere-Timestamp");
  ASSERT_TRUE(timestamp);
  EXPECT_EQ(post.header("Quillmere-Signature"),
            test::relaySignature(key, "POST", "/v1/registrations/ada phone/1/handoffs", *timestamp, asText(post.body)));
  auto body = parseJson(asText(post.body));
  ASSERT_TRUE(body.ok()) << asText(post.body);
  ASSERT_TRUE(body->is_object() && (*body)["handoffToken"].is_string()) << asText(post.body);
  const std::string token = (*body)["handoffToken"].get<std::string>();
  EXPECT_FALSE(token.empty());
  ASSERT_TRUE(phone_.hostProfile() && phone_.pairID());
  EXPECT_EQ((*body)["hostName"], phone_.hostProfile()->macDisplayName);
  EXPECT_EQ((*body)["hostID"], *phone_.pairID());
  // The recording window's class names its application.
  EXPECT_EQ((*body)["appName"], "Recorder");

  // The phone opens the notification and asks which window the token stands for.
  RemoteControlMessage resolve;
  resolve.kind = RemoteControlMessage::Kind::resolveHandoff;
  resolve.handoffToken = token;
  ASSERT_TRUE(send(resolve));
  std::optional<RemoteHandoffTargetMessage> target;
  bool listedAsSelected = false;
  auto look = [&](const HostPacket& packet) {
    if (packet.kind == 24) {
      auto message = decodeJson<RemoteHandoffTargetMessage>(packet.text());
      EXPECT_TRUE(message) << packet.text();
      if (message) target = *message;
    }
    if (packet.kind == 2) {
      if (auto list = decodeJson<RemoteWindowListMessage>(packet.text())) {
        for (const auto& summary : list->windows) {
          if (summary.id == window->window()) listedAsSelected = summary.isSelected;
        }
      }
    }
  };

  // The stream of that window runs: the phone decodes it at the window's size and colour.
  PhoneVideo video;
  auto picture = video.nextPicture(
      *socket_, session_, [&](const auto& p) { return hasSize(p, kWidth, kHeight); }, look);
  ASSERT_TRUE(picture) << host_->log();
  expectRecordingWindowColour(*picture);
  EXPECT_TRUE(listedAsSelected);

  // The answer to the resolution may come after the first pictures.
  socket_->setReceivePatience(30s);
  while (!target) {
    auto packet = socket_->nextPacket(session_);
    ASSERT_TRUE(packet) << host_->log();
    look(*packet);
  }
  EXPECT_EQ(*target, (RemoteHandoffTargetMessage{token, window->window(), "Recorder"}));

  EXPECT_EQ(host_->stop(SIGTERM), 0) << host_->log();
}

}  // namespace
}  // namespace quillmere
