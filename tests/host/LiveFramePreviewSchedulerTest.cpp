#include "host/LiveFramePreviewScheduler.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using Work = LiveFramePreviewScheduler::Work;
constexpr double kInterval = LiveFramePreviewScheduler::minimumInterval;

LiveCaptureFrame frameAt(Rect place) {
  LiveCaptureFrame frame;
  frame.screenFrame = place;
  return frame;
}

// Input is mapped onto the window's place as the last preview told it: a frame that moved the
// window reaches the main thread although the pictures' throttle or a preview on its way holds it.
TEST(LiveFramePreviewSchedulerTest, AMoveIsNeverLostToTheThrottle) {
  const Rect first{0, 0, 400, 300};
  const Rect second{200, 100, 400, 300};
  const Rect third{500, 100, 400, 300};
  LiveFramePreviewScheduler scheduler;
  EXPECT_EQ(scheduler.beginPreview(frameAt(first), 10), Work::picture);
  // On its way: the move is kept, and given back as it is shown.
  EXPECT_EQ(scheduler.beginPreview(frameAt(second), 10.01), Work::none);
  EXPECT_EQ(scheduler.previewShown(), second);
  // Between pictures: an unmoved frame brings nothing, a move its place alone.
  EXPECT_EQ(scheduler.beginPreview(frameAt(second), 10.02), Work::none);
  EXPECT_EQ(scheduler.beginPreview(frameAt(third), 10.03), Work::placeOnly);
  EXPECT_EQ(scheduler.previewShown(), std::nullopt);
  EXPECT_EQ(scheduler.beginPreview(frameAt(third), 10 + kInterval), Work::picture);
  EXPECT_EQ(scheduler.previewShown(), std::nullopt);

  // Hidden: no picture, and a frame only when it moved the window.
  EXPECT_EQ(scheduler.setShown(false), std::nullopt);
  EXPECT_EQ(scheduler.beginPreview(frameAt(third), 20), Work::none);
  EXPECT_EQ(scheduler.beginPreview(frameAt(first), 20.01), Work::placeOnly);
  EXPECT_EQ(scheduler.beginPreview(frameAt(second), 20.02), Work::none);
  EXPECT_EQ(scheduler.previewShown(), second);
}

}  // namespace
}  // namespace quillmere
