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
  void SetUp() override {
    previousSink_ = setSystemLogSink([this](std::string_view line) { logged.emplace_back(line); });
  }
  void TearDown() override { setSystemLogSink(previousSink_); }

  std::optional<std::string> rawText() const {
    auto raw = keychain->raw(service, HandoffPushRegistrationStore::kAccount);
    if (!raw) return std::nullopt;
    return std::string(asText(*raw));
  }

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
  EXPECT_EQ(rawText(), R"({"A":{"handle":"handle-a","secret":"c2VjcmV0LWE"}})");
  ASSERT_TRUE(store.update("A", PushRegistration{"handle-a2", "c2VjcmV0LWEy"}).ok());
  EXPECT_EQ(store.registrations(), (PushRegistrations{{"A", PushRegistration{"handle-a2", "c2VjcmV0LWEy"}}}));

  ASSERT_TRUE(store.remove("A").ok());
  EXPECT_EQ(rawText(), "{}");
  EXPECT_TRUE(store.registrations().empty());
}

TEST_F(HandoffPushRegistrationStoreTest, RemovingOnePhoneKeepsTheOtherExactly) {
  PushRegistration a{"handle-a", "c2VjcmV0LWE"};
  PushRegistration b{"handle/b with spaces", "c2VjcmV0LWI="};
  ASSERT_TRUE(store.update("A", a).ok());
  ASSERT_TRUE(store.update("B", b).ok());
  ASSERT_TRUE(store.update("A", std::nullopt).ok());
  EXPECT_EQ(store.registrations(), (PushRegistrations{{"B", b}}));
}

// Only a missing item reads as empty for a write: when the item exists but cannot be read, or
// does not decode, the other phones' registrations must survive byte for byte.
TEST_F(HandoffPushRegistrationStoreTest, AChangeThatCannotReadTheItemWritesNothing) {
  const std::string secretA = "c2VjcmV0LWEtc2VjcmV0";
  ASSERT_TRUE(store.update("A", PushRegistration{"handle-a", secretA}).ok());
  const auto stored = keychain->raw(service, HandoffPushRegistrationStore::kAccount);
  const int saves = keychain->saveCount();

  struct Attempt {
    std::string name;
    std::function<Result<void, PairingStoreError>()> change;
  };
  const std::vector<Attempt> attempts{
      {"register B", [&] { return store.update("B", PushRegistration{"handle-b", "c2VjcmV0LWI"}); }},
      {"withdraw B", [&] { return store.update("B", std::nullopt); }},
      {"remove A", [&] { return store.remove("A"); }},
  };
  for (const auto& attempt : attempts) {
    SCOPED_TRACE(attempt.name);
    keychain->failLoads(KeychainError{-25293, "the collection is locked"});
    auto result = attempt.change();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, PairingStoreError::Kind::keychain);
    EXPECT_EQ(result.error().status, -25293);
  }
  EXPECT_EQ(keychain->saveCount(), saves);
  EXPECT_EQ(keychain->raw(service, HandoffPushRegistrationStore::kAccount), stored);
  EXPECT_EQ(store.registrations(), (PushRegistrations{{"A", PushRegistration{"handle-a", secretA}}}));

  // One entry that does not decode spoils the item for reading, but A's bytes stay as they were.
  const std::string spoiled = R"({"A":{"handle":"handle-a","secret":")" + secretA + R"("},"B":{"handle":"h","secret":7}})";
  keychain->putRaw(service, HandoffPushRegistrationStore::kAccount, toBytes(spoiled));
  EXPECT_TRUE(store.registrations().empty());
  for (const auto& attempt : attempts) {
    SCOPED_TRACE(attempt.name);
    auto result = attempt.change();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, PairingStoreError::Kind::decodingFailed);
  }
  EXPECT_EQ(keychain->saveCount(), saves);
  EXPECT_EQ(rawText(), spoiled);

  ASSERT_FALSE(logged.empty());
  for (const auto& line : logged) EXPECT_EQ(line.find(secretA), std::string::npos) << line;
}

}  // namespace
}  // namespace quillmere
