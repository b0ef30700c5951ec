// The clipboard shared with clients, and the focused input.

#include "host/HostModelControlFixture.h"
#include "protocol/RemoteClientEnvelope.h"

namespace quillmere {
namespace {

using hosttest::HostModelControlTest;
using Kind = RemoteControlMessage::Kind;
using Modifier = RemoteControlMessage::Modifier;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class HostModelClipboardTest : public HostModelControlTest {
 protected:
  void copyChord() {
    RemoteControlMessage copy;
    copy.kind = Kind::keyChord;
    copy.text = "c";
    copy.modifiers = std::vector{Modifier::command};
    handle(copy);
    h.scheduler.advanceBy(0.2);
  }
  std::vector<std::string> clipboards() {
    std::vector<std::string> described;
    for (const auto& message : takeDecoded<RemoteClipboardMessage>(13)) {
      described.push_back(fmt::format("{} {}", message.sequenceNumber, message.text));
    }
    return described;
  }
};

TEST_F(HostModelClipboardTest, ClipboardTextGoesBackOnlyWhenSomethingElseChangedIt) {
  usualDesktop();
  h.pasteboard->copy("there before the host");
  start();
  // What a phone sent is on the clipboard, and is not sent back after a copy that changed nothing.
  RemoteClipboardMessage fromPhone{RemoteClipboardMessage::ContentKind::plainText, "from the phone", 5};
  RemoteClientEnvelope envelope;
  envelope.kind = RemoteClientEnvelope::Kind::clipboard;
  envelope.clipboard = fromPhone;
  phone->sendSealed(encodeJson(envelope).value_or(""));
  h.run();
  EXPECT_EQ(h.pasteboard->string(), "from the phone");
  copyChord();
  EXPECT_THAT(clipboards(), IsEmpty());

  // Two copies of the same text are two messages.
  h.pasteboard->copy("same");
  copyChord();
  h.pasteboard->copy("same");
  copyChord();
  EXPECT_THAT(clipboards(), ElementsAre("1 same", "2 same"));

  // Something that is not text is passed over, and only once.
  h.pasteboard->clearContents();
  copyChord();
  EXPECT_THAT(clipboards(), IsEmpty());
  h.pasteboard->copy("after the picture");
  copyChord();
  EXPECT_THAT(clipboards(), ElementsAre("3 after the picture"));
}

TEST_F(HostModelClipboardTest, PasteReplacesTheClipboardFirstAndIsNeverSentBack) {
  usualDesktop();
  start();
  h.events->clear();
  RemoteControlMessage paste;
  paste.kind = Kind::pasteText;
  onMain([&] { h.model->handleControlMessage(paste); });
  EXPECT_FALSE(h.pasteboard->string());  // no text, no paste

  paste.text = "pasted";
  handle(paste);
  EXPECT_EQ(h.pasteboard->string(), "pasted");
  h.scheduler.advanceBy(0.5);
  EXPECT_FALSE(h.events->events().empty());
  EXPECT_EQ(take(18).size(), 1u);
  copyChord();
  EXPECT_THAT(clipboards(), IsEmpty());
}

TEST_F(HostModelClipboardTest, FocusedInputIsSentEveryTimeItIsAskedFor) {
  start();
  RemoteControlMessage request;
  request.kind = Kind::requestFocusedInput;
  handle(request);
  EXPECT_THAT(take(18), IsEmpty());  // no selected window

  usualDesktop();
  onMain([&] { h.model->refreshWindowsNow(false); });
  handle(request);
  handle(request);
  auto focused = takeDecoded<RemoteFocusedInputMessage>(18);
  ASSERT_EQ(focused.size(), 2u);
  EXPECT_EQ(focused[0].windowID, 7u);
  EXPECT_EQ(focused[0], focused[1]);
}

}  // namespace
}  // namespace quillmere
