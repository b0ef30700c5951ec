/*
 * Replaces the program's global operator new and delete so that a test can count freed blocks that
 * still hold watched bytes. A start function stores what to look for and raises the flag, the
 * delete operators pass each block to inspect() before it is freed, and the stop function lowers
 * the flag and returns the count. The state is global, so one watch runs at a time.
 */
#include "WatchedHeap.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<bool> watching{false};
std::string_view watchedText;
std::size_t watchedRun = 1;
const std::vector<std::string>* watchedPieces = nullptr;
std::atomic<int> blocksHoldingIt{0};

void inspect(void* block) {
  // The acquire pairs with the release in the start functions, so a thread that sees the flag also
  // sees the text or pieces stored before it.
  if (!block || !watching.load(std::memory_order_acquire)) return;
  const auto* bytes = static_cast<const char*>(block);
  // The usable size can exceed the size asked for; the whole of it is searched, as operator new
  // has zeroed the whole of it.
  const std::size_t size = ::malloc_usable_size(block);
  if (watchedPieces) {
    for (const std::string& piece : *watchedPieces) {
      if (::memmem(bytes, size, piece.data(), piece.size())) {
        blocksHoldingIt.fetch_add(1);
        return;
      }
    }
    return;
  }
  // Tries each window of the run's length: a text of 5 with a run of 3 gives starts 0, 1 and 2. A
  // run longer than the text gives none, so nothing is counted.
  for (std::size_t i = 0; i + watchedRun <= watchedText.size(); ++i) {
    if (::memmem(bytes, size, watchedText.data() + i, watchedRun)) {
      blocksHoldingIt.fetch_add(1);
      return;
    }
  }
}

}  // namespace

namespace quillmere::test {

void startWatchingFreedBlocks(std::string_view text, std::size_t run) {
  watchedPieces = nullptr;
  watchedText = text;
  // An empty needle is found in any block, so a run of zero is raised to one.
  watchedRun = run == 0 ? 1 : run;
  blocksHoldingIt = 0;
  watching.store(true, std::memory_order_release);
}

void startWatchingFreedBlocksFor(const std::vector<std::string>& pieces) {
  watchedPieces = &pieces;
  blocksHoldingIt = 0;
  watching.store(true, std::memory_order_release);
}

int stopWatchingFreedBlocks() {
  watching.store(false, std::memory_order_release);
  return blocksHoldingIt.load();
}

}  // namespace quillmere::test

void* operator new(std::size_t size) {
  // malloc(0) may return null, which would be mistaken for running out of memory.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (!block) throw std::bad_alloc();
  // What an earlier owner of the block left in it must not count against the next one.
  std::memset(block, 0, ::malloc_usable_size(block));
  return block;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* block) noexcept {
  inspect(block);
  std::free(block);
}
void operator delete[](void* block) noexcept { ::operator delete(block); }
void operator delete(void* block, std::size_t) noexcept { ::operator delete(block); }
void operator delete[](void* block, std::size_t) noexcept { ::operator delete(block); }
