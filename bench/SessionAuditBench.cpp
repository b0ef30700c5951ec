// What a returning phone waits for on the main thread: 2,000 authentications of one paired device,
// each opening a session audit record, 100 a second on virtual time. The figures compare the first
// 250 authentications with the last 250, when the audit file holds about 2,000 records.
//
//   quillmere_bench --micro --benchmark_filter=SessionAudit

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/VirtualScheduler.h"
#include "pairing/MacPairingManager.h"
#include "pairing/PairedDeviceStore.h"
#include "pairing/PairingPrimitives.h"
#include "platform/sim/MemoryKeychain.h"

namespace quillmere {
namespace {

// Plays a paired phone that authenticates again and again with a real MacPairingManager, while a
// VirtualScheduler stands in for the main thread and the clock. Each pass builds a signed request,
// posts the authentication and the opening of its audit record to the main queue, then moves
// virtual time on so that the task and any timers due can run. Real durations gather in order in
// one vector, and its two ends become the benchmark's counters. The manager writes to a temporary
// folder that is removed at the end.
constexpr int kAuthentications = 2000;
// Must not exceed kAuthentications, because the slices at both ends of the latencies are cut
// without a check.
constexpr int kWindow = 250;

struct Summary {
  double medianMicroseconds = 0;
  double meanMicroseconds = 0;
};

Summary summarise(std::vector<double> microseconds) {
  Summary summary;
  // Returning zeros here keeps the division and the middle index below away from an empty vector.
  if (microseconds.empty()) return summary;
  summary.meanMicroseconds = std::accumulate(microseconds.begin(), microseconds.end(), 0.0) /
                             static_cast<double>(microseconds.size());
  // Only the middle position ends up sorted, which is all the median needs. With 250 values that
  // is index 125, the upper of the two middle ones.
  std::nth_element(microseconds.begin(), microseconds.begin() + static_cast<std::ptrdiff_t>(microseconds.size() / 2),
                   microseconds.end());
  summary.medianMicroseconds = microseconds[microseconds.size() / 2];
  return summary;
}

void BM_SessionAuditAuthentications(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillmere-audit-bench-XXXXXX").string();
  // mkdtemp writes the name it chose over the X's in place, so the folder path can be taken from
  // pattern only after this call.
  if (!::mkdtemp(pattern.data())) {
    state.SkipWithError("cannot make a temporary folder");
    return;
  }
  const std::filesystem::path folder = pattern;

  for (auto _ : state) {
    VirtualScheduler scheduler;
    auto main = scheduler.mainQueue();
    auto keychain = std::make_shared<MemoryKeychain>();
    const std::string service = pairingKeychainService();

    PairedDevice device;
    device.id = "6A0E1B55-8A47-4D4C-9C6B-1F2C52B0A001";
    device.peerDeviceID = "PHONE-6A0E1B55";
    device.displayName = "Bench phone";
    device.kind = QuillmereDeviceKind::iPhone;
    device.symbolName = "iphone";
    device.sharedSecret = "c2bkppXzXBNcY8AoqG8eAc77eLUsVoNvV3xfaBabvdXsDUTv";
    device.pairedAt = scheduler.clock().now();
    if (!PairedDeviceStore::make(keychain, service).store.saveItem({device})) {
      state.SkipWithError("cannot seed the paired device");
      return;
    }

    std::error_code ignored;
    // Starts with no audit file, so the first window measures short records. A folder that does
    // not exist is no error here.
    std::filesystem::remove_all(folder / "data", ignored);
    auto manager = std::make_unique<MacPairingManager>(MacPairingManager::Environment{.mainExecutor = *main,
                                                                                      .clock = scheduler.clock(),
                                                                                      .keychain = keychain,
                                                                                      .keychainService = service,
                                                                                      .dataFolder = folder / "data"},
                                                       MacPairingManager::HostDescription{"Bench", "bench.local",
                                                                                          "macbook"});

    std::vector<double> latencies;
    // Growing the vector would happen after a latency is taken, and so would count as other main
    // work.
    latencies.reserve(kAuthentications);
    // The rest of the main thread's work: timers, among them the audit's once-a-second copy.
    double otherMainWorkMax = 0;
    bool failed = false;
    for (int i = 0; i < kAuthentications && !failed; ++i) {
      PairingAuthRequest request;
      request.pairID = device.id;
      request.peerDeviceID = device.peerDeviceID;
      request.nonce = fmt::format("client-nonce-{}", i);
      request.serverNonce = fmt::format("server-nonce-{}", i);
      // Signed before the task is posted, so the phone's share of the work stays out of the
      // latency.
      request.proof = hmacBase64URL(device.sharedSecret, authenticationMessage(request.pairID, request.peerDeviceID,
                                                                               request.nonce, request.serverNonce));
      const std::string endpoint = fmt::format("192.168.1.{}:{}", 20 + i % 200, 50000 + i % 10000);
      // The task borrows this pass's locals by reference, so it has to run before the pass ends;
      // advanceBy below sees to that.
      main->post([&] {
        auto start = std::chrono::steady_clock::now();
        auto authenticated = manager->authenticate(request, endpoint);
        if (authenticated) {
          benchmark::DoNotOptimize(manager->startSessionAudit(*authenticated, endpoint));
        } else {
          failed = true;
        }
        latencies.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      });
      auto before = std::chrono::steady_clock::now();
      // Ten virtual milliseconds a pass give 100 authentications a second, and 2,000 passes cover
      // 20 seconds.
      scheduler.advanceBy(0.01);
      // If the whole step took 900 us and the authentication 700, the other work was 200.
      otherMainWorkMax =
          std::max(otherMainWorkMax,
                   std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before).count() -
                       latencies.back());
    }
    if (failed) {
      state.SkipWithError("authentication failed");
      return;
    }
    // The manager is gone before the file size is read below, so its destructor cannot change the
    // file afterwards.
    manager.reset();

    // A failed run has returned by now, so all 2,000 latencies exist: these are 0 to 249, the next
    // 1750 to 1999.
    auto first = summarise({latencies.begin(), latencies.begin() + kWindow});
    auto last = summarise({latencies.end() - kWindow, latencies.end()});
    state.counters["first250_median_us"] = first.medianMicroseconds;
    state.counters["first250_mean_us"] = first.meanMicroseconds;
    state.counters["last250_median_us"] = last.medianMicroseconds;
    state.counters["last250_mean_us"] = last.meanMicroseconds;
    state.counters["max_us"] = *std::max_element(latencies.begin(), latencies.end());
    state.counters["other_main_work_max_us"] = otherMainWorkMax;
    state.counters["file_kB"] =
        static_cast<double>(std::filesystem::file_size(folder / "data" / "SessionAudit.json", ignored)) / 1000.0;
  }

  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
// One iteration already holds 2,000 samples. The benchmark's own time covers setup too, so the
// counters are the figures to read.
BENCHMARK(BM_SessionAuditAuthentications)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmere
