#pragma once

// The labels of the host's serial queues. A label names its queue's thread (its last 15 bytes) and
// the queue in logged failures; every one starts with the application's id.
namespace quillmere::queue_labels {

inline constexpr const char* frameServer = "com.brevon7.quillmere.frame-server";
inline constexpr const char* liveCapture = "com.brevon7.quillmere.live-capture";
inline constexpr const char* videoEncoder = "com.brevon7.quillmere.video-encoder";
inline constexpr const char* x11Capture = "com.brevon7.quillmere.x11-capture";
inline constexpr const char* x11Windows = "com.brevon7.quillmere.x11-windows";
inline constexpr const char* sessionAudit = "com.brevon7.quillmere.session-audit";
inline constexpr const char* eventLog = "com.brevon7.quillmere.event-log";
inline constexpr const char* agentEvents = "com.brevon7.quillmere.agent-events";
inline constexpr const char* displayInteraction = "com.brevon7.quillmere.display-interaction";
inline constexpr const char* windowDiscovery = "com.brevon7.quillmere.window-discovery";
inline constexpr const char* windowResize = "com.brevon7.quillmere.window-resize";
inline constexpr const char* clipboard = "com.brevon7.quillmere.clipboard";
inline constexpr const char* remoteInput = "com.brevon7.quillmere.remote-input";
inline constexpr const char* background = "com.brevon7.quillmere.background";
inline constexpr const char* deviceHubSidebar = "com.brevon7.quillmere.device-hub-sidebar";

}  // namespace quillmere::queue_labels
