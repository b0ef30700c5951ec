/*
 * Exercises the store that keeps push registrations, keyed by phone, as one JSON item in the
 * keychain. The fixture puts an in-memory keychain under the store, so tests can read the stored
 * bytes directly, plant broken ones or make loads fail. It also captures the system log, which the
 * failure tests search for leaked secrets. The tests follow the item from its creation through
 * updates and removals, then through a keychain that cannot be read and contents that do not
 * decode.
 */
#include "pairing/HandoffPushRegistrationStore.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/SystemLog.h"
#include "platform/sim/MemoryKeychain.h"

namespace quillmere {
namespace {

class HandoffPushRegistrationStoreTest : public ::testing::Test {
 protected:
  // The sink captures this, so the previous one is kept and put back in TearDown; a line logged
  // later would otherwise reach a destroyed fixture.
  void SetUp() override {
    previousSink_ = setSystemLogSink([this](std::string_view line) { logged.emplace_back(line); });
  }
  void TearDown() override { setSystemLogSink(previousSink_); }

  // Goes round the store to the raw item, and so tells a missing item (nullopt) from one that
  // holds an empty mapping ("{}"). Through registrations() both look empty.
  std::optional<std::string> rawText() const {
    auto raw = keychain->raw(service, HandoffPushRegistrationStore::kAccount);
    if (!raw) return std::nullopt;
    return std::string(asText(*raw));
  }

  // Members are initialized in declaration order, and store is built from keychain and service, so
  // it must stay below them.
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  std::string service = pairingKeychainService();
  HandoffPushRegistrationStore store = HandoffPushRegistrationStore::make(keychain, service);
  std::vector<std::string> logged;

 private:
  SystemLogSink previousSink_;
};

TEST_F(HandoffPushRegistrationStoreTest, TheItemIsCreatedByTheFirstUpdateAndOutlivesItsLastEntry) {
  EXPECT_TRUE(store.registrations().empty());
  EXPECT_EQ(rawText(), std::nullopt);

  ASSERT_TRUE(store.update("A", PushRegistration{"handle-a", "c2VjcmV0LWE"}).ok());
  // Compares the exact text, so a change in field names, field order or spacing fails here.
  EXPECT_EQ(rawText(), R"({"A":{"handle":"handle-a","secret":"c2VjcmV0LWE"}})");
  ASSERT_TRUE(store.update("A", PushRegistration{"handle-a2", "c2VjcmV0LWEy"}).ok());
  EXPECT_EQ(store.registrations(), (PushRegistrations{{"A", PushRegistration{"handle-a2", "c2VjcmV0LWEy"}}}));

  ASSERT_TRUE(store.remove("A").ok());
  // Removing the last entry leaves the item in place as an empty object instead of deleting it.
  EXPECT_EQ(rawText(), "{}");
  EXPECT_TRUE(store.registrations().empty());
}

TEST_F(HandoffPushRegistrationStoreTest, RemovingOnePhoneKeepsTheOtherExactly) {
  PushRegistration a{"handle-a", "c2VjcmV0LWE"};
  // The slash, the spaces and the padding sign check that the other phone's values come back
  // unaltered after the item is rewritten.
  PushRegistration b{"handle/b with spaces", "c2VjcmV0LWI="};
  ASSERT_TRUE(store.update("A", a).ok());
  ASSERT_TRUE(store.update("B", b).ok());
  // Updating with nullopt withdraws the phone's entry.
  ASSERT_TRUE(store.update("A", std::nullopt).ok());
  EXPECT_EQ(store.registrations(), (PushRegistrations{{"B", b}}));
}

// Only a missing item reads as empty for a write: when the keychain cannot read the item, the other
// phones' registrations must survive byte for byte.
TEST_F(HandoffPushRegistrationStoreTest, AChangeThatCannotReadTheItemWritesNothing) {
  const std::string secretA = "c2CoafJ4FUOdi5PlyzC6";
  ASSERT_TRUE(store.update("A", PushRegistration{"handle-a", secretA}).ok());
  const auto stored = keychain->raw(service, HandoffPushRegistrationStore::kAccount);
  // The save count is noted as well as the bytes, since rewriting the same contents would not show
  // in a comparison of the bytes.
  const int saves = keychain->saveCount();

  struct Attempt {
    std::string name;
    std::function<Result<void, PairingStoreError>()> change;
  };
  const std::vector<Attempt> attempts{
      {"register B",
       [&] {
         return store.update("B", PushRegistration{"handle-b", "c2VjcmV0LWI"});
       }},
      {"withdraw B", [&] { return store.update("B", std::nullopt); }},
      {"remove A", [&] { return store.remove("A"); }},
  };
  for (const auto& attempt : attempts) {
    SCOPED_TRACE(attempt.name);
    // Armed again for each attempt. The reads after the loop expect the real contents once more.
    keychain->failLoads(KeychainError{-25293, "the collection is locked"});
    auto result = attempt.change();
    ASSERT_FALSE(result.ok());
    // The keychain's own status must come through the store's error unchanged.
    EXPECT_EQ(result.error().kind, PairingStoreError::Kind::keychain);
    EXPECT_EQ(result.error().status, -25293);
  }
  EXPECT_EQ(keychain->saveCount(), saves);
  EXPECT_EQ(keychain->raw(service, HandoffPushRegistrationStore::kAccount), stored);
  EXPECT_EQ(store.registrations(), (PushRegistrations{{"A", PushRegistration{"handle-a", secretA}}}));
  // Requires at least one log line, so the search for the secret below cannot pass on an empty
  // log.
  ASSERT_FALSE(logged.empty());
  for (const auto& line : logged) EXPECT_EQ(line.find(secretA), std::string::npos) << line;
}

// Bytes that do not decode would refuse every later phone: they move aside unchanged (each bad
// item to a free account of its own) and the change starts from an empty mapping.
TEST_F(HandoffPushRegistrationStoreTest, AnItemThatDoesNotDecodeIsKeptAsideAndPhonesRegisterAgain) {
  const std::string secretA = "c2CoafJ4FUOdi5PlyzC6";
  const std::string account(HandoffPushRegistrationStore::kAccount);
  struct Case {
    const char* name;
    std::string spoiled;
    std::function<Result<void, PairingStoreError>()> change;
    PushRegistrations after;
    std::string asideAccount;
  };
  const PushRegistration b{"handle-b", "c2VjcmV0LWI"};
  // The order of the rows matters: the asides pile up in one keychain, so the suffix runs from
  // .unreadable to .unreadable-2 and .unreadable-3. In the first row A's entry is well formed and
  // only B's secret has the wrong type, yet the whole item counts as unreadable and A is absent
  // afterwards.
  const std::vector<Case> cases{
      {"one entry of the wrong type",
       R"({"A":{"handle":"handle-a","secret":")" + secretA + R"("},"B":{"handle":"h","secret":7}})",
       [&] { return store.update("B", b); }, PushRegistrations{{"B", b}}, account + ".unreadable"},
      {"not JSON at all", "{\"A\":{\"secret\":\"" + secretA, [&] { return store.remove("A"); }, PushRegistrations{},
       account + ".unreadable-2"},
      {"a list instead of a mapping", "[1,2]", [&] { return store.update("B", std::nullopt); }, PushRegistrations{},
       account + ".unreadable-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites what the previous row left under the main account, while its aside copy stays.
    keychain->putRaw(service, account, toBytes(c.spoiled));
    EXPECT_TRUE(store.registrations().empty());
    ASSERT_TRUE(c.change().ok());
    EXPECT_EQ(store.registrations(), c.after);
    auto aside = keychain->raw(service, c.asideAccount);
    ASSERT_TRUE(aside);
    EXPECT_EQ(std::string(asText(*aside)), c.spoiled);
  }
  ASSERT_FALSE(logged.empty());
  for (const auto& line : logged) EXPECT_EQ(line.find(secretA), std::string::npos) << line;
}

}  // namespace
}  // namespace quillmere
