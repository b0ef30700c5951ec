#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

namespace quillmere::test {

// An Xvfb of the caller's own, on a display number it picks itself, that only holders of its private
// cookie may use. It dies with this process; destroying it stops it and removes its folder.
class XvfbServer {
 public:
  // `screen` as Xvfb's -screen takes it, for example "1600x1000x24". Null (with the reason in
  // `problem`) when it cannot start.
  static std::unique_ptr<XvfbServer> start(const std::string& screen, std::string& problem);

  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N"
  const std::string& name() const { return name_; }
  // The cookie file, for XAUTHORITY.
  const std::filesystem::path& authority() const { return authority_; }
  // A private folder that lives as long as the server, for its clients' files.
  const std::filesystem::path& folder() const { return folder_; }
  pid_t processID() const { return pid_; }

 private:
  XvfbServer() = default;

  std::filesystem::path folder_;
  std::filesystem::path authority_;
  std::string name_;
  pid_t pid_ = -1;
};

}  // namespace quillmere::test
