/*
 * Computes each monitor's full frame and the part of it left free by reserved edges. The work is
 * done in root coordinates, where y grows downwards: struts become bands, and each band trims the
 * monitors it touches. The public calls then flip the result into the screen space, whose origin
 * depends on the first screen, so the primary monitor has to lead the list. Nothing is cached, so
 * every call asks the desktop again.
 */
#include "platform/linux/X11ScreenLayout.h"

#include <algorithm>

#include "platform/Geometry.h"

namespace quillmere {
namespace {

// A strut reserves a band along one edge of the root window, over part of that edge.
struct Band {
  // In root coordinates, and used only to tell which monitors the band touches; the trimming
  // itself uses the depth.
  Rect area;
  enum class Edge { left, right, top, bottom } edge;
  double depth;
};

// The first four values are the depths at left, right, top and bottom; the other eight are start
// and end pairs along those edges, in the same order. A zero depth yields no band.
std::vector<Band> bandsOf(const std::array<std::uint32_t, 12>& strut, const Rect& root) {
  // Both ends are inclusive, so 0 to 1919 spans 1920. The subtraction is done in doubles, and a
  // reversed pair gives 0 instead of wrapping.
  auto span = [](std::uint32_t start, std::uint32_t end) { return end >= start ? double(end) - start + 1 : 0.0; };
  std::vector<Band> bands;
  if (strut[0] > 0)
    bands.push_back(
        {Rect{0, double(strut[4]), double(strut[0]), span(strut[4], strut[5])}, Band::Edge::left, double(strut[0])});
  if (strut[1] > 0) {
    bands.push_back({Rect{root.width - strut[1], double(strut[6]), double(strut[1]), span(strut[6], strut[7])},
                     Band::Edge::right, double(strut[1])});
  }
  if (strut[2] > 0)
    bands.push_back(
        {Rect{double(strut[8]), 0, span(strut[8], strut[9]), double(strut[2])}, Band::Edge::top, double(strut[2])});
  if (strut[3] > 0) {
    bands.push_back({Rect{double(strut[10]), root.height - strut[3], span(strut[10], strut[11]), double(strut[3])},
                     Band::Edge::bottom, double(strut[3])});
  }
  return bands;
}

}  // namespace

X11ScreenLayout::X11ScreenLayout(std::shared_ptr<X11Desktop> desktop) : desktop_(std::move(desktop)) {}

std::vector<Screen> X11ScreenLayout::rootScreens() {
  auto monitors = desktop_->monitors();
  std::stable_partition(monitors.begin(), monitors.end(), [](const auto& monitor) { return monitor.primary; });
  Rect root = desktop_->rootFrame();

  std::vector<Band> bands;
  if (auto clients = desktop_->clientWindows()) {
    for (const X11ClientFacts& facts : desktop_->facts(*clients, x11_facts::struts)) {
      if (!facts.exists || !facts.strut) continue;
      auto reserved = bandsOf(*facts.strut, root);
      bands.insert(bands.end(), reserved.begin(), reserved.end());
    }
  }
  // The work area is a fallback only: a single band is enough to leave it out.
  std::optional<Rect> workArea = bands.empty() ? desktop_->workArea() : std::nullopt;

  std::vector<Screen> screens;
  for (const auto& monitor : monitors) {
    Rect frame = monitor.frame;
    double left = minX(frame), top = minY(frame), right = maxX(frame), bottom = maxY(frame);
    for (const Band& band : bands) {
      if (!intersection(band.area, frame)) continue;
      switch (band.edge) {
        case Band::Edge::left:
          left = std::max(left, band.depth);
          break;
        case Band::Edge::right:
          // Depth counts from the root's edge, not the monitor's. With a root 3840 wide, a depth
          // of 1970 puts the limit at 1870, which takes 50 off a monitor ending at 1920. Bands on
          // one edge do not add up; the deepest wins.
          right = std::min(right, root.width - band.depth);
          break;
        case Band::Edge::top:
          top = std::max(top, band.depth);
          break;
        case Band::Edge::bottom:
          bottom = std::min(bottom, root.height - band.depth);
          break;
      }
    }
    Rect visible{left, top, std::max(0.0, right - left), std::max(0.0, bottom - top)};
    // A monitor that the work area does not meet keeps its whole frame.
    if (workArea) visible = intersection(visible, *workArea).value_or(visible);
    screens.push_back(Screen{frame, visible});
  }
  return screens;
}

std::vector<Screen> X11ScreenLayout::screens() {
  std::vector<Screen> screens = rootScreens();
  if (screens.empty()) return screens;
  // Into the screen space: y grows upwards from the primary screen's bottom edge.
  double primaryHeight = screens.front().frame.height;
  // With a primary 1080 high, a monitor 1024 high placed right below it (y 1080) lands at 1080 -
  // 1080 - 1024 = -1024.
  auto flip = [&](const Rect& rect) {
    return Rect{rect.x, primaryHeight - rect.y - rect.height, rect.width, rect.height};
  };
  for (Screen& screen : screens) screen = Screen{flip(screen.frame), flip(screen.visibleFrame)};
  return screens;
}

std::optional<Screen> X11ScreenLayout::mainScreen() {
  std::vector<Screen> rooted = rootScreens();
  std::vector<Screen> flipped = screens();
  if (flipped.empty()) return std::nullopt;
  std::size_t best = 0;
  if (auto active = desktop_->activeWindow()) {
    X11ClientFacts facts = desktop_->facts(*active, x11_facts::place);
    double bestArea = 0;
    for (std::size_t i = 0; facts.exists && i < rooted.size(); ++i) {
      auto common = intersection(rooted[i].frame, facts.frame);
      double area = common ? common->width * common->height : 0;
      // Strictly greater, so a tie keeps the earlier screen, and a window that overlaps none
      // leaves the first one chosen.
      if (area > bestArea) {
        bestArea = area;
        best = i;
      }
    }
  }
  return flipped[best];
}

}  // namespace quillmere
