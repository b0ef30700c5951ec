/*
 * Pins the text forms of a connection hint: its id, its interface label, and the raw and display
 * names of its kinds.
 */
#include <gtest/gtest.h>

#include "protocol/HostConnectionHint.h"

namespace quillmere {
namespace {

using Kind = HostConnectionHint::Kind;

// The id joins the kind's raw name, the host and the port with hyphens; the interface names take
// no part, and a port of 0 is still written.
TEST(HostConnectionHintTest, IdJoinsKindHostAndPort) {
  EXPECT_EQ((HostConnectionHint{Kind::localNetwork, "192.168.1.20", 58224, "en0", "Wi-Fi"}).id(),
            "localNetwork-192.168.1.20-58224");
  EXPECT_EQ((HostConnectionHint{Kind::hostname, "Studio", 0, std::nullopt, std::nullopt}).id(), "hostname-Studio-0");
}

// A display name that differs from the interface name gives "Wi-Fi (en0)"; equal names are shown
// once, a lone name stands by itself, and with neither the label is absent rather than empty.
TEST(HostConnectionHintTest, InterfaceLabel) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> displayName;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {"en0", "Wi-Fi", "Wi-Fi (en0)"},
      {"en0", "en0", "en0"},
      {"en0", std::nullopt, "en0"},
      {std::nullopt, "Wi-Fi", "Wi-Fi"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    HostConnectionHint hint{Kind::localNetwork, "10.0.0.1", 1, c.name, c.displayName};
    EXPECT_EQ(hint.interfaceLabel(), c.label) << c.name.value_or("-") << " / " << c.displayName.value_or("-");
  }
}

TEST(HostConnectionHintTest, KindsByRawValueAndDisplayName) {
  struct Case {
    Kind kind;
    const char* rawValue;
    const char* displayName;
  };
  const Case cases[] = {{Kind::tailscale, "tailscale", "Tailscale"},
                        {Kind::localNetwork, "localNetwork", "LAN"},
                        {Kind::hostname, "hostname", "Hostname"},
                        {Kind::otherNetwork, "otherNetwork", "Other Network"}};
  for (const auto& c : cases) {
    EXPECT_EQ(caseName(c.kind), c.rawValue);
    EXPECT_EQ(caseFromName<Kind>(c.rawValue), c.kind);
    EXPECT_EQ(HostConnectionHint::displayName(c.kind), c.displayName);
  }
  // Lookup matches the raw name exactly, so a display name, another capitalisation, the empty
  // string or a trailing space finds no kind.
  for (const char* other : {"Tailscale", "lan", "", "localNetwork "}) EXPECT_FALSE(caseFromName<Kind>(other)) << other;
}

}  // namespace
}  // namespace quillmere
