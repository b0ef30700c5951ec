#pragma once

// Secret Services of the tests' own: a private session bus (no service activation, a socket in
// a temporary folder) with a keyring daemon on it. Nothing here touches the machine's session bus
// or keyrings. Header-only because it speaks D-Bus through GLib, which only the test
// programs that also test the Secret Service keychain link.

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace quillmere::test {

// A D-Bus session bus in its own temporary folder, stopped and removed on destruction.
class PrivateSessionBus {
 public:
  // Empty `error` means it runs; `missingPrograms` tells a machine without the daemon apart.
  PrivateSessionBus(std::string& error, bool& missingPrograms) {
    missingPrograms = false;
    std::string program = findProgram("dbus-daemon");
    if (program.empty()) {
      missingPrograms = true;
      error = "dbus-daemon is not installed";
      return;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmere-bus-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      error = std::string("cannot make a temporary folder: ") + std::strerror(errno);
      return;
    }
    folder_ = pattern;
    for (const char* sub : {"home", "data", "config", "cache", "runtime"}) {
      std::filesystem::create_directory(folder_ / sub);
      std::filesystem::permissions(folder_ / sub, std::filesystem::perms::owner_all);
    }
    auto config = folder_ / "session.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n  <type>session</type>\n  <listen>unix:path="
                          << (folder_ / "bus").string()
                          << "</listen>\n  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";

    int addressPipe[2];
    if (::pipe2(addressPipe, O_CLOEXEC) != 0) {
      error = "cannot make a pipe";
      return;
    }
    int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int log = ::open((folder_ / "bus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    busPid_ = spawnChild({program, "--config-file=" + config.string(), "--nofork", "--print-address=3"}, environment(),
                         {devNull, log, log, addressPipe[1]});
    ::close(addressPipe[1]);
    ::close(devNull);
    ::close(log);
    // The daemon prints its address once it listens, or closes the pipe when it fails.
    std::string line;
    char c = 0;
    while (::read(addressPipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(addressPipe[0]);
    if (line.empty()) {
      error = "dbus-daemon did not start: " + readText(folder_ / "bus.log");
      return;
    }
    address_ = line;
  }

  ~PrivateSessionBus() {
    stopChild(busPid_, SIGTERM);
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }

  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return address_; }
  const std::filesystem::path& folder() const { return folder_; }

  // What a daemon started on this bus sees: its own home and XDG folders inside the temporary one.
  std::vector<std::string> environment() const {
    const char* path = std::getenv("PATH");
    std::vector<std::string> env{"PATH=" + std::string(path ? path : "/usr/bin:/bin"),
                                 "HOME=" + (folder_ / "home").string(),
                                 "XDG_DATA_HOME=" + (folder_ / "data").string(),
                                 "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
                                 "XDG_CACHE_HOME=" + (folder_ / "cache").string(),
                                 "XDG_RUNTIME_DIR=" + (folder_ / "runtime").string(),
                                 "LANG=C.UTF-8"};
    if (!address_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    return env;
  }

 private:
  std::filesystem::path folder_;
  std::string address_;
  pid_t busPid_ = -1;
};

// A gnome-keyring-daemon serving the Secret Service on a private session bus of its own, with a
// login keyring created (and unlocked) with `password`, all of the daemon's standard input. No prompter runs on the bus
// (it has no service activation), so an unlock that needs the user's answer is dismissed.
class KeyringDaemon {
 public:
  enum class State { running, missingPrograms, failed };

  explicit KeyringDaemon(const std::string& password) {
    std::string keyring = findProgram("gnome-keyring-daemon");
    bool missing = false;
    std::string error;
    bus_ = std::make_unique<PrivateSessionBus>(error, missing);
    if (missing || keyring.empty()) {
      state_ = State::missingPrograms;
      reason_ = keyring.empty() ? "gnome-keyring-daemon is not installed" : error;
      return;
    }
    if (!error.empty()) {
      fail(error);
      return;
    }

    // The daemon reads the login keyring's password from standard input and creates and unlocks
    // a "login" collection with it, which becomes the default one.
    int passwordPipe[2];
    if (::pipe2(passwordPipe, O_CLOEXEC) != 0) {
      fail("cannot make a pipe");
      return;
    }
    auto logFile = bus_->folder() / "keyring.log";
    int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    keyringPid_ = spawnChild({keyring, "--foreground", "--components=secrets", "--unlock"}, bus_->environment(),
                             {passwordPipe[0], log, log});
    ::close(passwordPipe[0]);
    ::close(log);
    // All of standard input is the password, up to its end.
    bool handedOver = ::write(passwordPipe[1], password.data(), password.size()) ==
                      static_cast<ssize_t>(password.size());
    ::close(passwordPipe[1]);
    if (!handedOver) {
      fail("cannot hand the keyring its password");
      return;
    }

    if (!waitUntilReady()) {
      fail("the keyring daemon did not come up: " + readText(logFile));
      return;
    }
    state_ = State::running;
  }

  ~KeyringDaemon() {
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    stopChild(keyringPid_, SIGTERM);
    bus_.reset();
  }

  KeyringDaemon(const KeyringDaemon&) = delete;
  KeyringDaemon& operator=(const KeyringDaemon&) = delete;

  State state() const { return state_; }
  const std::string& reason() const { return reason_; }
  const std::string& address() const { return bus_ ? bus_->address() : empty_; }
  // The object path of the login keyring, once running.
  const std::string& loginCollection() const { return loginCollection_; }

  // Locks the login keyring, as the desktop does after a timeout or at screen lock.
  bool lockLogin() {
    GVariant* reply = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                           g_variant_new_parsed("([%o],)", loginCollection_.c_str()), G_VARIANT_TYPE("(aoo)"));
    if (!reply) return false;
    g_variant_unref(reply);
    return isLoginLocked();
  }

  // Unlocks the login keyring with its password, without a prompt (the daemon's interface for
  // test and recovery tools).
  bool unlockLogin(const std::string& password) {
    GVariant* opened = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                            g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"));
    if (!opened) return false;
    const gchar* session = nullptr;
    GVariant* ignored = nullptr;
    g_variant_get(opened, "(v&o)", &ignored, &session);
    GVariant* secret = g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                     g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(),
                                                               1),
                                     "text/plain");
    GVariant* reply = call("/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                           "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", loginCollection_.c_str(), secret),
                           nullptr);
    g_variant_unref(ignored);
    g_variant_unref(opened);
    if (!reply) return false;
    g_variant_unref(reply);
    return !isLoginLocked();
  }

  bool isLoginLocked() {
    GVariant* reply = call(loginCollection_.c_str(), "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"));
    if (!reply) return false;
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    bool locked = g_variant_get_boolean(boxed);
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return locked;
  }

  // The last D-Bus error of call(), for test messages.
  const std::string& lastError() const { return lastError_; }

 private:
  void fail(const std::string& why) {
    state_ = State::failed;
    reason_ = why;
  }

  GVariant* call(const char* path, const char* interface, const char* method, GVariant* arguments,
                 const GVariantType* replyType) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.secrets", path, interface, method,
                                                  arguments, replyType, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr,
                                                  &error);
    if (error) {
      lastError_ = error->message;
      g_error_free(error);
    }
    return reply;
  }

  // Ready once the default collection exists, which is what stores go to.
  bool waitUntilReady() {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(bus_->address().c_str(),
                                                         static_cast<GDBusConnectionFlags>(
                                                             G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                         nullptr, nullptr, &error);
    if (!connection_) {
      if (error) g_error_free(error);
      return false;
    }
    for (int attempt = 0; attempt < 1000 && loginCollection_.empty(); ++attempt) {
      if (childExited(keyringPid_)) {
        keyringPid_ = -1;
        break;
      }
      GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                    "org.freedesktop.Secret.Service", "ReadAlias",
                                                    g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
                                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
      if (reply) {
        const gchar* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        if (path && std::strcmp(path, "/") != 0) loginCollection_ = path;
        g_variant_unref(reply);
      }
      if (error) g_clear_error(&error);
      if (loginCollection_.empty()) g_usleep(10000);
    }
    return !loginCollection_.empty();
  }

  std::unique_ptr<PrivateSessionBus> bus_;
  GDBusConnection* connection_ = nullptr;
  pid_t keyringPid_ = -1;
  State state_ = State::failed;
  std::string reason_;
  std::string loginCollection_;
  std::string lastError_;
  std::string empty_;
};

// One private, unlocked Secret Service per test program, started on first use. From then on this
// process's DBUS_SESSION_BUS_ADDRESS names the private bus, so libsecret talks to it and to
// nothing else.
class PrivateSecretService {
 public:
  using State = KeyringDaemon::State;

  static PrivateSecretService& shared() {
    static PrivateSecretService service;
    return service;
  }

  State state() const { return daemon_.state(); }
  const std::string& reason() const { return daemon_.reason(); }
  const std::string& address() const { return daemon_.address(); }

 private:
  // A blank line for a password (an empty input creates no keyring).
  PrivateSecretService() : daemon_("\n") {
    if (daemon_.state() == State::running) ::setenv("DBUS_SESSION_BUS_ADDRESS", daemon_.address().c_str(), 1);
  }

  KeyringDaemon daemon_;
};

// A process connects to one session bus for good, so a test that needs a keyring of its own as
// the session bus runs it in a fresh copy of the test program: call this as the statement of
// EXPECT_EXIT(..., ::testing::ExitedWithCode(0), "") with the "threadsafe" death-test style. It
// starts a KeyringDaemon with `password`, makes its bus this process's session bus, runs
// `scenario(daemon)` and exits with 0 when no expectation failed.
template <class Scenario>
[[noreturn]] void runWithKeyringAsSessionBus(const std::string& password, Scenario scenario) {
  int code = 1;
  {
    KeyringDaemon daemon(password);
    if (daemon.state() != KeyringDaemon::State::running) {
      std::fprintf(stderr, "keyring daemon: %s\n", daemon.reason().c_str());
    } else {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", daemon.address().c_str(), 1);
      scenario(daemon);
      code = ::testing::Test::HasFailure() ? 1 : 0;
      // The parent shows what the child wrote to standard error, so say there what failed.
      if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
        const auto* result = info->result();
        for (int i = 0; i < result->total_part_count(); ++i) {
          const auto& part = result->GetTestPartResult(i);
          if (part.failed()) {
            std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(),
                         part.message());
          }
        }
      }
    }
  }
  std::fflush(nullptr);
  std::_Exit(code);
}

// Empty when the programs a KeyringDaemon needs are installed; else what is missing.
inline std::string missingKeyringPrograms() {
  for (const char* program : {"dbus-daemon", "gnome-keyring-daemon"}) {
    if (findProgram(program).empty()) return std::string(program) + " is not installed";
  }
  return {};
}

}  // namespace quillmere::test
