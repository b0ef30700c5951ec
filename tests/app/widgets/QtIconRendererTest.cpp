// Icon files drawn through Qt: bitmaps scaled, vector pictures drawn at the size, on any thread.

#include <QImage>

#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/widgets/QtIconRenderer.h"
#include "app/widgets/WidgetTestSupport.h"
#include "support/TempFolder.h"
#include "support/TextFile.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

// B, G, R, A of one pixel.
std::vector<int> pixel(const Image& image, int x, int y) {
  const std::uint8_t* at = image.row(y) + static_cast<std::size_t>(x) * 4;
  return {at[0], at[1], at[2], at[3]};
}

TEST(QtIconRendererTest, DrawsPicturesIntoACentredSquareAndRefusesWhatIsNone) {
  apptest::application();
  test::TempFolder folder;
  QImage wide(32, 16, QImage::Format_ARGB32);
  wide.fill(QColor(0, 0, 255));
  ASSERT_TRUE(wide.save(QString::fromStdString((folder.path / "wide.png").string()), "PNG"));
  test::writeTextFile(folder.path / "wide.svg",
                      "<svg xmlns='http://www.w3.org/2000/svg' width='40' height='20'>"
                      "<rect width='40' height='20' fill='#ff0000'/></svg>");
  test::writeTextFile(folder.path / "dot.xpm",
                      "/* XPM */\nstatic char *dot[] = {\"2 2 1 1\", \". c #00FF00\", \"..\", \"..\"};\n");
  test::writeTextFile(folder.path / "broken.png", "not a picture");

  struct Case {
    const char* file;
    std::optional<std::vector<int>> middle;  // B, G, R, A; none: no picture
  };
  const Case cases[] = {
      {"wide.png", std::vector<int>{255, 0, 0, 255}},
      {"wide.svg", std::vector<int>{0, 0, 255, 255}},
      {"dot.xpm", std::vector<int>{0, 255, 0, 255}},
      {"broken.png", std::nullopt},
      {"missing.png", std::nullopt},
  };
  QtIconRenderer renderer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto icon = renderer.render(folder.path / c.file, 64);
    ASSERT_EQ(icon.has_value(), c.middle.has_value());
    if (!icon) continue;
    EXPECT_EQ(icon->width, 64);
    EXPECT_EQ(icon->height, 64);
    EXPECT_EQ(pixel(*icon, 32, 32), *c.middle);
    // A wide picture keeps its aspect: clear above and below it.
    if (std::string(c.file).starts_with("wide")) {
      EXPECT_EQ(pixel(*icon, 32, 2), (std::vector<int>{0, 0, 0, 0}));
    }
  }
}

// The window list and the app search draw icons on their own queues.
TEST(QtIconRendererTest, DrawsOnAnyThread) {
  apptest::application();
  test::TempFolder folder;
  test::writeTextFile(folder.path / "square.svg",
                      "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'>"
                      "<rect width='10' height='10' fill='#0000ff'/></svg>");
  QtIconRenderer renderer;
  auto drawn = std::async(std::launch::async, [&] { return renderer.render(folder.path / "square.svg", 48); }).get();
  ASSERT_TRUE(drawn);
  EXPECT_EQ(pixel(*drawn, 24, 24), (std::vector<int>{255, 0, 0, 255}));
}

}  // namespace
}  // namespace quillmere
