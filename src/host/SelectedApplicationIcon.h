#pragma once

// The icon of the application whose window is selected, for the Current Activity panel. The panel
// asks on every refresh, several times a second while a stream's preview changes; reading it from
// the window server there made the main thread wait on the display, and behind any discovery or
// icon pass holding the display connection. The icon is read on the background executor when
// another process is asked for, or when asked to read again, and kept; `arrived` runs on the main
// executor when a read changed it.
//
// Confined to the main executor.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/Executor.h"
#include "base/Image.h"
#include "platform/Workspace.h"

namespace quillmere {

class SelectedApplicationIcon : public std::enable_shared_from_this<SelectedApplicationIcon> {
 public:
  static std::shared_ptr<SelectedApplicationIcon> create(std::shared_ptr<Workspace> workspace,
                                                         std::shared_ptr<Executor> background,
                                                         std::shared_ptr<Executor> main, std::function<void()> arrived);

  // The icon of the process's application once read; nothing while it is read (a read starts when
  // the process is not the one asked for last) or when it has none.
  std::optional<Image> iconFor(std::int32_t processID);
  // Reads the icon of the process asked for last again (after a discovery pass: an application
  // just started may have had none yet), showing the one kept until the read answers.
  void reread();

 private:
  SelectedApplicationIcon() = default;
  void read(std::int32_t processID);

  std::shared_ptr<Workspace> workspace_;
  std::shared_ptr<Executor> background_;
  std::shared_ptr<Executor> main_;
  std::function<void()> arrived_;
  std::optional<std::int32_t> processID_;
  std::optional<Image> icon_;
  // Tells a read for a process asked for before apart from the current one.
  std::uint64_t generation_ = 0;
};

}  // namespace quillmere
