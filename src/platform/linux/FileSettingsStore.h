#pragma once

#include <filesystem>

#include "base/Json.h"
#include "platform/AtomicFile.h"
#include "platform/SettingsStore.h"

namespace quillmere {

// The user's settings in one JSON object, "Settings.json" in the settings folder, rewritten
// atomically after every change (the folder 0700, the file 0600). Booleans, integers, doubles,
// texts and lists of texts are stored as themselves, data as {"data": "<base64>"}.
//
// A file that cannot be read as a JSON object is kept aside as "Settings.unreadable.json" (or
// "-2", "-3", ... when that name is taken), with an error in the system log, and the store starts
// empty. Entries of a form this version does not know are kept as they are and written back.
class FileSettingsStore final : public BasicSettingsStore {
 public:
  static constexpr const char* kFileName = "Settings.json";

  FileSettingsStore(const std::filesystem::path& folder, std::shared_ptr<Executor> mainExecutor);

 protected:
  void didChange(const SettingsValues& values) override;

 private:
  struct Loaded {
    UniqueFd folderFd;
    SettingsValues values;
    std::map<std::string, Json, std::less<>> unknown;
  };
  static Loaded load(const std::filesystem::path& folder);
  FileSettingsStore(Loaded loaded, std::shared_ptr<Executor> mainExecutor);

  UniqueFd folderFd_;
  std::map<std::string, Json, std::less<>> unknown_;
};

}  // namespace quillmere
