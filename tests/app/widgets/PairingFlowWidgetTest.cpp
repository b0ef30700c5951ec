/*
 * Tests the pairing window from the first code to an approved, rejected or cancelled phone. The
 * window, a fake coordinator with its pairing manager, and a virtual clock work together: a test
 * makes or withholds a code, lets a request arrive, moves time on and then reads widgets, focus
 * and the coordinator's calls. Much of it depends on time, namely the code's two minutes, the
 * "Copied" label and the pause after a card is replaced, so the clock moves just when a test
 * advances it. After most changes the queued events have to run before the widgets are looked at.
 * The remaining tests cover long names, keyboard use and a keyring that does not answer.
 */
#include "app/widgets/PairingFlowWidget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QTest>

#include <memory>

#include "app/AppTestSupport.h"
#include "app/FakeHostCoordinator.h"
#include "app/ShownName.h"
#include "app/widgets/HostWindow.h"
#include "app/widgets/WidgetTestSupport.h"
#include "platform/BoundedKeychain.h"
#include "platform/sim/MemorySettingsStore.h"
#include "support/TempFolder.h"

namespace quillmere {
namespace {

using Kind = HostConnectionHint::Kind;

// A test prepares the coordinator first and then calls open(), because what the window does on
// opening depends on whether a valid code exists already.
class PairingFlowWidgetTest : public ::testing::Test {
 protected:
  PairingFlowWidgetTest() {
    apptest::application();
    coordinator = std::make_unique<apptest::FakeHostCoordinator>(executor, scheduler.clock(), folder.path);
    // Two addresses of different kinds, so the address menu has a real choice. With the automatic
    // setting the first one leads. Tests that need none clear the list before making a code.
    coordinator->hints = {{Kind::localNetwork, "192.168.1.20", 58224, "enp3s0", "Ethernet"},
                          {Kind::tailscale, "100.101.102.103", 58224, "tailscale0", std::nullopt}};
  }
  ~PairingFlowWidgetTest() override {
    // The window holds references to the coordinator and the executor, so it is destroyed before
    // them and its leftover events are run.
    window.reset();
    apptest::processEvents();
  }

  PairingWindow& open() {
    window = std::make_unique<PairingWindow>(
        PairingWindow::Environment{.coordinator = *coordinator, .mainExecutor = executor, .clock = scheduler.clock()});
    // The fixture's unique pointer owns the window. If closing also deleted it, it would be
    // destroyed twice, and the tests that ask a closed window whether it is visible would touch
    // freed memory.
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->show();
    apptest::processEvents();
    return *window;
  }
  // Looks a child up by type and object name in the window now open, and gives null if there is
  // none. The result belongs to that window and is of no use after it is replaced.
  template <class T>
  T* find(const char* name) {
    return window->findChild<T*>(QString::fromLatin1(name));
  }

  VirtualScheduler scheduler;
  apptest::VirtualTimeQtExecutor executor{scheduler};
  test::TempFolder folder;
  std::unique_ptr<apptest::FakeHostCoordinator> coordinator;
  std::unique_ptr<PairingWindow> window;
};

TEST_F(PairingFlowWidgetTest, ShowsTheCodeAndCopiesItMarkedSecret) {
  coordinator->createPairingCode();
  auto& shown = open();
  EXPECT_EQ(shown.size(), QSize(560, 340));
  EXPECT_EQ(shown.windowTitle(), "Pair Device");
  // A valid code exists, so opening made none.
  EXPECT_EQ(coordinator->calls, (std::vector<std::string>{"createPairingCode", "refresh"}));
  apptest::screenshot(shown, "pairing-code");

  auto* copy = find<QPushButton>("copyCode");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->text(), "Copy Code");
  copy->click();
  EXPECT_EQ(copy->text(), "Copied");
  const QMimeData* copied = QGuiApplication::clipboard()->mimeData();
  ASSERT_TRUE(copied);
  auto link = coordinator->manager->activeOffer()->qrPayloadURLString().value();
  EXPECT_EQ(copied->text().toStdString(), link);
  // Desktop clipboard managers that know this hint keep the text out of their history. The link
  // lets a phone ask to pair, so the copy carries the mark beside the plain text.
  EXPECT_EQ(copied->data(QStringLiteral("x-kde-passwordManagerHint")), QByteArrayLiteral("secret"));
  apptest::screenshot(shown, "pairing-copied");
  // Two virtual seconds are enough for the button to offer copying again.
  scheduler.advanceBy(2.0);
  EXPECT_EQ(copy->text(), "Copy Code");
}

TEST_F(PairingFlowWidgetTest, TheAddressMenuChangesWhichEndpointLeads) {
  coordinator->createPairingCode();
  open();
  auto* menu = window->findChild<QComboBox*>();
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->currentText(), QString::fromUtf8("Automatic \u00B7 192.168.1.20"));
  // The menu stores the full address with its port as data while showing a friendlier text, so the
  // entry is found by the data. A missing entry would give -1.
  int tailscale = menu->findData(QStringLiteral("100.101.102.103:58224"));
  ASSERT_GE(tailscale, 0);
  EXPECT_EQ(menu->itemText(tailscale), QString::fromUtf8("Tailscale \u00B7 100.101.102.103"));
  // Qt sends this signal when a user picks an entry and not when code sets the index, so the test
  // sends it itself.
  emit menu->activated(tailscale);
  apptest::processEvents();
  EXPECT_EQ(coordinator->selection, "100.101.102.103:58224");
  // The choice has to reach the offer in force and not just the stored selection, because the
  // phone reads its addresses from the offer.
  EXPECT_EQ(coordinator->manager->activeOffer()->endpointHints.front(), "100.101.102.103:58224");
  EXPECT_EQ(menu->currentIndex(), tailscale);
}

// However the code changes while the window shows (a new code asked for elsewhere, another address
// put first, Start Over once it expired), the picture, the copied link and the countdown are all of
// the code in force, and the host lets a phone that scanned the picture through to the approval.
TEST_F(PairingFlowWidgetTest, ThePictureTheLinkAndTheCountdownFollowTheCodeInForce) {
  // A code lasts 120 seconds. A new one starts again at 2:00, but putting another address first
  // keeps the running time: 120 - 10.3 leaves 109.7, shown rounded up as 1:50. For Start Over the
  // window shows for 121 seconds, one more than the code lasts, so that its button is there to
  // click. The changes look their widgets up when they run, since each case opens its own window.
  struct Case {
    const char* name;
    double shownFor;  // seconds, before the change
    std::function<void()> change;
    const char* expiresLine;
    const char* screenshot;
  } cases[] = {
      {"a new code asked for elsewhere", 10.3, [&] { coordinator->createPairingCode(); }, "Expires in 2:00",
       "pairing-new-code"},
      {"the Tailscale address first", 10.3,
       [&] {
         auto* menu = window->findChild<QComboBox*>();
         emit menu->activated(menu->findData(QStringLiteral("100.101.102.103:58224")));
       },
       "Expires in 1:50", "pairing-other-address"},
      {"Start Over", 121, [&] { find<QPushButton>("startOver")->click(); }, "Expires in 2:00", "pairing-started-over"},
  };
  int phones = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    coordinator->createPairingCode();
    open();
    scheduler.advanceBy(c.shownFor);
    apptest::processEvents();
    c.change();
    apptest::processEvents();
    // Read after the change, so it is the link of the code in force now. The picture and the
    // clipboard are both held against it.
    const auto link = coordinator->manager->activeOffer()->qrPayloadURLString().value();
    const auto shown = apptest::readQRCodesShownBy(*find<QLabel>("qrTile"));
    EXPECT_EQ(shown, std::vector<std::string>{link});
    EXPECT_EQ(find<QLabel>("expiresLine")->text().toStdString(), c.expiresLine);
    apptest::screenshot(*window, c.screenshot);
    find<QPushButton>("copyCode")->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), link);

    // Each phone gets a new number, so no case meets a device identifier used by an earlier one.
    TestPhone phone({"PHONE-" + std::to_string(++phones), "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"});
    // Checks that something was decoded before front() is used.
    ASSERT_TRUE(!shown.empty() && phone.scan(shown.front()));
    EXPECT_FALSE(coordinator->manager->handlePairingRequest(phone.pairingRequest(scheduler.clock().now()),
                                                            "192.168.1.40:61000"));
    // The request is waiting for the user, so the manager accepted the code from the picture and
    // did not turn it away.
    EXPECT_TRUE(coordinator->manager->pendingRequest());
    window.reset();
    // Withdraws the waiting request and the code, so the next case starts without either.
    coordinator->cancelPairing();
  }
}

TEST_F(PairingFlowWidgetTest, ThePendingRequestGrowsTheWindowAndOnlyASuccessfulApprovalClosesIt) {
  coordinator->createPairingCode();
  auto& shown = open();
  // The name holds tags and an ampersand. The heading has to show them as typed, which the plain
  // text format below makes sure of.
  coordinator->receivePairingRequest({"PHONE-1", "Ada's <b>iPhone</b> & more", QuillmereDeviceKind::iPhone, "iphone"},
                                     "[fe80::1c2b:3a4d:5e6f:7081%enp3s0]:61000");
  apptest::processEvents();
  EXPECT_EQ(shown.size(), QSize(560, 420));
  auto* heading = find<QLabel>("pendingHeading");
  ASSERT_TRUE(heading);
  EXPECT_EQ(heading->textFormat(), Qt::PlainText);
  EXPECT_EQ(heading->text(), "Ada's <b>iPhone</b> & more wants to pair");
  apptest::screenshot(shown, "pairing-pending");

  // Makes the approval fail although the user agreed. The window then stays open and returns to
  // the code's height, so the pairing can be tried again.
  coordinator->holdsPairingConnection = false;
  find<QPushButton>("allowPairing")->click();
  apptest::processEvents();
  EXPECT_TRUE(shown.isVisible());
  EXPECT_EQ(shown.size(), QSize(560, 340));

  coordinator->receivePairingRequest({"PHONE-2", "Bo's iPad", QuillmereDeviceKind::iPad, "ipad"});
  apptest::processEvents();
  coordinator->holdsPairingConnection = true;
  // Return approves.
  QKeyEvent returnKey(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  // Sent to the window itself, without going through a focused button, so this is the window's own
  // handling of Return.
  QApplication::sendEvent(&shown, &returnKey);
  apptest::processEvents();
  EXPECT_FALSE(shown.isVisible());
  // One device and not two: the failed approval before it left nothing behind.
  EXPECT_EQ(coordinator->manager->pairedDevices().size(), 1u);
}

// A phone's name too long for the card is shortened, with "…", so that the sentence around it
// still shows whole: in the heading (two lines) and the subtitle (one).
TEST_F(PairingFlowWidgetTest, ALongPhoneNameIsShortenedAndTheSentenceStaysWhole) {
  coordinator->createPairingCode();
  auto& shown = open();
  // The two names fail in different ways if left alone. Sixty wide letters offer no place to break
  // a line, while the many words wrap but need too many lines.
  struct Case {
    const char* name;
    std::string phoneName;
  } cases[] = {
      {"one long word", std::string(60, 'W')},
      {"many words", "Ada Lovelace's Analytical Engine Companion Phone of the Royal Society of London"},
  };
  int phone = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    coordinator->receivePairingRequest(
        {"PHONE-" + std::to_string(++phone), c.phoneName, QuillmereDeviceKind::iPhone, "iphone"});
    apptest::processEvents();
    // The second case replaces a card that is still waiting, and a replaced card pauses for this
    // long. Waiting it out lets both cases be read in the same settled state.
    scheduler.advanceBy(PairingFlowModel::kReplacedCardPauseSeconds);
    apptest::processEvents();
    auto* heading = find<QLabel>("pendingHeading");
    EXPECT_TRUE(heading->text().endsWith(QStringLiteral(" wants to pair"))) << heading->text().toStdString();
    // Looks for the single ellipsis character, which proves that the name and not the sentence
    // gave way.
    EXPECT_TRUE(heading->text().contains(QChar(0x2026))) << heading->text().toStdString();
    // The label's two lines hold it, however it wraps.
    EXPECT_LE(heading->heightForWidth(heading->width()), heading->maximumHeight());
    auto* subtitle = find<QLabel>("pairingSubtitle");
    EXPECT_TRUE(subtitle->text().endsWith(QStringLiteral(" is waiting for approval.")));
    // Measures the text with the label's own font, since the subtitle has one line and must fit
    // its width.
    EXPECT_LE(subtitle->fontMetrics().horizontalAdvance(subtitle->text()), subtitle->width());
    // A screen reader hears the name as a name is shown anywhere else.
    EXPECT_EQ(heading->accessibleName().toStdString(), shownName(c.phoneName) + " wants to pair");
  }
  apptest::screenshot(shown, "pairing-pending-long-name");
}

// A rival request replaces the card under the user's hand: the buttons and Return do nothing for a
// moment, and the card says the request is new.
TEST_F(PairingFlowWidgetTest, AReplacedCardTakesNoDecisionForAMoment) {
  coordinator->createPairingCode();
  auto& shown = open();
  coordinator->receivePairingRequest({"PHONE-1", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"});
  apptest::processEvents();
  auto* allow = find<QPushButton>("allowPairing");
  auto* notice = find<QLabel>("pendingReplacedNotice");
  ASSERT_TRUE(allow && notice);
  // A first request can be answered straight away. The pause belongs to a card that takes the
  // place of another.
  EXPECT_TRUE(allow->isEnabled());
  EXPECT_FALSE(notice->isVisible());

  // Another device with the very same name, so the names alone would not tell the user that the
  // card has changed.
  coordinator->receivePairingRequest({"PHONE-9", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"},
                                     "10.0.0.66:5000");
  apptest::processEvents();
  EXPECT_FALSE(allow->isEnabled());
  EXPECT_FALSE(find<QPushButton>("reject")->isEnabled());
  EXPECT_TRUE(notice->isVisible());
  apptest::screenshot(shown, "pairing-replaced");
  QKeyEvent returnKey(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  // Both ways of approving are tried during the pause: Return sent to the window, then a click on
  // the button, which Qt ignores while it is disabled.
  QApplication::sendEvent(&shown, &returnKey);
  allow->click();
  apptest::processEvents();
  EXPECT_TRUE(shown.isVisible());
  EXPECT_TRUE(coordinator->manager->pairedDevices().empty());

  scheduler.advanceBy(PairingFlowModel::kReplacedCardPauseSeconds);
  apptest::processEvents();
  EXPECT_TRUE(allow->isEnabled());
  // The pause ends but the notice stays, so the user can still read that this is a new request
  // when the buttons work again.
  EXPECT_TRUE(notice->isVisible());
  // Both answers show the keyboard focus.
  EXPECT_EQ(apptest::buttonsWithoutVisibleFocus(shown), std::vector<std::string>{});
}

// Escape and the title bar's close button are "Cancel Pairing": the waiting phone is answered.
TEST_F(PairingFlowWidgetTest, EscapeAndTheCloseButtonCancelThePairing) {
  // Two ways out, one result. The second round makes a new code and a new window, because the
  // first one cancelled its code.
  for (bool escape : {true, false}) {
    coordinator->createPairingCode();
    auto& shown = open();
    coordinator->receivePairingRequest({"PHONE-1", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"});
    apptest::processEvents();
    coordinator->calls.clear();
    if (escape) {
      QKeyEvent escapeKey(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QApplication::sendEvent(&shown, &escapeKey);
    } else {
      shown.close();
    }
    apptest::processEvents();
    EXPECT_FALSE(shown.isVisible()) << escape;
    // Emptying the log beforehand makes this exact: one cancellation and no more, although Escape
    // also ends with the window closed.
    EXPECT_EQ(coordinator->calls, (std::vector<std::string>{"cancelPairing"})) << escape;
    EXPECT_FALSE(coordinator->manager->pendingRequest()) << escape;
  }
}

// The approval card comes up with the focus on "Allow Pairing", the button Return presses; a person
// (or a screen reader's user, who hears the focused button) who moves the focus to "Reject" and
// presses Return rejects.
TEST_F(PairingFlowWidgetTest, ReturnDoesWhatTheFocusedButtonSays) {
  coordinator->createPairingCode();
  auto& shown = open();
  // Qt reports a focused widget just for the active window, and this test depends on where the
  // focus is.
  shown.activateWindow();
  auto pressReturn = [&] {
    // The key goes to whatever has the focus, as a real one would. The window takes it if nothing
    // has.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &shown, Qt::Key_Return);
    apptest::processEvents();
  };

  coordinator->receivePairingRequest({"PHONE-1", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"});
  apptest::processEvents();
  auto* allow = find<QPushButton>("allowPairing");
  auto* reject = find<QPushButton>("reject");
  EXPECT_EQ(QApplication::focusWidget(), allow);
  // Steps back from "Allow Pairing" to "Reject" with the keyboard, so the tab order is checked as
  // well.
  QTest::keyClick(allow, Qt::Key_Backtab);
  apptest::processEvents();
  ASSERT_EQ(QApplication::focusWidget(), reject);
  pressReturn();
  // The number is that of the request. Rejecting leaves the window open and ready for the next
  // phone, which arrives as number 2.
  EXPECT_EQ(coordinator->calls.back(), "rejectPendingPairing 1");
  EXPECT_TRUE(shown.isVisible());
  EXPECT_TRUE(coordinator->manager->pairedDevices().empty());

  // The next request starts at "Allow Pairing" again, also after a second's tick.
  coordinator->receivePairingRequest({"PHONE-2", "Bo's iPad", QuillmereDeviceKind::iPad, "ipad"});
  apptest::processEvents();
  // The countdown refreshes the window at this interval. A refresh that moved the focus would
  // change what Return does under the user's hand.
  scheduler.advanceBy(PairingFlowModel::kTickSeconds);
  apptest::processEvents();
  EXPECT_EQ(QApplication::focusWidget(), allow);
  pressReturn();
  EXPECT_EQ(coordinator->calls.back(), "approvePendingPairing 2");
  EXPECT_FALSE(shown.isVisible());
  EXPECT_EQ(coordinator->manager->pairedDevices().size(), 1u);
}

// Where no code can be made (the keyring does not answer while it asks for its password), the
// window says so and why instead of preparing for ever, and "Try Again" makes the code once the
// keyring answers.
TEST_F(PairingFlowWidgetTest, ACodeThatCannotBeMadeSaysWhyAndOffersToTryAgain) {
  coordinator->keychain->failLoads(KeychainError{kKeychainDidNotAnswerStatus, "no answer"}, 100);
  // Starts the manager again after the keychain has been made to fail, so the identity has to be
  // read while there is no answer.
  coordinator->restartPairingManager(executor, folder.path);
  auto& shown = open();
  EXPECT_EQ(coordinator->calls.back(), "createPairingCode");
  auto* problem = find<QLabel>("codeProblem");
  auto* tryAgain = find<QPushButton>("tryAgain");
  ASSERT_TRUE(problem && tryAgain);
  EXPECT_TRUE(problem->isVisible());
  EXPECT_EQ(problem->text(),
            "Could not read this computer's pairing identity from the keychain. The keyring did not answer: it may be "
            "asking for its password. Answer it, then try again.");
  EXPECT_EQ(find<QLabel>("pairingSubtitle")->text(), "No pairing code could be created.");
  EXPECT_TRUE(tryAgain->isVisible());
  // As the default button it takes Return, so the retry works from the keyboard.
  EXPECT_TRUE(tryAgain->isDefault());
  EXPECT_FALSE(find<QLabel>("preparingText")->isVisible());
  apptest::screenshot(shown, "pairing-no-code");

  // Minutes later it still says why.
  scheduler.advanceBy(180);
  apptest::processEvents();
  EXPECT_TRUE(problem->isVisible());

  // With 0 the keychain answers again. Nothing changes on the window until the user asks, and the
  // click then gives both a picture and an active offer.
  coordinator->keychain->failLoads(KeychainError{kKeychainDidNotAnswerStatus, "no answer"}, 0);
  tryAgain->click();
  apptest::processEvents();
  EXPECT_FALSE(problem->isVisible());
  EXPECT_TRUE(find<QLabel>("qrTile")->isVisible());
  EXPECT_TRUE(coordinator->manager->activeOffer());
}

TEST_F(PairingFlowWidgetTest, TheExpiredCardOffersToStartOver) {
  coordinator->createPairingCode();
  auto& shown = open();
  // One second past the 120 a code lasts.
  scheduler.advanceBy(121);
  auto* startOver = find<QPushButton>("startOver");
  ASSERT_TRUE(startOver);
  EXPECT_TRUE(startOver->isVisible());
  apptest::screenshot(shown, "pairing-expired");
  EXPECT_TRUE(startOver->isDefault());
  // A hidden button may keep its default mark, so it is the combination of default and visible
  // that must not occur twice.
  for (auto* button : shown.findChildren<QPushButton*>()) {
    if (button != startOver) {
      EXPECT_FALSE(button->isDefault() && button->isVisible()) << button->text().toStdString();
    }
  }
  QKeyEvent returnKey(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(&shown, &returnKey);
  apptest::processEvents();
  EXPECT_FALSE(startOver->isVisible());
  // Return alone made the new code, through the default button and without a click.
  EXPECT_EQ(coordinator->calls.back(), "createPairingCode");
}

TEST_F(PairingFlowWidgetTest, WithoutHintsOrCodeTheContentWaits) {
  coordinator->hints.clear();
  coordinator->createPairingCode();
  // Making a code and withdrawing it leaves the manager without an offer, so opening the window
  // has to ask for another one.
  coordinator->manager->cancelPairingOffer();
  auto& shown = open();
  // Opening asked for a code; this one came without addresses.
  EXPECT_EQ(coordinator->calls.back(), "createPairingCode");
  // With no addresses there is nothing to choose from, so the menu stays hidden although the
  // widget exists.
  EXPECT_FALSE(window->findChild<QComboBox*>()->isVisible());
  apptest::screenshot(shown, "pairing-no-address");
}

}  // namespace
}  // namespace quillmere
