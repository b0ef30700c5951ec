// The host as a process at its cap of connections waiting to authenticate: a crowd from a hundred
// loopback addresses, more than the cap, each opening connections as fast as the host admits them
// and holding each for 3 s, while a paired phone connects now and then. The crowd is bounded in
// count and time; the figures are printed for comparison.

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "e2e/HostProcessFixture.h"
#include "support/LoopbackCrowd.h"
#include "support/TestPhone.h"
#include "support/TestPhoneWire.h"

namespace quillmere {
namespace {

using namespace e2etest;

// The crowd holds thousands of connections at once.
class RaisedDescriptorLimit {
 public:
  RaisedDescriptorLimit() {
    ::getrlimit(RLIMIT_NOFILE, &original_);
    rlimit raised = original_;
    raised.rlim_cur = raised.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  ~RaisedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &original_); }
  RaisedDescriptorLimit(const RaisedDescriptorLimit&) = delete;
  RaisedDescriptorLimit& operator=(const RaisedDescriptorLimit&) = delete;

 private:
  rlimit original_{};
};

class HostAdmissionTest : public HostProcessTest {};

// The crowd sends a whole 4,096-byte body that is no request on each connection: the phone's
// connection is not the one closed to make room, and its short request is read ahead of the
// crowd's bodies, so the phone authenticates on at least five of six tries, each begun a second
// apart. The time a try may take is the host's own limit for a first message; how long each took is
// a figure (quillmere_server_load_bench admission measures more tries and other crowds).
TEST_F(HostAdmissionTest, APairedPhoneAuthenticatesWhileAHundredAddressesFillTheCap) {
  ASSERT_NO_FATAL_FAILURE(startWithAuthenticatedPhone());
  socket_.reset();
  RaisedDescriptorLimit raised;
  test::LoopbackCrowd crowd(port_, {.addresses = test::loopbackCrowdAddresses(100),
                                    .frames = {TestPhoneWire::frame(test::noRequestOfSize(4096))}});
  const auto start = std::chrono::steady_clock::now();
  int accepted = 0;
  std::vector<std::string> times;
  for (int attempt = 0; attempt < 6; ++attempt) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(500) + attempt * std::chrono::seconds(1));
    auto took = test::timedLoopbackAuthentication(port_, phone_, std::chrono::seconds(10));
    accepted += took ? 1 : 0;
    times.push_back(took ? fmt::format("{:.0f} ms", took->count()) : std::string("refused"));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto connections = crowd.stop();
  std::cout << "[ figures  ] a hundred addresses sending 4,096 bytes that are no request: "
            << fmt::format("{:.0f} connections a second; the phone's tries: {}",
                           static_cast<double>(connections) / seconds, fmt::join(times, ", "))
            << "\n";
  EXPECT_GE(accepted, 5);
  EXPECT_EQ(host_->stop(SIGTERM), 0) << host_->log();
}

}  // namespace
}  // namespace quillmere
