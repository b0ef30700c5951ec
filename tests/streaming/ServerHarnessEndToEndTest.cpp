// The server harness as a separate process, driven by the test phone over loopback TCP: pairing,
// the return visit with its replay, messages reaching the coordinator, a quit that a client which
// never reads cannot hold up, and a crowd of silent connections cut without harm to a real one.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Clock.h"
#include "base/Json.h"
#include "protocol/HostStateMessages.h"
#include "protocol/PairingRecords.h"
#include "protocol/RemoteClientEnvelope.h"
#include "protocol/RemoteClipboardMessage.h"
#include "protocol/RemoteControlMessage.h"
#include "protocol/WindowListMessages.h"
#include "support/TestPhone.h"
#include "support/PhoneSocket.h"
#include "support/TestPhoneWire.h"

extern char** environ;

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The harness process: its standard input is the command channel, its standard output the event
// lines, its standard error goes where the test's goes.
class HarnessProcess {
 public:
  explicit HarnessProcess(std::vector<std::string> options = {}) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    std::string path = QUILLMERE_SERVER_HARNESS;
    std::vector<std::string> arguments = {path, "--port", "0"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    commandFD_ = input[1];
    outputFD_ = output[0];
    reader_ = std::thread([this] { readOutput(); });
  }

  ~HarnessProcess() {
    if (pid_ > 0 && !exitStatus_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (commandFD_ >= 0) ::close(commandFD_);
    if (reader_.joinable()) reader_.join();
    if (outputFD_ >= 0) ::close(outputFD_);
  }
  HarnessProcess(const HarnessProcess&) = delete;
  HarnessProcess& operator=(const HarnessProcess&) = delete;

  bool started() const { return pid_ > 0; }

  void command(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(::write(commandFD_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The `index`-th (from 0) output line that satisfies `matches`, waiting for it as needed.
  std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& matches,
                                         std::chrono::milliseconds timeout = 20s, std::size_t index = 0) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const auto& line : lines_) {
        if (matches(line) && seen++ == index) {
          found = line;
          return true;
        }
      }
      return outputEnded_;
    });
    return found;
  }

  std::optional<std::string> waitForPrefix(std::string_view prefix, std::size_t index = 0,
                                           std::chrono::milliseconds timeout = 20s) {
    auto line = waitForLine([prefix](const std::string& text) { return text.starts_with(prefix); }, timeout, index);
    if (line) line->erase(0, prefix.size());
    return line;
  }

  std::size_t countLines(const std::string& exact) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), exact));
  }

  std::vector<std::string> linesStartingWith(std::string_view prefix) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> matching;
    for (const auto& line : lines_) {
      if (line.starts_with(prefix)) matching.push_back(line);
    }
    return matching;
  }

  // Sends SIGTERM and waits for the process to end; its exit status, or nothing after the timeout.
  std::optional<int> terminate(std::chrono::milliseconds timeout = 20s) {
    ::kill(pid_, SIGTERM);
    auto deadline = SteadyClock::now() + timeout;
    while (SteadyClock::now() < deadline) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exitStatus_ = status;
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  void readOutput() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(outputFD_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::lock_guard lock(mutex_);
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        lines_.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
      }
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    outputEnded_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  int commandFD_ = -1;
  int outputFD_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool outputEnded_ = false;
};


std::string envelopeBody(const RemoteClientEnvelope& envelope) { return encodeJson(envelope).value_or(""); }

std::string controlEnvelope(RemoteControlMessage control) {
  RemoteClientEnvelope envelope;
  envelope.kind = RemoteClientEnvelope::Kind::control;
  envelope.control = std::move(control);
  return envelopeBody(envelope);
}

RemoteControlMessage control(RemoteControlMessage::Kind kind) {
  RemoteControlMessage message;
  message.kind = kind;
  return message;
}

std::vector<int> kindsOf(const std::vector<HostPacket>& packets) {
  std::vector<int> kinds;
  for (const auto& packet : packets) kinds.push_back(packet.kind);
  return kinds;
}

class ServerHarnessEndToEndTest : public ::testing::Test {
 protected:
  explicit ServerHarnessEndToEndTest(std::vector<std::string> harnessOptions = {})
      : harness_(std::move(harnessOptions)) {}

  void SetUp() override {
    ASSERT_TRUE(harness_.started());
    auto portText = harness_.waitForPrefix("port=");
    ASSERT_TRUE(portText) << "the harness never listened";
    port_ = static_cast<std::uint16_t>(std::stoi(*portText));
    ASSERT_NE(port_, 0);
  }

  // Scans the current link and pairs over a connection of its own, as a phone does.
  void pair(TestPhone& phone) {
    const std::size_t pairedBefore = harness_.countLines("pairing status=accepted");
    auto link = harness_.waitForPrefix("link=", pairedBefore);
    ASSERT_TRUE(link);
    ASSERT_TRUE(phone.scan(*link)) << *link;

    PhoneSocket socket(port_);
    ASSERT_TRUE(socket.connected());
    auto challenge = socket.nextPacket(nullptr);
    ASSERT_TRUE(challenge);
    EXPECT_EQ(challenge->kind, 14);
    EXPECT_FALSE(challenge->sealed);

    ASSERT_TRUE(socket.write(TestPhoneWire::frame(TestPhone::envelopeBody(phone.pairingRequest(systemClock().now())))));
    auto answer = socket.nextPacket(nullptr);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->kind, 11);
    EXPECT_FALSE(answer->sealed);
    auto response = decodeJson<PairingResponse>(answer->text());
    ASSERT_TRUE(response) << answer->text();
    EXPECT_EQ(response->status, PairingResponse::Status::accepted);
    ASSERT_TRUE(phone.completePairing(*response));

    EXPECT_TRUE(socket.closedByHost());
    EXPECT_TRUE(harness_.waitForLine(
        [](const std::string& line) { return line == "closed device=- reason=Pairing completed."; }, 20s,
        pairedBefore));
    // A fresh offer for the next phone.
    auto next = harness_.waitForPrefix("link=", pairedBefore + 1);
    ASSERT_TRUE(next);
    EXPECT_NE(*next, *link);
  }

  // Connects, authenticates and takes the replay; the phone then holds its session.
  std::vector<HostPacket> authenticate(TestPhone& phone, PhoneSocket& socket) {
    std::vector<HostPacket> replay;
    auto challenge = socket.nextPacket(nullptr);
    EXPECT_TRUE(challenge && challenge->kind == 14);
    if (!challenge) return replay;
    auto nonce = decodeJson<PairingAuthChallenge>(challenge->text());
    EXPECT_TRUE(nonce);
    if (!nonce) return replay;
    EXPECT_TRUE(socket.write(TestPhoneWire::frame(TestPhone::envelopeBody(phone.authRequest(nonce->serverNonce)))));
    auto status = socket.nextPacket(nullptr);
    EXPECT_TRUE(status);
    if (!status) return replay;
    EXPECT_EQ(status->kind, 12);
    EXPECT_FALSE(status->sealed);
    EXPECT_EQ(status->text(), R"({"status":"accepted"})");
    TestPhoneCrypto& session = phone.beginSession();
    // Host info, session status, wallpaper, clipboard, menu tree, device controls, focused input.
    for (int i = 0; i < 7; ++i) {
      auto packet = socket.nextPacket(&session);
      EXPECT_TRUE(packet);
      if (!packet) break;
      EXPECT_TRUE(packet->sealed && packet->readable);
      replay.push_back(*packet);
    }
    EXPECT_TRUE(harness_.waitForLine(
        [&](const std::string& line) { return line == "authenticated device=" + phone.pairID().value_or("?"); }));
    return replay;
  }

  HarnessProcess harness_;
  std::uint16_t port_ = 0;
};

TEST_F(ServerHarnessEndToEndTest, PairsComesBackAuthenticatesAndTalks) {
  TestPhone phone(LocalDeviceIdentity{"PHONE-E2E-1", "Ada's iPhone", QuillmereDeviceKind::iPhone, "iphone"});
  ASSERT_NO_FATAL_FAILURE(pair(phone));
  ASSERT_TRUE(phone.pairID());

  PhoneSocket socket(port_);
  ASSERT_TRUE(socket.connected());
  std::vector<HostPacket> replay = authenticate(phone, socket);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(kindsOf(replay), (std::vector<int>{9, 20, 1, 13, 15, 25, 18}));
  auto hostInfo = decodeJson<RemoteHostInfoMessage>(replay[0].text());
  ASSERT_TRUE(hostInfo) << replay[0].text();
  EXPECT_EQ(hostInfo->displayName, "Harness (Dev)");
  EXPECT_EQ(decodeJson<RemoteHostSessionStatusMessage>(replay[1].text()).valueOr({}),
            (RemoteHostSessionStatusMessage{false, true, false, std::nullopt}));
  EXPECT_EQ(decodeJson<RemoteClipboardMessage>(replay[3].text()).valueOr({}).text, "Copied on the harness");
  TestPhoneCrypto& session = *phone.session();

  // Control messages, in an envelope and bare; a key-frame request stays in the server.
  RemoteControlMessage typed = control(RemoteControlMessage::Kind::textInput);
  typed.text = "héllo\nworld";
  std::string barePointerUp = encodeJson(control(RemoteControlMessage::Kind::pointerUp)).value_or("");
  for (const std::string& body :
       {controlEnvelope(control(RemoteControlMessage::Kind::pointerDown)),
        controlEnvelope(control(RemoteControlMessage::Kind::requestKeyFrame)), controlEnvelope(typed), barePointerUp,
        controlEnvelope(control(RemoteControlMessage::Kind::requestWindowList))}) {
    ASSERT_TRUE(socket.write(TestPhoneWire::sealedFrame(session, body)));
  }
  RemoteClientEnvelope clipboard;
  clipboard.kind = RemoteClientEnvelope::Kind::clipboard;
  clipboard.clipboard = RemoteClipboardMessage{RemoteClipboardMessage::ContentKind::plainText, "From the phone", 7};
  ASSERT_TRUE(socket.write(TestPhoneWire::sealedFrame(session, envelopeBody(clipboard))));

  // The coordinator answers the window-list request to the clients.
  auto windowList = socket.nextPacket(&session);
  ASSERT_TRUE(windowList);
  EXPECT_TRUE(windowList->sealed);
  ASSERT_EQ(windowList->kind, 2);
  auto windows = decodeJson<RemoteWindowListMessage>(windowList->text());
  ASSERT_TRUE(windows) << windowList->text();
  EXPECT_EQ(windows->windows.size(), 2u);

  ASSERT_TRUE(harness_.waitForPrefix("clipboard "));
  EXPECT_EQ(harness_.linesStartingWith("control "),
            (std::vector<std::string>{"control kind=pointerDown", "control kind=textInput text=héllo\\nworld",
                                      "control kind=pointerUp", "control kind=requestWindowList"}));
  EXPECT_EQ(harness_.linesStartingWith("clipboard "),
            (std::vector<std::string>{"clipboard sequence=7 text=From the phone"}));

  // Quitting sends the phone away with the quitting message, sealed, and closes the connection.
  auto exitStatus = harness_.terminate();
  ASSERT_TRUE(exitStatus);
  EXPECT_TRUE(WIFEXITED(*exitStatus) && WEXITSTATUS(*exitStatus) == 0);
  auto goodbye = socket.nextPacket(&session);
  ASSERT_TRUE(goodbye);
  EXPECT_TRUE(goodbye->sealed);
  EXPECT_EQ(goodbye->kind, 17);
  EXPECT_EQ(goodbye->text(), R"({"message":"The Mac host is quitting."})");
  EXPECT_TRUE(socket.closedByHost());
  EXPECT_EQ(harness_.countLines("closed device=" + *phone.pairID() + " reason=The Mac host is quitting."), 1u);
}

TEST_F(ServerHarnessEndToEndTest, AClientThatNeverReadsCannotHoldUpTheQuit) {
  TestPhone phone(LocalDeviceIdentity{"PHONE-E2E-2", "Stalled iPad", QuillmereDeviceKind::iPad, "ipad"});
  ASSERT_NO_FATAL_FAILURE(pair(phone));
  PhoneSocket socket(port_, 4096);
  ASSERT_TRUE(socket.connected());
  authenticate(phone, socket);
  ASSERT_FALSE(HasFailure());

  // Far more than the socket buffers hold; from here on the phone reads nothing.
  harness_.command("flood 8 1000000");
  ASSERT_TRUE(harness_.waitForPrefix("flooded "));
  std::this_thread::sleep_for(300ms);

  auto exitStatus = harness_.terminate();
  ASSERT_TRUE(exitStatus) << "the harness did not end";
  EXPECT_TRUE(WIFEXITED(*exitStatus) && WEXITSTATUS(*exitStatus) == 0);
  auto stopped = harness_.waitForPrefix("stopped seconds=");
  ASSERT_TRUE(stopped);
  // The stop gives the last packets 1.25 s; the bound leaves room for a loaded machine.
  EXPECT_LT(std::stod(*stopped), 3.0);
  EXPECT_EQ(harness_.countLines("closed device=" + *phone.pairID() + " reason=The Mac host is quitting."), 1u);
}

// The server's first-message timeout, shortened through the harness so that the test takes
// seconds rather than ten.
class ServerHarnessSilentConnectionTest : public ServerHarnessEndToEndTest {
 protected:
  static constexpr auto kTimeout = 2s;
  ServerHarnessSilentConnectionTest() : ServerHarnessEndToEndTest({"--first-message-timeout", "2"}) {}
};

TEST_F(ServerHarnessSilentConnectionTest, SilentConnectionsAreCutAfterTheTimeoutWithoutDisturbingAPairedPhone) {
  TestPhone phone(LocalDeviceIdentity{"PHONE-E2E-3", "Grace's iPhone", QuillmereDeviceKind::iPhone, "iphone"});
  ASSERT_NO_FATAL_FAILURE(pair(phone));
  PhoneSocket paired(port_);
  ASSERT_TRUE(paired.connected());
  authenticate(phone, paired);
  ASSERT_FALSE(HasFailure());
  TestPhoneCrypto& session = *phone.session();

  // Each connection's time is taken before it connects, so the server's timer for it cannot have
  // started earlier.
  constexpr int kSilent = 200;
  std::vector<std::unique_ptr<PhoneSocket>> silent;
  std::vector<SteadyClock::time_point> connectedAt;
  for (int i = 0; i < kSilent; ++i) {
    connectedAt.push_back(SteadyClock::now());
    silent.push_back(std::make_unique<PhoneSocket>(port_));
    ASSERT_TRUE(silent.back()->connected()) << i;
  }
  for (auto& socket : silent) {
    auto challenge = socket->nextPacket(nullptr);
    ASSERT_TRUE(challenge);
    ASSERT_EQ(challenge->kind, 14);
  }

  // The paired phone keeps talking while the crowd waits.
  int windowLists = 0;
  auto talk = [&] {
    if (!paired.write(TestPhoneWire::sealedFrame(session,
                                                 controlEnvelope(control(RemoteControlMessage::Kind::requestWindowList))))) {
      return false;
    }
    auto answer = paired.nextPacket(&session);
    if (!answer || answer->kind != 2) return false;
    ++windowLists;
    return true;
  };

  // Every silent connection is closed once its time has passed, and none before.
  const auto deadline = connectedAt.back() + kTimeout + 5s;
  std::vector<pollfd> open;
  for (auto& socket : silent) open.push_back({socket->fd(), POLLIN, 0});
  int closed = 0;
  auto nextTalk = SteadyClock::now();
  while (closed < kSilent && SteadyClock::now() < deadline) {
    if (SteadyClock::now() >= nextTalk) {
      ASSERT_TRUE(talk());
      nextTalk = SteadyClock::now() + kTimeout / 20;
    }
    ASSERT_GE(::poll(open.data(), open.size(), 20), 0);
    const auto now = SteadyClock::now();
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (open[i].fd < 0 || !open[i].revents) continue;
      EXPECT_GE(now - connectedAt[i], kTimeout) << "silent connection " << i << " was cut early";
      EXPECT_TRUE(silent[i]->closedByHost());
      open[i].fd = -1;
      ++closed;
    }
  }
  EXPECT_EQ(closed, kSilent);
  EXPECT_TRUE(harness_.waitForLine(
      [](const std::string& line) { return line == "closed device=- reason=Authentication timed out."; }, 5s,
      kSilent - 1));
  EXPECT_EQ(harness_.countLines("closed device=- reason=Authentication timed out."), static_cast<std::size_t>(kSilent));

  // The paired phone was never touched and still talks.
  ASSERT_TRUE(talk());
  EXPECT_GE(windowLists, 5);
  EXPECT_EQ(harness_.linesStartingWith("closed device=" + *phone.pairID()).size(), 0u);

  auto exitStatus = harness_.terminate();
  ASSERT_TRUE(exitStatus);
  EXPECT_TRUE(WIFEXITED(*exitStatus) && WEXITSTATUS(*exitStatus) == 0);
}

}  // namespace
}  // namespace quillmere
