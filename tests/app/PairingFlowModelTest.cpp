/*
 * Drives the pairing content through its life on virtual time: a code is shown and counts down, a
 * request arrives, and the content ends by approval, cancellation or closing. The model reads
 * offers and requests from a coordinator and sends its decisions there; the fake coordinator
 * records calls by name, and the tests compare that list. A snapshot is what gets drawn, and
 * taking one also matters to the model, because a later decision names the request in the last
 * snapshot. Calls that reach the pairing manager have to run on the main executor, so the tests go
 * through onMain.
 */
#include "app/PairingFlowModel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "app/AppTestSupport.h"
#include "app/FakeHostCoordinator.h"
#include "base/VirtualScheduler.h"
#include "support/TempFolder.h"

namespace quillmere {
namespace {

using apptest::FakeHostCoordinator;
using Kind = HostConnectionHint::Kind;

// Every hint gets the same port, so an address such as studio.local appears in menus and offers as
// studio.local:58224.
HostConnectionHint pairingHint(Kind kind, std::string host, std::optional<std::string> interfaceName = std::nullopt,
                               std::optional<std::string> interfaceDisplayName = std::nullopt) {
  return {kind, std::move(host), 58224, std::move(interfaceName), std::move(interfaceDisplayName)};
}

class PairingFlowModelTest : public ::testing::Test {
 protected:
  // The pairing manager lives on the main executor; so does everything that calls it.
  template <class F>
  auto onMain(F work) {
    return apptest::onMain(scheduler, *main, std::move(work));
  }

  PairingFlowModelTest() { makeCoordinator(); }

  void makeCoordinator() {
    onMain([&] { coordinator = std::make_unique<FakeHostCoordinator>(*main, scheduler.clock(), folder.path); });
  }

  // The callbacks write into the fixture, and the counters run on across models made in one test.
  // The model works on the coordinator that exists at this moment, so makeCoordinator has to run
  // first when a case needs a new one.
  PairingFlowModel& makeModel() {
    model = std::make_unique<PairingFlowModel>(
        PairingFlowModel::Environment{.coordinator = *coordinator,
                                      .mainExecutor = *main,
                                      .clock = scheduler.clock(),
                                      .copySecretText = [this](const std::string& text) { copied.push_back(text); },
                                      .dismiss = [this] { ++dismissCount; },
                                      .changed = [this] { ++changeCount; }});
    return *model;
  }
  PairingFlowSnapshot snapshot() {
    return onMain([&] { return model->snapshot(); });
  }
  // value() throws when there is no offer, so this also fails a test in which the code has gone.
  std::string currentLink() {
    return onMain([&] { return coordinator->manager->activeOffer().value().qrPayloadURLString().value(); });
  }
  std::vector<std::string> offerHints() {
    return onMain([&] { return coordinator->manager->activeOffer().value().endpointHints; });
  }

  VirtualScheduler scheduler;
  std::shared_ptr<Executor> main = scheduler.mainQueue();
  test::TempFolder folder;
  // Declared before the model because members are destroyed in reverse order: at the end of a test
  // the model goes while its coordinator still exists.
  std::unique_ptr<FakeHostCoordinator> coordinator;
  std::unique_ptr<PairingFlowModel> model;
  std::vector<std::string> copied;
  int dismissCount = 0;
  int changeCount = 0;
};

// Part seconds round up: 60.5 seconds left become 61 and show 1:01, while exactly 60 show 1:00. So
// 0:00 appears only at or after the expiry, and -3 is held at zero.
TEST(PairingCountdownTest, RoundsUpAndNeverGoesBelowZero) {
  const Date expiry{1000};
  struct Case {
    double secondsLeft;
    const char* text;
  } cases[] = {{120, "2:00"}, {119.5, "2:00"}, {60.5, "1:01"}, {60, "1:00"},
               {9.2, "0:10"}, {0.5, "0:01"},   {0, "0:00"},    {-3, "0:00"}};
  for (const auto& c : cases) {
    EXPECT_EQ(pairingCountdownText(expiry.adding(-c.secondsLeft), expiry), c.text) << c.secondsLeft;
  }
}

TEST_F(PairingFlowModelTest, TicksCountDownFromTwoMinutesAndShowTheExpiredCardInsteadOfZero) {
  onMain([&] { coordinator->createPairingCode(); });
  // Half a second puts each tick midway between whole seconds of the code's age. At tick 60 the
  // code is 60.5 seconds old, so 59.5 are left and round up to 1:00; at tick 119 half a second is
  // left and shows 0:01.
  scheduler.advanceBy(0.5);
  onMain([&] { makeModel().appeared(); });
  // The code was made before the content appeared and is still valid, so appearing refreshes but
  // does not make a second one.
  EXPECT_EQ(coordinator->calls, (std::vector<std::string>{"createPairingCode", "refresh"}));

  // Ticks at t + 0.5, t + 1.5, ... t + 120.5.
  std::map<int, std::string> expected{{0, "2:00"},  {1, "1:59"},  {59, "1:01"},
                                      {60, "1:00"}, {61, "0:59"}, {119, "0:01"}};
  for (int tick = 0; tick <= 119; ++tick) {
    if (tick > 0) scheduler.advanceBy(1.0);
    auto shown = snapshot();
    ASSERT_EQ(shown.phase, PairingOfferPhase::active) << tick;
    EXPECT_NE(shown.expiresLine, "Expires in 0:00");
    if (auto found = expected.find(tick); found != expected.end()) {
      EXPECT_EQ(shown.expiresLine, "Expires in " + found->second) << tick;
      EXPECT_EQ(shown.subtitle, "Scan this code from the Quillmere app.");
    }
  }
  scheduler.advanceBy(1.0);
  auto expired = snapshot();
  EXPECT_EQ(expired.phase, PairingOfferPhase::expired);
  EXPECT_EQ(expired.subtitle, "Start over to create a fresh pairing code.");
  // Ticks must announce themselves through changed; 120 steps of one second have passed, so at
  // least 120 calls are due.
  EXPECT_GE(changeCount, 120);

  onMain([&] { model->startOver(); });
  auto renewed = snapshot();
  EXPECT_EQ(renewed.phase, PairingOfferPhase::active);
  EXPECT_EQ(renewed.expiresLine, "Expires in 2:00");
}

// Appearing, or "Pair Device" again while the content shows (as an opening), makes a code only
// where none is valid; a valid code stays, as does a waiting request (a new code would turn its
// phone away).
TEST_F(PairingFlowModelTest, AppearingOrAskedAgainItCreatesACodeOnlyWhenNoneIsValidAndNoRequestWaits) {
  auto createCode = [&] { onMain([&] { coordinator->createPairingCode(); }); };
  auto requestWaits = [&] {
    onMain([&] {
      coordinator->receivePairingRequest({"PHONE-1", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"});
    });
    // 300 seconds is well past the code's 120, so these cases show that a waiting request holds
    // off a new code even after the code's own time has run out.
    scheduler.advanceBy(300);
  };
  struct Case {
    const char* name;
    // The content shows already (it appeared and made a code), and is asked again.
    bool shown;
    std::function<void()> setUp;
    bool createsCode;
  } cases[] = {
      {"appearing: no code", false, [] {}, true},
      {"appearing: valid code", false, createCode, false},
      {"appearing: expired code", false,
       [&] {
         createCode();
         scheduler.advanceBy(120);
       },
       true},
      {"appearing: request waiting", false,
       [&] {
         createCode();
         requestWaits();
       },
       false},
      {"asked again: valid code", true, [&] { scheduler.advanceBy(119); }, false},
      {"asked again: expired code", true, [&] { scheduler.advanceBy(120); }, true},
      {"asked again: code cancelled", true, [&] { onMain([&] { coordinator->manager->cancelPairingOffer(); }); }, true},
      {"asked again: request waiting", true, requestWaits, false},
  };
  for (auto& c : cases) {
    makeCoordinator();
    // Appearing with no code makes one at this moment, so the age of the code in the asked-again
    // cases starts here: after 119 seconds it is still valid, after 120 it has expired.
    if (c.shown) onMain([&] { makeModel().appeared(); });
    c.setUp();
    // Some cases have no offer at this point, and currentLink would throw there.
    const auto before = onMain([&] { return coordinator->manager->activeOffer().has_value(); });
    const auto first = before ? currentLink() : std::string();
    // Drops the calls made during set-up so that the list holds just those of the call under test.
    coordinator->calls.clear();
    onMain([&] {
      if (c.shown) {
        model->askedAgain();
      } else {
        makeModel().appeared();
      }
    });
    std::vector<std::string> expected{"refresh"};
    if (c.createsCode) expected.push_back("createPairingCode");
    EXPECT_EQ(coordinator->calls, expected) << c.name;
    if (!c.createsCode) {
      EXPECT_EQ(currentLink(), first) << c.name;
    }
    // The next round replaces the coordinator this model refers to, so the model goes first.
    model.reset();
  }
}

// A code made while the content shows, wherever it was asked for, counts down from 2:00 at once,
// however long ago the last tick was; "Copied" spoke of the code before and goes.
TEST_F(PairingFlowModelTest, ANewCodeCountsDownFromItsFullTimeAndDropsTheCopyFeedback) {
  onMain([&] {
    coordinator->createPairingCode();
    makeModel().appeared();
  });
  // The new code is made at 10.7 seconds, between two ticks, and must show 2:00 without waiting
  // for the next. At 11 seconds it has 119.7 left, which rounds up to 2:00, and at 12 it has
  // 118.7, which gives 1:59.
  scheduler.advanceBy(10.7);
  onMain([&] { model->copyPairingCode(); });
  EXPECT_EQ(snapshot().expiresLine, "Expires in 1:50");
  EXPECT_EQ(snapshot().copyTitle, "Copied");
  onMain([&] { coordinator->createPairingCode(); });
  auto renewed = snapshot();
  EXPECT_EQ(renewed.expiresLine, "Expires in 2:00");
  EXPECT_EQ(renewed.copyTitle, "Copy Code");
  scheduler.advanceBy(0.3);
  EXPECT_EQ(snapshot().expiresLine, "Expires in 2:00");
  scheduler.advanceBy(1.0);
  EXPECT_EQ(snapshot().expiresLine, "Expires in 1:59");
}

TEST_F(PairingFlowModelTest, CopyFeedbackEndsTwoSecondsAfterTheFirstOfTwoPresses) {
  onMain([&] {
    coordinator->createPairingCode();
    makeModel().appeared();
    model->copyPairingCode();
  });
  scheduler.advanceBy(1.0);
  // The second press copies again but does not extend the feedback, which is still shown at 1.9
  // seconds and gone at 2.0.
  onMain([&] { model->copyPairingCode(); });
  EXPECT_EQ(copied, (std::vector<std::string>{currentLink(), currentLink()}));

  scheduler.advanceBy(0.9);
  EXPECT_EQ(snapshot().copyTitle, "Copied");
  EXPECT_EQ(snapshot().copySymbol, "checkmark");
  scheduler.advanceBy(0.1);
  EXPECT_EQ(snapshot().copyTitle, "Copy Code");
  EXPECT_EQ(snapshot().copySymbol, "doc.on.doc");
}

TEST_F(PairingFlowModelTest, AddressMenuLeadsWithTheLocalNetworkAndOffersTailscaleFromElsewhere) {
  // The menu does not keep the order of these hints: it lists the local network, then Tailscale,
  // then the hostname, and Automatic names the first of them. The docker0 address goes under other
  // networks and stays out of the offer.
  coordinator->hints = {pairingHint(Kind::tailscale, "100.64.0.7"), pairingHint(Kind::hostname, "studio.local"),
                        pairingHint(Kind::localNetwork, "192.168.1.20", "en0", "Wi-Fi"),
                        pairingHint(Kind::otherNetwork, "172.17.0.1", "docker0")};
  onMain([&] {
    coordinator->createPairingCode();
    makeModel().appeared();
  });

  auto shown = snapshot();
  ASSERT_TRUE(shown.showsEndpointSection);
  EXPECT_EQ(shown.endpointMenu.automatic, (PairingEndpointEntry{"Automatic \u00B7 192.168.1.20", ""}));
  EXPECT_EQ(shown.endpointMenu.candidates,
            (std::vector<PairingEndpointEntry>{{"Wi-Fi (en0) \u00B7 192.168.1.20", "192.168.1.20:58224"},
                                               {"Tailscale \u00B7 100.64.0.7", "100.64.0.7:58224"},
                                               {"Hostname \u00B7 studio.local", "studio.local:58224"}}));
  EXPECT_EQ(shown.endpointMenu.otherNetworks,
            (std::vector<PairingEndpointEntry>{{"docker0 \u00B7 172.17.0.1", "172.17.0.1:58224"}}));
  EXPECT_EQ(shown.endpointMenu.chosenValue, "");
  EXPECT_TRUE(shown.showsTailscaleCaption);
  EXPECT_EQ(offerHints(), (std::vector<std::string>{"192.168.1.20:58224", "100.64.0.7:58224", "studio.local:58224"}));

  // Choosing an address moves it to the front of the offer and keeps the rest in their order, so
  // the phone still receives the others. The caption goes because the current address is now the
  // Tailscale one.
  onMain([&] { model->chooseEndpoint("100.64.0.7:58224"); });
  shown = snapshot();
  EXPECT_EQ(shown.endpointMenu.chosenValue, "100.64.0.7:58224");
  EXPECT_FALSE(shown.showsTailscaleCaption);
  EXPECT_EQ(offerHints(), (std::vector<std::string>{"100.64.0.7:58224", "192.168.1.20:58224", "studio.local:58224"}));

  // The same choice again changes nothing.
  auto callsBefore = coordinator->calls.size();
  onMain([&] { model->chooseEndpoint("100.64.0.7:58224"); });
  EXPECT_EQ(coordinator->calls.size(), callsBefore);

  onMain([&] { model->chooseEndpoint(""); });
  shown = snapshot();
  EXPECT_EQ(shown.endpointMenu.chosenValue, "");
  EXPECT_TRUE(shown.showsTailscaleCaption);
  EXPECT_EQ(offerHints(), (std::vector<std::string>{"192.168.1.20:58224", "100.64.0.7:58224", "studio.local:58224"}));
}

TEST(PairingEndpointMenuTest, EdgeCasesOfHintsAndChoices) {
  // With no candidate there is no address for Automatic to name, so its title stands alone. A hint
  // without an interface name is labelled by its kind, here "Other Network" and further down
  // "LAN".
  const std::vector<HostConnectionHint> otherOnly{pairingHint(Kind::otherNetwork, "10.8.0.2")};
  auto menu = pairingEndpointMenu(otherOnly, std::nullopt);
  EXPECT_EQ(menu.automatic.title, "Automatic");
  EXPECT_TRUE(menu.candidates.empty());
  EXPECT_EQ(menu.otherNetworks,
            (std::vector<PairingEndpointEntry>{{"Other Network \u00B7 10.8.0.2", "10.8.0.2:58224"}}));
  EXPECT_FALSE(showsTailscaleCaption(otherOnly, std::nullopt));

  // A choice whose address has gone: no entry is marked, and the first candidate decides the caption.
  const std::vector<HostConnectionHint> both{pairingHint(Kind::localNetwork, "192.168.1.20"),
                                             pairingHint(Kind::tailscale, "100.64.0.7")};
  auto gone = pairingEndpointMenu(both, std::string("192.168.9.9:58224"));
  EXPECT_FALSE(gone.chosenValue.has_value());
  EXPECT_EQ(currentPairingHint(both, std::string("192.168.9.9:58224"))->host, "192.168.1.20");
  EXPECT_TRUE(showsTailscaleCaption(both, std::string("192.168.9.9:58224")));
  EXPECT_EQ(gone.candidates.front().title, "LAN \u00B7 192.168.1.20");

  // An other-network choice counts as the current hint.
  const std::vector<HostConnectionHint> withOther{pairingHint(Kind::tailscale, "100.64.0.7"),
                                                  pairingHint(Kind::otherNetwork, "10.8.0.2")};
  EXPECT_TRUE(showsTailscaleCaption(withOther, std::string("10.8.0.2:58224")));
  EXPECT_EQ(pairingEndpointMenu(withOther, std::string("10.8.0.2:58224")).chosenValue, "10.8.0.2:58224");
}

TEST_F(PairingFlowModelTest, APendingRequestGrowsTheContentAndOnlyASuccessfulApprovalCloses) {
  onMain([&] {
    coordinator->createPairingCode();
    makeModel().appeared();
  });
  EXPECT_EQ(snapshot().height, 340);
  const std::string linkBefore = currentLink();

  onMain([&] {
    coordinator->receivePairingRequest({"PHONE-1", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"});
  });
  auto pending = snapshot();
  EXPECT_EQ(pending.phase, PairingOfferPhase::pending);
  EXPECT_EQ(pending.height, 420);
  EXPECT_EQ(pending.title, "Approve Pairing");
  EXPECT_EQ(pending.subtitle, "Ada's iPhone is waiting for approval.");

  // Rejecting brings the same code back at the old height.
  onMain([&] { model->rejectPairing(); });
  auto rejected = snapshot();
  EXPECT_EQ(rejected.phase, PairingOfferPhase::active);
  EXPECT_EQ(rejected.height, 340);
  EXPECT_EQ(rejected.statusMessage, "Rejected Ada's iPhone.");
  EXPECT_EQ(currentLink(), linkBefore);

  // Without the phone's connection the approval fails and the content stays.
  onMain([&] { coordinator->receivePairingRequest({"PHONE-2", "Bo's iPad", QuillmereDeviceKind::iPad, "ipad"}); });
  // Draws the new request, which makes it the one that allowPairing decides on.
  snapshot();
  coordinator->holdsPairingConnection = false;
  onMain([&] { model->allowPairing(); });
  EXPECT_EQ(dismissCount, 0);
  EXPECT_TRUE(onMain([&] { return coordinator->manager->pairedDevices().empty(); }));
  snapshot();

  onMain([&] { coordinator->receivePairingRequest({"PHONE-2", "Bo's iPad", QuillmereDeviceKind::iPad, "ipad"}); });
  snapshot();
  coordinator->holdsPairingConnection = true;
  onMain([&] { model->allowPairing(); });
  EXPECT_EQ(dismissCount, 1);
  EXPECT_EQ(onMain([&] { return coordinator->manager->pairedDevices().size(); }), 1u);
}

// Someone who saw the code sends a request under the same name just before the click on the card.
TEST_F(PairingFlowModelTest, ARivalRequestReplacingTheCardDecidesNothingAndShowsAsNew) {
  const LocalDeviceIdentity ada{"PHONE-1", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"};
  const LocalDeviceIdentity rival{"PHONE-9", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"};
  onMain([&] {
    coordinator->createPairingCode();
    makeModel().appeared();
    coordinator->receivePairingRequest(ada);
  });
  auto shown = snapshot();
  EXPECT_TRUE(shown.decisionEnabled);
  EXPECT_FALSE(shown.replacedNotice);

  // The click lands before the card is drawn again: it names the request the user saw.
  onMain([&] { coordinator->receivePairingRequest(rival, "192.168.1.66:61000"); });
  // Cleared so that the list holds just the two clicks. Both name request 1, which the rival has
  // already replaced, so they neither pair a device nor close the content.
  coordinator->calls.clear();
  onMain([&] { model->rejectPairing(); });
  onMain([&] { model->allowPairing(); });
  EXPECT_EQ(coordinator->calls, (std::vector<std::string>{"rejectPendingPairing 1", "approvePendingPairing 1"}));
  EXPECT_EQ(dismissCount, 0);
  EXPECT_TRUE(onMain([&] { return coordinator->manager->pairedDevices().empty(); }));

  // Drawn again, the card shows the rival as new and takes no decision for a moment.
  auto replaced = snapshot();
  EXPECT_EQ(replaced.pendingRequest->remoteEndpoint, "192.168.1.66:61000");
  EXPECT_FALSE(replaced.decisionEnabled);
  EXPECT_EQ(replaced.replacedNotice, "New request: the earlier one was replaced.");
  // While decisions are off the model drops them before they reach the coordinator, so the list
  // still has its two earlier calls at nine tenths of the pause.
  onMain([&] { model->allowPairing(); });
  onMain([&] { model->rejectPairing(); });
  scheduler.advanceBy(PairingFlowModel::kReplacedCardPauseSeconds * 0.9);
  onMain([&] { model->allowPairing(); });
  EXPECT_EQ(coordinator->calls.size(), 2u);
  EXPECT_FALSE(snapshot().decisionEnabled);

  const int changesBefore = changeCount;
  // The remaining tenth ends the pause, and the model must report a change so that the card can be
  // drawn with its decisions enabled. The notice about the replaced request stays beyond the
  // pause.
  scheduler.advanceBy(PairingFlowModel::kReplacedCardPauseSeconds * 0.1);
  EXPECT_GT(changeCount, changesBefore);
  auto settled = snapshot();
  EXPECT_TRUE(settled.decisionEnabled);
  EXPECT_TRUE(settled.replacedNotice);
  onMain([&] { model->allowPairing(); });
  EXPECT_EQ(coordinator->calls.back(), "approvePendingPairing 2");
  EXPECT_EQ(dismissCount, 1);
  EXPECT_EQ(onMain([&] { return coordinator->manager->pairedDevices().front().peerDeviceID; }), "PHONE-9");
}

// Escape and the title bar's close button are "Cancel Pairing", once, and only when the content
// did not close its window itself.
TEST_F(PairingFlowModelTest, ClosingTheWindowCancelsUnlessTheContentClosedIt) {
  struct Case {
    const char* name;
    std::function<void()> before;
    int cancels;
  } cases[] = {
      {"closed with a code on show", [] {}, 1},
      {"closed with a request waiting",
       [&] {
         coordinator->receivePairingRequest({"PHONE-1", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"});
         // The whole case runs inside onMain, so the model is called directly here and not through
         // the fixture's snapshot.
         model->snapshot();
       },
       1},
      {"after Cancel Pairing", [&] { model->cancel(); }, 1},
      {"after an approval",
       [&] {
         coordinator->receivePairingRequest({"PHONE-1", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"});
         model->snapshot();
         model->allowPairing();
       },
       0},
  };
  for (auto& c : cases) {
    makeCoordinator();
    onMain([&] {
      coordinator->createPairingCode();
      makeModel().appeared();
      c.before();
      // The second call stands for a repeated close and must add no further cancelPairing. In the
      // case after cancel() the one recorded call is that of cancel() itself, and after an
      // approval there is none.
      model->closing();
      model->closing();
    });
    EXPECT_EQ(std::count(coordinator->calls.begin(), coordinator->calls.end(), "cancelPairing"), c.cancels) << c.name;
  }
}

TEST_F(PairingFlowModelTest, CancelAnswersTheCoordinatorThenCloses) {
  onMain([&] {
    coordinator->createPairingCode();
    makeModel().appeared();
    model->cancel();
  });
  EXPECT_EQ(coordinator->calls.back(), "cancelPairing");
  EXPECT_EQ(dismissCount, 1);
  // With the offer cancelled there is no code to show or copy, so the content falls back to
  // preparing.
  EXPECT_EQ(snapshot().phase, PairingOfferPhase::preparing);
  EXPECT_FALSE(snapshot().copyEnabled);
}

}  // namespace
}  // namespace quillmere
