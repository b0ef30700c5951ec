/*
 * Keeps the icon of one process at a time and answers from it without waiting. A request for
 * another process, or a reread, loads the icon on the background executor and posts it back to the
 * main executor. There it is stored and announced only if no newer read has started and the image
 * differs.
 */
#include "host/SelectedApplicationIcon.h"

#include <utility>

namespace quillmere {

namespace {

// Reading an unchanged icon again after each discovery pass must not refresh every pane.
bool sameIcon(const std::optional<Image>& a, const std::optional<Image>& b) {
  if (!a || !b) return !a && !b;
  return a->width == b->width && a->height == b->height && a->bytesPerRow == b->bytesPerRow && a->alpha == b->alpha &&
         (a->pixels == b->pixels || (a->pixels && b->pixels && *a->pixels == *b->pixels));
}

}  // namespace

std::shared_ptr<SelectedApplicationIcon> SelectedApplicationIcon::create(std::shared_ptr<Workspace> workspace,
                                                                         std::shared_ptr<Executor> background,
                                                                         std::shared_ptr<Executor> main,
                                                                         std::function<void()> arrived) {
  std::shared_ptr<SelectedApplicationIcon> icon(new SelectedApplicationIcon);
  icon->workspace_ = std::move(workspace);
  icon->background_ = std::move(background);
  icon->main_ = std::move(main);
  icon->arrived_ = std::move(arrived);
  return icon;
}

std::optional<Image> SelectedApplicationIcon::iconFor(std::int32_t processID) {
  // Also taken when the kept answer is empty, so a process without an icon is not read again on
  // every refresh.
  if (processID_ == processID) return icon_;
  processID_ = processID;
  icon_.reset();
  read(processID);
  return std::nullopt;
}

void SelectedApplicationIcon::reread() {
  if (processID_) read(*processID_);
}

void SelectedApplicationIcon::read(std::int32_t processID) {
  const std::uint64_t generation = ++generation_;
  background_->post([workspace = workspace_, main = main_, weak = weak_from_this(), processID, generation] {
    // The capture's initializer runs on the background executor, so only the finished image
    // crosses to the main one.
    main->post([weak, generation, read = workspace->applicationIcon(processID)]() mutable {
      auto self = weak.lock();
      // If process 7 is read as generation 1 and process 9 as generation 2, a late answer for 7 is
      // dropped.
      if (!self || self->generation_ != generation || sameIcon(read, self->icon_)) return;
      self->icon_ = std::move(read);
      if (self->arrived_) self->arrived_();
    });
  });
}

}  // namespace quillmere
