#pragma once

#include <cstdint>

namespace quillmere {

// How a window is captured: ordinary windows as they come, device-simulator windows cropped to
// the device and held until their size settles.
enum class LiveCaptureMode : std::uint8_t { window, simulator };

}  // namespace quillmere
