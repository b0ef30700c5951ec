#pragma once

// The desktop's clipboard on an X11 display: the CLIPBOARD selection, as UTF-8 text.
//
// Writing makes the host the selection's owner for as long as nobody else copies; it then answers
// other clients' requests for UTF8_STRING, text/plain;charset=utf-8, TEXT, STRING (only while the
// text is all Latin-1), TARGETS and TIMESTAMP, and refuses every other target. A text larger than
// one request of the server goes out in pieces (INCR).
//
// Reading asks the current owner for the best text target it offers and converts the answer to
// UTF-8 (invalid sequences become U+FFFD, Latin-1 STRING is translated). Content that offers no
// text, a text over the size limit and an owner that does not answer in time all read as nothing.
//
// A fetch of the host's text is a request for one of its text targets (not TARGETS or TIMESTAMP)
// stamped no earlier than the watch began (or with CurrentTime), told once the answer is out (the
// last piece of an INCR transfer) and the server has carried it out.
//
// The change count grows with every change of the selection's owner the server reports through
// XFixes, the host's own writes and clears included, and with an owner that goes away. A count
// read after a change the server has made always includes it: each read makes a round trip.
//
// The display connection is the pasteboard's own, served by a thread of its own that answers the
// other clients all the time; the calls (from any thread) are carried out on that thread, one at
// a time. When the display is lost, reads give nothing, writes fail and the count stays put.
//
// X11 keeps no clipboard content of its own: when the owner exits, its text is gone unless a
// clipboard manager took a copy.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/Result.h"
#include "platform/Pasteboard.h"

namespace quillmere {

// The bounds of reading and of serving other clients.
struct X11PasteboardLimits {
  // How long the owner may take to answer one request, or to hand over the next piece.
  std::chrono::milliseconds answer{1000};
  // The longest one read of another client's content may take in all.
  std::chrono::milliseconds whole{3000};
  // Content longer than this many bytes is not read.
  std::size_t maximumBytes = std::size_t{16} << 20;
  // How long another client may leave a piece of the host's text unread before the transfer
  // is dropped.
  std::chrono::milliseconds requestorPatience{5000};
};

class X11Pasteboard final : public Pasteboard {
 public:
  using Limits = X11PasteboardLimits;

  // `displayName` as for XOpenDisplay; empty means $DISPLAY. Fails when the display cannot be
  // opened or lacks the XFixes extension.
  static Result<std::shared_ptr<X11Pasteboard>, std::string> open(const std::string& displayName = {},
                                                                  Limits limits = {});
  ~X11Pasteboard() override;
  X11Pasteboard(const X11Pasteboard&) = delete;
  X11Pasteboard& operator=(const X11Pasteboard&) = delete;

  std::int64_t changeCount() override;
  // Leaves the selection without an owner, whoever held it.
  std::int64_t clearContents() override;
  // Fails when the display is lost or another client took the selection at the same moment.
  bool setString(const std::string& text) override;
  // Waits for the owner at most Limits::answer per step and Limits::whole in all.
  std::optional<std::string> string() override;
  bool watchFetch(std::int64_t changeCount, std::function<void()> fetched) override;

 private:
  struct Core;
  explicit X11Pasteboard(std::unique_ptr<Core> core);
  std::unique_ptr<Core> core_;
};

}  // namespace quillmere
