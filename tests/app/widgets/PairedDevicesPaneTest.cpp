/*
 * Checks the pane that lists paired devices, and the drawn symbols that such panes use. The pane
 * tests open it with a chosen set of devices and follow selection, texts and removal from the
 * widgets to the coordinator's call log. Removal takes two steps: some control opens a
 * confirmation box, and the coordinator hears of it once that box is answered with the remove
 * button. Device names that look like markup run through the tests, since names come from outside
 * and have to appear as plain text. The symbol tests need no pane and look at the pixels and cache
 * keys of the pixmaps.
 */
#include "app/widgets/PairedDevicesPane.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSplitter>
#include <QToolButton>

#include <memory>

#include "app/AppTestSupport.h"
#include "app/FakeHostCoordinator.h"
#include "app/SymbolCatalog.h"
#include "app/widgets/WidgetSupport.h"
#include "app/widgets/WidgetTestSupport.h"
#include "support/TempFolder.h"

namespace quillmere {
namespace {

// Builds a device with fixed values wherever a test does not care. The peer identifier is derived
// from the short one, so "C" becomes "PEER-C-5F1C2B7A", and a test can tell which of the two a
// widget used.
PairedDevice device(std::string id, std::string name, QuillmereDeviceKind kind, std::string symbol,
                    bool revoked = false) {
  PairedDevice device;
  device.id = std::move(id);
  device.peerDeviceID = "PEER-" + device.id + "-5F1C2B7A";
  device.displayName = std::move(name);
  device.kind = kind;
  device.symbolName = std::move(symbol);
  device.sharedSecret = "c2NkwkN7QPNqV8DknB0aVWYlJJGwl0MztzA4QUDsJ1DmrG";
  // The same pairing time for all of them, so the date texts in the rows can be predicted.
  device.pairedAt = apptest::at("2026-12-13T09:39:00-05:00");
  device.isRevoked = revoked;
  return device;
}

class PairedDevicesPaneTest : public ::testing::Test {
 protected:
  // To be called once at the start of a test. The list is handed to the coordinator before the
  // pane is made, so the pane's first content already shows these devices.
  void open(std::vector<PairedDevice> devices) {
    apptest::application();
    coordinator = std::make_unique<apptest::FakeHostCoordinator>(executor, scheduler.clock(), folder.path, devices);
    pane = std::make_unique<PairedDevicesPane>(
        PairedDevicesPane::Environment{.coordinator = *coordinator,
                                       .mainExecutor = executor,
                                       .locale = apptest::englishUS(),
                                       .startPairing = [this] { ++pairingStarted; }});
    pane->resize(1080, 620);
    pane->show();
    apptest::processEvents();
  }
  ~PairedDevicesPaneTest() override {
    // The pane refers to the coordinator, so it goes first, and events it leaves behind run before
    // the rest of the fixture is destroyed.
    pane.reset();
    apptest::processEvents();
  }
  QListWidget* list() { return pane->findChild<QListWidget*>(QStringLiteral("deviceList")); }
  QMessageBox* confirmation() {
    // The box may be opened by queued work, so events run before the pane is asked for it. The
    // result is null when no question is open.
    apptest::processEvents();
    return pane->openConfirmation();
  }
  // Presses a button of the open box by its object name. The assertion inside leaves just this
  // helper, so a missing box is reported without a null pointer being used.
  void answer(const char* button) {
    auto* box = confirmation();
    ASSERT_TRUE(box);
    box->findChild<QPushButton*>(QString::fromLatin1(button))->click();
    apptest::processEvents();
  }
  std::vector<std::string> removals() const {
    std::vector<std::string> found;
    for (const auto& call : coordinator->calls) {
      // Searching backwards from position 0 can match at the very start alone, so this is a prefix
      // test: "removePairedDevice A" is kept, other calls are not.
      if (call.rfind("removePairedDevice", 0) == 0) found.push_back(call);
    }
    return found;
  }

  VirtualScheduler scheduler;
  apptest::VirtualTimeQtExecutor executor{scheduler};
  test::TempFolder folder;
  std::unique_ptr<apptest::FakeHostCoordinator> coordinator;
  std::unique_ptr<PairedDevicesPane> pane;
  int pairingStarted = 0;
};

// Four devices of which "R" is revoked, so three rows are expected: A at 0, B at 1 and C at 2. B's
// name holds a tag and an ampersand, and C's symbol is not a name from the catalogue.
const std::vector<PairedDevice> kDevices{
    device("A", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"),
    device("R", "Old Phone", QuillmereDeviceKind::iPhone, "iphone", true),
    device("B", "<img src=/etc/x.png> & Bo's iPad", QuillmereDeviceKind::iPad, "ipad"),
    device("C", "Test Rig", QuillmereDeviceKind::unknown, "../../not-a-symbol"),
};

TEST_F(PairedDevicesPaneTest, ListsVisibleDevicesSelectsTheFirstAndShowsTextsPlainly) {
  // A copy, because this test adds details that the others should not see.
  auto devices = kDevices;
  devices[0].lastSeenAt = apptest::at("2026-12-14T18:05:00-05:00");
  devices[0].lastEndpoint = "192.168.1.40:61000";
  // A long address with an interface name at its end, to press against the space the dates need.
  devices[2].endpointHints = {"[fe80::1c2b:3a4d:5e6f:7081%enp3s0]:61000"};
  open(devices);
  ASSERT_EQ(list()->count(), 3);
  EXPECT_EQ(pane->model().selectedDeviceID(), "A");
  for (auto* label : pane->findChildren<QLabel*>()) {
    if (label->text().contains(QStringLiteral("Bo's iPad"))) {
      // With Qt's automatic format, a name holding a tag could be taken for rich text and lose
      // part of what it says.
      EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
  }
  apptest::screenshot(*pane, "paired-devices");
  list()->item(1)->setSelected(true);
  apptest::processEvents();
  EXPECT_EQ(pane->model().selectedDeviceID(), "B");
  apptest::screenshot(*pane, "paired-devices-second-selected");

  // Beside a long address a date keeps its whole text; where the list is too narrow for that, a
  // date shows its day alone, and is never cut in its middle.
  auto shownDates = [&] {
    QStringList dates;
    for (auto* label : list()->findChildren<QLabel*>()) {
      if (label->text().contains(QStringLiteral("2026"))) dates << label->text();
    }
    return dates;
  };
  // The hexadecimal 2026 here is the character code of the ellipsis and has nothing to do with the
  // year in the dates: a date containing it was cut short. The check after the loop expects the
  // pairing time in full in three labels, one for each visible device.
  for (const QString& date : shownDates()) {
    EXPECT_FALSE(date.contains(QChar(0x2026))) << date.toStdString();
  }
  // (The locale puts a narrow blank before AM.)
  EXPECT_TRUE(shownDates().filter(QStringLiteral("Dec 13, 2026, 9:39")).size() == 3)
      << shownDates().join('|').toStdString();
  // The list sits directly in the splitter, which is what makes this cast valid.
  auto* split = static_cast<QSplitter*>(list()->parentWidget());
  // The two widths add up to the pane's 1080, with the list getting the smaller share.
  split->setSizes({430, 650});
  apptest::processEvents();
  // As the list does a tenth of a second after its width changed.
  list()->doItemsLayout();
  apptest::processEvents();
  apptest::screenshot(*pane, "paired-devices-narrow");
  // December 14 is allowed because the first device was last seen that day, while the pairing date
  // of the others is the 13th. Anything longer, such as a date with its time, fails.
  for (const QString& date : shownDates()) {
    EXPECT_TRUE(date == QStringLiteral("Dec 13, 2026") || date == QStringLiteral("Dec 14, 2026")) << date.toStdString();
  }
  // The rows fit the list: their remove buttons show.
  for (auto* remove : list()->findChildren<QToolButton*>(QStringLiteral("rowRemove"))) {
    // Turns the button's right edge into the viewport's coordinates, where a value beyond the
    // viewport's width would mean that the button is partly out of sight.
    EXPECT_LE(remove->mapTo(list()->viewport(), QPoint(remove->width(), 0)).x(), list()->viewport()->width());
  }
}

TEST_F(PairedDevicesPaneTest, EveryRemovalPathAsksFirst) {
  open(kDevices);

  // The row's own button.
  list()->itemWidget(list()->item(1))->findChild<QToolButton*>(QStringLiteral("rowRemove"))->click();
  // The clicked row is B while A is still selected, so the text shows that a row's button acts on
  // its own row and not on the selection.
  auto* box = confirmation();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->informativeText(),
            "<img src=/etc/x.png> & Bo's iPad will no longer be allowed to connect to this computer.");
  for (auto* label : box->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
  apptest::screenshot(*box, "paired-devices-confirm");
  answer("confirmCancel");
  // Cancelling must leave the coordinator without a removal call.
  EXPECT_TRUE(removals().empty());

  // The detail pane's button, for the selected device.
  pane->findChild<QPushButton*>(QStringLiteral("detailRemove"))->click();
  // The selection has not moved through the cancelled question, so the detail pane's button asks
  // about A.
  EXPECT_EQ(confirmation()->informativeText(), "Ada's iPhone will no longer be allowed to connect to this computer.");
  answer("confirmRemove");
  EXPECT_EQ(removals(), std::vector<std::string>{"removePairedDevice A"});
  // The first remaining device takes the selection.
  EXPECT_EQ(pane->model().selectedDeviceID(), "B");
  // The rows have moved up: B is now at 0 and C at 1, which the row numbers below rely on.
  ASSERT_EQ(list()->count(), 2);

  // The context menu selects the row it was opened on, then asks.
  emit list()->customContextMenuRequested(list()->visualItemRect(list()->item(1)).center());
  apptest::processEvents();
  auto* menu = pane->findChild<QMenu*>(QStringLiteral("deviceMenu"));
  ASSERT_TRUE(menu);
  std::vector<std::string> titles;
  for (auto* entry : menu->actions()) {
    // Separators are left out of the titles but still count as positions in actions(). Index 1
    // below is "Copy Device ID" because no separator comes before it.
    if (!entry->isSeparator()) titles.push_back(entry->text().toStdString());
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Copy Device Name", "Copy Device ID", "Remove Pairing..."}));
  menu->actions()[1]->trigger();
  // The copied text is the peer's identifier, not the short "C" the host keeps for the device.
  EXPECT_EQ(QApplication::clipboard()->text(), "PEER-C-5F1C2B7A");
  menu->actions().back()->trigger();
  // The selection moves before the question is answered, and cancelling does not move it back.
  EXPECT_EQ(pane->model().selectedDeviceID(), "C");
  EXPECT_EQ(confirmation()->informativeText(), "Test Rig will no longer be allowed to connect to this computer.");
  answer("confirmCancel");
  EXPECT_EQ(pane->model().selectedDeviceID(), "C");
  // Still the one removal from before, so the context menu removed nothing by itself.
  EXPECT_EQ(removals().size(), 1u);

  // The Delete key in the list names the selected device.
  list()->setFocus();
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
  // Sent straight to the list, so the key reaches it even if the test window is not the active
  // one.
  QApplication::sendEvent(list(), &press);
  apptest::processEvents();
  ASSERT_TRUE(confirmation());
  EXPECT_EQ(confirmation()->informativeText(), "Test Rig will no longer be allowed to connect to this computer.");
  answer("confirmRemove");
  EXPECT_EQ(removals().back(), "removePairedDevice C");
}

TEST_F(PairedDevicesPaneTest, WithoutDevicesTheEmptyStateStartsPairing) {
  // The one device is revoked and therefore hidden, so the pane counts as empty although the
  // coordinator holds a record.
  open({device("R", "Old Phone", QuillmereDeviceKind::iPhone, "iphone", true)});
  auto* pair = pane->findChild<QPushButton*>(QStringLiteral("emptyPairDevice"));
  ASSERT_TRUE(pair);
  EXPECT_TRUE(pair->isVisible());
  EXPECT_FALSE(list()->isVisible());
  apptest::screenshot(*pane, "paired-devices-empty");
  pair->click();
  // The pane's regular button starts pairing as well, so the two clicks give a count of 2.
  pane->findChild<QPushButton*>(QStringLiteral("pairDevice"))->click();
  EXPECT_EQ(pairingStarted, 2);
}

TEST(SymbolIconsTest, EveryCatalogIconIsShippedAndUnknownNamesDrawTheFallback) {
  apptest::application();
  // The last name is made up. It has to draw something too, which is how the fallback is covered.
  for (const char* symbol :
       {"iphone", "ipad", "laptopcomputer", "antenna.radiowaves.left.and.right", "iphone.and.arrow.forward",
        "clock.arrow.circlepath", "list.bullet.rectangle", "arrow.clockwise", "info.circle", "checkmark", "doc.on.doc",
        "exclamationmark.triangle.fill", "checkmark.circle.fill", "network", "qrcode.viewfinder", "iphone.slash",
        "trash", "questionmark.app", "no.such.symbol"}) {
    auto image = symbolPixmap(symbol, 32, Qt::black).toImage();
    int painted = 0;
    for (int y = 0; y < image.height(); ++y) {
      // Adds one for each pixel that is not fully transparent. The limit of 20 out of 32 by 32
      // catches an empty picture and one with just a few stray dots.
      for (int x = 0; x < image.width(); ++x) painted += qAlpha(image.pixel(x, y)) > 0;
    }
    EXPECT_GT(painted, 20) << symbol;
  }
}

// Drawn symbols are kept: a pane refreshed several times a second sets the same ones again. What
// is kept must still be told apart by name, size and colour.
TEST(SymbolIconsTest, ASymbolIsDrawnOnceAndKeptApartByNameSizeAndColour) {
  apptest::application();
  const QPixmap phone = symbolPixmap("iphone", 22, Qt::black);
  // Qt gives two pixmaps the same cache key when they share their contents. An equal picture drawn
  // a second time would have another key, so this can tell keeping from redrawing.
  EXPECT_EQ(symbolPixmap("iphone", 22, Qt::black).cacheKey(), phone.cacheKey()) << "drawn again";
  struct Case {
    const char* symbol;
    int size;
    QColor colour;
  };
  // Each case differs from the first symbol in one respect: the name, the size or the colour. A
  // cache that left that part out of its key would hand back the wrong picture.
  for (const Case& c : {Case{"ipad", 22, Qt::black}, Case{"iphone", 24, Qt::black}, Case{"iphone", 22, Qt::red}}) {
    SCOPED_TRACE(std::string(c.symbol) + " " + std::to_string(c.size) + " " + c.colour.name().toStdString());
    const QImage image = symbolPixmap(c.symbol, c.size, c.colour).toImage();
    EXPECT_EQ(image.size(), QSize(c.size, c.size));
    // Pictures of different sizes are unequal whatever they show, so the comparison says something
    // for equal sizes alone. The size check above covers the other case.
    if (c.size == 22) {
      EXPECT_NE(image, phone.toImage());
    }
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor pixel = image.pixelColor(x, y);
        // Pixels at a smoothed edge are partly transparent, and their colour can be off through
        // rounding. The fully opaque ones must have exactly the colour asked for.
        if (pixel.alpha() == 255) {
          ASSERT_EQ(pixel.rgb(), c.colour.rgb()) << x << "," << y;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quillmere
