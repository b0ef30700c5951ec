#pragma once

// A Secret Service of the tests' own: a private session bus (no service activation, a socket in
// a temporary folder) with an unlocked keyring daemon on it. Nothing here touches the machine's
// session bus or keyrings. Header-only because it speaks D-Bus through GLib, which only the test
// programs that also test the Secret Service keychain link.

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace quillmere::test {

namespace secret_service_detail {

inline std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path && *path ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Runs `argv` with exactly `env`; `in`, `out` become its standard input and output (standard
// error goes with the output), and `extra`, when given, its descriptor 3. The child dies with
// this process, so a crashed test leaves no daemon behind.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, int out,
                   int extra) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> vars;
  for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  vars.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  if (extra >= 0) ::dup2(extra, 3);
  ::close_range(extra >= 0 ? 4 : 3, ~0U, 0);
  ::execve(args[0], args.data(), vars.data());
  ::_exit(127);
}

inline void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    g_usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

inline bool exited(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; }

inline std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace secret_service_detail

// A D-Bus session bus in its own temporary folder, stopped and removed on destruction.
class PrivateSessionBus {
 public:
  // Empty `error` means it runs; `missingPrograms` tells a machine without the daemon apart.
  PrivateSessionBus(std::string& error, bool& missingPrograms) {
    namespace d = secret_service_detail;
    missingPrograms = false;
    std::string program = d::findProgram("dbus-daemon");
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
    busPid_ = d::spawn({program, "--config-file=" + config.string(), "--nofork", "--print-address=3"}, environment(),
                       devNull, log, addressPipe[1]);
    ::close(addressPipe[1]);
    ::close(devNull);
    ::close(log);
    // The daemon prints its address once it listens, or closes the pipe when it fails.
    std::string line;
    char c = 0;
    while (::read(addressPipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(addressPipe[0]);
    if (line.empty()) {
      error = "dbus-daemon did not start: " + d::readText(folder_ / "bus.log");
      return;
    }
    address_ = line;
  }

  ~PrivateSessionBus() {
    secret_service_detail::stop(busPid_);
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

// One private Secret Service per test program, started on first use. From then on this process's
// DBUS_SESSION_BUS_ADDRESS names the private bus, so libsecret talks to it and to nothing else.
class PrivateSecretService {
 public:
  enum class State { running, missingPrograms, failed };

  static PrivateSecretService& shared() {
    static PrivateSecretService service;
    return service;
  }

  State state() const { return state_; }
  const std::string& reason() const { return reason_; }
  const std::string& address() const { return bus_ ? bus_->address() : empty_; }

  ~PrivateSecretService() {
    secret_service_detail::stop(keyringPid_);
    bus_.reset();
  }

 private:
  PrivateSecretService() {
    namespace d = secret_service_detail;
    std::string keyring = d::findProgram("gnome-keyring-daemon");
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

    // The daemon reads the login keyring's password from standard input: a blank line creates
    // and unlocks a "login" collection, which becomes the default one.
    int passwordPipe[2];
    if (::pipe2(passwordPipe, O_CLOEXEC) != 0) {
      fail("cannot make a pipe");
      return;
    }
    auto logFile = bus_->folder() / "keyring.log";
    int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    keyringPid_ = d::spawn({keyring, "--foreground", "--components=secrets", "--unlock"}, bus_->environment(),
                           passwordPipe[0], log, -1);
    ::close(passwordPipe[0]);
    ::close(log);
    bool handedOver = ::write(passwordPipe[1], "\n", 1) == 1;
    ::close(passwordPipe[1]);
    if (!handedOver) {
      fail("cannot hand the keyring its password");
      return;
    }

    if (!waitUntilReady()) {
      fail("the keyring daemon did not come up: " + d::readText(logFile));
      return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    state_ = State::running;
  }

  void fail(const std::string& why) {
    state_ = State::failed;
    reason_ = why;
  }

  // Ready once the default collection exists, which is what stores go to.
  bool waitUntilReady() {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        bus_->address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
      if (error) g_error_free(error);
      return false;
    }
    bool ready = false;
    for (int attempt = 0; attempt < 1000 && !ready; ++attempt) {
      if (secret_service_detail::exited(keyringPid_)) {
        keyringPid_ = -1;
        break;
      }
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
          "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000,
          nullptr, &error);
      if (reply) {
        const gchar* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        ready = path && std::strcmp(path, "/") != 0;
        g_variant_unref(reply);
      }
      if (error) g_clear_error(&error);
      if (!ready) g_usleep(10000);
    }
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return ready;
  }

  std::unique_ptr<PrivateSessionBus> bus_;
  pid_t keyringPid_ = -1;
  State state_ = State::failed;
  std::string reason_;
  std::string empty_;
};

}  // namespace quillmere::test
