/*
 * Reads the machine's names and model afresh on each call and keeps nothing but the paths. The two
 * file-based answers are empty when their file cannot be opened or holds no usable value; the host
 * name comes from a system call and is an empty string on failure.
 */
#include "platform/linux/LinuxHostInfoSource.h"

#include <climits>
#include <fstream>

#include <unistd.h>

#include "platform/linux/LinuxNetworkSnapshotSource.h"

namespace quillmere {

namespace {

constexpr std::streamsize kMaxFileSize = 64 * 1024;

std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text(static_cast<std::size_t>(kMaxFileSize), '\0');
  file.read(text.data(), kMaxFileSize);
  // The buffer starts at the full 64 KiB and is cut to the bytes read; a longer file is truncated.
  text.resize(static_cast<std::size_t>(file.gcount()));
  return text;
}

std::string trimmed(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

LinuxHostInfoSource::LinuxHostInfoSource() : LinuxHostInfoSource(Paths{}) {}
LinuxHostInfoSource::LinuxHostInfoSource(Paths paths) : paths_(std::move(paths)) {}

std::optional<std::string> LinuxHostInfoSource::localizedName() const {
  auto machineInfo = readSmallFile(paths_.machineInfo);
  if (!machineInfo) return std::nullopt;
  return LinuxNetworkSnapshotSource::prettyHostName(*machineInfo);
}

std::string LinuxHostInfoSource::hostName() const {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, so the name is terminated even when it fills the
  // rest.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::optional<std::string> LinuxHostInfoSource::hardwareModel() const {
  auto text = readSmallFile(paths_.productName);
  if (!text) return std::nullopt;
  auto model = trimmed(*text);
  if (model.empty()) return std::nullopt;
  return model;
}

}  // namespace quillmere
