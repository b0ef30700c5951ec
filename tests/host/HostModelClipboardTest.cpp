// The clipboard shared with clients, and the focused input.

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "host/ControlDispatcher.h"
#include "host/HostModelControlFixture.h"
#include "protocol/RemoteClientEnvelope.h"

namespace quillmere {
namespace {

using hosttest::HostModelControlTest;
using Kind = RemoteControlMessage::Kind;
using Modifier = RemoteControlMessage::Modifier;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The desktop's clipboard, counting the calls made on the main executor.
class MainWatchingPasteboard final : public Pasteboard {
 public:
  MainWatchingPasteboard(std::shared_ptr<Pasteboard> inner, std::shared_ptr<Executor> main)
      : inner_(std::move(inner)), main_(std::move(main)) {}
  std::int64_t changeCount() override { return watched().changeCount(); }
  std::int64_t clearContents() override { return watched().clearContents(); }
  bool setString(const std::string& text) override { return watched().setString(text); }
  std::optional<std::string> string() override { return watched().string(); }
  bool watchFetch(std::int64_t changeCount, std::function<void()> fetched) override {
    return watched().watchFetch(changeCount, std::move(fetched));
  }
  int callsOnMain() const { return callsOnMain_; }

 private:
  Pasteboard& watched() {
    if (main_->isCurrent()) ++callsOnMain_;
    return *inner_;
  }
  std::shared_ptr<Pasteboard> inner_;
  std::shared_ptr<Executor> main_;
  int callsOnMain_ = 0;
};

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
  onMain([&] { h.model->controlDispatcher().handle(paste); });
  EXPECT_FALSE(h.pasteboard->string());  // no text, no paste

  paste.text = "pasted";
  handle(paste);
  EXPECT_EQ(h.pasteboard->string(), "pasted");
  h.scheduler.advanceBy(0.1);
  EXPECT_FALSE(h.events->events().empty());
  // The application takes the text when it gets to the paste key; the paste is done then.
  EXPECT_EQ(h.pasteboard->fetch(), "pasted");
  h.scheduler.advanceBy(0.4);
  EXPECT_EQ(take(18).size(), 1u);
  copyChord();
  EXPECT_THAT(clipboards(), IsEmpty());
}

// An application takes the clipboard only when it gets to the paste chord: the phone's keys after a
// paste wait until it has taken the paste's text, or the bound passed, and the paste's text stays
// on the clipboard until then, although the phone sent a clipboard text of its own meanwhile.
TEST_F(HostModelClipboardTest, KeysAfterAPasteWaitUntilTheApplicationTookItsText) {
  usualDesktop();
  start();
  auto chord = [](Kind kind, std::optional<std::string> text) {
    RemoteControlMessage m;
    m.kind = kind;
    m.text = std::move(text);
    if (kind == Kind::keyChord) m.modifiers = std::vector{Modifier::command};
    return m;
  };
  RemoteClientEnvelope phoneText;
  phoneText.kind = RemoteClientEnvelope::Kind::clipboard;
  phoneText.clipboard = RemoteClipboardMessage{RemoteClipboardMessage::ContentKind::plainText, "sent after", 1};
  // V, then A and C: the chords' keys as they were posted.
  const std::pair<std::string, std::string> chordKeys[] = {{"key 9 down", "V"},
                                                           {"key 0 down", "A"},
                                                           {"key 8 down", "C"}};
  auto chords = [&] {
    std::vector<std::string> keys;
    for (const auto& description : h.events->descriptions()) {
      for (const auto& [key, name] : chordKeys) {
        if (description.starts_with(key)) keys.emplace_back(name);
      }
    }
    return keys;
  };
  for (bool fetches : {true, false}) {
    SCOPED_TRACE(fetches ? "the application takes the text" : "nothing takes the text");
    h.events->clear();
    send(chord(Kind::pasteText, "pasted"));
    send(chord(Kind::keyChord, "a"));
    send(chord(Kind::keyChord, "c"));
    phone->sendSealed(encodeJson(phoneText).value_or(""));
    h.run();
    h.scheduler.advanceBy(0.3);
    EXPECT_THAT(chords(), ElementsAre("V"));
    EXPECT_EQ(h.pasteboard->string(), "pasted");
    if (fetches) {
      EXPECT_EQ(h.pasteboard->fetch(), "pasted");
      h.scheduler.advanceBy(0.01);
    } else {
      h.scheduler.advanceBy(RemoteInputInjectionService::pasteFetchBound - 0.3 - 0.01);
      EXPECT_THAT(chords(), ElementsAre("V"));
      h.scheduler.advanceBy(0.02);
    }
    EXPECT_THAT(chords(), ElementsAre("V", "A", "C"));
    h.scheduler.advanceBy(0.5);
    EXPECT_EQ(h.pasteboard->string(), "sent after");
    EXPECT_THAT(clipboards(), IsEmpty());
  }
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

TEST_F(HostModelClipboardTest, ClipboardAndDiscoveryWorkLeavesTheMainThreadAndWhatComesAfterIsAnsweredAfterIt) {
  // Every clipboard call takes a second, as an owner slow to answer does; a discovery 0.3 s.
  h.clipboardQueue = std::make_shared<hosttest::DelayingExecutor>(h.scheduler.makeQueue("clipboard"), 1.0);
  h.windowDiscoveryQueue = std::make_shared<hosttest::DelayingExecutor>(h.scheduler.makeQueue("discovery"), 0.3);
  auto pasteboard = std::make_shared<MainWatchingPasteboard>(h.pasteboard, h.main);
  auto windowServer = std::make_shared<hosttest::MainWatchingWindowServer>(h.desktop, h.main);
  h.configureEnvironment = [&](HostModel::Environment& env) {
    env.desktop.pasteboard = pasteboard;
    env.desktop.windowServer = windowServer;
  };
  usualDesktop();
  start();
  h.scheduler.advanceBy(3);

  auto message = [](Kind kind) {
    RemoteControlMessage m;
    m.kind = kind;
    return m;
  };
  RemoteControlMessage copy = message(Kind::keyChord);
  copy.text = "c";
  copy.modifiers = std::vector{Modifier::command};
  RemoteClientEnvelope phoneText;
  phoneText.kind = RemoteClientEnvelope::Kind::clipboard;
  phoneText.clipboard = RemoteClipboardMessage{RemoteClipboardMessage::ContentKind::plainText, "from the phone", 5};
  RemoteControlMessage paste = message(Kind::pasteText);
  paste.text = "pasted";
  RemoteControlMessage tab = message(Kind::keyPress);
  tab.key = RemoteControlMessage::Key::tab;
  RemoteControlMessage select = message(Kind::selectWindow);
  select.windowID = 9;
  RemoteControlMessage tap = message(Kind::pointerDown);
  tap.normalizedX = 0.5;
  tap.normalizedY = 0.5;

  struct Case {
    const char* name;
    std::function<void()> phoneSends;
    // What the phone received (window lists, clipboards, focused fields) and the input posted.
    std::vector<std::string> received;
    std::vector<std::string> posted;
  };
  auto sent = [&](std::initializer_list<std::function<void()>> steps) {
    return [&, steps = std::vector(steps)] {
      for (const auto& step : steps) {
        step();
        h.scheduler.advanceBy(0.05);
      }
    };
  };
  auto sendMessage = [&](const RemoteControlMessage& m) { return [&, m] { send(m); }; };
  const std::vector<Case> cases = {
      {"a copy comes back before the answers to what follows it",
       sent({[&] { h.pasteboard->copy("copied"); }, sendMessage(copy), sendMessage(message(Kind::requestWindowList)),
             sendMessage(message(Kind::requestFocusedInput))}),
       // The list comes once its discovery is back; the focused field is read at once.
       {"focused", "clipboard copied", "focused", "list"},
       {}},
      {"the phone's text lands before a copy is read, so it is not sent back",
       sent({[&] {
               phone->sendSealed(encodeJson(phoneText).value_or(""));
               h.run();
             },
             sendMessage(copy)}),
       {"focused"},
       {}},
      {"a paste goes in before the key after it",
       sent({sendMessage(paste), sendMessage(tab)}),
       {"focused", "focused"},
       {"key 9 down", "key 48 down"}},
      {"a tap after a selection lands in the selected window",
       sent({sendMessage(select), sendMessage(tap)}),
       {"list", "list"},
       {"mouseDown 550,400"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    take(2);
    take(13);
    take(18);
    h.events->clear();
    c.phoneSends();
    h.scheduler.advanceBy(4);
    std::vector<std::string> received;
    for (auto& packet : phone->newPackets()) {
      if (packet.kind == 2) received.push_back("list");
      if (packet.kind == 18) received.push_back("focused");
      if (packet.kind == 13) {
        received.push_back("clipboard " + decodeJson<RemoteClipboardMessage>(packet.text()).valueOr({}).text);
      }
    }
    EXPECT_EQ(received, c.received);
    // V (the paste), Tab, and where a press went.
    std::vector<std::string> posted;
    for (const auto& description : h.events->descriptions()) {
      if (description.rfind("key 9 down", 0) == 0 || description.rfind("key 48 down", 0) == 0) {
        posted.push_back(description.substr(0, description.find(" down") + 5));
      } else if (description.rfind("mouseDown", 0) == 0) {
        posted.push_back(description.substr(0, description.find(" click")));
      }
    }
    EXPECT_EQ(posted, c.posted);
  }
  EXPECT_EQ(h.pasteboard->string(), "pasted");
  EXPECT_EQ(pasteboard->callsOnMain(), 0);
  EXPECT_EQ(windowServer->listRequestsOnMain(), 0);
}

}  // namespace
}  // namespace quillmere
