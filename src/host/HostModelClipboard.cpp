// The clipboard shared with clients as plain text in both directions, and the focused text field
// of the streamed window, which clients show their keyboard over.
//
// The clipboard is read and written on a queue of its own: reading asks the program that owns it,
// which may take its time to answer. Its tasks run in the order they were posted and report back
// in that order, so a phone's text lands before a later copy is read, and a read before a later
// write.

#include <utility>

#include "base/SerialQueue.h"
#include "control/FocusedInputDiscoveryService.h"
#include "host/ControlDispatcher.h"
#include "host/HostModel.h"

namespace quillmere {

// What the clipboard's tasks share.
struct HostModel::ClipboardState {
  // The change count the host last wrote itself or last sent: what it wrote is never sent back.
  std::int64_t lastPublishedChangeCount = 0;

  void write(Pasteboard& pasteboard, const std::string& text) {
    pasteboard.clearContents();
    pasteboard.setString(text);
    lastPublishedChangeCount = pasteboard.changeCount();
  }
};

void HostModel::startClipboardExchange() {
  clipboardQueue_ = Environment::Queues::orNew(env_.queues.clipboard, kClipboardQueueLabel);
  clipboardState_ = std::make_shared<ClipboardState>();
  clipboardQueue_->post([pasteboard = env_.desktop.pasteboard, state = clipboardState_] {
    state->lastPublishedChangeCount = pasteboard->changeCount();
  });
}

void HostModel::applyRemoteClipboard(const std::string& text, std::function<void()> done) {
  assertOnMain();
  dispatcher_->holdControlMessages();
  clipboardQueue_->post([pasteboard = env_.desktop.pasteboard, state = clipboardState_, text, hop = mainHop(),
                         done = std::move(done)]() mutable {
    state->write(*pasteboard, text);
    hop([done = std::move(done)](HostModel& model) {
      if (done) done();
      model.dispatcher_->releaseControlMessages();
    });
  });
}

void HostModel::publishClipboardIfChanged(std::function<void()> done) {
  assertOnMain();
  clipboardQueue_->post([pasteboard = env_.desktop.pasteboard, state = clipboardState_, hop = mainHop(),
                         done = std::move(done)]() mutable {
    std::optional<std::string> text;
    const std::int64_t changeCount = pasteboard->changeCount();
    if (changeCount != state->lastPublishedChangeCount) {
      text = pasteboard->string();
      // The count from before the read: a change made while the text was read still counts as new.
      state->lastPublishedChangeCount = changeCount;
    }
    hop([text = std::move(text), done = std::move(done)](HostModel& model) mutable {
      if (text) {
        ++model.clipboardSequenceNumber_;
        model.frameServer_->publish(RemoteClipboardMessage{RemoteClipboardMessage::ContentKind::plainText,
                                                           std::move(*text), model.clipboardSequenceNumber_});
      }
      if (done) done();
    });
  });
}

void HostModel::pasteText(const std::string& connectionID, control::PasteText message,
                          const std::function<void()>& done) {
  assertOnMain();
  if (!selectedWindow() || !message.text) {
    done();
    return;
  }
  // The paste goes in once its text is on the clipboard, and what the phone sends next after it.
  dispatcher_->holdControlMessages();
  clipboardQueue_->post([pasteboard = env_.desktop.pasteboard, state = clipboardState_, connectionID,
                         message = std::move(message), done, hop = mainHop()]() mutable {
    state->write(*pasteboard, *message.text);
    hop([connectionID, sequenceNumber = message.sequenceNumber, done](HostModel& model) {
      // The input path presses the paste chord; the text is on the clipboard already.
      control::Input paste;
      paste.kind = RemoteControlMessage::Kind::pasteText;
      paste.sequenceNumber = sequenceNumber;
      model.dispatcher_->sendToInputPath(connectionID, std::move(paste), done);
      model.dispatcher_->releaseControlMessages();
    });
  });
}

void HostModel::sendFocusedInput() {
  assertOnMain();
  const MirrorWindow* window = selectedWindow();
  if (!window) return;
  frameServer_->publish(focusedInputDiscoveryService_->discover(*window, latestCaptureScreenFrame_));
}

}  // namespace quillmere
