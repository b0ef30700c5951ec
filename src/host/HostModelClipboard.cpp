// The clipboard shared with clients as plain text in both directions, and the focused text field
// of the streamed window, which clients show their keyboard over.
//
// The clipboard is read and written on a queue of its own: reading asks the program that owns it,
// which may take its time to answer. Its tasks run in the order they were posted and report back
// in that order, so a phone's text lands before a later copy is read, and a read before a later
// write. While a paste's text may still be taken by the application it was pasted into, what
// would replace that text waits, and the clipboard's work after it too.

#include <deque>
#include <optional>
#include <utility>

#include "base/SerialQueue.h"
#include "base/SystemLog.h"
#include "control/FocusedInputDiscoveryService.h"
#include "host/ControlDispatcher.h"
#include "host/HostModel.h"

namespace quillmere {

// What the clipboard's tasks share.
struct HostModel::ClipboardState {
  // The change count the host last wrote itself or last sent: what it wrote is never sent back.
  std::int64_t lastPublishedChangeCount = 0;
  // A paste's text is on the clipboard until its paste is done with it.
  bool pasteLive = false;
  struct Work {
    bool replacesContent = false;
    std::function<void()> run;
  };
  // Work that came while a paste's text had to stay, from the first that would replace it on.
  std::deque<Work> held;

  // Runs `work` on the clipboard queue in its turn.
  static void post(Executor& queue, std::shared_ptr<ClipboardState> state, bool replacesContent,
                   std::function<void()> work) {
    queue.post([state = std::move(state), replacesContent, work = std::move(work)]() mutable {
      if (!state->held.empty() || (replacesContent && state->pasteLive)) {
        state->held.push_back({replacesContent, std::move(work)});
        return;
      }
      work();
    });
  }

  void pasteEnded() {
    pasteLive = false;
    while (!held.empty() && !(held.front().replacesContent && pasteLive)) {
      auto work = std::move(held.front().run);
      held.pop_front();
      work();
    }
  }

  // The change count the write left; nothing when the text could not be put there.
  std::optional<std::int64_t> write(Pasteboard& pasteboard, const std::string& text) {
    pasteboard.clearContents();
    const bool written = pasteboard.setString(text);
    lastPublishedChangeCount = pasteboard.changeCount();
    if (!written) return std::nullopt;
    return lastPublishedChangeCount;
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
  ClipboardState::post(*clipboardQueue_, clipboardState_, true,
                       [pasteboard = env_.desktop.pasteboard, state = clipboardState_, text, hop = mainHop(),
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
  ClipboardState::post(*clipboardQueue_, clipboardState_, false,
                       [pasteboard = env_.desktop.pasteboard, state = clipboardState_, hop = mainHop(),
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
                             model.frameServer_->publish(
                                 RemoteClipboardMessage{RemoteClipboardMessage::ContentKind::plainText,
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
  ClipboardState::post(
      *clipboardQueue_, clipboardState_, true,
      [pasteboard = env_.desktop.pasteboard, state = clipboardState_, queue = clipboardQueue_, connectionID,
       message = std::move(message), done, hop = mainHop()]() mutable {
        std::optional<std::int64_t> written = state->write(*pasteboard, *message.text);
        state->pasteLive = written.has_value();
        hop([pasteboard, state, queue, written, connectionID, sequenceNumber = message.sequenceNumber,
             done](HostModel& model) {
          if (!written) {
            systemLog("QuillmereInput host could not put the pasted text on the clipboard; nothing is pasted");
            done();
          } else {
            // The input path presses the paste chord while the text is still there, and is done with it
            // once the application took it; the clipboard's other work goes on then.
            control::Input paste;
            paste.kind = RemoteControlMessage::Kind::pasteText;
            paste.sequenceNumber = sequenceNumber;
            auto pasted = [done, queue, state] {
              queue->post([state] { state->pasteEnded(); });
              done();
            };
            model.dispatcher_->sendToInputPath(connectionID, std::move(paste), pasted,
                                               RemoteInputInjectionService::PastedText{pasteboard, queue, *written});
          }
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
