// The window list for clients: discovery passes, the list message, the application icons after it
// and the performance entries of both.

#include "host/WindowListPublisher.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "base/Utf8.h"
#include "control/MirrorWindowValues.h"

namespace quillmere {

namespace {

// Collects requests for a window list into shared discovery passes and sends the current list to
// clients, with application icons when asked. A request joins the waiters, a pass reads the
// windows on the discovery queue, and its result returns to the main executor, where each waiter
// is answered. Publishing is a separate path: it takes the list from the selection, leaves out the
// host's own windows, sends the summaries and then has the icons made on the background executor.
// Both sends write a performance entry, held back when it would repeat a recent one and nothing
// was slow.
constexpr std::string_view kOwnBundleIdentifierPrefix = "com.brevon7.quillmere";
constexpr std::string_view kOwnOwnerNamePrefix = "Quillmere";

// A text shorter than the prefix is compared whole and does not match: "Quill" fails against
// "Quillmere".
bool hasPrefix(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A window of this host itself (or of another copy of it), which clients are never offered.
bool isOwnWindow(const MirrorWindow& window) {
  // A window with a bundle identifier is judged by that alone. The owner name counts only when
  // there is none, so another application whose owner name merely begins the same way is still
  // offered.
  if (window.applicationBundleIdentifier)
    return hasPrefix(*window.applicationBundleIdentifier, kOwnBundleIdentifierPrefix);
  return hasPrefix(window.ownerName, kOwnOwnerNamePrefix);
}

// One icon per application: its bundle identifier, else its name in lower case.
std::string applicationKey(const MirrorWindow& window) {
  return window.applicationBundleIdentifier ? *window.applicationBundleIdentifier : lowercased(window.applicationName);
}

// The same performance entry as the last one, written less than the repeat interval ago.
bool repeatsRecentEntry(const std::optional<std::string>& lastSignature, const std::optional<Date>& lastDate,
                        const std::string& signature, Date now) {
  // With no earlier entry the stored signature is empty and equals nothing, so the first entry is
  // written. An entry exactly one interval old no longer counts as recent.
  return lastSignature == signature && lastDate &&
         now.secondsSince1970 - lastDate->secondsSince1970 < WindowListPublisher::kPerformanceLogRepeatSeconds;
}

double millisecondsSince(const Clock& clock, double startSeconds) {
  return (clock.steadySeconds() - startSeconds) * 1000;
}

}  // namespace

std::shared_ptr<WindowListPublisher> WindowListPublisher::create(Environment environment, Context& context) {
  return std::make_shared<WindowListPublisher>(PassKey{}, std::move(environment), context);
}

WindowListPublisher::WindowListPublisher(PassKey, Environment environment, Context& context)
    : env_(std::move(environment)), context_(context) {}

std::string WindowListPublisher::formatMilliseconds(double milliseconds) {
  // NaN and infinity are shown as 0.0 ms, since rounding them to an integer has no defined result.
  if (!std::isfinite(milliseconds)) milliseconds = 0;
  // From 100 up the decimals are dropped: 123.6 becomes "124 ms", while 12.34 becomes "12.3 ms".
  if (milliseconds >= 100) return fmt::format("{} ms", std::llround(milliseconds));
  return fmt::format("{:.1f} ms", milliseconds);
}

void WindowListPublisher::queueWindowDiscovery(WindowListWaiter waiter) {
  windowDiscoveryWaiters_.push_back(std::move(waiter));
  // A request made during a pass waits for the following one, because the running pass has already
  // taken its waiters and may have read the windows before the request came. Three requests made
  // during one pass share a single pass after it.
  if (!isDiscoveringWindows_) refreshWindows();
}

void WindowListPublisher::refreshWindows() {
  isDiscoveringWindows_ = true;
  // Taking the waiters out leaves the member empty, ready to gather those for the next pass.
  auto waiters = std::exchange(windowDiscoveryWaiters_, {});
  // Read before posting, so the time reported includes the wait in the queue, and any list
  // installed from here on counts as newer than this pass.
  const double started = env_.clock.steadySeconds();
  // The streamed window, which the list may lack for a moment (while it is moved, say) although
  // the window server still has it: the pass asks about it alone, too.
  const std::optional<std::uint32_t> streamed = env_.stream.isStreamRunning() && env_.selection.selectedWindow()
                                                    ? env_.selection.selectedWindowID()
                                                    : std::nullopt;
  // The pass holds what the discovery service reads, so that it may outlast the publisher.
  env_.windowDiscoveryQueue->post([discovery = env_.discovery, &clock = env_.clock, main = env_.mainExecutor,
                                   weak = weak_from_this(), started, streamed, waiters = std::move(waiters)]() mutable {
    std::vector<MirrorWindow> found = discovery.service->discoverWindows();
    std::optional<std::pair<std::uint32_t, bool>> streamedWindow;
    if (streamed) {
      // The window server is asked about the streamed window only when the list lacks it. The id
      // goes along with the answer because the selection may have changed by the time the pass
      // returns.
      streamedWindow.emplace(*streamed, findWindow(found, *streamed) || discovery.service->windowExists(*streamed));
    }
    const double milliseconds = millisecondsSince(clock, started);
    main->post([weak, started, milliseconds, found = std::move(found), streamedWindow,
                waiters = std::move(waiters)]() mutable {
      // If the publisher is gone, the waiters are dropped without being called. The clock is held
      // by reference, so it has to outlast every pass already posted.
      if (auto self = weak.lock())
        self->passFinished(started, milliseconds, std::move(found), streamedWindow, std::move(waiters));
    });
  });
}

void WindowListPublisher::passFinished(double started, double milliseconds, std::vector<MirrorWindow> found,
                                       std::optional<std::pair<std::uint32_t, bool>> streamedWindow,
                                       std::vector<WindowListWaiter> waiters) {
  // A list installed while this pass ran is newer than what the pass saw.
  std::optional<std::vector<MirrorWindow>> result;
  // When a newer list is in place the waiters get an empty result together with the time taken,
  // and must cope with having no list.
  if (!env_.selection.windowsReplacedSince(started)) result = std::move(found);
  // Holds only while the waiters below run and is reset after them, so nobody later takes this
  // answer for a current one.
  passStreamedWindow_ = streamedWindow;
  // The result is passed without being moved, so every waiter sees the full list and not just the
  // first.
  for (auto& waiter : waiters) waiter(result, milliseconds);
  passStreamedWindow_.reset();
  // The discovering flag is still set while the waiters run, so a waiter that asks for another
  // list only queues its request. It is picked up here, after all the answers are out, instead of
  // starting a pass in the middle of the loop.
  if (!windowDiscoveryWaiters_.empty()) {
    refreshWindows();
  } else {
    isDiscoveringWindows_ = false;
  }
}

std::vector<RemoteWindowSummary> WindowListPublisher::remoteWindowSummaries(const std::vector<MirrorWindow>& windows) {
  const std::optional<std::uint32_t> selection = env_.selection.selectedWindowID();
  std::vector<RemoteWindowSummary> summaries;
  summaries.reserve(windows.size());
  for (const auto& window : windows) {
    RemoteWindowSummary summary;
    summary.id = window.id;
    summary.title = displayTitle(window);
    summary.subtitle = sizeDescription(window);
    // With nothing selected the empty optional equals no id, so no window is marked.
    summary.isSelected = selection == window.id;
    summary.isSimulator = isSimulatorWindow(window);
    summary.isAndroidEmulator = isAndroidEmulatorWindow(window);
    summary.appName = window.applicationName;
    summary.appBundleIdentifier = window.applicationBundleIdentifier;
    // Devices are asked for only where the window hosts device content. Other summaries keep the
    // field's default.
    if (window.hostsDeviceContent) summary.devices = context_.hubDevices(window);
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

void WindowListPublisher::publish(bool sendIcons, bool force, std::optional<double> discoveryMilliseconds) {
  const std::int64_t clients = env_.stream.connectedClientCount();
  // Without clients the work is skipped unless it is forced.
  if (!force && clients == 0) return;

  // A change among the devices publishes the list again, without icons and unforced, so it does
  // nothing when no client is connected. The weak pointer lets the watch outlive the publisher.
  context_.watchHubDevices([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->publish(false, false, std::nullopt);
  });

  const double started = env_.clock.steadySeconds();
  std::vector<MirrorWindow> kept;
  // The filtered copy also feeds the icons below, so icons go out only for applications in the
  // list just sent.
  for (const auto& window : env_.selection.windows()) {
    if (!isOwnWindow(window)) kept.push_back(window);
  }
  RemoteWindowListMessage message{remoteWindowSummaries(kept)};
  // Counted before the message is moved away.
  const std::size_t count = message.windows.size();
  context_.sendWindowList(std::move(message));
  const double buildMilliseconds = millisecondsSince(env_.clock, started);
  // A forced send with no client connected is logged as going to one; with three connected it is
  // logged as three.
  logWindowListPerformance(count, discoveryMilliseconds, buildMilliseconds, sendIcons,
                           force && clients == 0 ? 1 : clients);
  if (sendIcons) sendApplicationIcons(kept);
}

void WindowListPublisher::logWindowListPerformance(std::size_t count, std::optional<double> discoveryMilliseconds,
                                                   double buildMilliseconds, bool icons, std::int64_t clients) {
  // Whether icons follow is left out: a phone that polls gets them on every other answer (the
  // others come from the list of the last second), and the entry is to stand for both.
  const std::optional<std::uint32_t> selection = env_.selection.selectedWindowID();
  // With 14 windows, window 42 selected and 2 clients this gives "14|42|2". A change in any of the
  // three makes a new entry.
  const std::string signature = fmt::format("{}|{}|{}", count,
                                            selection ? std::to_string(*selection) : std::string("none"), clients);
  // A send without a discovery pass adds 0 for it, so only the build time can make it slow.
  const double total = buildMilliseconds + discoveryMilliseconds.value_or(0);
  const bool slow = total >= kSlowWindowListMilliseconds;
  const Date now = env_.clock.now();
  // A slow send is logged even if it repeats the last entry.
  if (!slow &&
      repeatsRecentEntry(lastWindowListPerformanceSignature_, lastWindowListPerformanceLogDate_, signature, now)) {
    return;
  }
  // Updated only when an entry is written. Suppressed repeats do not push the interval forward, so
  // a phone that polls steadily still yields an entry once per interval.
  lastWindowListPerformanceLogDate_ = now;
  lastWindowListPerformanceSignature_ = signature;
  // The number labelled as apps is the count of windows listed, so an application with three
  // windows adds three.
  std::string detail = fmt::format("{} apps, {} client{}, {}, build {}", count, clients, clients == 1 ? "" : "s",
                                   icons ? "icons queued" : "icons skipped", formatMilliseconds(buildMilliseconds));
  if (discoveryMilliseconds) detail += ", discover " + formatMilliseconds(*discoveryMilliseconds);
  context_.log(slow ? HostLogLevel::warning : HostLogLevel::info, HostLogCategory::performance, "App list sent",
               std::move(detail));
}

void WindowListPublisher::sendApplicationIcons(const std::vector<MirrorWindow>& windows) {
  std::map<std::string, MirrorWindow> representatives;
  // The first window seen for a key stays. An application with three windows gets one icon, read
  // through the process of the first.
  for (const auto& window : windows) representatives.try_emplace(applicationKey(window), window);
  if (representatives.empty()) return;
  const double started = env_.clock.steadySeconds();
  // The task carries copies of what it needs, so making the icons neither blocks the main executor
  // nor keeps the publisher alive.
  env_.backgroundExecutor->post([representatives = std::move(representatives), workspace = env_.discovery.workspace,
                                 server = env_.frameServer, &clock = env_.clock, main = env_.mainExecutor,
                                 weak = weak_from_this(), started] {
    std::size_t count = 0;
    // Locked once for the whole batch, which keeps the server alive until the last icon is handed
    // over.
    auto alive = server.lock();
    for (const auto& [key, window] : representatives) {
      auto icon = workspace->applicationIcon(window.processID);
      // An application without an icon, or whose icon cannot be turned into PNG data, is passed
      // over and the rest still go out.
      if (!icon) continue;
      auto png = WindowDiscoveryService::iconPNGData(*icon);
      if (!png) continue;
      ++count;
      if (alive) alive->publishAppIcon(key, std::move(*png));
    }
    const double elapsed = millisecondsSince(clock, started);
    // The signature and date of the last entry belong to the main executor, so the logging returns
    // there.
    main->post([weak, count, elapsed] {
      if (auto self = weak.lock()) self->logApplicationIconPerformance(count, elapsed);
    });
  });
}

void WindowListPublisher::logApplicationIconPerformance(std::size_t count, double elapsedMilliseconds) {
  if (count == 0) return;
  const bool slow = elapsedMilliseconds >= kSlowWindowListMilliseconds;
  // The signature is the count alone, so two batches of five icons within the interval share one
  // entry even if they are for different applications.
  const std::string signature = std::to_string(count);
  const Date now = env_.clock.now();
  if (!slow && repeatsRecentEntry(lastApplicationIconPerformanceSignature_, lastApplicationIconPerformanceLogDate_,
                                  signature, now)) {
    return;
  }
  lastApplicationIconPerformanceLogDate_ = now;
  lastApplicationIconPerformanceSignature_ = signature;
  context_.log(slow ? HostLogLevel::warning : HostLogLevel::info, HostLogCategory::performance, "App icons sent",
               fmt::format("{} icons, {}", count, formatMilliseconds(elapsedMilliseconds)));
}

}  // namespace quillmere
