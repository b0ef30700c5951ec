#include "host/AgentEventBridgeService.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/SystemLog.h"
#include "base/VirtualScheduler.h"
#include "host/DeveloperActivityState.h"
#include "support/TempFolder.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

// Runs `scenario` as an ordinary user, since root may delete in a folder it cannot write.
bool runUnprivileged(const std::function<bool()>& scenario) {
  if (::geteuid() != 0) return scenario();
  pid_t child = ::fork();
  if (child == 0) {
    bool ok = ::setgid(65534) == 0 && ::setuid(65534) == 0 && scenario();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A started bridge on its own folder and virtual time, run as an ordinary user (runUnprivileged).
bool withUnprivilegedBridge(const std::function<bool(VirtualScheduler&, const fs::path& folder,
                                                     const std::vector<std::string>& received)>& scenario) {
  return runUnprivileged([&] {
    VirtualScheduler scheduler;
    auto main = scheduler.mainQueue();
    test::TempFolder temp;
    fs::path folder = temp.path / "AgentEvents";
    std::vector<std::string> received;
    AgentEventBridgeService bridge(folder, *main, scheduler.makeQueue("agent-events"));
    bridge.start([&](const DeveloperActivityEvent& event) { received.push_back(event.id); });
    scheduler.runUntilIdle();
    return scenario(scheduler, folder, received);
  });
}

std::string eventJson(const std::string& id, const std::string& kind = "buildFinished") {
  return fmt::format(R"({{"id":"{}","kind":"{}"}})", id, kind);
}

class AgentEventBridgeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousSink = setSystemLogSink([this](std::string_view line) { logged.emplace_back(line); });
  }
  void TearDown() override {
    bridge.reset();
    setSystemLogSink(previousSink);
  }

  void start() {
    if (!bridge) bridge = std::make_unique<AgentEventBridgeService>(folder, *main, queue, afterRead);
    bridge->start([this](const DeveloperActivityEvent& event) {
      EXPECT_TRUE(main->isCurrent());
      received.push_back(event.id);
      state.record(event);
    });
    scheduler.runUntilIdle();
  }

  // Writes an event file whose modification time is `second` seconds into 2025.
  void write(const std::string& name, const std::string& content, int second = 0) {
    fs::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary) << content;
    struct timespec times[2] = {{1735689600 + second, 0}, {1735689600 + second, 0}};
    ::utimensat(AT_FDCWD, (folder / name).c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

  bool present(const std::string& name) const {
    return fs::symlink_status(folder / name).type() != fs::file_type::not_found;
  }

  void poll() { scheduler.advanceBy(AgentEventBridgeService::kPollInterval); }

  VirtualScheduler scheduler;
  std::shared_ptr<Executor> main = scheduler.mainQueue();
  std::shared_ptr<Executor> queue = scheduler.makeQueue(AgentEventBridgeService::kQueueLabel);
  test::TempFolder temp;
  fs::path folder = temp.path / "Quillmere" / "AgentEvents";
  std::unique_ptr<AgentEventBridgeService> bridge;
  std::vector<std::string> received;
  DeveloperActivityState state;
  std::vector<std::string> logged;
  SystemLogSink previousSink;
  // Runs on the bridge's queue after it has read a file and before it deletes it.
  std::function<void(const std::string& name)> afterRead;
};

// An array of `count` events with the ids `prefix`0, `prefix`1, ...; with an empty prefix the events
// carry no id, and the bridge makes one up at each reading.
std::string eventArray(const std::string& prefix, std::size_t count, std::size_t first = 0) {
  std::string text = "[";
  for (std::size_t i = first; i < first + count; ++i) {
    text += (i > first ? "," : "") + (prefix.empty() ? fmt::format(R"({{"kind":"k","message":"{}"}})", i)
                                                     : eventJson(prefix + std::to_string(i)));
  }
  return text + "]";
}

TEST_F(AgentEventBridgeServiceTest, StartCreatesAPrivateFolderAndDeletesTheEventFilesUnread) {
  write("old.json", eventJson("OLD"));
  write("OLDER.JSON", eventJson("OLDER"));
  write("notes.txt", "keep");
  write(".hidden.json", eventJson("HIDDEN"));
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  start();
  poll();

  EXPECT_TRUE(received.empty());
  EXPECT_FALSE(present("old.json"));
  EXPECT_FALSE(present("OLDER.JSON"));
  EXPECT_TRUE(present("notes.txt"));
  EXPECT_TRUE(present(".hidden.json"));

  fs::remove_all(temp.path / "Quillmere");
  start();
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(AgentEventBridgeServiceTest, PollsEverySecondAndReadsJsonFilesOfAnyLetterCaseButNotHiddenOnes) {
  start();
  write("A.JSON", eventJson("A"), 1);
  write("B.Json", eventJson("B"), 2);
  write("c.json", eventJson("C"), 3);
  write("notes.txt", eventJson("TXT"), 4);
  write(".d.json", eventJson("D"), 5);

  scheduler.advanceBy(0.999);
  EXPECT_TRUE(received.empty());
  scheduler.advanceBy(0.001);
  EXPECT_EQ(received, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_FALSE(present("A.JSON"));
  EXPECT_FALSE(present("B.Json"));
  EXPECT_FALSE(present("c.json"));
  EXPECT_TRUE(present("notes.txt"));
  EXPECT_TRUE(present(".d.json"));
}

TEST_F(AgentEventBridgeServiceTest, FilesGoOldestFirstAndEachFileInItsOwnOrder) {
  start();
  // The names sort the other way round, so only the dates give this order.
  write("z-object.json", eventJson("ONE"), 10);
  write("a-array.json", "[" + eventJson("TWO") + "," + eventJson("THREE") + "]", 20);
  write("m-empty.json", "[]", 15);
  poll();

  EXPECT_EQ(received, (std::vector<std::string>{"ONE", "TWO", "THREE"}));
  EXPECT_EQ(state.recentEvents.front().id, "THREE");
  EXPECT_FALSE(present("z-object.json"));
  EXPECT_FALSE(present("a-array.json"));
  EXPECT_FALSE(present("m-empty.json"));
}

TEST_F(AgentEventBridgeServiceTest, AFileThatDoesNotDecodeStaysAndIsTriedAgainUntilARestartPurgesIt) {
  start();
  write("late.json", R"({"id":"LATE"})");
  write("mixed.json", "[" + eventJson("GOOD") + R"(,{"id":"BAD","kind":null}])");
  poll();
  poll();
  EXPECT_TRUE(received.empty());
  EXPECT_TRUE(present("late.json"));
  EXPECT_TRUE(present("mixed.json"));

  // The writer finishes the file: the next poll takes it.
  write("late.json", eventJson("LATE"));
  poll();
  EXPECT_EQ(received, std::vector<std::string>{"LATE"});
  EXPECT_FALSE(present("late.json"));

  start();
  EXPECT_FALSE(present("mixed.json"));
  EXPECT_EQ(received, std::vector<std::string>{"LATE"});
}

TEST_F(AgentEventBridgeServiceTest, AToolMayReuseOneFileName) {
  start();
  write("status.json", eventJson("FIRST"));
  poll();
  write("status.json", eventJson("SECOND"));
  poll();
  EXPECT_EQ(received, (std::vector<std::string>{"FIRST", "SECOND"}));
}

TEST_F(AgentEventBridgeServiceTest, AFileThatCannotBeDeletedIsDeliveredOnceUntilItsNameIsGone) {
  EXPECT_TRUE(withUnprivilegedBridge(
      [](VirtualScheduler& scheduler, const fs::path& folder, const std::vector<std::string>& received) {
        std::ofstream(folder / "stuck.json") << eventJson("STUCK");
        ::chmod(folder.c_str(), 0500);
        for (int i = 0; i < 3; ++i) scheduler.advanceBy(1);
        bool deliveredOnce = received == std::vector<std::string>{"STUCK"} && fs::exists(folder / "stuck.json");

        ::chmod(folder.c_str(), 0700);
        fs::remove(folder / "stuck.json");
        scheduler.advanceBy(1);
        std::ofstream(folder / "stuck.json") << eventJson("AGAIN");
        scheduler.advanceBy(1);
        bool nameForgotten = received == std::vector<std::string>{"STUCK", "AGAIN"};
        if (!deliveredOnce || !nameForgotten) {
          fmt::print(stderr, "deliveredOnce={} nameForgotten={} received={}\n", deliveredOnce, nameForgotten,
                     received.size());
        }
        return deliveredOnce && nameForgotten;
      }));
}

TEST_F(AgentEventBridgeServiceTest, OnlyRegularFilesUpToOneMebibyteAreRead) {
  start();
  const fs::path outside = temp.path / "outside.json";
  std::ofstream(outside) << eventJson("OUTSIDE");
  fs::create_symlink(outside, folder / "link.json");
  ASSERT_EQ(::mkfifo((folder / "pipe.json").c_str(), 0600), 0);
  fs::create_directory(folder / "folder.json");

  auto sized = [](const std::string& id, std::size_t size) {
    std::string text = fmt::format(R"({{"id":"{}","kind":"k","message":")", id);
    text += std::string(size - text.size() - 2, 'x') + "\"}";
    return text;
  };
  write("largest.json", sized("LARGEST", AgentEventBridgeService::kMaximumFileSize), 1);
  write("too-large.json", sized("TOO-LARGE", AgentEventBridgeService::kMaximumFileSize + 1), 2);
  write("plain.json", eventJson("PLAIN"), 3);
  poll();

  EXPECT_EQ(received, (std::vector<std::string>{"LARGEST", "PLAIN"}));
  // A file that can never be read is moved aside, once, with a word in the log.
  EXPECT_FALSE(present("too-large.json"));
  EXPECT_TRUE(present("too-large.json.unreadable"));
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "Agent-event file too-large.json cannot be read; moved aside as too-large.json.unreadable."}));
  EXPECT_TRUE(present("pipe.json"));
  EXPECT_TRUE(present("folder.json"));
  EXPECT_TRUE(present("link.json"));
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(AgentEventBridgeServiceTest, AFileItsUserCannotReadIsMovedAside) {
  EXPECT_TRUE(withUnprivilegedBridge(
      [](VirtualScheduler& scheduler, const fs::path& folder, const std::vector<std::string>& received) {
        std::ofstream(folder / "locked.json") << eventJson("LOCKED");
        ::chmod((folder / "locked.json").c_str(), 0);
        scheduler.advanceBy(1);
        return received.empty() && !fs::exists(folder / "locked.json") && fs::exists(folder / "locked.json.unreadable");
      }));
}

TEST_F(AgentEventBridgeServiceTest, AFolderThatIsNotPrivateIsNeitherPurgedNorReadAndLoggedOnce) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& target)> prepare;
    bool needsRoot = false;
  };
  const std::vector<Case> cases = {
      {"symbolic link",
       [](const fs::path& folder, const fs::path& target) { fs::create_directory_symlink(target, folder); }},
      {"writable by others", [](const fs::path&, const fs::path& target) { ::chmod(target.c_str(), 0703); }},
      {"writable by the group", [](const fs::path&, const fs::path& target) { ::chmod(target.c_str(), 0770); }},
      {"owned by another user",
       [](const fs::path&, const fs::path& target) { (void)::chown(target.c_str(), 65534, 65534); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    fs::remove_all(temp.path / "Quillmere");
    fs::create_directories(folder.parent_path());
    // The files live in `target`; the case makes `folder` a link to it, or `folder` is the target.
    const bool isLink = std::string(c.name) == "symbolic link";
    const fs::path target = isLink ? temp.path / "Quillmere" / "Elsewhere" : folder;
    fs::create_directory(target);
    ::chmod(target.c_str(), 0700);
    std::ofstream(target / "present.json") << eventJson("PRESENT");
    c.prepare(folder, target);
    logged.clear();
    received.clear();
    bridge.reset();

    start();
    std::ofstream(target / "later.json") << eventJson("LATER");
    poll();
    poll();
    EXPECT_TRUE(received.empty());
    EXPECT_TRUE(fs::exists(target / "present.json"));
    EXPECT_TRUE(fs::exists(target / "later.json"));
    EXPECT_EQ(logged.size(), 1u);
    if (isLink) continue;

    // Once the folder is private again, what it held is purged as at a start, and then polled.
    ::chown(target.c_str(), ::geteuid(), ::getegid());
    ::chmod(target.c_str(), 0700);
    poll();
    EXPECT_FALSE(fs::exists(target / "present.json"));
    EXPECT_FALSE(fs::exists(target / "later.json"));
    std::ofstream(target / "new.json") << eventJson("NEW");
    poll();
    EXPECT_EQ(received, std::vector<std::string>{"NEW"});
    EXPECT_EQ(logged.size(), 1u);
  }
}

TEST_F(AgentEventBridgeServiceTest, APollTakesABoundedNumberOfEventsInFileOrder) {
  const std::size_t limit = AgentEventBridgeService::kMaximumEventsPerPoll;
  std::vector<std::string> expected;
  auto array = [&](const std::string& prefix, std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) {
      text += (i ? "," : "") + eventJson(prefix + std::to_string(i));
      expected.push_back(prefix + std::to_string(i));
    }
    return text + "]";
  };
  start();
  write("1.json", array("A", limit - 10), 1);
  write("2.json", array("B", 20), 2);
  write("3.json", array("C", limit + 1), 3);
  write("4.json", eventJson("D"), 4);

  poll();
  EXPECT_EQ(received.size(), limit - 10);
  EXPECT_FALSE(present("1.json"));
  EXPECT_TRUE(present("2.json"));

  // A file with more events than a poll takes comes over several polls, and is gone once done.
  poll();
  EXPECT_EQ(received.size(), limit - 10 + 20 + 80);
  EXPECT_TRUE(present("3.json"));
  // What was begun is finished before an older file that came in since.
  write("0.json", eventJson("E"), 0);
  poll();
  expected.push_back("E");
  expected.push_back("D");
  EXPECT_EQ(received, expected);
  EXPECT_FALSE(present("3.json"));
  EXPECT_FALSE(present("4.json"));
  EXPECT_FALSE(present("0.json"));
}

// A file in slices that is rewritten under its name counts as a new file; one taken away ends.
TEST_F(AgentEventBridgeServiceTest, AFileInSlicesThatChangesStartsOver) {
  const std::size_t limit = AgentEventBridgeService::kMaximumEventsPerPoll;
  auto array = [](const std::string& prefix, std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + eventJson(prefix + std::to_string(i));
    return text + "]";
  };
  start();
  write("big.json", array("A", limit + 5), 1);
  poll();
  EXPECT_EQ(received.back(), "A" + std::to_string(limit - 1));
  write("big.json", array("B", limit + 5), 2);
  poll();
  EXPECT_EQ(received.size(), 2 * limit);
  EXPECT_EQ(received.back(), "B" + std::to_string(limit - 1));
  fs::remove(folder / "big.json");
  write("small.json", eventJson("C"), 3);
  poll();
  EXPECT_EQ(received.size(), 2 * limit + 1);
  EXPECT_EQ(received.back(), "C");
}

// A tool that rewrites its file before the bridge has taken all of it: what was delivered is not
// delivered again, whether the file is rewritten in place or replaced, and whether its events
// carry ids or not; only what is new follows.
TEST_F(AgentEventBridgeServiceTest, AFileRewrittenBeforeItIsDoneDeliversOnlyWhatItHadNotDelivered) {
  const std::size_t limit = AgentEventBridgeService::kMaximumEventsPerPoll;
  struct Case {
    std::string name;
    std::string prefix;
    bool replaced;
  };
  const std::vector<Case> cases{
      {"rewritten in place", "A", false},
      {"replaced by a new file", "B", true},
      {"events without ids", "", false},
  };
  start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    received.clear();
    const std::string name = fmt::format("activity-{}.json", i);
    write(name, eventArray(c.prefix, limit + 51), 1);
    poll();
    EXPECT_EQ(received.size(), limit);

    // The same events and two more.
    const std::string more = eventArray(c.prefix, limit + 53);
    if (c.replaced) {
      write(name + ".new", more, 2);
      fs::rename(folder / (name + ".new"), folder / name);
    } else {
      write(name, more, 2);
    }
    poll();
    EXPECT_EQ(received.size(), limit + 53);
    if (!c.prefix.empty()) {
      EXPECT_EQ(received.back(), c.prefix + std::to_string(limit + 52));
      EXPECT_EQ(std::set<std::string>(received.begin(), received.end()).size(), limit + 53);
    }
    EXPECT_FALSE(present(name));
  }
}

// A file put in the place of one the bridge has just read is not deleted with it: it stays and is
// read at the next poll, which delivers only its events that were not delivered.
TEST_F(AgentEventBridgeServiceTest, AFileReplacedBetweenTheReadingAndTheDeletionStaysToBeRead) {
  int replacements = 0;
  afterRead = [&](const std::string& name) {
    if (name != "status.json" || replacements++ > 0) return;
    write("status.json.new", "[" + eventJson("FIRST") + "," + eventJson("SECOND") + "]", 2);
    fs::rename(folder / "status.json.new", folder / "status.json");
  };
  start();
  write("status.json", eventJson("FIRST"), 1);
  poll();
  EXPECT_EQ(received, std::vector<std::string>{"FIRST"});
  EXPECT_TRUE(present("status.json"));
  // Nothing is left under another name either.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  poll();
  EXPECT_EQ(received, (std::vector<std::string>{"FIRST", "SECOND"}));
  EXPECT_FALSE(present("status.json"));
}

TEST_F(AgentEventBridgeServiceTest, NothingIsReadOrDeliveredOnceTheBridgeIsGone) {
  start();
  write("late.json", eventJson("LATE"));
  bridge.reset();
  scheduler.advanceBy(5);
  EXPECT_TRUE(received.empty());
  EXPECT_TRUE(present("late.json"));
  EXPECT_EQ(scheduler.pendingTaskCount(), 0u);
}

TEST_F(AgentEventBridgeServiceTest, ABridgeWithItsOwnQueueStopsWithIt) {
  write("pending.json", eventJson("PENDING"));
  {
    AgentEventBridgeService owned(folder, *main);
    owned.start([this](const DeveloperActivityEvent& event) { received.push_back(event.id); });
  }
  // Whatever its thread read before it stopped is not delivered any more.
  scheduler.runUntilIdle();
  EXPECT_TRUE(received.empty());
}

}  // namespace
}  // namespace quillmere
