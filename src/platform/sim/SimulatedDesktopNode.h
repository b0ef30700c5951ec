/*
 * Keeps the data of one simulated accessibility element apart from the reference used to point at
 * it. Elements name their parent and children by number, and a Handle carries such a number with
 * the desktop it belongs to, so a reference owns no element data.
 */
#pragma once

// Inside SimulatedDesktop: one built accessibility element and the reference type of its elements.

#include "platform/sim/SimulatedDesktop.h"

namespace quillmere {

struct SimulatedDesktop::Node {
  std::uint64_t id = 0;
  std::int32_t processID = 0;
  bool isApplication = false;
  std::optional<std::uint64_t> parent;
  std::vector<std::uint64_t> children;
  std::map<std::string, AXValue, std::less<>> attributes;
  std::set<std::string, std::less<>> settable;
  std::set<std::string, std::less<>> actions;
  std::map<std::string, std::vector<std::pair<AXValue, AXValue>>, std::less<>> parameterized;
  std::map<std::string, AXError, std::less<>> failures;
  std::map<std::string, AXError, std::less<>> settableFailures;
  std::optional<std::uint32_t> boundWindow;
  std::string tag;
};

class SimulatedDesktop::Handle final : public AXElementHandle {
 public:
  Handle(const SimulatedDesktop* desktop, std::uint64_t node) : desktop_(desktop), node_(node) {}

  // The cast gives null for a handle of another class, which then compares unequal. The same
  // number on two desktops means two different elements.
  bool sameElement(const AXElementHandle& other) const override {
    auto* handle = dynamic_cast<const Handle*>(&other);
    return handle && handle->desktop_ == desktop_ && handle->node_ == node_;
  }

  const SimulatedDesktop* desktop() const { return desktop_; }
  std::uint64_t node() const { return node_; }

 private:
  const SimulatedDesktop* desktop_;
  std::uint64_t node_;
};

}  // namespace quillmere
