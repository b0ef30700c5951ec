/*
 * Checks that what pairing keeps in a keychain comes back after a restart and stays intact when a
 * read or a write fails. One suite runs over a memory, a file and a Secret Service backend, each
 * wrapped to count saves, and relaunch() stands for a restart by putting a new wrapper over the
 * same storage. The tests after it cover what needs one particular backend, such as injected
 * failures, file modes and symbolic links. The last ones check the rules for device names,
 * endpoint hints and the service name without any storage.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/SystemLog.h"
#include "base/Uuid.h"
#include "pairing/AnalyticsIdentityStore.h"
#include "pairing/DeviceIdentityStore.h"
#include "pairing/HandoffPushRegistrationStore.h"
#include "pairing/PairedDeviceStore.h"
#include "pairing/PairingKeychainStore.h"
#include "platform/linux/FileKeychain.h"
#include "platform/linux/SecretServiceKeychain.h"
#include "platform/sim/MemoryKeychain.h"
#include "support/PrivateSecretService.h"
#include "support/TempFolder.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using test::PrivateSecretService;

using test::TempFolder;

// Passes everything through and counts the writes, so a test can tell that nothing was written.
class CountingKeychain final : public KeychainBackend {
 public:
  explicit CountingKeychain(std::shared_ptr<KeychainBackend> inner) : inner_(std::move(inner)) {}
  Result<std::optional<Bytes>, KeychainError> load(std::string_view service, std::string_view account) override {
    return inner_->load(service, account);
  }
  Result<void, KeychainError> save(std::string_view service, std::string_view account, ByteView data) override {
    // Counted before the call is passed on, so a save that the inner backend refuses counts as
    // well. A count of zero therefore means that no write was even attempted.
    ++saves;
    return inner_->save(service, account, data);
  }
  // Belongs to one wrapper and so starts at zero after each relaunch. Tests also reset it by hand
  // to leave their own preparations out of the count.
  int saves = 0;

 private:
  std::shared_ptr<KeychainBackend> inner_;
};

// Shows whether loadOrCreate reused a stored identity: tests pass a different id on each call, so
// the id that comes back tells which call made it. The text is captured by value and stays valid
// after the argument is gone.
UUIDSource fixedID(std::string id) {
  return [id] { return id; };
}

// Only the id, the peer and the name vary, so two calls with the same arguments give equal
// devices. Tests use that to spell out the expected list instead of keeping the original objects.
PairedDevice device(std::string id, std::string peer, std::string name = "Phone") {
  PairedDevice value;
  value.id = std::move(id);
  value.peerDeviceID = std::move(peer);
  value.displayName = std::move(name);
  value.kind = QuillmereDeviceKind::iPhone;
  value.symbolName = "iphone";
  value.sharedSecret = "c2NkwkN7QPNqV8DknB0aVWYlJJGwl0MztzA4QUDsJ1DmrG";
  // This is 2025-03-01T08:30:00Z. A whole second keeps fractions out of the comparison after the
  // date has been stored as text and read back.
  value.pairedAt = Date{1740817800};
  value.lastEndpoint = "192.168.1.20:50000";
  value.endpointHints = {"192.168.1.20:50000"};
  return value;
}

enum class BackendKind { memory, file, secretService };

// Supplies the last part of each test name, which has to be unique within the suite.
std::string kindName(const ::testing::TestParamInfo<BackendKind>& info) {
  switch (info.param) {
    case BackendKind::memory:
      return "Memory";
    case BackendKind::file:
      return "File";
    case BackendKind::secretService:
      return "SecretService";
  }
  // The switch has no default, so a compiler can point out an enumerator without a case. This line
  // is reached only by a value outside the enum.
  return "?";
}

class PairingKeychainStoreTest : public ::testing::TestWithParam<BackendKind> {
 protected:
  void SetUp() override {
    // Installed before anything that can skip or fail, so that TearDown has a former sink to put
    // back in each of those cases.
    previousSink_ = setSystemLogSink([this](std::string_view line) { logged_.emplace_back(line); });
    if (GetParam() == BackendKind::secretService) {
      auto& secretService = PrivateSecretService::shared();
      // Programs that are not installed skip the test, while programs that are present but did not
      // lead to a running service fail it.
      if (secretService.state() == PrivateSecretService::State::missingPrograms) GTEST_SKIP() << secretService.reason();
      ASSERT_EQ(secretService.state(), PrivateSecretService::State::running) << secretService.reason();
      // The private keyring lives for the whole program; each test gets a service of its own.
      service_ = pairingKeychainService("com.brevon7.quillmere.test." + makeUUIDString());
    }
    // A skip or a failed assertion above returns before this line and leaves keychain_ null. That
    // does no harm, because gtest then leaves out the test body.
    relaunch();
  }

  // What the next start of the application sees: a new backend over the same storage.
  void relaunch() {
    std::shared_ptr<KeychainBackend> inner;
    switch (GetParam()) {
      case BackendKind::memory:
        // Memory has no storage outside the object, so the same MemoryKeychain is kept for the
        // whole test and only the wrapper around it is new.
        if (!memory_) memory_ = std::make_shared<MemoryKeychain>();
        inner = memory_;
        break;
      case BackendKind::file:
        // A new object over the same folder: whatever the previous one held in memory cannot help,
        // and only the files carry over.
        inner = std::make_shared<FileKeychain>(temp_.path / "Quillmere" / "Keychain");
        break;
      case BackendKind::secretService:
        inner = std::make_shared<SecretServiceKeychain>();
        break;
    }
    // The new wrapper brings a fresh counter, so saves counted after a relaunch belong to that
    // launch alone.
    keychain_ = std::make_shared<CountingKeychain>(inner);
  }

  // These four build a store anew on each call from the current keychain_. They therefore follow a
  // relaunch without further work, and no store object carries anything from one call to the next.
  DeviceIdentityStore identities() const { return DeviceIdentityStore::make(keychain_, service_); }
  PairedDeviceStore devices() const { return PairedDeviceStore::make(keychain_, service_); }
  HandoffPushRegistrationStore registrations() const { return HandoffPushRegistrationStore::make(keychain_, service_); }
  AnalyticsIdentityStore analytics() const { return AnalyticsIdentityStore::make(keychain_, service_); }

  // A failed read fails the test, while an item that does not exist counts as an empty list. The
  // loaded result wraps an optional, hence the two stars: the first opens the result, the second
  // the optional.
  std::vector<PairedDevice> storedDevices() const {
    auto loaded = devices().store.loadItem();
    EXPECT_TRUE(loaded.ok());
    return loaded && *loaded ? **loaded : std::vector<PairedDevice>{};
  }

  // The bytes as the backend holds them, before any decoding, which is the only way to compare
  // items that no store can read.
  std::optional<Bytes> raw(std::string_view account) const {
    auto loaded = keychain_->load(service_, account);
    EXPECT_TRUE(loaded.ok());
    return loaded ? *loaded : std::nullopt;
  }

  // The sink captures this fixture, so the former one must be back before the fixture goes away.
  // gtest calls TearDown after a skip or a fatal failure in SetUp too.
  void TearDown() override { setSystemLogSink(previousSink_); }

  SystemLogSink previousSink_;
  std::vector<std::string> logged_;
  TempFolder temp_;
  // Memory and file storage belong to one fixture, so the default name cannot clash there. SetUp
  // replaces it for the Secret Service, whose keyring is shared between tests.
  std::string service_ = pairingKeychainService();
  std::shared_ptr<MemoryKeychain> memory_;
  std::shared_ptr<CountingKeychain> keychain_;
};

TEST_P(PairingKeychainStoreTest, NothingStoredReadsAsNone) {
  auto loaded = devices().store.loadItem();
  // A missing item is a success that holds nothing, which keeps it apart from a read that failed.
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, std::nullopt);
  EXPECT_TRUE(registrations().registrations().empty());
}

TEST_P(PairingKeychainStoreTest, TheIdentitySurvivesARelaunchAndIsOnlyWrittenWhenItChanges) {
  LocalDeviceIdentity first =
      identities().loadOrCreate("Studio", QuillmereDeviceKind::mac, "macstudio", fixedID("ID-1")).identity;
  EXPECT_EQ(first, (LocalDeviceIdentity{"ID-1", "Studio", QuillmereDeviceKind::mac, "macstudio"}));
  EXPECT_EQ(keychain_->saves, 1);

  relaunch();
  LocalDeviceIdentity second =
      identities().loadOrCreate("Studio", QuillmereDeviceKind::mac, "macstudio", fixedID("ID-2")).identity;
  // The stored identity wins over the new id source. Name, kind and symbol also agree with what is
  // stored, so there is nothing to write and the count stays at zero.
  EXPECT_EQ(second, first);
  EXPECT_EQ(keychain_->saves, 0);

  relaunch();
  // A rename keeps the id but does not keep the old symbol: without one given, macstudio turns
  // into macbook, and the change costs one save.
  LocalDeviceIdentity renamed =
      identities().loadOrCreate("Office", QuillmereDeviceKind::mac, std::nullopt, fixedID("ID-3")).identity;
  EXPECT_EQ(renamed, (LocalDeviceIdentity{"ID-1", "Office", QuillmereDeviceKind::mac, "macbook"}));
  EXPECT_EQ(keychain_->saves, 1);

  relaunch();
  // Reads the item directly, because another loadOrCreate could make up for a missing write by
  // applying the new name again.
  auto stored = identities().store.loadItem();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, renamed);
}

TEST_P(PairingKeychainStoreTest, UpsertsAndRevocationsPersistAcrossARelaunch) {
  // Each call to devices() makes a new store, so a change has to reach the keychain before the
  // next step can build on it.
  ASSERT_TRUE(devices().upsert(device("A", "phone-a", "Anna")).ok());
  ASSERT_TRUE(devices().upsert(device("B", "phone-b", "Ben")).ok());
  // The same phone pairs again under a new id: its old entry goes, the new one is last.
  ASSERT_TRUE(devices().upsert(device("A2", "phone-a", "Anna")).ok());
  // Revoking marks the entry and leaves it in its place. The list was [A, B], became [B, A2] when
  // the phone of A paired again, and is now [revoked B, A2].
  ASSERT_TRUE(devices().revoke("B").ok());

  relaunch();
  PairedDevice revokedBen = device("B", "phone-b", "Ben");
  revokedBen.isRevoked = true;
  EXPECT_EQ(storedDevices(), (std::vector<PairedDevice>{revokedBen, device("A2", "phone-a", "Anna")}));

  // Authenticating again stores the device last, revoked entries stay.
  PairedDevice seen = device("A2", "phone-a", "Anna");
  seen.lastSeenAt = Date{1740900000};
  ASSERT_TRUE(devices().upsert(seen).ok());
  relaunch();
  EXPECT_EQ(storedDevices(), (std::vector<PairedDevice>{revokedBen, seen}));
}

TEST_P(PairingKeychainStoreTest, StoredEndpointHintsAreBounded) {
  PairedDevice roaming = device("A", "phone-a");
  // The helper's single hint is removed first, which leaves twelve hints with the ports 50000 to
  // 50011.
  roaming.endpointHints.clear();
  for (int port = 0; port < 12; ++port) roaming.endpointHints.push_back("10.0.0.2:" + std::to_string(50000 + port));
  ASSERT_TRUE(devices().upsert(roaming).ok());
  auto stored = storedDevices();
  ASSERT_EQ(stored.size(), 1u);
  // The cut keeps the front of the list, the end where rememberEndpointHint puts new endpoints,
  // and drops the rest.
  EXPECT_EQ(stored[0].endpointHints,
            std::vector<std::string>(roaming.endpointHints.begin(), roaming.endpointHints.begin() + kMaxEndpointHints));
}

TEST_P(PairingKeychainStoreTest, PushRegistrationsPersistAndEveryUpdateWrites) {
  PushRegistration one{"handle-1", "c2VjcmV0LTE"};
  PushRegistration two{"handle-2", "c2VjcmV0LTI"};
  ASSERT_TRUE(registrations().update("A", one).ok());
  ASSERT_TRUE(registrations().update("B", two).ok());
  // An update without a registration withdraws the entry, so only B is left from here on.
  ASSERT_TRUE(registrations().update("A", std::nullopt).ok());
  // Leaves the three updates out of the count, so that the one save expected below can only come
  // from remove.
  keychain_->saves = 0;
  // Withdrawing a registration that does not exist still writes the unchanged mapping.
  ASSERT_TRUE(registrations().remove("nobody").ok());
  EXPECT_EQ(keychain_->saves, 1);

  relaunch();
  EXPECT_EQ(registrations().registrations(), (PushRegistrations{{"B", two}}));
}

TEST_P(PairingKeychainStoreTest, TheAnalyticsIdentitySurvivesARelaunch) {
  AnalyticsIdentity first = analytics().loadOrCreate(fixedID("ANALYTICS-1"));
  EXPECT_EQ(first.id, "ANALYTICS-1");
  relaunch();
  // The second source offers another id, so getting the first one back proves that it was read
  // from storage.
  EXPECT_EQ(analytics().loadOrCreate(fixedID("ANALYTICS-2")).id, "ANALYTICS-1");
  EXPECT_EQ(keychain_->saves, 0);
}

TEST_P(PairingKeychainStoreTest, AnUndecodableItemSurvivesEveryWriteAttempt) {
  // Each of these goes into each account, so it has to be unreadable to all four stores. The last
  // one is an item that exists with no bytes in it, which must not be taken for a missing item.
  const std::vector<Bytes> garbage{
      toBytes(R"({"broken)"),
      toBytes(R"({"id": 5})"),
      // A paired device without isRevoked, an identity without a symbol: one bad entry spoils the item.
      toBytes(R"([{"id":"A","peerDeviceID":"P","displayName":"n","kind":"iPhone","symbolName":"iphone",)"
              R"("sharedSecret":"s","pairedAt":"2025-03-01T08:30:00Z"}])"),
      toBytes("\xFF\xFE[]"),
      Bytes{},
  };
  const std::vector<std::string_view> accounts{DeviceIdentityStore::kAccount, PairedDeviceStore::kAccount,
                                               HandoffPushRegistrationStore::kAccount,
                                               AnalyticsIdentityStore::kAccount};
  for (std::size_t i = 0; i < garbage.size(); ++i) {
    SCOPED_TRACE(i);
    // The same bytes go into all four accounts. The counter is cleared afterwards, so these writes
    // do not hide one made by a store.
    for (auto account : accounts) ASSERT_TRUE(keychain_->save(service_, account, garbage[i]).ok());
    keychain_->saves = 0;

    EXPECT_EQ(devices().store.loadItem().error().kind, PairingStoreError::Kind::decodingFailed);
    // Both changes have to read the list before they write it. Starting from an empty list instead
    // would replace the stored item and lose the pairings in it.
    EXPECT_FALSE(devices().upsert(device("A", "phone-a")).ok());
    EXPECT_FALSE(devices().revoke("A").ok());
    EXPECT_TRUE(registrations().registrations().empty());
    // The identities are needed to run at all: a new one serves this run, the stored one stays.
    auto standIn = identities().loadOrCreate("Studio", QuillmereDeviceKind::mac, std::nullopt, fixedID("FRESH"));
    EXPECT_EQ(standIn.identity.id, "FRESH");
    EXPECT_TRUE(standIn.storedIdentityUnreadable);
    EXPECT_EQ(analytics().loadOrCreate(fixedID("FRESH")).id, "FRESH");

    EXPECT_EQ(keychain_->saves, 0);
    // The bytes are compared through a new backend, so they come from the storage itself.
    relaunch();
    for (auto account : accounts) EXPECT_EQ(raw(account), garbage[i]) << account;

    // The push registrations are the exception: the bad bytes move aside whole, to an item of
    // their own, and the phones register again.
    const std::string aside = fmt::format("{}.unreadable{}", HandoffPushRegistrationStore::kAccount,
                                          i == 0 ? std::string() : fmt::format("-{}", i + 1));
    // Items set aside in earlier rounds stay where they are, so each round expects the next name:
    // plain .unreadable for i = 0, -2 for i = 1 and -5 for i = 4. A later round therefore does not
    // land on bytes that an earlier one saved.
    ASSERT_TRUE(registrations().update("A", PushRegistration{"h", "cw"}).ok());
    EXPECT_EQ(raw(aside), garbage[i]);
    EXPECT_EQ(registrations().registrations(), (PushRegistrations{{"A", PushRegistration{"h", "cw"}}}));
  }
  ASSERT_FALSE(logged_.empty());
  // The sink collects from SetUp on, so this notice has to be the very first line logged. A
  // backend that logs something of its own before it would fail here.
  EXPECT_NE(logged_.front().find("left untouched"), std::string::npos) << logged_.front();
}

// Runs each TEST_P above once per backend, under names such as
// Backends/PairingKeychainStoreTest.NothingStoredReadsAsNone/File.
INSTANTIATE_TEST_SUITE_P(Backends, PairingKeychainStoreTest,
                         ::testing::Values(BackendKind::memory, BackendKind::file, BackendKind::secretService),
                         kindName);

// An item that exists but cannot be read at all (the keychain refuses) is treated like one that
// does not decode: nothing is written over it.
TEST(PairingKeychainStoreFailureTest, AnUnreadableItemIsNeverWrittenOver) {
  auto memory = std::make_shared<MemoryKeychain>();
  auto service = pairingKeychainService();
  auto devices = PairedDeviceStore::make(memory, service);
  auto identities = DeviceIdentityStore::make(memory, service);
  auto pushes = HandoffPushRegistrationStore::make(memory, service);
  auto analytics = AnalyticsIdentityStore::make(memory, service);
  ASSERT_TRUE(devices.upsert(device("A", "phone-a")).ok());
  LocalDeviceIdentity stored =
      identities.loadOrCreate("Studio", QuillmereDeviceKind::mac, std::nullopt, fixedID("ID-1")).identity;
  ASSERT_TRUE(pushes.update("A", PushRegistration{"h", "s"}).ok());
  AnalyticsIdentity counted = analytics.loadOrCreate(fixedID("AN-1"));
  // Taken after the four items are stored; the refused calls below must leave the count exactly
  // here.
  int saves = memory->saveCount();

  const KeychainError locked{-25293, "the collection is locked"};
  // The failure is used up by the load it hits: the reads at the end of the test succeed although
  // nothing switches it off. It is therefore armed again before each call.
  memory->failLoads(locked);
  auto upserted = devices.upsert(device("B", "phone-b"));
  ASSERT_FALSE(upserted.ok());
  EXPECT_EQ(upserted.error().kind, PairingStoreError::Kind::keychain);
  EXPECT_EQ(upserted.error().status, -25293);
  memory->failLoads(locked);
  EXPECT_FALSE(devices.revoke("A").ok());
  memory->failLoads(locked);
  EXPECT_FALSE(pushes.update("B", PushRegistration{"h2", "s2"}).ok());
  memory->failLoads(locked);
  // Reading turns a refused load into an empty mapping, but update has to report it. An update
  // that went on from that empty mapping would erase the registration of A.
  EXPECT_TRUE(pushes.registrations().empty());
  memory->failLoads(locked);
  auto standIn = identities.loadOrCreate("Studio", QuillmereDeviceKind::mac, std::nullopt, fixedID("ID-2"));
  EXPECT_EQ(standIn.identity.id, "ID-2");
  EXPECT_TRUE(standIn.storedIdentityUnreadable);
  memory->failLoads(locked);
  EXPECT_EQ(analytics.loadOrCreate(fixedID("AN-2")).id, "AN-2");
  EXPECT_EQ(memory->saveCount(), saves);

  auto again = identities.loadOrCreate("Studio", QuillmereDeviceKind::mac, std::nullopt, fixedID("ID-3"));
  EXPECT_EQ(again.identity, stored);
  EXPECT_FALSE(again.storedIdentityUnreadable);
  EXPECT_EQ(analytics.loadOrCreate(fixedID("AN-3")), counted);
  EXPECT_EQ(devices.store.loadItem().value(), (std::vector<PairedDevice>{device("A", "phone-a")}));
  EXPECT_EQ(pushes.registrations(), (PushRegistrations{{"A", PushRegistration{"h", "s"}}}));
}

TEST(PairingKeychainStoreFailureTest, AFailedSaveIsReportedAndLeavesTheStoredValue) {
  auto memory = std::make_shared<MemoryKeychain>();
  auto devices = PairedDeviceStore::make(memory, pairingKeychainService());
  ASSERT_TRUE(devices.upsert(device("A", "phone-a")).ok());
  // Loads still work here, so upsert gets past reading the list and fails only when it writes the
  // new one.
  memory->failSaves(KeychainError{-25308, "interaction not allowed"});
  auto result = devices.upsert(device("B", "phone-b"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), (PairingStoreError{PairingStoreError::Kind::keychain, -25308, "interaction not allowed"}));
  EXPECT_EQ(devices.store.loadItem().value(), (std::vector<PairedDevice>{device("A", "phone-a")}));
}

TEST(PairingKeychainStoreFailureTest, ADeviceWithADateThatWouldNotReadBackIsNotStored) {
  auto memory = std::make_shared<MemoryKeychain>();
  auto devices = PairedDeviceStore::make(memory, pairingKeychainService());
  ASSERT_TRUE(devices.upsert(device("A", "phone-a")).ok());
  // The raw bytes are the stricter yardstick: a rewrite that decodes to the same devices would
  // still show up as a difference.
  const std::optional<Bytes> before = memory->raw(devices.store.service, devices.store.account);

  struct Case {
    const char* name;
    Date pairedAt;
    std::optional<Date> lastSeenAt;
  };
  // 253402300800 is 10000-01-01T00:00:00Z, one second past the last time that a year of four
  // digits can express. The other two cases have a valid pairedAt, so they pass only if lastSeenAt
  // is checked as well.
  const Case cases[] = {
      {"paired in year 10000", Date{253402300800.0}, std::nullopt},
      {"seen at a time that is not a number", Date{1740817800}, Date{std::numeric_limits<double>::quiet_NaN()}},
      {"seen at infinity", Date{1740817800}, Date{std::numeric_limits<double>::infinity()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairedDevice odd = device("B", "phone-b");
    odd.pairedAt = c.pairedAt;
    odd.lastSeenAt = c.lastSeenAt;
    auto result = devices.upsert(odd);
    ASSERT_FALSE(result.ok());
    // The refusal has to come before anything is written. A single date that does not read back
    // would make the whole list undecodable, and device A would be lost with it.
    EXPECT_EQ(result.error().kind, PairingStoreError::Kind::encodingFailed);
    // What is stored still reads, and still holds only the first device.
    EXPECT_EQ(memory->raw(devices.store.service, devices.store.account), before);
    EXPECT_EQ(devices.store.loadItem().value(), (std::vector<PairedDevice>{device("A", "phone-a")}));
  }
}

// Two launches of the file store over one data folder, as the host runs without a Secret Service.
TEST(PairingKeychainStoreFileTest, TwoLaunchesKeepEverythingOwnerOnly) {
  TempFolder temp;
  auto folder = temp.path / "Quillmere" / "Keychain";
  auto service = pairingKeychainService();
  LocalDeviceIdentity identity;
  {
    // The block is the first launch: its keychain object is gone before the next one opens the
    // folder, so only the files connect the two.
    auto keychain = std::make_shared<FileKeychain>(folder);
    identity = DeviceIdentityStore::make(keychain, service)
                   .loadOrCreate("Studio", QuillmereDeviceKind::mac, "macstudio")
                   .identity;
    ASSERT_TRUE(PairedDeviceStore::make(keychain, service).upsert(device("A", "phone-a")).ok());
    ASSERT_TRUE(PairedDeviceStore::make(keychain, service).upsert(device("B", "phone-b")).ok());
    ASSERT_TRUE(HandoffPushRegistrationStore::make(keychain, service).update("A", PushRegistration{"h", "s"}).ok());
  }
  {
    auto keychain = std::make_shared<FileKeychain>(folder);
    EXPECT_EQ(DeviceIdentityStore::make(keychain, service)
                  .loadOrCreate("Studio", QuillmereDeviceKind::mac, "macstudio")
                  .identity,
              identity);
    ASSERT_TRUE(PairedDeviceStore::make(keychain, service).revoke("A").ok());
  }
  auto keychain = std::make_shared<FileKeychain>(folder);
  PairedDevice revoked = device("A", "phone-a");
  revoked.isRevoked = true;
  EXPECT_EQ(PairedDeviceStore::make(keychain, service).store.loadItem().value(),
            (std::vector<PairedDevice>{revoked, device("B", "phone-b")}));

  // lstat reports a link as itself instead of its target. The mask 07777 removes the file type but
  // keeps the setuid, setgid and sticky bits, so the mode must be exactly 0700, or 0600 for the
  // items.
  struct stat info {};
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  int files = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    ++files;
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << entry.path();
    EXPECT_EQ(info.st_mode & 07777, 0600u) << entry.path();
  }
  // One file each for the identity, the device list and the push registrations; both devices share
  // one item. Any other file left in the folder would raise the count.
  EXPECT_EQ(files, 3);
}

TEST(PairingKeychainStoreFileTest, AnItemThatCannotBeOpenedIsNotReplaced) {
  TempFolder temp;
  auto folder = temp.path / "Keychain";
  auto keychain = std::make_shared<FileKeychain>(folder);
  auto devices = PairedDeviceStore::make(keychain, pairingKeychainService());
  ASSERT_TRUE(devices.upsert(device("A", "phone-a")).ok());
  auto item = folder / FileKeychain::fileName(pairingKeychainService(), PairedDeviceStore::kAccount);
  // The link leads to the item's own valid bytes, so following it would succeed. The failures
  // below thus show that the store does not go through a link.
  fs::rename(item, temp.path / "moved");
  fs::create_symlink(temp.path / "moved", item);

  EXPECT_FALSE(devices.upsert(device("B", "phone-b")).ok());
  EXPECT_FALSE(devices.revoke("A").ok());
  // symlink_status looks at the link itself, so it notices if a regular file has taken its place.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(item)));
}

TEST(DeviceIdentityStoreTest, ReconcileKeepsANameTheUserGave) {
  struct Case {
    std::string storedName;
    QuillmereDeviceKind storedKind;
    std::string newName;
    QuillmereDeviceKind newKind;
    std::optional<std::string> symbol;
    LocalDeviceIdentity expected;
  };
  using K = QuillmereDeviceKind;
  // Which name is generic depends on the kind. Mac offered for a mac leaves Studio alone, yet
  // Device offered for a mac replaces it, because that is the generic name of the kind unknown.
  // New names are trimmed first, and where a name was given, a missing symbol becomes macbook.
  const std::vector<Case> cases{
      {"Mac", K::mac, "Office Mac mini", K::mac, "macmini", {"ID", "Office Mac mini", K::mac, "macmini"}},
      {"Studio", K::mac, "Mac", K::mac, "macstudio", {"ID", "Studio", K::mac, "macstudio"}},
      {"Studio", K::mac, "Office", K::mac, std::nullopt, {"ID", "Office", K::mac, "macbook"}},
      {"Studio", K::mac, "  Office \n", K::mac, "macbook", {"ID", "Office", K::mac, "macbook"}},
      // Nothing but white space changes nothing at all, not even the kind or the symbol.
      {"Studio", K::mac, " \t\n\u00A0", K::iPad, "ipad", {"ID", "Studio", K::mac, "old.symbol"}},
      // A stored generic name of the stored kind gives way even to another kind's generic name.
      {"Device", K::unknown, "Mac", K::mac, std::nullopt, {"ID", "Mac", K::mac, "macbook"}},
      {"Studio", K::mac, "Device", K::mac, std::nullopt, {"ID", "Device", K::mac, "macbook"}},
  };
  for (const auto& c : cases) {
    // No case offers old.symbol, so finding it in a result means that the stored symbol was kept.
    LocalDeviceIdentity stored{"ID", c.storedName, c.storedKind, "old.symbol"};
    EXPECT_EQ(DeviceIdentityStore::reconcile(stored, c.newName, c.newKind, c.symbol), c.expected) << c.newName;
  }
}

TEST(PairedDeviceStoreTest, RememberEndpointHintPutsNewEndpointsFirstAndKeepsTheNewestEight) {
  struct Case {
    std::vector<std::string> hints;
    std::string endpoint;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> eight{"h1", "h2", "h3", "h4", "h5", "h6", "h7", "h8"};
  // An endpoint that is already known changes nothing, even at the far end like h8, so the order
  // follows first arrival and not latest use. A new one goes in front, and from a full list it
  // pushes h8 out.
  const std::vector<Case> cases{
      {{}, "a", {"a"}},         {{"b", "a"}, "a", {"b", "a"}},
      {{"a"}, "b", {"b", "a"}}, {eight, "new", {"new", "h1", "h2", "h3", "h4", "h5", "h6", "h7"}},
      {eight, "h8", eight},
  };
  for (const auto& c : cases) {
    // rememberEndpointHint edits the list it is given, so it works on a copy and the table stays
    // as written.
    auto hints = c.hints;
    rememberEndpointHint(hints, c.endpoint);
    EXPECT_EQ(hints, c.expected) << c.endpoint;
  }
}

TEST(PairingKeychainServiceTest, IsTheBundleIdentifierFollowedByPairing) {
  // Written out in full on purpose: items are looked up by service and account, so under a changed
  // name the existing ones would no longer be found.
  EXPECT_EQ(pairingKeychainService(), "com.brevon7.quillmere.pairing");
  EXPECT_EQ(pairingKeychainService("com.brevon7.quillmere.dev"), "com.brevon7.quillmere.dev.pairing");
  EXPECT_EQ(pairingKeychainService(""), "com.brevon7.quillmere.pairing");
}

}  // namespace
}  // namespace quillmere
