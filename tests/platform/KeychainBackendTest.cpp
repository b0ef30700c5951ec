/*
 * Holds the memory, file and Secret Service keychains to one shared contract, then tests what is
 * particular to each. The parameterised fixture picks a backend, gives each test its own service
 * name and can launch a second backend over the same storage. Secret Service tests need a private
 * service to be running before a keychain is made, and skip where its programs are missing.
 * Helpers talk to that service directly over D-Bus, so stored items are checked without going
 * through the keychain that wrote them. The locked keyring case runs in a child process of its
 * own.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/Uuid.h"
#include "platform/KeychainBackend.h"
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

// Uses lstat, so a symbolic link reports its own mode and not its target's. A failed call gives 0,
// which differs from the modes expected below. The mask keeps the setuid, setgid and sticky bits
// too, so a stray one would fail a comparison with 0700.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

enum class BackendKind { memory, file, secretService };

// The result becomes part of the test's name, where GoogleTest accepts only letters, digits and
// underscores, and each name must be unique in the suite.
std::string kindName(const ::testing::TestParamInfo<BackendKind>& info) {
  switch (info.param) {
    case BackendKind::memory:
      return "Memory";
    case BackendKind::file:
      return "File";
    case BackendKind::secretService:
      return "SecretService";
  }
  return "?";
}

// Asks the private Secret Service directly over D-Bus, independent of the code under test.
GVariant* callSecretService(const char* path, const char* interface, const char* method, GVariant* arguments,
                            const GVariantType* replyType) {
  // Returns a reply that the caller must unref, or null after recording a test failure, so callers
  // need only check for null and leave.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    ADD_FAILURE() << (error ? error->message : "no session bus");
    if (error) g_error_free(error);
    return nullptr;
  }
  // The call takes over the floating arguments, so they are not freed here. It waits at most 5000
  // milliseconds, and a reply of another type than replyType comes back as an error.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface, method, arguments,
                                                replyType, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    ADD_FAILURE() << (error ? error->message : "no reply");
    if (error) g_error_free(error);
  }
  return reply;
}

// The object paths of every item (locked or not) whose attributes include `attributes`.
std::vector<std::string> secretServiceItems(const std::map<std::string, std::string>& attributes) {
  // Passing the builder to g_variant_new below ends it and releases its contents, so it needs no
  // clearing of its own.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [key, value] : attributes) g_variant_builder_add(&builder, "{ss}", key.c_str(), value.c_str());
  GVariant* reply = callSecretService("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
                                      g_variant_new("(a{ss})", &builder), G_VARIANT_TYPE("(aoao)"));
  std::vector<std::string> paths;
  if (!reply) return paths;
  // SearchItems answers with two arrays, the unlocked paths and then the locked ones. Both are
  // read, or an item in a locked collection would seem to be gone.
  for (gsize half = 0; half < 2; ++half) {
    GVariant* list = g_variant_get_child_value(reply, half);
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    // The & in the format borrows the string from the list instead of copying it. The vector makes
    // its own copy before the list is unreferenced.
    const gchar* path = nullptr;
    while (g_variant_iter_next(&iter, "&o", &path)) paths.emplace_back(path);
    g_variant_unref(list);
  }
  g_variant_unref(reply);
  return paths;
}

// Properties.Get wraps its answer in a variant, so the dictionary has to be unboxed before it can
// be iterated. The box is a reference of its own and is released along with the reply. A failed
// call yields an empty map, with the failure already recorded.
std::map<std::string, std::string> secretServiceItemAttributes(const std::string& path) {
  GVariant* reply = callSecretService(path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                      g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"),
                                      G_VARIANT_TYPE("(v)"));
  std::map<std::string, std::string> attributes;
  if (!reply) return attributes;
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  GVariantIter iter;
  g_variant_iter_init(&iter, boxed);
  const gchar* key = nullptr;
  const gchar* value = nullptr;
  while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) attributes[key] = value;
  g_variant_unref(boxed);
  g_variant_unref(reply);
  return attributes;
}

class KeychainBackendTest : public ::testing::TestWithParam<BackendKind> {
 protected:
  void SetUp() override {
    // A service of its own per test: the private Secret Service lives for the whole program.
    service_ = "com.brevon7.quillmere.test." + makeUUIDString();
    // This comes before launch() so that no Secret Service keychain is made without the private
    // service. Missing programs skip the test, while a service that is installed but did not start
    // fails it.
    if (GetParam() == BackendKind::secretService) {
      auto& secretService = PrivateSecretService::shared();
      if (secretService.state() == PrivateSecretService::State::missingPrograms) GTEST_SKIP() << secretService.reason();
      ASSERT_EQ(secretService.state(), PrivateSecretService::State::running) << secretService.reason();
    }
    backend_ = launch();
  }

  // A fresh backend over the same storage, as the next start of the application would make.
  std::shared_ptr<KeychainBackend> launch() {
    // The memory store keeps its values in the object itself, so a relaunch has to hand out the
    // same instance. The other two get a new object, and their values survive in the folder or in
    // the service.
    switch (GetParam()) {
      case BackendKind::memory:
        if (!memory_) memory_ = std::make_shared<MemoryKeychain>();
        return memory_;
      case BackendKind::file:
        return std::make_shared<FileKeychain>(keychainFolder());
      case BackendKind::secretService:
        return std::make_shared<SecretServiceKeychain>();
    }
    return nullptr;
  }

  fs::path keychainFolder() const { return temp_.path / "Quillmere" / "Keychain"; }

  // Counts what is stored, bypassing load(). The memory case relies on launch() having run, since
  // that is what creates memory_.
  int itemCount() const {
    switch (GetParam()) {
      case BackendKind::memory:
        return static_cast<int>(memory_->itemCount());
      case BackendKind::file: {
        // Counts each entry in the folder, so a temporary file left behind by a save would raise
        // the result as well.
        int count = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(keychainFolder())) ++count;
        return count;
      }
      case BackendKind::secretService:
        // The search is limited to this test's service name, because items of earlier tests may
        // still be in the shared service.
        return static_cast<int>(secretServiceItems({{"service", service_}}).size());
    }
    return -1;
  }

  // Separates a failed load from a missing item: both return nullopt, but only the failure is
  // recorded against the test. The error is read only when there is one.
  std::optional<Bytes> loadOk(KeychainBackend& backend, std::string_view service, std::string_view account) {
    auto loaded = backend.load(service, account);
    EXPECT_TRUE(loaded.ok()) << (loaded ? "" : loaded.error().message);
    return loaded ? *loaded : std::nullopt;
  }

  // Removing this folder's contents is not left to the keychains; the file backend's storage sits
  // below it, giving each test an empty store.
  TempFolder temp_;
  std::string service_;
  std::shared_ptr<MemoryKeychain> memory_;
  std::shared_ptr<KeychainBackend> backend_;
};

TEST_P(KeychainBackendTest, NeverWrittenItemIsNotFoundRatherThanAnError) {
  EXPECT_EQ(loadOk(*backend_, service_, "paired-devices"), std::nullopt);
}

TEST_P(KeychainBackendTest, ValuesComeBackByteForByte) {
  Bytes large(70000);
  // The product is cut to one byte: index 36 gives 252 and index 37 gives 259 - 256 = 3. As 7 is
  // odd, the pattern passes through all 256 byte values before it repeats.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
  // The set covers embedded zeros, bytes that are not valid UTF-8, multibyte text, and a value
  // longer than 65535 bytes. The empty value must load as a present, empty item, since nullopt
  // would not compare equal to it.
  const std::vector<Bytes> values{
      toBytes(R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","displayName":"Studio"})"),
      Bytes{0x00, 0xFF, 0x00, 0x80, 0x0A},
      toBytes("caf\xC3\xA9 \xE2\x8C\x98"),
      Bytes{},
      large,
  };
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::string account = "account-" + std::to_string(i);
    ASSERT_TRUE(backend_->save(service_, account, values[i]).ok()) << i;
    EXPECT_EQ(loadOk(*backend_, service_, account), values[i]) << i;
  }
}

TEST_P(KeychainBackendTest, SaveUpdatesTheOneItemInPlace) {
  ASSERT_TRUE(backend_->save(service_, "paired-devices", toBytes("[]")).ok());
  ASSERT_TRUE(backend_->save(service_, "paired-devices", toBytes("[1]")).ok());
  ASSERT_TRUE(backend_->save(service_, "paired-devices", toBytes("[1,2]")).ok());
  EXPECT_EQ(loadOk(*backend_, service_, "paired-devices"), toBytes("[1,2]"));
  EXPECT_EQ(itemCount(), 1);
}

TEST_P(KeychainBackendTest, ServicesAndAccountsNameSeparateItems) {
  // Names that a careless file store would turn into paths or collide on.
  const std::string other = service_ + ".other";
  // With a bare + as separator, the pair ending in "a+b" and the pair whose service ends in "+a"
  // would both become the service followed by +a+b. Likewise "%61" is the percent-encoded form of
  // "a", so the escape character must itself be escaped.
  const std::vector<std::pair<std::string, std::string>> names{
      {service_, "a"},   {service_, "b"},        {other, "a"},      {service_, "../a"},
      {service_, "a+b"}, {service_ + "+a", "b"}, {service_, "%61"}, {service_, "/etc/passwd"},
      {service_, ".."},  {service_, ""},
  };
  // Everything is saved before anything is loaded. If two pairs shared an item, the later save
  // would replace the earlier value and the loop below would find the wrong number.
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(backend_->save(names[i].first, names[i].second, toBytes("value " + std::to_string(i))).ok()) << i;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(loadOk(*backend_, names[i].first, names[i].second), toBytes("value " + std::to_string(i))) << i;
  }
  if (GetParam() == BackendKind::file) {
    // Walks the whole temporary tree. Only the Quillmere folder, the Keychain folder in it and
    // that folder's direct children may exist, so a name that acted as a path shows up here.
    for (const auto& entry : fs::recursive_directory_iterator(temp_.path)) {
      EXPECT_TRUE(entry.path().parent_path() == keychainFolder() || entry.path() == keychainFolder() ||
                  entry.path() == keychainFolder().parent_path())
          << entry.path();
    }
  }
}

TEST_P(KeychainBackendTest, ItemsOutliveTheBackendThatWroteThem) {
  ASSERT_TRUE(backend_->save(service_, "local-device-identity", toBytes("first launch")).ok());
  // Dropped before the relaunch, so the new backend cannot lean on state the fixture still keeps
  // alive through the old one. The memory store survives through memory_.
  backend_.reset();
  auto next = launch();
  EXPECT_EQ(loadOk(*next, service_, "local-device-identity"), toBytes("first launch"));
}

INSTANTIATE_TEST_SUITE_P(Backends, KeychainBackendTest,
                         ::testing::Values(BackendKind::memory, BackendKind::file, BackendKind::secretService),
                         kindName);

// File store

TEST(FileKeychainTest, FolderIsOwnerOnlyAndFilesAreOwnerOnlyWhateverTheUmask) {
  TempFolder temp;
  auto folder = temp.path / "Quillmere" / "Keychain";
  // A umask of 0 removes no permission bits, so the modes checked below must come from the
  // keychain itself. The umask belongs to the whole process and is put back before the first
  // ASSERT, which could leave the function early.
  mode_t previous = ::umask(0);
  FileKeychain keychain(folder);
  auto saved = keychain.save("s", "a", toBytes("secret"));
  // A second save checks that replacing an item keeps the narrow mode too, not just creating it.
  auto resaved = keychain.save("s", "a", toBytes("secret 2"));
  ::umask(previous);
  ASSERT_TRUE(saved.ok());
  ASSERT_TRUE(resaved.ok());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / FileKeychain::fileName("s", "a"))));
  EXPECT_EQ(modeOf(folder / FileKeychain::fileName("s", "a")), 0600u);
  // No temporary file is left next to the item.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(FileKeychainTest, AFolderOpenToOthersIsNarrowed) {
  TempFolder temp;
  auto folder = temp.path / "Keychain";
  fs::create_directory(folder);
  // Sets 0755 explicitly, so the starting mode does not depend on the umask. Saving must then take
  // it down to 0700.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  FileKeychain keychain(folder);
  ASSERT_TRUE(keychain.save("s", "a", toBytes("secret")).ok());
  EXPECT_EQ(modeOf(folder), 0700u);
}

TEST(FileKeychainTest, MissingFolderReadsAsNotFoundAndIsNotCreatedByReading) {
  TempFolder temp;
  FileKeychain keychain(temp.path / "Keychain");
  auto loaded = keychain.load("s", "a");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, std::nullopt);
  EXPECT_FALSE(fs::exists(temp.path / "Keychain"));
}

TEST(FileKeychainTest, SymbolicLinksAreNeverFollowed) {
  TempFolder temp;
  auto elsewhere = temp.path / "elsewhere";
  fs::create_directory(elsewhere);
  std::ofstream(elsewhere / "target") << "not a keychain item";

  // The folder itself is a link: refused for reading and writing, and nothing lands behind it.
  fs::create_directory_symlink(elsewhere, temp.path / "LinkedKeychain");
  FileKeychain linked(temp.path / "LinkedKeychain");
  EXPECT_FALSE(linked.load("s", "a").ok());
  EXPECT_FALSE(linked.save("s", "a", toBytes("secret")).ok());
  // The one entry is the target file made above; a second would mean the refused save had written
  // through the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);

  // An item that is a link is an unreadable item, not a missing one.
  FileKeychain keychain(temp.path / "Keychain");
  // This save creates the real folder, which has to exist before a link can be planted under the
  // item's file name.
  ASSERT_TRUE(keychain.save("s", "other", toBytes("x")).ok());
  fs::create_symlink(elsewhere / "target", temp.path / "Keychain" / FileKeychain::fileName("s", "a"));
  auto loaded = keychain.load("s", "a");
  EXPECT_FALSE(loaded.ok());
}

TEST(FileKeychainTest, AFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TempFolder temp;
  auto folder = temp.path / "Keychain";
  fs::create_directory(folder);
  // Mode 0700 is what the keychain itself would set, which leaves the owner as the only thing
  // wrong. Root could read and write here regardless, so a refusal has to come from an ownership
  // check.
  fs::permissions(folder, fs::perms::owner_all);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  FileKeychain keychain(folder);
  EXPECT_FALSE(keychain.save("s", "a", toBytes("secret")).ok());
  EXPECT_FALSE(keychain.load("s", "a").ok());
}

TEST(FileKeychainTest, FileNamesStayInsideTheFolder) {
  // The last account is built with an explicit length of 3; without it the string would end at the
  // zero byte and the case would test plain "a".
  const std::vector<std::pair<std::string, std::string>> names{
      {"..", ".."}, {".", ""}, {"a/b", "c"}, {"", "/etc/passwd"}, {".hidden", "x"}, {"s", std::string("a\0b", 3)},
  };
  for (const auto& [service, account] : names) {
    std::string name = FileKeychain::fileName(service, account);
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_EQ(name.find('\0'), std::string::npos) << name;
    EXPECT_NE(name[0], '.') << name;
  }
  // Pins the stored form of ordinary names: service, +, account, with dots and hyphens unescaped.
  // Changing it would leave existing items under names that are no longer looked up.
  EXPECT_EQ(FileKeychain::fileName("com.brevon7.quillmere.pairing", "paired-devices"),
            "com.brevon7.quillmere.pairing+paired-devices");
}

// Secret Service

TEST(SecretServiceKeychainTest, AvailableOnlyWhereASecretServiceAnswers) {
  auto& secretService = PrivateSecretService::shared();
  if (secretService.state() == PrivateSecretService::State::missingPrograms) GTEST_SKIP() << secretService.reason();
  ASSERT_EQ(secretService.state(), PrivateSecretService::State::running) << secretService.reason();
  EXPECT_TRUE(SecretServiceKeychain::isAvailable(secretService.address()));
  EXPECT_TRUE(SecretServiceKeychain::isAvailable());

  // This bus runs but has no Secret Service on it, so a reachable bus alone must not count as
  // available. The last check covers an address with no socket behind it.
  std::string error;
  bool missing = false;
  test::PrivateSessionBus emptyBus(error, missing);
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_FALSE(SecretServiceKeychain::isAvailable(emptyBus.address()));

  TempFolder temp;
  EXPECT_FALSE(SecretServiceKeychain::isAvailable("unix:path=" + (temp.path / "no-bus").string()));
}

TEST(SecretServiceKeychainTest, ItemsCarryOurSchemaAndTheServiceAndAccountAttributes) {
  auto& secretService = PrivateSecretService::shared();
  if (secretService.state() == PrivateSecretService::State::missingPrograms) GTEST_SKIP() << secretService.reason();
  ASSERT_EQ(secretService.state(), PrivateSecretService::State::running) << secretService.reason();
  SecretServiceKeychain keychain;
  std::string service = "com.brevon7.quillmere.test." + makeUUIDString();
  ASSERT_TRUE(keychain.save(service, "paired-devices", toBytes("[]")).ok());

  auto items = secretServiceItems({{"service", service}, {"account", "paired-devices"}});
  ASSERT_EQ(items.size(), 1u);
  // Compares the whole map, so an additional attribute fails the test just as a missing one does.
  EXPECT_EQ(secretServiceItemAttributes(items[0]),
            (std::map<std::string, std::string>{{"xdg:schema", SecretServiceKeychain::kSchemaName},
                                                {"service", service},
                                                {"account", "paired-devices"}}));
}

// A login keyring that is locked, with nobody to answer the unlock prompt: the state in which
// libsecret's password lookup answers "no value, no error".
const std::string kLoginPassword = "login password of the test keyring";

// Runs with the keyring daemon's bus as the session bus. It stores a value, locks the login
// keyring, and checks that reading and writing then fail without changing anything.
void lockedKeyringScenario(test::KeyringDaemon& keyring) {
  const std::string service = "com.brevon7.quillmere.test.pairing";
  SecretServiceKeychain keychain;
  ASSERT_TRUE(keychain.save(service, "paired-devices", toBytes("the first phone")).ok());
  ASSERT_TRUE(keyring.lockLogin()) << keyring.lastError();

  auto loaded = keychain.load(service, "paired-devices");
  // Not found would be the dangerous answer: a caller that believes there is no item may save a
  // fresh one and lose the paired devices.
  ASSERT_FALSE(loaded.ok()) << (loaded && *loaded ? "read a value" : "read as not found");
  EXPECT_EQ(loaded.error().status, SECRET_ERROR_IS_LOCKED) << loaded.error().message;
  // An item that does not exist is still just missing.
  auto missing = keychain.load(service, "never-written");
  ASSERT_TRUE(missing.ok()) << missing.error().message;
  EXPECT_EQ(*missing, std::nullopt);

  EXPECT_FALSE(keychain.save(service, "paired-devices", toBytes("the second phone only")).ok());
  // The refused save must not have opened the keyring on its way.
  EXPECT_TRUE(keyring.isLoginLocked());

  ASSERT_TRUE(keyring.unlockLogin(kLoginPassword)) << keyring.lastError();
  auto after = keychain.load(service, "paired-devices");
  ASSERT_TRUE(after.ok()) << after.error().message;
  EXPECT_EQ(*after, toBytes("the first phone"));
}

TEST(SecretServiceKeychainTest, AnItemInALockedKeyringIsAnErrorAndIsNeverWrittenOver) {
  if (auto missing = test::missingKeyringPrograms(); !missing.empty()) GTEST_SKIP() << missing;
  // In this style the child process starts the test program afresh instead of only forking, so it
  // does not inherit threads or a session bus connection from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(test::runWithKeyringAsSessionBus(kLoginPassword, lockedKeyringScenario), ::testing::ExitedWithCode(0),
              "");
}

// Memory store

TEST(MemoryKeychainTest, InjectedFailuresChangeNothingAndRunOut) {
  MemoryKeychain keychain;
  ASSERT_TRUE(keychain.save("s", "a", toBytes("one")).ok());
  // Each injected error must come back with its own status. The third load succeeds after two
  // failures, and its value "one" shows that the failed save of "two" wrote nothing.
  keychain.failSaves(KeychainError{-25308, "interaction not allowed"});
  EXPECT_EQ(keychain.save("s", "a", toBytes("two")).error().status, -25308);
  keychain.failLoads(KeychainError{-25293, "auth failed"}, 2);
  EXPECT_FALSE(keychain.load("s", "a").ok());
  EXPECT_FALSE(keychain.load("s", "a").ok());
  auto loaded = keychain.load("s", "a");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, toBytes("one"));
}

}  // namespace
}  // namespace quillmere
