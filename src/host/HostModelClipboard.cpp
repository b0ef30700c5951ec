// The clipboard shared with clients as plain text in both directions, and the focused text field
// of the streamed window, which clients show their keyboard over.

#include <utility>

#include "host/HostModel.h"

namespace quillmere {

void HostModel::applyRemoteClipboard(const std::string& text) {
  assertOnMain();
  env_.pasteboard->clearContents();
  env_.pasteboard->setString(text);
  // What the host wrote itself is never sent back to the clients as a copy.
  lastPublishedClipboardChangeCount_ = env_.pasteboard->changeCount();
}

void HostModel::publishClipboardIfChanged() {
  assertOnMain();
  const std::int64_t changeCount = env_.pasteboard->changeCount();
  if (changeCount == lastPublishedClipboardChangeCount_) return;
  std::optional<std::string> text = env_.pasteboard->string();
  // The count from before the read: a change made while the text was read still counts as new.
  lastPublishedClipboardChangeCount_ = changeCount;
  if (!text) return;
  ++clipboardSequenceNumber_;
  frameServer_->publishClipboard(
      RemoteClipboardMessage{RemoteClipboardMessage::ContentKind::plainText, std::move(*text), clipboardSequenceNumber_});
}

void HostModel::sendFocusedInput() {
  assertOnMain();
  const MirrorWindow* window = selectedWindow();
  if (!window) return;
  frameServer_->publishFocusedInput(focusedInputDiscoveryService_->discover(*window, latestCaptureScreenFrame_));
}

}  // namespace quillmere
