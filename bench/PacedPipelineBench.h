#pragma once

// The video pipeline paced as a window is: frames arrive 60 times a second, from the X11 capture
// of a window under an Xvfb of the benchmark's own and from synthetic desktop content, and go
// through the host's capture service, stream server and encoder to phones over loopback TCP.

#include <string>
#include <vector>

namespace quillmere::bench {

// `arguments` are those after "--paced"; see the usage text in PacedPipelineBench.cpp.
int runPacedBench(const std::vector<std::string>& arguments);

// The child processes the paced benchmark starts of itself (hidden modes).
int runPainter(const std::vector<std::string>& arguments);
int runMemoryChild(const std::vector<std::string>& arguments);

// `arguments` are those after "--x264-settings"; see X264SettingsBench.cpp.
int runX264SettingsBench(const std::vector<std::string>& arguments);

}  // namespace quillmere::bench
