#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmere::test {

// This program's operator new zeroes every block it hands out, and its operator delete, while a
// watch runs, searches every block it frees for pieces of a text. Defined in a file of its own so
// that the compiler never sees operator new and free() meet.

// Starts counting freed blocks that hold any `run` consecutive characters of `text`, which must
// stay alive until the watch ends.
void startWatchingFreedBlocks(std::string_view text, std::size_t run);
// Starts counting freed blocks that hold any of the byte strings, which must stay alive until the
// watch ends: a text's characters one by one in some encoding, where no run of them is kept.
void startWatchingFreedBlocksFor(const std::vector<std::string>& pieces);
// Ends the watch; the number of freed blocks that held a piece of the text.
int stopWatchingFreedBlocks();

}  // namespace quillmere::test
