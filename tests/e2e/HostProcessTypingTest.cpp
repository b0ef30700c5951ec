// The host as a process, met by paired phones over loopback: what a phone types or sends to unlock
// never holds up the host for the others.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/Json.h"
#include "e2e/HostProcessFixture.h"
#include "protocol/RemoteClientEnvelope.h"
#include "protocol/RemoteControlMessage.h"
#include "protocol/UnlockMessages.h"
#include "protocol/WindowListMessages.h"
#include "support/PhoneSocket.h"
#include "support/PhoneVisits.h"
#include "support/TestPhone.h"

namespace quillmere {
namespace {

using namespace e2etest;

// A megabyte of text takes the better part of a minute to type; meanwhile another phone's window
// list is answered at once.
TEST_F(HostProcessTest, AMegabyteOfTypingLeavesTheHostAnsweringAnotherPhone) {
  std::string problem;
  // A window that takes the keys without recording them.
  auto target = display_->launch({"title=Typing target,x=150,y=150,w=400,h=300"}, problem);
  ASSERT_TRUE(target) << problem;
  ASSERT_NO_FATAL_FAILURE(startWithAuthenticatedPhone());
  ASSERT_NO_FATAL_FAILURE(selectFromTheList(target->windows().front()));

  TestPhone other(LocalDeviceIdentity{"PHONE-2", "Bo's iPad", QuillmereDeviceKind::iPad, "ipad"});
  ASSERT_NO_FATAL_FAILURE(pair(*host_, port_, other, 1));
  PhoneSocket otherSocket(port_);
  TestPhoneCrypto* otherSession = authenticate(otherSocket, other);
  ASSERT_TRUE(otherSession);

  RemoteControlMessage typing;
  typing.kind = RemoteControlMessage::Kind::textInput;
  typing.text = std::string(1'048'000, 'a');
  ASSERT_TRUE(send(typing)) << host_->log();
  // Asked again and again while the text is being typed, not only before it arrived.
  RemoteControlMessage listRequest;
  listRequest.kind = RemoteControlMessage::Kind::requestWindowList;
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(500ms);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(sendControl(otherSocket, *otherSession, listRequest));
    auto list = nextOfKind(otherSocket, otherSession, 2);
    const auto answeredAfter = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(list) << host_->log();
    EXPECT_LT(answeredAfter, 2s) << "round " << round;
  }

  // Quitting does not wait for the rest of the text.
  EXPECT_EQ(host_->stop(SIGTERM), 0) << host_->log();
}

TEST_F(HostProcessTest, APasswordLongerThanAnUnlockTypesIsRefusedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(startWithAuthenticatedPhone());
  RemoteClientEnvelope envelope;
  envelope.kind = RemoteClientEnvelope::Kind::unlockRequest;
  envelope.unlockRequest = RemoteUnlockRequestMessage{SecretString(std::string(1025, 'p')), 77};
  ASSERT_TRUE(socket_->write(TestPhoneWire::sealedFrame(*session_, encodeJson(envelope).value_or(""))));
  auto answer = nextOfKind(*socket_, session_, 21);
  ASSERT_TRUE(answer) << host_->log();
  auto result = decodeJson<RemoteUnlockResultMessage>(answer->text());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, RemoteUnlockResultMessage::Status::failed);
  EXPECT_EQ(result->message, "The password is too long to type.");
  EXPECT_EQ(result->sequenceNumber, 77u);
  EXPECT_EQ(host_->stop(SIGTERM), 0) << host_->log();
}

}  // namespace
}  // namespace quillmere
