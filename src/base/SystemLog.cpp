/*
 * Turns event text into one printable line and hands it to a replaceable sink, or to standard
 * error when none is set. systemLog() escapes the line before it takes the mutex that guards the
 * sink, so a sink sees only escaped text. escapeForLog() walks the text one UTF-8 sequence at a
 * time, with decodeUtf8() telling well-formed characters from stray bytes.
 */
#include "base/SystemLog.h"

#include <cstdint>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

namespace quillmere {
namespace {

// Recursive so that a sink which itself logs cannot deadlock; held while the sink runs so that a
// replaced sink is never called afterwards.
std::recursive_mutex& sinkMutex() {
  // Built on first use, like the sink below, so logging also works while globals in other files
  // are still being set up.
  static std::recursive_mutex mutex;
  return mutex;
}

SystemLogSink& currentSink() {
  static SystemLogSink sink;
  return sink;
}

void writeToStandardError(std::string_view line) {
  std::string full = fmt::format("quillmere: {}\n", line);
  std::fwrite(full.data(), 1, full.size(), stderr);
  std::fflush(stderr);
}

// Length of the well-formed UTF-8 sequence at `text[i]` and its code point, or 0 when the bytes
// there are not one (overlong, surrogate, beyond U+10FFFF, truncated).
std::size_t decodeUtf8(std::string_view text, std::size_t i, char32_t& codePoint) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  std::uint8_t lead = byte(i);
  std::size_t length;
  char32_t minimum;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    // The lead's low bits start the code point: C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9. Leads
    // C0 and C1 could only begin overlong forms, so they get 0.
    length = 2, minimum = 0x80, codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, codePoint = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, codePoint = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    std::uint8_t next = byte(i + k);
    if ((next & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  // E0 80 80 passes the byte checks but decodes to 0, below the minimum for three bytes.
  if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return 0;
  }
  return length;
}

}  // namespace

std::string escapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t codePoint = 0;
    std::size_t length = decodeUtf8(text, i, codePoint);
    // Only one byte is used up, so a good character after a broken lead is still read: C3 41
    // becomes \xC3A.
    if (length == 0) {
      out += fmt::format("\\x{:02X}", static_cast<std::uint8_t>(text[i]));
      ++i;
      continue;
    }
    switch (codePoint) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      // Doubling it keeps a literal backslash followed by n apart from an escaped newline.
      case '\\':
        out += "\\\\";
        break;
      default:
        if (codePoint < 0x20 || codePoint == 0x7F) {
          out += fmt::format("\\x{:02X}", static_cast<unsigned>(codePoint));
        } else if ((codePoint >= 0x80 && codePoint <= 0x9F) || codePoint == 0x2028 || codePoint == 0x2029) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(codePoint));
        } else {
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  return out;
}

void systemLog(std::string_view line) {
  std::string escaped = escapeForLog(line);
  std::lock_guard lock(sinkMutex());
  if (const SystemLogSink& sink = currentSink()) {
    sink(escaped);
  } else {
    writeToStandardError(escaped);
  }
}

SystemLogSink setSystemLogSink(SystemLogSink sink) {
  std::lock_guard lock(sinkMutex());
  SystemLogSink previous = std::move(currentSink());
  currentSink() = std::move(sink);
  return previous;
}

}  // namespace quillmere
