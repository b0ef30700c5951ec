/*
 * Checks the computer's side of phone pairing: opening an offer, judging a request against it,
 * approving or rejecting it, then authenticating, revoking and auditing the stored device. The
 * fixture builds the manager over a virtual scheduler, an in-memory keychain and a temporary
 * folder, and a TestPhone plays the other side by scanning the offer's link and sending proofs.
 * State lives in two places that the tests compare: what the manager publishes, and what a
 * separate store reads back from the same keychain. Manager operations are posted to the main
 * executor and the queues drained before a result is examined. Building the manager again over the
 * same keychain and folder stands for a restart of the program.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/SystemLog.h"
#include "base/VirtualScheduler.h"
#include "pairing/MacPairingManager.h"
#include "pairing/PairedDeviceStore.h"
#include "pairing/PairingKeychainStore.h"
#include "pairing/PairingPrimitives.h"
#include "platform/linux/SecretServiceKeychain.h"
#include "platform/sim/MemoryKeychain.h"
#include "support/PrivateSecretService.h"
#include "support/TempFolder.h"
#include "support/TestPhone.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using Status = PairingResponse::Status;

using test::TempFolder;

// Kind and symbol are fixed because the tests tell phones apart only by id and name.
LocalDeviceIdentity phoneIdentity(std::string id, std::string name) {
  return {std::move(id), std::move(name), QuillmereDeviceKind::iPhone, "iphone"};
}

// Builds a list entry directly, for tests that start from an existing pairing. The date is fixed,
// so two entries built from the same arguments compare equal, and the last-seen and endpoint
// fields keep their defaults until a visit fills them.
PairedDevice storedDevice(std::string id, std::string peer, std::string secret, bool revoked = false) {
  PairedDevice device;
  device.id = std::move(id);
  device.peerDeviceID = std::move(peer);
  // Reads the peer id from the device, because the parameter has already been moved from.
  // "PHONE-1" becomes "Phone PHONE-1", a name that later expectations spell out.
  device.displayName = "Phone " + device.peerDeviceID;
  device.kind = QuillmereDeviceKind::iPhone;
  device.symbolName = "iphone";
  device.sharedSecret = std::move(secret);
  device.pairedAt = Date{1735000000};
  device.isRevoked = revoked;
  return device;
}

// Gives entries that share pair id and peer id different names, so a test can tell which of them
// was matched.
PairedDevice named(PairedDevice device, std::string name) {
  device.displayName = std::move(name);
  return device;
}

// Two different secrets, so that a proof made with one has to fail against a device holding the
// other.
const std::string kSecretA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kSecretB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

class MacPairingManagerTest : public ::testing::Test {
 protected:
  MacPairingManagerTest() {
    // The sink captures this fixture, so it has to be taken out again before the fixture is gone.
    // The sink it replaces is kept for that.
    previousSink_ = setSystemLogSink([this](std::string_view line) { logLines.emplace_back(line); });
  }
  ~MacPairingManagerTest() override {
    // The manager goes first, while the capturing sink is still installed, so anything it logs
    // while shutting down still lands in logLines.
    manager.reset();
    setSystemLogSink(previousSink_);
  }

  // Acts as a program start. Keychain contents, data folder, virtual time and the UUID counter
  // carry over from the previous manager, while everything that manager held only in memory is
  // lost. The backend is read here, so a test that wants another one must set it before calling.
  MacPairingManager& make() {
    // The old manager is destroyed before the new one is built, so the two do not work on the same
    // keychain and folder at once.
    manager.reset();
    // The random source looks at randomFails on each call, so a test can break and repair it under
    // a running manager. UUIDs come from a counter padded to twelve digits: the first ends in
    // 000000000001, and rebuilding the manager does not start the count again.
    MacPairingManager::Environment environment{
        .mainExecutor = *main,
        .clock = scheduler.clock(),
        .keychain = backend,
        .keychainService = service,
        .dataFolder = folder.path,
        .randomSource = [this](std::span<std::uint8_t> out) { return !randomFails && crypto::systemRandomBytes(out); },
        .makeUUID = [this] { return fmt::format("00000000-0000-4000-8000-{:012}", ++uuidCount); },
        .auditWriteQueue = auditWrites};
    manager = std::make_unique<MacPairingManager>(std::move(environment), host);
    return *manager;
  }

  // Runs `work` as a task of the main executor, as the coordinator does, and returns its result.
  template <class F>
  auto onMain(F work) {
    using R = std::invoke_result_t<F&>;
    // A void result cannot be kept in an optional, so this branch uses a flag to show that the
    // task really ran.
    if constexpr (std::is_void_v<R>) {
      bool ran = false;
      main->post([&] {
        work();
        ran = true;
      });
      // Draining the queues before returning keeps the captured references valid for as long as
      // the task can run. It also runs whatever the work itself queued, so its follow-up tasks are
      // done when the caller checks the outcome.
      scheduler.runUntilIdle();
      EXPECT_TRUE(ran);
    } else {
      // An optional lets the result type do without a default constructor, and tells a task that
      // did not run from one that returned an empty value.
      std::optional<R> result;
      main->post([&] { result.emplace(work()); });
      scheduler.runUntilIdle();
      EXPECT_TRUE(result.has_value());
      return std::move(*result);
    }
  }

  void createOffer(std::vector<std::string> hints = {"192.168.1.20:50512"}) {
    onMain([&] { manager->createPairingOffer(hints, 50512); });
  }
  // Needs an open offer. Phones read the link at the moment they scan, so one that scanned before
  // a new offer was created still holds the older code.
  std::string currentLink() const { return manager->activeOffer().value().qrPayloadURLString().value(); }
  // The number of the request on the pairing card; 0 (no request) when none waits.
  std::uint64_t waitingNumber() const { return manager->pendingRequest() ? manager->pendingRequest()->number : 0; }
  // An empty result means the request was accepted for review and now waits for a decision. A
  // response comes back at this point only when the request is refused straight away.
  std::optional<PairingResponse> send(const PairingRequest& request,
                                      std::optional<std::string> endpoint = "192.168.1.40:61000") {
    return onMain([&] { return manager->handlePairingRequest(request, endpoint); });
  }
  Date now() { return scheduler.clock().now(); }

  // Builds a new store on each call, so reads through it show what was persisted and not what the
  // manager holds in memory.
  PairedDeviceStore deviceStore() const { return PairedDeviceStore::make(backend, service); }
  // Call this before make() when the manager should start with these devices. It replaces the
  // whole stored list.
  void seed(const std::vector<PairedDevice>& devices) { ASSERT_TRUE(deviceStore().store.saveItem(devices)); }
  // A missing item reads as an empty list. A failed load also yields an empty list but records a
  // test failure, so the two cannot be confused.
  std::vector<PairedDevice> stored() const {
    auto loaded = deviceStore().store.loadItem();
    EXPECT_TRUE(loaded);
    return loaded ? loaded.value().value_or(std::vector<PairedDevice>{}) : std::vector<PairedDevice>{};
  }

  // Declared before the queues because members are initialised in declaration order and both
  // executors are made from it.
  VirtualScheduler scheduler;
  std::shared_ptr<Executor> main = scheduler.mainQueue();
  std::shared_ptr<Executor> auditWrites = scheduler.makeQueue("session-audit");
  // Held by its concrete type for injecting failures and for reading and writing raw bytes. The
  // manager reaches the same object through the backend pointer.
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  // What the manager and the test's stores use; the memory keychain unless a test says otherwise.
  std::shared_ptr<KeychainBackend> backend = keychain;
  std::string service = pairingKeychainService();
  TempFolder folder;
  MacPairingManager::HostDescription host{"Studio", "studio.local", "macstudio"};
  bool randomFails = false;
  // Number of UUIDs handed out so far. With a fresh keychain the identity takes number 1 and the
  // next thing created takes number 2, which several tests rely on.
  int uuidCount = 0;
  std::vector<std::string> logLines;
  std::unique_ptr<MacPairingManager> manager;

  // A member, because it needs the fixture's backend, manager and helpers while running inside the
  // child process of a death test.
  void lockedKeyringScenario(test::KeyringDaemon& keyring, const std::string& password);

 private:
  SystemLogSink previousSink_;
};

TEST(MacPairingManagerHostName, DisplayNameComesFromTheComputerOrTheHostName) {
  struct Case {
    std::optional<std::string> localizedName;
    bool development;
    std::string expected;
  };
  // An empty computer name counts the same as a missing one, and the suffix goes on whichever name
  // was chosen: an empty name in development gives "studio.local (Dev)".
  const std::vector<Case> cases = {
      {"Studio", false, "Studio"},
      {"Studio", true, "Studio (Dev)"},
      {std::nullopt, false, "studio.local"},
      {"", true, "studio.local (Dev)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MacPairingManager::hostDisplayName(c.localizedName, "studio.local", c.development), c.expected);
  }
}

TEST_F(MacPairingManagerTest, StartCreatesTheIdentityOnceAndKeepsIt) {
  make();
  EXPECT_EQ(manager->localIdentity(), (LocalDeviceIdentity{"00000000-0000-4000-8000-000000000001", "Studio",
                                                           QuillmereDeviceKind::mac, "macstudio"}));
  EXPECT_FALSE(manager->activeOffer());
  EXPECT_FALSE(manager->pairingStatusMessage());
  EXPECT_TRUE(manager->pairedDevices().empty());
  EXPECT_TRUE(manager->auditRecords().empty());
  // Audit writes go through their own queue, so the queues have to run dry before the file can be
  // looked for.
  scheduler.runUntilIdle();
  EXPECT_TRUE(fs::exists(folder.path / "SessionAudit.json"));

  make();
  // A second identity would have drawn a later number from the UUID counter, so the unchanged id
  // shows that the stored one was read back.
  EXPECT_EQ(manager->localIdentity().id, "00000000-0000-4000-8000-000000000001");
}

TEST_F(MacPairingManagerTest, StartLeavesAnUnreadableDeviceListUntouched) {
  // JSON cut off in the middle: the item exists and loads, but does not decode. That must be kept
  // apart from an item that is absent, which simply means no devices.
  Bytes garbage = toBytes("[{\"id\":");
  keychain->putRaw(service, PairedDeviceStore::kAccount, garbage);
  make();
  EXPECT_TRUE(manager->pairedDevices().empty());

  // An approval must not replace the pairings it could not read.
  TestPhone phone;
  createOffer();
  ASSERT_TRUE(phone.scan(currentLink()));
  EXPECT_FALSE(send(phone.pairingRequest(now())));
  auto response = onMain([&] { return manager->approvePendingRequest(waitingNumber()); });
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, Status::rejected);
  // Compares the raw bytes, which shows that nothing was written over the item, not even an
  // equivalent or empty list.
  EXPECT_EQ(keychain->raw(service, PairedDeviceStore::kAccount), garbage);
}

TEST_F(MacPairingManagerTest, OfferHasTwoMinutesFreshTokensAndAQRCode) {
  make();
  createOffer({"100.64.0.5:50512", "192.168.1.20:50512"});
  const auto& offer = manager->activeOffer();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->version, 1);
  EXPECT_EQ(offer->id.size(), 11u);
  EXPECT_EQ(offer->secret.size(), 43u);
  EXPECT_EQ(offer->macDeviceID, manager->localIdentity().id);
  EXPECT_EQ(offer->macDisplayName, "Studio");
  EXPECT_EQ(offer->macHostName, "studio.local");
  EXPECT_EQ(offer->macSymbolName, "macstudio");
  EXPECT_EQ(offer->endpointHints, (std::vector<std::string>{"100.64.0.5:50512", "192.168.1.20:50512"}));
  EXPECT_EQ(offer->port, 50512);
  EXPECT_EQ(offer->createdAt, now());
  // Equality is exact because virtual time moves only when a test advances it.
  EXPECT_EQ(offer->expiresAt, now().adding(120));
  EXPECT_TRUE(manager->activeOfferQRCodeImage());
  EXPECT_EQ(manager->pairingStatusMessage(), "Waiting for a device to scan this code.");

  // Copied out before the second offer replaces the first, since comparing through the earlier
  // variable could compare the new offer with itself.
  const std::string firstID = offer->id;
  const std::string firstSecret = offer->secret;
  createOffer();
  EXPECT_NE(manager->activeOffer()->id, firstID);
  EXPECT_NE(manager->activeOffer()->secret, firstSecret);
}

TEST_F(MacPairingManagerTest, FailingRandomSourceGivesNoOffer) {
  make();
  TestPhone phone;
  // An offer with a waiting request is set up first, so the failure below has something to clear.
  createOffer();
  ASSERT_TRUE(phone.scan(currentLink()));
  EXPECT_FALSE(send(phone.pairingRequest(now())));

  randomFails = true;
  createOffer();
  // The previous code does not stay up when its replacement fails: offer, image and waiting
  // request all go, and the status gives the reason.
  EXPECT_FALSE(manager->activeOffer());
  EXPECT_FALSE(manager->activeOfferQRCodeImage());
  EXPECT_FALSE(manager->pendingRequest());
  EXPECT_EQ(manager->pairingStatusMessage(), "Could not create a pairing code: the secure random source failed.");
  EXPECT_FALSE(logLines.empty());

  // The failure leaves no lasting mark, so the same manager can make an offer as soon as random
  // bytes are available again.
  randomFails = false;
  createOffer();
  EXPECT_TRUE(manager->activeOffer());
}

const std::string kIdentityUnreadable = "Could not read this computer's pairing identity from the keychain.";

// Pairing under a stand-in identity would leave the phone paired with a host that no longer
// exists after the next start.
TEST_F(MacPairingManagerTest, NoOfferWhileTheStoredIdentityCannotBeRead) {
  // The first start creates and stores the identity that the cases then make unreadable.
  make();
  const LocalDeviceIdentity stored = manager->localIdentity();
  manager.reset();
  const Bytes garbage = toBytes(R"({"id":)");

  struct Case {
    const char* name;
    std::function<void()> spoil;
    // A refused read is temporary, so a later offer can succeed. Stored bytes that do not decode
    // stay that way, so each further offer fails too.
    bool recovers;  // whether the next offer finds the identity readable again
    std::string status = kIdentityUnreadable;
  };
  const Case cases[] = {
      // Start, the device list and the retry at the offer all find the keychain locked.
      {"the keychain refuses to read",
       [&] {
         // The count must match the number of reads: with one failure fewer the first offer would
         // already succeed, and with one more the second would not recover.
         keychain->failLoads(KeychainError{2, "locked"}, 3);
       },
       true},
      // The status says why: a keyring that prompts has not answered yet.
      {"the keyring does not answer",
       [&] {
         keychain->failLoads(KeychainError{kKeychainDidNotAnswerStatus, "no answer"}, 3);
       },
       true,
       kIdentityUnreadable +
           " The keyring did not answer: it may be asking for its password. Answer it, then try again."},
      {"the stored identity does not decode",
       [&] { keychain->putRaw(service, DeviceIdentityStore::kAccount, garbage); }, false},
  };
  // Order matters here. The undecodable case overwrites the stored identity for good, so it has to
  // follow the cases that expect to get that identity back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    make();
    // The manager still runs, but under a temporary identity, and that is the one no phone may be
    // paired with.
    EXPECT_NE(manager->localIdentity().id, stored.id);
    createOffer();
    EXPECT_FALSE(manager->activeOffer());
    EXPECT_FALSE(manager->activeOfferQRCodeImage());
    EXPECT_EQ(manager->pairingStatusMessage(), c.status);
    TestPhone phone;
    // The phone needs some scanned code before it can build a proof, and this link has the right
    // shape but belongs to no offer the manager made. The refusal shows that the failed attempt
    // left nothing open to pair with.
    phone.scan("quillmere://p?o=AAAAAAAAAAA&s=" + kSecretA + "&e=&x=1735689720");
    EXPECT_EQ(send(phone.pairingRequest(now()))->message, "No active pairing offer.");

    // The second attempt reads the keychain again within the same process, so recovery needs no
    // restart.
    createOffer();
    if (c.recovers) {
      ASSERT_TRUE(manager->activeOffer());
      EXPECT_EQ(manager->activeOffer()->macDeviceID, stored.id);
      EXPECT_EQ(manager->localIdentity(), stored);
    } else {
      EXPECT_FALSE(manager->activeOffer());
      EXPECT_EQ(manager->pairingStatusMessage(), kIdentityUnreadable);
      // The unreadable bytes are kept as they were; the temporary identity is not saved over them.
      EXPECT_EQ(keychain->raw(service, DeviceIdentityStore::kAccount), garbage);
    }
  }
}

// The same with a real keyring daemon whose login keyring gets locked and whose unlock prompt
// nobody can answer.
TEST_F(MacPairingManagerTest, ALockedLoginKeyringKeepsThePairingsAndTheIdentity) {
  // The real daemon is not installed everywhere, so the test is skipped where its programs are
  // missing.
  if (auto missing = test::missingKeyringPrograms(); !missing.empty()) GTEST_SKIP() << missing;
  // In this style the child process starts the test program afresh and runs this test up to the
  // death test statement, instead of only forking. The lines above it therefore run in both
  // processes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string password = "login password of the test keyring";
  // Making the test keyring the session bus affects the whole process, so it is done in a child.
  // The test passes only if that child exits with code 0.
  EXPECT_EXIT(test::runWithKeyringAsSessionBus(password,
                                               [&](test::KeyringDaemon& keyring) {
                                                 lockedKeyringScenario(keyring, password);
                                               }),
              ::testing::ExitedWithCode(0), "");
}

void MacPairingManagerTest::lockedKeyringScenario(test::KeyringDaemon& keyring, const std::string& password) {
  // Set before make(), so the manager and the test's own store both talk to the real keyring from
  // here on.
  backend = std::make_shared<SecretServiceKeychain>();
  make();
  const LocalDeviceIdentity identity = manager->localIdentity();
  const PairedDevice first = storedDevice("PAIR-A", "PHONE-A", kSecretA);
  // Written through the test's store, behind the manager's back. That does no harm because the
  // manager is dropped next and the following start reads the list anew.
  ASSERT_TRUE(deviceStore().upsert(first).ok());
  manager.reset();
  ASSERT_TRUE(keyring.lockLogin()) << keyring.lastError();

  // The next start finds both items locked.
  make();
  EXPECT_NE(manager->localIdentity().id, identity.id);
  EXPECT_TRUE(manager->pairedDevices().empty());
  createOffer();
  EXPECT_FALSE(manager->activeOffer());
  EXPECT_EQ(manager->pairingStatusMessage(), kIdentityUnreadable);
  // A second phone cannot replace the first one's pairing.
  EXPECT_FALSE(deviceStore().upsert(storedDevice("PAIR-B", "PHONE-B", kSecretB)).ok());

  // The same manager goes on after the unlock. Its next offer picks up the original identity in
  // place of the temporary one.
  ASSERT_TRUE(keyring.unlockLogin(password)) << keyring.lastError();
  createOffer();
  ASSERT_TRUE(manager->activeOffer());
  EXPECT_EQ(manager->activeOffer()->macDeviceID, identity.id);
  // Exactly the first pairing remains, so the refused upsert left no trace.
  EXPECT_EQ(stored(), std::vector<PairedDevice>{first});
}

TEST_F(MacPairingManagerTest, RequestWithoutOfferIsRefused) {
  make();
  TestPhone phone;
  // A made-up code, needed only so that the phone can build a request.
  phone.scan("quillmere://p?o=AAAAAAAAAAA&s=" + kSecretA + "&e=&x=1735689720");
  auto response = send(phone.pairingRequest(now()));
  ASSERT_TRUE(response);
  EXPECT_EQ(*response, (PairingResponse{Status::rejected, std::nullopt, std::nullopt, "No active pairing offer."}));
  EXPECT_FALSE(manager->pendingRequest());
  // Even a refused request changes the status, so the person at the computer learns that a phone
  // tried.
  EXPECT_EQ(manager->pairingStatusMessage(), "Pairing request received, but there is no active code.");
}

TEST_F(MacPairingManagerTest, CodeExpiresAtExactlyTwoMinutes) {
  struct Case {
    double delay;
    bool expired;
  };
  // The limit is exclusive: a code is good while less than 120 seconds have passed, so 119.5 is
  // accepted and 120 is already too late.
  const std::vector<Case> cases = {{0, false}, {60, false}, {119.5, false}, {120, true}, {600, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delay);
    make();
    createOffer();
    TestPhone phone;
    ASSERT_TRUE(phone.scan(currentLink()));
    // The clock is not reset between cases, so each target time is measured from the current
    // case's own start. The third case, for instance, begins 60 seconds after the first.
    const double start = scheduler.clock().steadySeconds();
    scheduler.advanceTo(start + c.delay);
    auto response = send(phone.pairingRequest(now()));
    if (c.expired) {
      ASSERT_TRUE(response);
      EXPECT_EQ(*response, (PairingResponse{Status::expired, std::nullopt, std::nullopt, "The pairing code expired."}));
      // The late request is what clears the offer and its image here, and the status then asks for
      // a new code.
      EXPECT_FALSE(manager->activeOffer());
      EXPECT_FALSE(manager->activeOfferQRCodeImage());
      EXPECT_FALSE(manager->pendingRequest());
      EXPECT_EQ(manager->pairingStatusMessage(), "Pairing code expired. Create a new code.");
    } else {
      EXPECT_FALSE(response);
      ASSERT_TRUE(manager->pendingRequest());
      EXPECT_EQ(manager->pendingRequest()->receivedAt, now());
      EXPECT_EQ(manager->pendingRequest()->remoteEndpoint, "192.168.1.40:61000");
      EXPECT_EQ(manager->pairingStatusMessage(), "Review the pairing request from Test iPhone.");
    }
  }
}

TEST_F(MacPairingManagerTest, InvalidRequestsLeaveOfferAndPendingRequestAlone) {
  enum class Fault { olderOffer, wrongSecret, otherPhoneID };
  // Each round starts a new manager, so a request left waiting by one fault cannot influence the
  // next.
  for (Fault fault : {Fault::olderOffer, Fault::wrongSecret, Fault::otherPhoneID}) {
    SCOPED_TRACE(static_cast<int>(fault));
    make();
    TestPhone early(phoneIdentity("PHONE-EARLY", "Early"));
    createOffer();
    // This phone keeps the code of the first offer, which the next line replaces. Its later proof
    // is correct in itself but belongs to an offer that is no longer open.
    ASSERT_TRUE(early.scan(currentLink()));
    createOffer();
    TestPhone waiting(phoneIdentity("PHONE-WAIT", "Waiting"));
    ASSERT_TRUE(waiting.scan(currentLink()));
    ASSERT_FALSE(send(waiting.pairingRequest(now())));
    // Copies taken before the bad request, so the checks at the end compare against the state from
    // before it.
    const auto offer = manager->activeOffer();
    const auto pending = manager->pendingRequest();

    PairingRequest request;
    if (fault == Fault::olderOffer) {
      request = early.pairingRequest(now());  // a right proof, for the replaced offer
    } else {
      TestPhone other(phoneIdentity("PHONE-OTHER", "Other"));
      other.scan(currentLink());
      request = other.pairingRequest(now(), fault == Fault::wrongSecret ? TestPhone::Proof::wrongSecret
                                                                        : TestPhone::Proof::right);
      // A proof made for one phone identity does not pass for another.
      if (fault == Fault::otherPhoneID) request.phoneIdentity.id = "PHONE-FORGED";
    }
    auto response = send(request);
    ASSERT_TRUE(response);
    // The three faults get the same answer, so a sender cannot tell from it which part was wrong.
    EXPECT_EQ(*response, (PairingResponse{Status::rejected, std::nullopt, std::nullopt,
                                          "The pairing proof did not match this Mac."}));
    EXPECT_EQ(manager->pairingStatusMessage(), "Rejected an invalid pairing request.");
    EXPECT_EQ(manager->activeOffer(), offer);
    // A request that fails its proof must not push out one that passed and is waiting for a
    // decision.
    EXPECT_EQ(manager->pendingRequest(), pending);
  }
}

TEST_F(MacPairingManagerTest, NewerValidRequestReplacesThePendingOne) {
  make();
  createOffer();
  TestPhone first(phoneIdentity("PHONE-1", "First"));
  TestPhone second(phoneIdentity("PHONE-2", "Second"));
  ASSERT_TRUE(first.scan(currentLink()));
  // Both phones scan the same offer, which stays open to further valid requests while one is
  // waiting.
  ASSERT_TRUE(second.scan(currentLink()));

  scheduler.advanceBy(10);
  ASSERT_FALSE(send(first.pairingRequest(now()), "10.0.0.7:5000"));
  scheduler.advanceBy(20);
  const auto request = second.pairingRequest(Date{0});  // the phone's own date plays no part
  ASSERT_FALSE(send(request, std::nullopt));
  // The time received comes from the manager's clock, not from the phone's date of 0. Requests are
  // numbered from 1 in order of arrival, so the replacement carries number 2.
  EXPECT_EQ(manager->pendingRequest(), (PendingPairingRequest{request, std::nullopt, now(), 2}));
  EXPECT_EQ(manager->pairingStatusMessage(), "Review the pairing request from Second.");

  // A decision made on the first request's card decides nothing for the one that replaced it.
  EXPECT_FALSE(onMain([&] { return manager->approvePendingRequest(1); }));
  // The number ties a decision to the card it was made on. Without it, a press meant for First
  // could settle the request from Second that arrived in between.
  EXPECT_FALSE(onMain([&] { return manager->rejectPendingRequest(1); }));
  EXPECT_TRUE(manager->pairedDevices().empty());
  EXPECT_EQ(manager->pendingRequest(), (PendingPairingRequest{request, std::nullopt, now(), 2}));
}

TEST_F(MacPairingManagerTest, RejectionKeepsTheOffer) {
  make();
  // With nothing waiting the number is 0, which matches no request, so there is no response to
  // send.
  EXPECT_FALSE(onMain([&] { return manager->rejectPendingRequest(waitingNumber()); }));

  createOffer();
  TestPhone phone;
  ASSERT_TRUE(phone.scan(currentLink()));
  ASSERT_FALSE(send(phone.pairingRequest(now())));
  const auto offer = manager->activeOffer();

  auto response = onMain([&] { return manager->rejectPendingRequest(waitingNumber()); });
  ASSERT_TRUE(response);
  EXPECT_EQ(*response,
            (PairingResponse{Status::rejected, std::nullopt, std::nullopt, "Pairing was rejected on the Mac."}));
  EXPECT_EQ(manager->pairingStatusMessage(), "Rejected Test iPhone.");
  EXPECT_FALSE(manager->pendingRequest());
  // Rejecting settles only the request. The code stays open, and the same phone can ask again
  // below without scanning anew.
  EXPECT_EQ(manager->activeOffer(), offer);
  EXPECT_TRUE(manager->activeOfferQRCodeImage());
  EXPECT_TRUE(manager->pairedDevices().empty());

  EXPECT_FALSE(send(phone.pairingRequest(now())));
  EXPECT_TRUE(manager->pendingRequest());
}

TEST_F(MacPairingManagerTest, HintsChangeOnlyWhileTheOfferIsOpenAndNobodyWaits) {
  struct Case {
    bool pending;
    double delay;
    bool changes;
  };
  // Columns are whether a request waits, seconds since the offer was made, and whether new hints
  // take effect. The 119 and 120 rows stand on either side of expiry.
  const std::vector<Case> cases = {{false, 0, true}, {false, 119, true}, {true, 0, false}, {false, 120, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pending << " " << c.delay);
    make();
    createOffer({"192.168.1.20:50512"});
    if (c.pending) {
      TestPhone phone;
      ASSERT_TRUE(phone.scan(currentLink()));
      ASSERT_FALSE(send(phone.pairingRequest(now())));
    }
    scheduler.advanceBy(c.delay);
    // Offer and image are copied before the update. In the 120 second row both are still there,
    // since nothing has yet arrived to make the manager clear the expired offer.
    const auto offer = manager->activeOffer();
    const auto image = manager->activeOfferQRCodeImage();
    onMain([&] { manager->updateOfferEndpointHints({"100.64.0.9:50512", "192.168.1.20:50512"}); });
    if (c.changes) {
      EXPECT_EQ(manager->activeOffer()->endpointHints,
                (std::vector<std::string>{"100.64.0.9:50512", "192.168.1.20:50512"}));
      // The link names the first hint as its endpoint, so putting a new hint in front changes the
      // code a phone will scan.
      EXPECT_EQ(parsePairingLink(currentLink())->endpoint, "100.64.0.9:50512");
      // Compares the pixel contents here, because a redrawn image could be a new object that looks
      // the same. The other branch compares the pointers, which shows that the image was not drawn
      // again at all.
      EXPECT_NE(*manager->activeOfferQRCodeImage()->pixels, *image->pixels);
    } else {
      EXPECT_EQ(manager->activeOffer(), offer);
      EXPECT_EQ(manager->activeOfferQRCodeImage()->pixels, image->pixels);
    }
  }

  make();
  // New hints alone do not open an offer.
  onMain([&] { manager->updateOfferEndpointHints({"10.0.0.1:1"}); });
  EXPECT_FALSE(manager->activeOffer());
}

TEST_F(MacPairingManagerTest, ApprovalStoresTheDeviceAndAnswersWithoutTheSecret) {
  make();
  EXPECT_FALSE(onMain([&] { return manager->approvePendingRequest(waitingNumber()); }));

  createOffer({"192.168.1.20:50512", "studio:50512"});
  TestPhone phone;
  ASSERT_TRUE(phone.scan(currentLink()));
  // Taken now because approval clears the offer, and the response will not contain the secret.
  const std::string secret = manager->activeOffer()->secret;
  const auto profileOffer = *manager->activeOffer();
  scheduler.advanceBy(100);
  ASSERT_FALSE(send(phone.pairingRequest(now()), "192.168.1.40:61000"));
  // The request came 100 seconds in, inside the limit, and approval comes at 300. Expiry is judged
  // when the request arrives, so a slow decision does not undo a valid request.
  scheduler.advanceBy(200);  // long after the code ran out
  auto response = onMain([&] { return manager->approvePendingRequest(waitingNumber()); });
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, Status::accepted);
  EXPECT_FALSE(response->message);
  ASSERT_TRUE(response->pairedDevice);
  // The phone already has the secret from the scanned code, so the response leaves it out.
  EXPECT_EQ(response->pairedDevice->sharedSecret, "");
  EXPECT_EQ(response->hostProfile, (PairingHostProfile{profileOffer.macDeviceID,
                                                       "Studio",
                                                       "studio.local",
                                                       "macstudio",
                                                       {"192.168.1.20:50512", "studio:50512"},
                                                       50512}));

  // Apart from the secret, the stored and published entries must equal the device in the response.
  // Putting the secret back gives one value to compare both with.
  PairedDevice expected = *response->pairedDevice;
  expected.sharedSecret = secret;
  EXPECT_EQ(expected.id, "00000000-0000-4000-8000-000000000002");
  EXPECT_EQ(expected.peerDeviceID, phone.identity().id);
  EXPECT_EQ(expected.displayName, "Test iPhone");
  EXPECT_EQ(expected.kind, QuillmereDeviceKind::iPhone);
  // The pairing date is the moment of approval, 200 seconds after the request came in.
  EXPECT_EQ(expected.pairedAt, now());
  EXPECT_EQ(expected.lastEndpoint, "192.168.1.40:61000");
  EXPECT_EQ(expected.endpointHints, std::vector<std::string>{"192.168.1.40:61000"});
  // Pairing does not count as a visit; this stays empty until the device first authenticates.
  EXPECT_FALSE(expected.lastSeenAt);
  EXPECT_EQ(stored(), std::vector<PairedDevice>{expected});
  EXPECT_EQ(manager->pairedDevices(), std::vector<PairedDevice>{expected});

  EXPECT_FALSE(manager->activeOffer());
  EXPECT_FALSE(manager->activeOfferQRCodeImage());
  EXPECT_FALSE(manager->pendingRequest());
  EXPECT_EQ(manager->pairingStatusMessage(), "Paired with Test iPhone.");
}

TEST_F(MacPairingManagerTest, ApprovalThatCannotBeSavedIsRefusedAndKeepsTheOffer) {
  make();
  createOffer();
  TestPhone phone;
  ASSERT_TRUE(phone.scan(currentLink()));
  ASSERT_FALSE(send(phone.pairingRequest(now())));
  const auto offer = manager->activeOffer();

  // Only the next save fails. The second approval further down is stored without the failure being
  // switched off.
  keychain->failSaves(KeychainError{5, "write refused"});
  auto response = onMain([&] { return manager->approvePendingRequest(waitingNumber()); });
  ASSERT_TRUE(response);
  EXPECT_EQ(*response, (PairingResponse{Status::rejected, std::nullopt, std::nullopt,
                                        "This Mac could not save the pairing. Scan the code again."}));
  EXPECT_EQ(manager->pairingStatusMessage(), "Could not save the pairing with Test iPhone.");
  // The two outcomes differ on purpose: the offer survives so the code can be used again, while
  // the waiting request is dropped, so the phone has to send a new one.
  EXPECT_EQ(manager->activeOffer(), offer);
  EXPECT_TRUE(manager->activeOfferQRCodeImage());
  EXPECT_FALSE(manager->pendingRequest());
  EXPECT_TRUE(manager->pairedDevices().empty());
  // The manager's list and the keychain must agree that nothing was paired; a device held only in
  // memory would be gone after a restart.
  EXPECT_TRUE(stored().empty());
  EXPECT_FALSE(logLines.empty());

  // The same code still works once the keychain does.
  ASSERT_FALSE(send(phone.pairingRequest(now())));
  response = onMain([&] { return manager->approvePendingRequest(waitingNumber()); });
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, Status::accepted);
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(MacPairingManagerTest, AuthenticationAcceptsOnlyTheRightLiveDevice) {
  struct Case {
    const char* name;
    std::vector<PairedDevice> devices;
    std::string pairID;
    std::string peerID;
    std::string proofSecret;
    // Empty when authentication must be refused. Otherwise it is the display name, the one field
    // by which entries with equal ids can be told apart.
    std::optional<std::string> acceptedName;  // the stored entry that must match
  };
  // Pair id, peer id, live state and proof all have to fit the same entry. In the last case the
  // revoked entry is passed over, "other key" fails the proof, "match" is taken and "later" is not
  // reached, so one failing entry does not end the search.
  const std::vector<Case> cases = {
      {"right proof", {storedDevice("PAIR-1", "PHONE-1", kSecretA)}, "PAIR-1", "PHONE-1", kSecretA, "Phone PHONE-1"},
      {"revoked", {storedDevice("PAIR-1", "PHONE-1", kSecretA, true)}, "PAIR-1", "PHONE-1", kSecretA, std::nullopt},
      {"another device's secret",
       {storedDevice("PAIR-1", "PHONE-1", kSecretA), storedDevice("PAIR-2", "PHONE-2", kSecretB)},
       "PAIR-1",
       "PHONE-1",
       kSecretB,
       std::nullopt},
      {"wrong pair id", {storedDevice("PAIR-1", "PHONE-1", kSecretA)}, "PAIR-9", "PHONE-1", kSecretA, std::nullopt},
      {"wrong peer id", {storedDevice("PAIR-1", "PHONE-1", kSecretA)}, "PAIR-1", "PHONE-9", kSecretA, std::nullopt},
      {"empty stored secret", {storedDevice("PAIR-1", "PHONE-1", "")}, "PAIR-1", "PHONE-1", "", std::nullopt},
      {"first live entry with the right key wins",
       {named(storedDevice("PAIR-1", "PHONE-1", kSecretA, true), "revoked"),
        named(storedDevice("PAIR-1", "PHONE-1", kSecretB), "other key"),
        named(storedDevice("PAIR-1", "PHONE-1", kSecretA), "match"),
        named(storedDevice("PAIR-1", "PHONE-1", kSecretA), "later")},
       "PAIR-1",
       "PHONE-1",
       kSecretA,
       "match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keychain = std::make_shared<MemoryKeychain>();
    // The list has to be in place before make(), so that the manager starts out knowing these
    // devices.
    seed(c.devices);
    make();
    TestPhone phone(phoneIdentity(c.peerID, "Phone"));
    // Gives the phone its pairing directly, without a scan and approval, so ids and secret can be
    // wrong independently of each other.
    phone.adoptPairing(c.pairID, c.proofSecret);
    const std::string serverNonce = randomBase64URLToken(kServerNonceBytes).value();
    auto request = phone.authRequest(serverNonce);
    auto device = onMain([&] { return manager->authenticate(request, "10.0.0.7:5000"); });
    if (c.acceptedName) {
      ASSERT_TRUE(device);
      EXPECT_EQ(device->id, c.pairID);
      EXPECT_EQ(device->displayName, *c.acceptedName);
      // Unlike the response sent to the phone, the device returned to the caller keeps its secret.
      EXPECT_EQ(device->sharedSecret, kSecretA);
      EXPECT_FALSE(device->isRevoked);
    } else {
      EXPECT_FALSE(device);
      // A refused attempt leaves no visit behind: last-seen date, endpoints and order are
      // unchanged in the store.
      EXPECT_EQ(stored(), c.devices);
    }
  }
}

TEST_F(MacPairingManagerTest, AuthenticationRecordsTheVisit) {
  seed({storedDevice("PAIR-1", "PHONE-1", kSecretA), storedDevice("PAIR-2", "PHONE-2", kSecretB)});
  make();
  TestPhone phone(phoneIdentity("PHONE-1", "Phone"));
  phone.adoptPairing("PAIR-1", kSecretA);
  // Each visit uses a new server nonce, so no two proofs are alike even for the same device and
  // endpoint.
  auto visit = [&](std::optional<std::string> endpoint) {
    auto request = phone.authRequest(randomBase64URLToken(kServerNonceBytes).value());
    return onMain([&] { return manager->authenticate(request, endpoint); });
  };

  scheduler.advanceBy(5);
  auto device = visit("10.0.0.7:5000");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->lastSeenAt, now());
  EXPECT_EQ(device->lastEndpoint, "10.0.0.7:5000");
  EXPECT_EQ(device->endpointHints, std::vector<std::string>{"10.0.0.7:5000"});
  // The device just seen moves to the end of the list.
  ASSERT_EQ(stored().size(), 2u);
  // PAIR-1 was seeded first, so finding it at index 1 shows the move. Code that remembers a
  // position in this list cannot rely on it after a visit.
  EXPECT_EQ(stored()[1].id, "PAIR-1");
  EXPECT_EQ(manager->pairedDevices(), stored());

  device = visit("10.0.0.7:5000");
  // Coming back from a known endpoint does not add it a second time.
  EXPECT_EQ(device->endpointHints, std::vector<std::string>{"10.0.0.7:5000"});
  device = visit("100.64.0.3:5001");
  // The newest endpoint goes to the front.
  EXPECT_EQ(device->endpointHints, (std::vector<std::string>{"100.64.0.3:5001", "10.0.0.7:5000"}));

  device = visit(std::nullopt);
  // The last endpoint describes this visit alone, so it is cleared when none is known, while the
  // hints from earlier visits are kept.
  EXPECT_FALSE(device->lastEndpoint);
  EXPECT_EQ(device->endpointHints, (std::vector<std::string>{"100.64.0.3:5001", "10.0.0.7:5000"}));

  // Ten new endpoints overflow the hint list. It keeps the newest eight, ports 6009 down to 6002,
  // so ports 6001 and 6000 and the endpoints from the earlier visits drop out.
  for (int port = 6000; port < 6010; ++port) device = visit(fmt::format("10.0.0.7:{}", port));
  std::vector<std::string> newest;
  for (int port = 6009; port > 6001; --port) newest.push_back(fmt::format("10.0.0.7:{}", port));
  EXPECT_EQ(device->endpointHints, newest);
  EXPECT_EQ(stored().back().endpointHints, newest);
}

TEST_F(MacPairingManagerTest, VisitThatCannotBeSavedStillAuthenticates) {
  seed({storedDevice("PAIR-1", "PHONE-1", kSecretA)});
  make();
  TestPhone phone(phoneIdentity("PHONE-1", "Phone"));
  phone.adoptPairing("PAIR-1", kSecretA);
  // Recording the visit is secondary to the proof: when the save fails the device is still let in,
  // and only the stored last-seen date is missing.
  keychain->failSaves(KeychainError{5, "write refused"});
  auto request = phone.authRequest("server-nonce");
  EXPECT_TRUE(onMain([&] { return manager->authenticate(request, "10.0.0.7:5000"); }));
  EXPECT_FALSE(stored().front().lastSeenAt);
}

TEST_F(MacPairingManagerTest, RevokedDeviceStaysListedAndCannotAuthenticate) {
  seed({storedDevice("PAIR-1", "PHONE-1", kSecretA), storedDevice("PAIR-2", "PHONE-2", kSecretB)});
  make();
  // Revoking marks the entry in place. Unlike a visit it does not move it, so index 0 still means
  // PAIR-1 in the checks that follow.
  auto result = onMain([&] { return manager->revokeDevice(manager->pairedDevices()[0]); });
  EXPECT_TRUE(result);
  ASSERT_EQ(manager->pairedDevices().size(), 2u);
  EXPECT_TRUE(manager->pairedDevices()[0].isRevoked);
  EXPECT_FALSE(manager->pairedDevices()[1].isRevoked);
  EXPECT_TRUE(stored()[0].isRevoked);

  TestPhone phone(phoneIdentity("PHONE-1", "Phone"));
  phone.adoptPairing("PAIR-1", kSecretA);
  auto request = phone.authRequest("server-nonce");
  EXPECT_FALSE(onMain([&] { return manager->authenticate(request, "10.0.0.7:5000"); }));
}

TEST_F(MacPairingManagerTest, RevocationThatCannotBeSavedHoldsForTheProcess) {
  seed({storedDevice("PAIR-1", "PHONE-1", kSecretA)});
  make();
  keychain->failSaves(KeychainError{5, "write refused"});
  // The error is handed to the caller, yet the revocation takes effect in memory. Store and
  // manager therefore disagree from here on, and authentication has to follow the manager.
  auto result = onMain([&] { return manager->revokeDevice(manager->pairedDevices()[0]); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, 5);
  EXPECT_FALSE(stored()[0].isRevoked);
  EXPECT_TRUE(manager->pairedDevices()[0].isRevoked);

  TestPhone phone(phoneIdentity("PHONE-1", "Phone"));
  phone.adoptPairing("PAIR-1", kSecretA);
  auto request = phone.authRequest("server-nonce");
  EXPECT_FALSE(onMain([&] { return manager->authenticate(request, "10.0.0.7:5000"); }));

  // Still revoked after the list is read again for another change.
  createOffer();
  TestPhone other(phoneIdentity("PHONE-2", "Other"));
  ASSERT_TRUE(other.scan(currentLink()));
  ASSERT_FALSE(send(other.pairingRequest(now())));
  // Approving another phone reads the stored list, where PAIR-1 is still live, and saves it with
  // the new device. The revocation known only in memory must be carried over, or this unrelated
  // change would let the phone back in.
  ASSERT_EQ(onMain([&] { return manager->approvePendingRequest(waitingNumber()); })->status, Status::accepted);
  ASSERT_EQ(manager->pairedDevices().size(), 2u);
  EXPECT_TRUE(manager->pairedDevices()[0].isRevoked);
  request = phone.authRequest("server-nonce-2");
  EXPECT_FALSE(onMain([&] { return manager->authenticate(request, "10.0.0.7:5000"); }));
}

TEST_F(MacPairingManagerTest, RevocationLeavesAnUnreadableListUntouched) {
  make();
  Bytes garbage = toBytes("not json");
  // Written after the manager has started, so it is the read made during the revocation that meets
  // the bad bytes.
  keychain->putRaw(service, PairedDeviceStore::kAccount, garbage);
  auto result = onMain([&] { return manager->revokeDevice(storedDevice("PAIR-1", "PHONE-1", kSecretA)); });
  EXPECT_FALSE(result);
  // Revoking has to change one entry of the list, so with a list that cannot be read it fails and
  // writes nothing.
  EXPECT_EQ(keychain->raw(service, PairedDeviceStore::kAccount), garbage);
}

TEST_F(MacPairingManagerTest, SessionAuditStartsARecord) {
  make();
  const PairedDevice device = storedDevice("PAIR-1", "PHONE-1", kSecretA);
  scheduler.advanceBy(30);
  auto first = onMain([&] { return manager->startSessionAudit(device, "100.64.0.3:5001"); });
  // The record copies the pair id and display name from the device. The network kind is worked out
  // from the remote address; the second record, which has none, gets unknown.
  EXPECT_EQ(first, (SessionAuditRecord{"00000000-0000-4000-8000-000000000002",
                                       "PAIR-1",
                                       "Phone PHONE-1",
                                       now(),
                                       std::nullopt,
                                       SessionNetworkKind::tailnet,
                                       "100.64.0.3:5001",
                                       {},
                                       std::nullopt}));
  scheduler.advanceBy(30);
  auto second = onMain([&] { return manager->startSessionAudit(device, std::nullopt); });
  EXPECT_EQ(second.networkKind, SessionNetworkKind::unknown);
  EXPECT_FALSE(second.remoteAddress);
  // Copies the published records into a plain vector, so they can be compared with an expected
  // list and with the decoded file.
  auto published = [&] {
    return std::vector<SessionAuditRecord>(manager->auditRecords().begin(), manager->auditRecords().end());
  };
  // Newest first, so a record's position shifts whenever another session starts, and later changes
  // have to find it by id.
  EXPECT_EQ(published(), (std::vector<SessionAuditRecord>{second, first}));

  // The coordinator's additions reach the published records and the file.
  int changes = 0;
  // The returned object keeps the observer registered, so it must live as long as the changes are
  // being counted.
  auto observation = manager->addChangeObserver([&] { ++changes; });
  const SessionWindowSelection editor{"Editor", "main.cpp", now()};
  // Aimed at the older record on purpose: the id must select it although a newer one stands in
  // front.
  onMain([&] { manager->appendSessionWindowSelection(editor, first.id); });
  onMain([&] { manager->endSessionAudit(first.id, "Connection closed."); });
  EXPECT_EQ(changes, 2);
  // The local copy is a snapshot from the start of the session and does not follow the manager, so
  // the same changes are applied to it by hand.
  first.selectedWindows = {editor};
  first.endedAt = now();
  first.disconnectReason = "Connection closed.";
  EXPECT_EQ(published(), (std::vector<SessionAuditRecord>{second, first}));
  // Forces the pending write out, so the file read next contains both changes.
  onMain([&] { manager->flushSessionAudit(); });
  std::ifstream in(folder.path / "SessionAudit.json");
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(decodeSessionAuditFile(text).value(), published());
}

TEST_F(MacPairingManagerTest, ObserversHearEveryChangeUntilTheyLetGo) {
  make();
  int calls = 0;
  std::optional<std::string> seenStatus;
  auto observation = manager->addChangeObserver([&] {
    ++calls;
    // Reads the manager from inside the callback, which shows that the new state is already in
    // place when observers are told.
    seenStatus = manager->pairingStatusMessage();
  });
  createOffer();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seenStatus, "Waiting for a device to scan this code.");
  onMain([&] { manager->cancelPairingOffer(); });
  EXPECT_EQ(calls, 2);
  // Cancelling clears the status altogether, so the observer sees no message.
  EXPECT_FALSE(seenStatus);
  EXPECT_FALSE(manager->activeOffer());
  EXPECT_FALSE(manager->activeOfferQRCodeImage());

  // An operation that changes nothing says nothing.
  onMain([&] { (void)manager->approvePendingRequest(waitingNumber()); });
  // No request was waiting, so the approval changed nothing and the count stays at 2.
  EXPECT_EQ(calls, 2);

  // Letting go of the observation ends the subscription: the offer created next does change state,
  // but the callback is not run.
  observation.reset();
  createOffer();
  EXPECT_EQ(calls, 2);
}

TEST_F(MacPairingManagerTest, CancellingClearsTheWaitingRequest) {
  make();
  createOffer();
  TestPhone phone;
  ASSERT_TRUE(phone.scan(currentLink()));
  ASSERT_FALSE(send(phone.pairingRequest(now())));
  // The phone's request is valid and undecided at this point, so cancelling has to withdraw it
  // together with the code.
  onMain([&] { manager->cancelPairingOffer(); });
  EXPECT_FALSE(manager->pendingRequest());
  EXPECT_FALSE(manager->pairingStatusMessage());
  // With the request gone the waiting number is 0, and an approval that comes after the
  // cancellation pairs nobody.
  EXPECT_FALSE(onMain([&] { return manager->approvePendingRequest(waitingNumber()); }));
}

}  // namespace
}  // namespace quillmere
