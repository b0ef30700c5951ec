/*
 * Checks what a host tells about itself: its names, its hardware model and the symbol chosen to
 * picture it. The symbol comes from a plain function tested with a table. The Linux source reads
 * small files whose paths the test passes in, so those results do not depend on the machine; only
 * the host name is compared with the real system. The simulated source must return what was last
 * set.
 */
#include "platform/HostInfoSource.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/linux/LinuxHostInfoSource.h"
#include "platform/sim/SimulatedHostInfoSource.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

TEST(HostInfoSourceTest, SymbolNameTakesTheFirstMatchingRule) {
  struct Case {
    std::optional<std::string> model;
    std::string name;
    std::string symbol;
  };
  // A rule can match on the model or on the name, and the order of the rules settles conflicts:
  // MacBookPro18,1 named "Mac Studio" gives macstudio because that rule comes before the one for
  // macbook. Names match in any letter case, but "Studio" alone is not enough. A model no rule
  // knows, such as Mac14,3, still gets a symbol through its name.
  const std::vector<Case> cases = {
      {"Mac14,13", "Office", "macstudio"},
      {"Mac14,13", "MacBook", "macstudio"},
      {"Mac13,2", "Office", "macstudio"},
      {"Mac15,14", "Office", "macstudio"},
      {"Macmini9,1", "Office", "macmini"},
      {"MacPro7,1", "Office", "macpro.gen3"},
      {"iMac21,1", "Office", "desktopcomputer"},
      {"MacBookPro18,1", "Office", "macbook"},
      {"Mac14,3", "Office", "fallback"},
      {"Mac16,10", "Office", "fallback"},
      {"Mac14,3", "Mac mini", "macmini"},
      {"MacBookPro18,1", "Mac Studio", "macstudio"},
      {std::nullopt, "Ada's MAC PRO", "macpro.gen3"},
      {std::nullopt, "Family iMac", "desktopcomputer"},
      {std::nullopt, "Studio", "fallback"},
      {std::nullopt, "", "fallback"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(symbolNameForMacModel(c.model, c.name, "fallback"), c.symbol) << c.model.value_or("-") << " " << c.name;
  }
}

class TemporaryFolder {
 public:
  TemporaryFolder() {
    // The process id keeps parallel test runs apart, and the counter keeps folders within one
    // process apart.
    static int counter = 0;
    root_ = fs::temp_directory_path() /
            ("quillmere-hostinfo-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(root_);
  }
  ~TemporaryFolder() {
    // The overload with an error code reports failure without throwing, which a destructor must
    // not do.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path write(const std::string& name, const std::string& text) const {
    std::ofstream(root_ / name, std::ios::binary) << text;
    return root_ / name;
  }
  // Only builds the path, so it can also name a file that is meant to be absent.
  fs::path path(const std::string& name) const { return root_ / name; }

 private:
  fs::path root_;
};

TEST(HostInfoSourceTest, LinuxReadsMachineInfoAndProductName) {
  struct Case {
    std::optional<std::string> machineInfo;
    std::optional<std::string> productName;
    std::optional<std::string> localizedName;
    std::optional<std::string> model;
  };
  // Quotes, surrounding spaces and the line end are stripped. A missing file, a missing key, an
  // empty value and a blank line all give no value, not an empty string.
  const std::vector<Case> cases = {
      {"PRETTY_HOSTNAME=\"Ada's Studio\"\nCHASSIS=desktop\n", "Mac14,13\n", "Ada's Studio", "Mac14,13"},
      {"CHASSIS=laptop\n", "  ThinkPad X1  \n", std::nullopt, "ThinkPad X1"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"PRETTY_HOSTNAME=\n", "\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    TemporaryFolder folder;
    LinuxHostInfoSource::Paths paths{folder.path("machine-info"), folder.path("product_name")};
    // Without a value the file is not written, though the source still gets its path.
    if (c.machineInfo) folder.write("machine-info", *c.machineInfo);
    if (c.productName) folder.write("product_name", *c.productName);
    LinuxHostInfoSource source(paths);
    EXPECT_EQ(source.localizedName(), c.localizedName);
    EXPECT_EQ(source.hardwareModel(), c.model);
  }

  char name[256] = {};
  // Passing one byte less than the size keeps the last zero, so the name is terminated even at
  // full length.
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(LinuxHostInfoSource().hostName(), name);
}

TEST(HostInfoSourceTest, SimulatedSourceShowsItsScriptAtEachRead) {
  SimulatedHostInfoSource source("Studio", "studio", "Mac14,13");
  EXPECT_EQ(source.localizedName(), "Studio");
  // Changed after construction, so the source must look at its present values at each call and not
  // keep the first ones.
  source.setLocalizedName(std::nullopt);
  source.setHostName("office");
  source.setHardwareModel(std::nullopt);
  EXPECT_EQ(source.localizedName(), std::nullopt);
  EXPECT_EQ(source.hostName(), "office");
  EXPECT_EQ(source.hardwareModel(), std::nullopt);
}

}  // namespace
}  // namespace quillmere
