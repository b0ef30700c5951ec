// Whether an unlock password leaves copies of its characters in freed memory as the X11 input code
// types it.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "WatchedHeap.h"
#include "base/SerialQueue.h"
#include "platform/linux/X11EventPoster.h"
#include "support/X11TestDisplay.h"

namespace quillmere {
namespace {

// The four bytes of a 32-bit value as it lies in memory here.
std::string bytesOf(std::uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), sizeof value); }

TEST(TypedPasswordFreedMemoryTest, TypingAPasswordThroughTheX11InputCodeLeavesNoCopyOfItsCharacters) {
  test::X11TestDisplay* display = test::X11TestDisplay::shared();
  if (!display) GTEST_SKIP() << test::X11TestDisplay::problem();
  auto connection = X11InputConnection::open(display->name());
  ASSERT_TRUE(connection.ok()) << connection.error();
  auto queue = std::make_shared<SerialQueue>("freed-memory-input");
  // Characters no key types, so that each is lent a key code; each one as the code point and as
  // the keysym that the input code handles, the forms its copies would take.
  const std::u16string password = u"\u4f60\u597d\u5bc6\u7801\u958b\u9580\u6587\u5b57\u8f93\u5165\u9375\u76e4";
  std::vector<std::string> forms;
  for (char16_t character : password) {
    forms.push_back(bytesOf(character));
    forms.push_back(bytesOf(0x01000000u | character));
  }
  test::startWatchingFreedBlocksFor(forms);
  // A short hold, so that the lent key codes go back on their own before the poster goes.
  constexpr double kHold = 0.25;
  {
    X11EventPoster poster(*connection, queue, systemClock(), kHold);
    // One character at a time, as the unlock types, each after the wait the poster asks for.
    for (std::size_t at = 0; at < password.size();) {
      TextPosting posted = poster.postText(std::u16string_view(password).substr(at, 1));
      at += posted.postedUnits;
      if (posted.postedUnits == 0) std::this_thread::sleep_for(std::chrono::duration<double>(posted.retryAfter));
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(2 * kHold));
    // Whatever is still lent goes back with the poster.
  }
  queue->shutdown();
  EXPECT_EQ(test::stopWatchingFreedBlocks(), 0);
}

}  // namespace
}  // namespace quillmere
