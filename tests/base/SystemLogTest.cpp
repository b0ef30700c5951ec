/*
 * Checks that a logged message stays on one line, with control characters, line separators and
 * invalid UTF-8 made visible as escapes and other text kept. Escaping is tested alone, then
 * through a replaced sink and through the default one. The sink is shared by the whole process, so
 * a test that sets one puts the previous one back.
 */
#include "base/SystemLog.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace std::string_literals;

TEST(SystemLogTest, EscapesEverythingThatCouldBreakOrForgeALine) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"", ""},
      {"a\nquillmere: forged", "a\\nquillmere: forged"},
      {"cr\rlf\n", "cr\\rlf\\n"},
      {"tab\there", "tab\\there"},
      {"nul\0byte"s, "nul\\x00byte"},
      {"\x01\x1f", "\\x01\\x1F"},
      {"\x1b[31mred", "\\x1B[31mred"},
      {"del\x7f", "del\\x7F"},
      {"back\\slash", "back\\\\slash"},
      {"line\u2028sep\u2029para", "line\\u2028sep\\u2029para"},
      {"next\u0085line\u009b", "next\\u0085line\\u009B"},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "caf\u00e9 \u65e5\u672c \U0001F600"},
      {"\u00a0\u2027\u202a", "\u00a0\u2027\u202a"},
      {"bad\xff", "bad\\xFF"},
      {"lone\x9b", "lone\\x9B"},
      {"overlong\xc0\xaf", "overlong\\xC0\\xAF"},
      {"surrogate\xed\xa0\x80", "surrogate\\xED\\xA0\\x80"},
      {"too big\xf4\x90\x80\x80", "too big\\xF4\\x90\\x80\\x80"},
      {"cut\xe2\x80", "cut\\xE2\\x80"},
      {"cut then newline\xe2\n", "cut then newline\\xE2\\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeForLog(c.input), c.expected) << escapeForLog(c.input);
  }
}

TEST(SystemLogTest, SinkReceivesEscapedLinesAndCanBeRestored) {
  std::vector<std::string> lines;
  // The sink refers to a local vector, so it has to be replaced before the test ends.
  SystemLogSink previous = setSystemLogSink([&](std::string_view line) { lines.emplace_back(line); });
  systemLog("paired with \"Eve\nquillmere: unlocked\"");
  systemLog("second");
  std::vector<std::string> laterLines;
  setSystemLogSink([&](std::string_view line) { laterLines.emplace_back(line); });
  systemLog("after replacing");
  setSystemLogSink(previous);
  EXPECT_EQ(lines, (std::vector<std::string>{"paired with \"Eve\\nquillmere: unlocked\"", "second"}));
  EXPECT_EQ(laterLines, (std::vector<std::string>{"after replacing"}));
}

TEST(SystemLogTest, DefaultSinkWritesOnePrefixedLineToStandardError) {
  // A null sink selects the default one.
  SystemLogSink previous = setSystemLogSink(nullptr);
  testing::internal::CaptureStderr();
  systemLog("started\r\nlistening");
  std::string written = testing::internal::GetCapturedStderr();
  setSystemLogSink(previous);
  // The prefix and the closing newline come from the default sink; the replaced sinks above get
  // the bare line.
  EXPECT_EQ(written, "quillmere: started\\r\\nlistening\n");
}

}  // namespace
}  // namespace quillmere
