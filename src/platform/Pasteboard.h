#pragma once

// The desktop's general clipboard, as plain text.
//
// Threads: any thread. A call may wait for another program (the one that owns the clipboard), so
// the host makes its calls on a queue of their own, never on the main thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quillmere {

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;

  // Grows whenever anyone changes the content, this program's own writes included.
  virtual std::int64_t changeCount() = 0;
  // Empties the clipboard and takes it over; returns the new change count.
  virtual std::int64_t clearContents() = 0;
  // False when the text cannot be put there.
  virtual bool setString(const std::string& text) = 0;
  // The content as text; nothing when there is no text (an image, say). It may have to ask
  // another program for it, and then waits a bounded time that each backend states.
  virtual std::optional<std::string> string() = 0;
  // Watches for another program to take the text the host wrote, as a paste does: `fetched` runs
  // (on any thread) each time a program has been handed that text whole, in a text form (asking
  // only which forms there are is not taking it), after this call. False, and `fetched` dropped,
  // when the content is no longer the host's own write that left the change count at
  // `changeCount`; the watch ends when the host stops owning that content.
  virtual bool watchFetch(std::int64_t changeCount, std::function<void()> fetched) = 0;
};

}  // namespace quillmere
