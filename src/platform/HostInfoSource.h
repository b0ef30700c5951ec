#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// The names and hardware model of this computer, read afresh at every call.
class HostInfoSource {
 public:
  virtual ~HostInfoSource() = default;

  // The name people gave the computer; nothing when none is set.
  virtual std::optional<std::string> localizedName() const = 0;
  // The network host name.
  virtual std::string hostName() const = 0;
  // The hardware model identifier (such as "Mac14,13"); nothing when it cannot be read.
  virtual std::optional<std::string> hardwareModel() const = 0;
};

// The symbol name that stands for a computer of this model and name: the first of studio, mini,
// pro, iMac and laptop that the model prefix or the name matches, else the fallback.
std::string symbolNameForMacModel(const std::optional<std::string>& model, std::string_view displayName,
                                  std::string_view fallback);

}  // namespace quillmere
