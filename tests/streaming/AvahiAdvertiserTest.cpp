/*
 * Checks the Avahi advertiser against real daemons: processes started in private namespaces play
 * the network, the advertiser runs in the test process, and avahi-browse, run as a separate
 * client, tells what was really announced. The order is bus, then daemon, then browsing; a second
 * daemon joins the first one's network namespace, so the first must already be running.
 * Configurations, sockets and logs share one temporary folder that lasts for a single test. Log
 * lines and announcement callbacks can arrive from other threads, so they are collected under
 * mutexes and read as copies. Results that take time to appear are polled for until a deadline.
 */
#include "streaming/AvahiServiceAdvertiser.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/SerialQueue.h"
#include "base/SystemLog.h"
#include "streaming/AsioStreamTransport.h"
#include "support/ChildProcess.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// libdbus reads the system bus address once per process, at its first use. Pointing it at the
// tests' own bus before anything runs means nothing in this program ever reaches the machine's
// bus, and so never announces anything on a real network. The folder is made only by the tests
// that start the bus (a name nobody can guess, which mkdir refuses when it exists).
struct PrivateSystemBusAddress {
  fs::path folder;
  PrivateSystemBusAddress() {
    std::random_device random;
    // Both random values are padded to eight hex digits, so 0x2a becomes 0000002a and the suffix
    // has 16 digits.
    folder = fs::temp_directory_path() / fmt::format("quillmere-avahi-{}-{:08x}{:08x}", ::getpid(), random(), random());
    // The socket name must stay the same as the one SetUp gives ours_.busSocket: code in this
    // process finds the bus through this variable alone, while child programs are handed the
    // address by spawn.
    std::string address = "unix:path=" + (folder / "system_bus_socket").string();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
};
// At namespace scope the constructor runs before main, hence before a test can touch libdbus.
const PrivateSystemBusAddress privateBus;

// Returns the full path of the first executable match, or an empty string. The system folders are
// appended because daemons and network tools often live in sbin folders that PATH may leave out.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(std::string(path ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // An unset PATH makes the list start with ":", which gives an empty first entry; without this
    // check it would turn into a lookup in the root folder.
    if (folder.empty()) continue;
    std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Runs `argv` with `busAddress` as its system bus; its output goes to `out`, and `extra`, when
// given, becomes its descriptor 3.
pid_t spawn(const std::vector<std::string>& argv, const std::string& busAddress, int out, int extra = -1) {
  // PATH matters to the shell script in startDaemon, which calls mount and mkdir by bare name.
  std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                               "DBUS_SYSTEM_BUS_ADDRESS=" + busAddress};
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The position in this list is the descriptor number in the child: 0 reads /dev/null, 1 and 2
  // both write to `out`, and `extra` lands on 3. The caller still owns `out` and `extra` and
  // closes its own copies.
  std::vector<int> fds{devNull, out, out};
  if (extra >= 0) fds.push_back(extra);
  pid_t pid = test::spawnChild(argv, env, fds);
  if (devNull >= 0) ::close(devNull);
  return pid;
}

// Clears the caller's pid, so that stopping the same variable again, as TearDown does after a test
// has stopped a daemon itself, cannot signal a number the system has since given to another
// process.
void stopProcess(pid_t& pid) {
  test::stopChild(pid, SIGTERM);
  pid = -1;
}

// Waits until `file` holds `text`; false when `pid` ended first or the wait ran out.
bool waitForText(const fs::path& file, const std::string& text, pid_t& pid) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    // The text is looked for before the exit check, so a process that writes it and then ends at
    // once still counts as a success.
    if (test::readText(file).find(text) != std::string::npos) return true;
    if (test::childExited(pid)) {
      pid = -1;
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Runs a short-lived program to its end and returns its output; one that hangs is killed.
std::string runToEnd(const std::vector<std::string>& argv, const std::string& busAddress) {
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) return {};
  // Our copy of the write end is closed straight after the spawn. If it stayed open, read would
  // not report end of file when the program ends, and the loop would run to its deadline.
  pid_t pid = spawn(argv, busAddress, output[1]);
  ::close(output[1]);
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    pollfd ready{output[0], POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remaining time is worked out anew on each pass, so the 20 s cover the whole run: after
    // 19.5 s, poll waits 500 ms at most. The test for zero or less comes first because poll takes
    // a negative timeout as "wait forever".
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    ssize_t n = ::read(output[0], buffer, sizeof buffer);
    // Zero means the program closed its output, a negative value an error; either way the text
    // read so far is kept.
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(output[0]);
  stopProcess(pid);
  return text;
}

// One resolved service of avahi-browse's parsable output.
struct Found {
  std::string name;
  std::string address;
  int port = 0;
  bool operator==(const Found&) const = default;
};

// Lets GoogleTest print readable entries when a comparison fails; it is found through the
// namespace of Found, so it has to stay beside it.
std::ostream& operator<<(std::ostream& out, const Found& found) {
  return out << found.name << " at " << found.address << ":" << found.port;
}

// Names come escaped: "\032" for a blank, "\." for a dot.
std::string unescapeLabel(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has nothing to escape and is copied as it is.
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i]);
    } else if (i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
               std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 3))));
      // Skips the three digits; the loop's own increment then moves past the last of them.
      i += 3;
    } else {
      out.push_back(text[++i]);
    }
  }
  return out;
}

// A daemon of the test: its own system bus and an Avahi daemon on it, which sees nothing but a
// loopback interface of its own (with multicast on, which mDNS needs) and its own /run, so it
// neither touches the machine's network nor meets a system daemon.
struct PrivateDaemon {
  // Goes into the configuration and log file names and into the host name, so two daemons of one
  // test need different names. It and busSocket must be set before startBus.
  std::string name;
  pid_t busPid = -1;
  pid_t daemonPid = -1;
  fs::path busSocket;

  std::string busAddress() const { return "unix:path=" + busSocket.string(); }
};

class AvahiServiceAdvertiserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp at once, but TearDown still runs; sinkInstalled_ and madeFolder_ tell it
    // how far the setup came.
    if (::geteuid() != 0) GTEST_SKIP() << "the Avahi daemon of the test runs as root in its own network namespace";
    for (const char* name :
         {"dbus-daemon", "avahi-daemon", "avahi-browse", "avahi-publish", "unshare", "nsenter", "ip", "sh"}) {
      programs_[name] = findProgram(name);
      if (programs_[name].empty()) GTEST_SKIP() << name << " is not installed";
    }
    folder_ = privateBus.folder;
    // All tests in this process use the same folder name, so this succeeds for the next test only
    // because TearDown removed the folder of the one before.
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0) << folder_ << ": " << std::strerror(errno);
    madeFolder_ = true;
    ours_.name = "ours";
    ours_.busSocket = folder_ / "system_bus_socket";
    // The sink can be called from threads other than the test's, hence the lock, and each line is
    // stored as a string of its own because a string_view does not own its text. It captures the
    // fixture, so it must be replaced before the fixture is destroyed.
    previousSink_ = setSystemLogSink([this](std::string_view line) {
      std::lock_guard lock(logMutex_);
      logLines_.emplace_back(line);
    });
    sinkInstalled_ = true;
  }

  // Clients stop before what they depend on: the publisher first, then each daemon before its bus,
  // and the second host before the one whose network it shares. The folder goes last, since the
  // processes keep their sockets and logs in it.
  void TearDown() override {
    stopProcess(otherPublisherPid_);
    for (PrivateDaemon* daemon : {&other_, &ours_}) {
      stopProcess(daemon->daemonPid);
      stopProcess(daemon->busPid);
    }
    if (sinkInstalled_) setSystemLogSink(previousSink_);
    if (madeFolder_) fs::remove_all(folder_, ignoredError_);
  }

  // An ASSERT in a helper leaves only the helper, which is why callers wrap this and startDaemon
  // in ASSERT_NO_FATAL_FAILURE.
  void startBus(PrivateDaemon& daemon) {
    fs::path config = folder_ / (daemon.name + "-bus.conf");
    fs::path logFile = folder_ / (daemon.name + "-bus.log");
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before dbus-daemon reads it. The policy lets any user own any name, which avahi-daemon needs
    // to register on this bus.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n  <type>system</type>\n"
                             "  <listen>unix:path="
                          << daemon.busSocket.string()
                          << "</listen>\n  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
                             "  </policy>\n</busconfig>\n";
    int addressPipe[2];
    ASSERT_EQ(::pipe2(addressPipe, O_CLOEXEC), 0);
    int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    daemon.busPid = spawn({programs_["dbus-daemon"], "--config-file=" + config.string(), "--nofork",
                           "--print-address=3"},
                          daemon.busAddress(), log, addressPipe[1]);
    ::close(addressPipe[1]);
    ::close(log);
    // The bus prints its address once it listens, or closes the pipe when it fails.
    std::string line;
    char c = 0;
    while (::read(addressPipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(addressPipe[0]);
    // Only the arrival of an address matters, not its text. Once it is there the bus is listening,
    // so a client started next can connect.
    ASSERT_FALSE(line.empty()) << "dbus-daemon did not start: " << test::readText(logFile);
  }

  // With `neighbour`, the daemon shares that daemon's network namespace, as a second host on the
  // same link would.
  void startDaemon(PrivateDaemon& daemon, const PrivateDaemon* neighbour = nullptr) {
    fs::path config = folder_ / (daemon.name + "-avahi-daemon.conf");
    fs::path logFile = folder_ / (daemon.name + "-avahi-daemon.log");
    std::ofstream out(config);
    out << "[server]\nhost-name=quillmere-" << daemon.name
        << "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\nenable-dbus=yes\ndisallow-other-stacks=no\n"
           "[wide-area]\nenable-wide-area=no\n"
           "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    // Two hosts on one loopback link have the same address; only one of them may claim it.
    if (neighbour) out << "publish-addresses=no\n";
    // Closing flushes the configuration before the daemon is started to read it.
    out.close();

    // After "-c script", the shell takes the next arguments as $0, $1 and so on: here "sh", the
    // configuration, ip and avahi-daemon. exec puts the daemon in the shell's place, and unshare
    // and nsenter likewise exec their command, so daemonPid is the daemon itself: the process that
    // gets SIGTERM and whose /proc entry names the namespace.
    std::string daemonCommand = "exec \"$3\" --no-drop-root --no-chroot --no-rlimits --no-proc-title -f \"$1\"";
    std::vector<std::string> argv;
    if (neighbour) {
      // Joins the neighbour's network, where loopback is already up, but takes a mount namespace
      // of its own, so the two daemons do not share runtime files under /run.
      argv = {programs_["nsenter"],
              "--net=/proc/" + std::to_string(neighbour->daemonPid) + "/ns/net",
              programs_["unshare"],
              "--mount",
              programs_["sh"],
              "-c",
              "mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && " + daemonCommand};
    } else {
      // A new network namespace starts with loopback down, so it is brought up before the daemon
      // looks for interfaces. The bus socket is a filesystem path, which works across network
      // namespaces; that is how this process and avahi-browse, both outside, talk to the daemon.
      argv = {programs_["unshare"],
              "--net",
              "--mount",
              programs_["sh"],
              "-c",
              "\"$2\" link set lo up && \"$2\" link set lo multicast on && "
              "mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && " +
                  daemonCommand};
    }
    for (const std::string& arg : {std::string("sh"), config.string(), programs_["ip"], programs_["avahi-daemon"]}) {
      argv.push_back(arg);
    }
    // Emptying the log matters on a restart: the "Server startup complete" of the previous run
    // would otherwise satisfy the wait below at once.
    int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    daemon.daemonPid = spawn(argv, daemon.busAddress(), log);
    ::close(log);
    ASSERT_TRUE(waitForText(logFile, "Server startup complete", daemon.daemonPid))
        << "avahi-daemon did not start: " << test::readText(logFile);
  }

  std::vector<Found> browse() {
    // With --terminate the program ends after listing what is known at that moment, so one call is
    // a snapshot and browseUntil repeats it.
    std::string output = runToEnd({programs_["avahi-browse"], "--resolve", "--parsable", "--terminate",
                                   "--no-db-lookup", "_quillmere._tcp"},
                                  ours_.busAddress());
    std::vector<Found> found;
    std::stringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
      std::vector<std::string> fields;
      std::stringstream parts(line);
      std::string field;
      while (std::getline(parts, field, ';')) fields.push_back(field);
      if (fields.size() < 9 || fields[0] != "=") continue;
      Found entry{unescapeLabel(fields[3]), fields[7], std::atoi(fields[8].c_str())};
      if (std::find(found.begin(), found.end(), entry) == found.end()) found.push_back(entry);
    }
    // A fixed order lets the tests compare with literal lists; "Quillmere Twin" sorts before
    // "Quillmere Twin #2" because it is its prefix.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.name < b.name; });
    return found;
  }

  // Browses until the services resolved are `expected`; returns the last answer.
  std::vector<Found> browseUntil(const std::vector<Found>& expected) {
    std::vector<Found> found;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      found = browse();
      if (found == expected) break;
      std::this_thread::sleep_for(200ms);
    }
    return found;
  }

  std::vector<std::string> logLines() {
    std::lock_guard lock(logMutex_);
    return logLines_;
  }

  // Counts the lines captured since SetUp, not since the call.
  bool waitForLogLines(std::size_t count) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      if (logLines().size() >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::map<std::string, std::string> programs_;
  fs::path folder_;
  PrivateDaemon ours_;
  PrivateDaemon other_;
  pid_t otherPublisherPid_ = -1;
  std::mutex logMutex_;
  std::vector<std::string> logLines_;
  SystemLogSink previousSink_;
  bool sinkInstalled_ = false;
  bool madeFolder_ = false;
  std::error_code ignoredError_;
};

// Relies on the queue running its tasks in the order posted: when this one has run, those posted
// earlier are done. Called from a task on the same queue, it would wait for itself forever.
void drainAdvertiserQueue(SerialQueue& queue) {
  std::promise<void> done;
  queue.post([&] { done.set_value(); });
  done.get_future().wait();
}

// Connects over the loopback of this process's own network, where the listener is, not that of the
// daemon's namespace. A completed handshake is enough; the listener need not have accepted yet.
bool canConnect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

TEST_F(AvahiServiceAdvertiserTest, ListenerIsAnnouncedOnceTheDaemonRunsAgainAfterARestartAndNoMoreOnceCancelled) {
  ASSERT_NO_FATAL_FAILURE(startBus(ours_));
  const std::string name = "Quillmere Test Host";

  SerialQueue queue("com.quillmere.tests.avahi");
  // What the advertiser tells its owner, from Avahi's thread.
  std::mutex announcedMutex;
  // Declared before the transport, whose advertisers hold references to it and to the mutex, so
  // that both outlive them.
  std::vector<bool> announced;
  auto announcements = [&] {
    std::lock_guard lock(announcedMutex);
    return announced;
  };
  AsioStreamTransport transport(queue, [&] {
    return std::make_unique<AvahiServiceAdvertiser>([&](bool now) {
      std::lock_guard lock(announcedMutex);
      announced.push_back(now);
    });
  });
  TransportListenerOptions options;
  options.bindAddress = "127.0.0.1";
  options.serviceName = name;
  auto listener = *transport.makeListener(options);
  std::promise<TransportListenerState> firstState;
  // The handler may be called for later states too, and setting a promise twice throws, so only
  // the first state is passed on. The once_flag cannot be copied or moved; holding it through a
  // shared_ptr keeps the lambda copyable.
  listener->start([&firstState, once = std::make_shared<std::once_flag>()](
                      TransportListenerState state,
                      std::optional<TransportError>) { std::call_once(*once, [&] { firstState.set_value(state); }); },
                  [](std::shared_ptr<TransportConnection>) {});
  auto state = firstState.get_future();
  ASSERT_EQ(state.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(state.get(), TransportListenerState::ready);
  // The options name no port, so the number to look for in the announcement is read from the
  // listener.
  std::uint16_t port = listener->boundPort();

  // No daemon yet: the host still listens, and says once that it is not announced.
  ASSERT_TRUE(waitForLogLines(1));
  EXPECT_EQ(logLines()[0], "Service \"" + name +
                               "\" is not advertised on the local network: the Avahi daemon is not running (start it "
                               "with: sudo systemctl enable --now avahi-daemon). Phones there cannot discover it but "
                               "still connect by address and QR code.");
  EXPECT_EQ(announcements(), std::vector<bool>{false});
  EXPECT_TRUE(canConnect(port));

  const std::vector<Found> found{{name, "127.0.0.1", port}};
  ASSERT_NO_FATAL_FAILURE(startDaemon(ours_));
  // Nothing is called on the listener after the daemon starts; the advertiser has to notice the
  // daemon by itself.
  EXPECT_EQ(browseUntil(found), found);
  bool toldAnnounced = false;
  // The callback and the browse result arrive independently, so this is polled as well. The latest
  // entry counts, since the list already starts with the earlier false.
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !toldAnnounced && std::chrono::steady_clock::now() < deadline;) {
    auto told = announcements();
    toldAnnounced = !told.empty() && told.back();
    if (!toldAnnounced) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(toldAnnounced);

  // Only the daemon is replaced; its bus keeps running, so the advertiser has to register again
  // over the same bus.
  stopProcess(ours_.daemonPid);
  ASSERT_NO_FATAL_FAILURE(startDaemon(ours_));
  EXPECT_EQ(browseUntil(found), found);

  listener->cancel();
  // Lets work queued by the cancellation finish before browsing for its effect.
  drainAdvertiserQueue(queue);
  EXPECT_EQ(browseUntil({}), std::vector<Found>{});

  listener.reset();
  drainAdvertiserQueue(queue);
  queue.shutdown();
  // Further "is not advertised" lines are accepted here, for instance around the restart, but no
  // other kind of message.
  for (const auto& line : logLines()) EXPECT_NE(line.find("is not advertised"), std::string::npos) << line;
}

// No bus is started, so the address set for this process leads to a socket that does not exist.
TEST_F(AvahiServiceAdvertiserTest, WithoutASystemBusTheListenerStillListensAndSaysSoOnce) {
  SerialQueue queue("com.quillmere.tests.avahi");
  AsioStreamTransport transport(queue, [] { return std::make_unique<AvahiServiceAdvertiser>(); });
  TransportListenerOptions options;
  options.bindAddress = "127.0.0.1";
  options.serviceName = "Quillmere Busless";
  auto listener = *transport.makeListener(options);
  std::promise<TransportListenerState> firstState;
  listener->start([&firstState, once = std::make_shared<std::once_flag>()](
                      TransportListenerState state,
                      std::optional<TransportError>) { std::call_once(*once, [&] { firstState.set_value(state); }); },
                  [](std::shared_ptr<TransportConnection>) {});
  auto state = firstState.get_future();
  ASSERT_EQ(state.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(state.get(), TransportListenerState::ready);
  drainAdvertiserQueue(queue);
  EXPECT_TRUE(canConnect(listener->boundPort()));

  listener->cancel();
  listener.reset();
  drainAdvertiserQueue(queue);
  queue.shutdown();
  // Read after the queue has shut down, when the advertising attempt is over, so the count of
  // exactly one also rules out a repeated message.
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test; the reason after the colon is left open.
  EXPECT_EQ(lines[0].rfind("Service \"Quillmere Busless\" is not advertised on the local network: ", 0), 0u)
      << lines[0];
}

TEST_F(AvahiServiceAdvertiserTest, NameAnnouncedByAnotherHostGetsAvahisAlternative) {
  ASSERT_NO_FATAL_FAILURE(startBus(ours_));
  ASSERT_NO_FATAL_FAILURE(startDaemon(ours_));
  // The second host has a bus of its own, used only by child programs; the advertiser in this
  // process stays on the first.
  other_.name = "other";
  other_.busSocket = folder_ / "other_bus_socket";
  ASSERT_NO_FATAL_FAILURE(startBus(other_));
  ASSERT_NO_FATAL_FAILURE(startDaemon(other_, &ours_));

  fs::path publisherLog = folder_ / "other-publish.log";
  int log = ::open(publisherLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Its service points at our host's name, which is the one that owns the loopback address.
  otherPublisherPid_ = spawn({programs_["avahi-publish"], "--service", "--host=quillmere-ours.local", "Quillmere Twin",
                              "_quillmere._tcp", "40001"},
                             other_.busAddress(), log);
  ::close(log);
  ASSERT_TRUE(waitForText(publisherLog, "Established", otherPublisherPid_)) << test::readText(publisherLog);
  const std::vector<Found> theirs{{"Quillmere Twin", "127.0.0.1", 40001}};
  // The first daemon must have learned of the twin over the link before the advertiser starts;
  // otherwise it would be open which of the two has to give way.
  ASSERT_EQ(browseUntil(theirs), theirs);

  AvahiServiceAdvertiser advertiser;
  advertiser.start({"Quillmere Twin", "_quillmere._tcp", "local.", 40002});
  const std::vector<Found> both{{"Quillmere Twin", "127.0.0.1", 40001}, {"Quillmere Twin #2", "127.0.0.1", 40002}};
  EXPECT_EQ(browseUntil(both), both);
  // Taking an alternative name is expected to leave no line in the system log.
  EXPECT_TRUE(logLines().empty());
}

// Here both services register with the same daemon, so the clash is found within it rather than
// over the network.
TEST_F(AvahiServiceAdvertiserTest, NameOfAnotherServiceOfThisHostGetsAvahisAlternative) {
  ASSERT_NO_FATAL_FAILURE(startBus(ours_));
  ASSERT_NO_FATAL_FAILURE(startDaemon(ours_));
  AvahiServiceAdvertiser first;
  AvahiServiceAdvertiser second;
  first.start({"Quillmere Twin", "_quillmere._tcp", "local.", 40001});
  // Waiting for the first service settles who holds the plain name before the second asks for it.
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  ASSERT_EQ(browseUntil({{"Quillmere Twin", "127.0.0.1", 40001}}),
            (std::vector<Found>{{"Quillmere Twin", "127.0.0.1", 40001}}));
  second.start({"Quillmere Twin", "_quillmere._tcp", "local.", 40002});
  const std::vector<Found> both{{"Quillmere Twin", "127.0.0.1", 40001}, {"Quillmere Twin #2", "127.0.0.1", 40002}};
  EXPECT_EQ(browseUntil(both), both);
  EXPECT_TRUE(logLines().empty());
}

}  // namespace
}  // namespace quillmere
