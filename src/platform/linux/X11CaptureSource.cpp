#include "platform/linux/X11CaptureSource.h"

#include <fmt/format.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/Clock.h"
#include "base/QueueLabels.h"
#include "base/SerialQueue.h"

namespace quillmere {
namespace {

constexpr const char* kStreamQueueLabel = queue_labels::x11Capture;
constexpr const char* kSourceQueueLabel = queue_labels::x11Windows;

// The X protocol errors this backend tells apart.
constexpr std::uint8_t kBadWindow = 3;
constexpr std::uint8_t kBadMatch = 8;
constexpr std::uint8_t kBadDrawable = 9;
constexpr std::uint8_t kBadAccess = 10;

// Pictures and windows beyond this are refused rather than allocated; no real one comes near.
constexpr std::int64_t kLargestSide = 16384;
constexpr double kShortestFrameInterval = 1.0 / 60;
constexpr std::size_t kSegmentGranularity = std::size_t{1} << 20;

using SteadyClock = std::chrono::steady_clock;

struct FreeDeleter {
  void operator()(void* pointer) const { std::free(pointer); }
};
template <class T>
using XPtr = std::unique_ptr<T, FreeDeleter>;

// Why an X operation failed, as far as callers act on it: a window that is gone ends a stream, one
// that is not shown (or changed under us) only costs this picture, a lost connection ends it all.
enum class FailureKind { gone, notShown, lost, other };

struct XFailure {
  FailureKind kind = FailureKind::other;
  CaptureSourceError error;
};

template <class T>
using XResult = Result<T, XFailure>;

std::string_view xErrorName(std::uint8_t code) {
  static constexpr std::string_view names[] = {
      "",          "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
      "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
      "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation"};
  return code < std::size(names) && code > 0 ? names[code] : "extension error";
}

XFailure xFailure(const xcb_generic_error_t& error, std::string_view what) {
  FailureKind kind = FailureKind::other;
  if (error.error_code == kBadWindow || error.error_code == kBadDrawable) kind = FailureKind::gone;
  if (error.error_code == kBadMatch) kind = FailureKind::notShown;
  return {kind, CaptureSourceError{error.error_code, fmt::format("{} failed with X error {} ({}).", what,
                                                                 error.error_code, xErrorName(error.error_code))}};
}

XFailure lostFailure(xcb_connection_t* connection) {
  return {FailureKind::lost,
          CaptureSourceError{xcb_connection_has_error(connection), "The connection to the X display was lost."}};
}

CaptureSourceError plainError(int code, std::string message) { return CaptureSourceError{code, std::move(message)}; }

XFailure otherFailure(int code, std::string message) {
  return {FailureKind::other, plainError(code, std::move(message))};
}

// Takes a reply or its error; a missing reply without an error means the connection broke.
template <class Reply>
XResult<XPtr<Reply>> takeReply(xcb_connection_t* connection, Reply* rawReply, xcb_generic_error_t* rawError,
                               std::string_view what) {
  XPtr<Reply> reply(rawReply);
  XPtr<xcb_generic_error_t> error(rawError);
  if (reply) return reply;
  if (error) return fail(xFailure(*error, what));
  return fail(lostFailure(connection));
}

template <class ReplyFunction, class Cookie>
auto awaitReply(xcb_connection_t* connection, ReplyFunction replyFunction, Cookie cookie, std::string_view what) {
  xcb_generic_error_t* rawError = nullptr;
  auto* rawReply = replyFunction(connection, cookie, &rawError);
  return takeReply(connection, rawReply, rawError, what);
}

XResult<void> checkRequest(xcb_connection_t* connection, xcb_void_cookie_t cookie, std::string_view what) {
  XPtr<xcb_generic_error_t> error(xcb_request_check(connection, cookie));
  if (error) return fail(xFailure(*error, what));
  if (xcb_connection_has_error(connection)) return fail(lostFailure(connection));
  return {};
}

// Where a window is and what its pixels are like.
struct WindowPlace {
  Rect frame;  // inside the border, in root coordinates
  std::uint16_t border = 0;
  std::uint8_t depth = 0;
  xcb_visualid_t visual = 0;
  bool viewable = false;
  bool inputOutput = false;
  bool overrideRedirect = false;
};

// A window's pixels as read, 4 bytes a pixel in memory order B, G, R, A (or X). Valid until the
// next read on the same display.
struct RawPicture {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::size_t bytesPerRow = 0;
  std::uint8_t* pixels = nullptr;
  bool hasAlpha = false;
};

// The pointer's picture, premultiplied ARGB words, placed by its top-left corner in root coordinates.
struct CursorPicture {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint32_t> argb;
};

bool isValidConfiguration(const CaptureStreamConfiguration& configuration) {
  return configuration.width > 0 && configuration.height > 0 && configuration.width <= kLargestSide &&
         configuration.height <= kLargestSide && configuration.pixelFormat == PixelFormat::bgra32;
}

CaptureSourceError invalidConfigurationError(const CaptureStreamConfiguration& configuration) {
  if (configuration.pixelFormat != PixelFormat::bgra32) {
    return plainError(ENOTSUP, "Only 32-bit BGRA pictures can be produced.");
  }
  return plainError(EINVAL, fmt::format("A picture of {} x {} pixels cannot be produced.", configuration.width,
                                        configuration.height));
}

// One connection to the display, with what capture needs of it. Used by one thread at a time.
class XDisplay {
 public:
  static Result<std::unique_ptr<XDisplay>, CaptureSourceError> open(const std::string& name, bool useSharedMemory) {
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(name.empty() ? nullptr : name.c_str(), &screenNumber);
    if (int code = xcb_connection_has_error(connection)) {
      xcb_disconnect(connection);
      return fail(
          plainError(code, fmt::format("The X display \"{}\" cannot be opened.", name.empty() ? "$DISPLAY" : name)));
    }
    std::unique_ptr<XDisplay> display(new XDisplay(connection));
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem <= 0) return fail(plainError(EINVAL, "The X display has no such screen."));
    display->screen_ = screens.data;
    display->probeExtensions(useSharedMemory);
    return display;
  }

  ~XDisplay() {
    releaseSegment();
    xcb_disconnect(connection_);
  }

  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  bool isBroken() const { return xcb_connection_has_error(connection_) != 0; }

  // Nothing here selects events; this only drops errors of requests nobody waits for.
  void drainEvents() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) std::free(event);
  }

  XResult<WindowPlace> place(xcb_window_t window) {
    auto geometryCookie = xcb_get_geometry(connection_, window);
    auto translateCookie = xcb_translate_coordinates(connection_, window, screen_->root, 0, 0);
    auto attributesCookie = xcb_get_window_attributes(connection_, window);
    auto geometry = awaitReply(connection_, xcb_get_geometry_reply, geometryCookie, "Reading the window's size");
    auto translated =
        awaitReply(connection_, xcb_translate_coordinates_reply, translateCookie, "Reading the window's position");
    auto attributes =
        awaitReply(connection_, xcb_get_window_attributes_reply, attributesCookie, "Reading the window's attributes");
    if (!geometry) return fail(geometry.error());
    if (!translated) return fail(translated.error());
    if (!attributes) return fail(attributes.error());
    WindowPlace place;
    place.frame = Rect{double((*translated)->dst_x), double((*translated)->dst_y), double((*geometry)->width),
                       double((*geometry)->height)};
    place.border = (*geometry)->border_width;
    place.depth = (*geometry)->depth;
    place.visual = (*attributes)->visual;
    place.viewable = (*attributes)->map_state == XCB_MAP_STATE_VIEWABLE;
    place.inputOutput = (*attributes)->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
    place.overrideRedirect = (*attributes)->override_redirect != 0;
    return place;
  }

  // Keeps the window's pixels off screen in its own pixmap for as long as this connection lives
  // (or until unredirect). Asking again for a window already redirected here is harmless.
  XResult<void> redirect(xcb_window_t window) {
    if (!composite_) {
      return fail(otherFailure(ENOTSUP, "The X display has no Composite extension, so windows cannot be captured."));
    }
    auto redirected = checkRequest(
        connection_, xcb_composite_redirect_window_checked(connection_, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC),
        "Redirecting the window");
    if (!redirected && redirected.error().error.code == kBadAccess) return {};
    return redirected;
  }

  void unredirect(xcb_window_t window) {
    if (!composite_ || isBroken()) return;
    // Fails harmlessly (and is dropped by drainEvents) when the window is gone.
    xcb_composite_unredirect_window(connection_, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(connection_);
  }

  // The window's pixels from its pixmap; the window must be redirected.
  XResult<RawPicture> grab(xcb_window_t window, const WindowPlace& place) {
    if (!composite_) {
      return fail(otherFailure(ENOTSUP, "The X display has no Composite extension, so windows cannot be captured."));
    }
    if (!hasReadableLayout(place)) {
      return fail(otherFailure(ENOTSUP, fmt::format("Windows of depth {} cannot be captured.", place.depth)));
    }
    auto width = static_cast<std::int32_t>(place.frame.width);
    auto height = static_cast<std::int32_t>(place.frame.height);
    if (width <= 0 || height <= 0 || width > kLargestSide || height > kLargestSide) {
      return fail(otherFailure(EFBIG, fmt::format("A window of {} x {} pixels cannot be captured.", width, height)));
    }
    const std::size_t bytes = std::size_t(width) * std::size_t(height) * 4;

    xcb_pixmap_t pixmap = xcb_generate_id(connection_);
    auto named = xcb_composite_name_window_pixmap_checked(connection_, window, pixmap);
    const bool viaSegment = useSharedMemory_ && ensureSegment(bytes);
    RawPicture picture{width, height, std::size_t(width) * 4, nullptr, place.depth == 32};
    if (viaSegment) {
      auto cookie = xcb_shm_get_image(connection_, pixmap, place.border, place.border, width, height, ~0u,
                                      XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0);
      auto namedResult = checkRequest(connection_, named, "Naming the window's pixmap");
      if (!namedResult) {
        xcb_discard_reply(connection_, cookie.sequence);
        return fail(namedResult.error());
      }
      xcb_free_pixmap(connection_, pixmap);
      auto reply = awaitReply(connection_, xcb_shm_get_image_reply, cookie, "Reading the window's pixels");
      if (!reply) return fail(reply.error());
      if ((*reply)->size < bytes) return fail(otherFailure(EIO, "The X display returned too few pixels."));
      picture.pixels = static_cast<std::uint8_t*>(segmentAddress_);
    } else {
      auto cookie =
          xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, place.border, place.border, width, height, ~0u);
      auto namedResult = checkRequest(connection_, named, "Naming the window's pixmap");
      if (!namedResult) {
        xcb_discard_reply(connection_, cookie.sequence);
        return fail(namedResult.error());
      }
      xcb_free_pixmap(connection_, pixmap);
      auto reply = awaitReply(connection_, xcb_get_image_reply, cookie, "Reading the window's pixels");
      if (!reply) return fail(reply.error());
      if (std::size_t(xcb_get_image_data_length(reply->get())) < bytes) {
        return fail(otherFailure(EIO, "The X display returned too few pixels."));
      }
      lastImage_ = std::move(*reply);
      picture.pixels = xcb_get_image_data(lastImage_.get());
    }
    if (xcb_get_setup(connection_)->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST) {
      for (std::size_t i = 0; i < bytes; i += 4) std::reverse(picture.pixels + i, picture.pixels + i + 4);
    }
    return picture;
  }

  std::optional<CursorPicture> cursor() {
    if (!cursorImages_) return std::nullopt;
    auto reply = awaitReply(connection_, xcb_xfixes_get_cursor_image_reply, xcb_xfixes_get_cursor_image(connection_),
                            "Reading the pointer");
    if (!reply) return std::nullopt;
    const auto& image = **reply;
    std::size_t count = std::size_t(image.width) * image.height;
    if (count == 0 || std::size_t(xcb_xfixes_get_cursor_image_cursor_image_length(&image)) < count) return std::nullopt;
    const std::uint32_t* words = xcb_xfixes_get_cursor_image_cursor_image(&image);
    return CursorPicture{image.x - image.xhot, image.y - image.yhot, image.width, image.height,
                         std::vector<std::uint32_t>(words, words + count)};
  }

  XResult<std::vector<CaptureWindow>> clientWindows() {
    Atoms atoms = internAtoms();
    std::vector<xcb_window_t> candidates;
    bool fromWindowManager = false;
    if (auto stacking = windowListProperty(atoms.clientListStacking)) {
      candidates.assign(stacking->rbegin(), stacking->rend());
      fromWindowManager = true;
    } else if (auto clients = windowListProperty(atoms.clientList)) {
      candidates = std::move(*clients);
      fromWindowManager = true;
    } else {
      auto tree = awaitReply(connection_, xcb_query_tree_reply, xcb_query_tree(connection_, screen_->root),
                             "Listing the windows");
      if (!tree) return fail(tree.error());
      const xcb_window_t* children = xcb_query_tree_children(tree->get());
      int count = xcb_query_tree_children_length(tree->get());
      for (int i = count - 1; i >= 0; --i) candidates.push_back(children[i]);
    }

    std::vector<CaptureWindow> windows;
    for (xcb_window_t candidate : candidates) {
      auto placed = place(candidate);
      if (!placed) {
        if (placed.error().kind == FailureKind::lost) return fail(placed.error());
        continue;  // gone since the list was read
      }
      xcb_window_t client = candidate;
      if (!fromWindowManager) {
        if (!placed->viewable || !placed->inputOutput || placed->overrideRedirect) continue;
        client = clientOf(candidate, atoms.wmState);
        if (client != candidate) {
          placed = place(client);
          if (!placed) continue;
        }
      }
      if (isDesktop(client, atoms)) continue;
      windows.push_back(CaptureWindow{client, placed->frame});
    }
    return windows;
  }

  // The monitors, and the index of the primary one.
  std::pair<std::vector<CaptureScreen>, std::size_t> screens() {
    std::vector<CaptureScreen> screens;
    std::size_t primary = 0;
    if (randrMonitors_) {
      auto reply = awaitReply(connection_, xcb_randr_get_monitors_reply,
                              xcb_randr_get_monitors(connection_, screen_->root, 1), "Listing the monitors");
      if (reply) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply->get()); it.rem > 0;
             xcb_randr_monitor_info_next(&it)) {
          if (it.data->primary && primary == 0 && !screens.empty()) primary = screens.size();
          screens.push_back(CaptureScreen{
              Rect{double(it.data->x), double(it.data->y), double(it.data->width), double(it.data->height)}, 1});
        }
      }
    }
    if (screens.empty()) {
      screens.push_back(
          CaptureScreen{Rect{0, 0, double(screen_->width_in_pixels), double(screen_->height_in_pixels)}, 1});
      primary = 0;
    }
    return {std::move(screens), primary};
  }

 private:
  struct Atoms {
    xcb_atom_t clientListStacking = XCB_ATOM_NONE;
    xcb_atom_t clientList = XCB_ATOM_NONE;
    xcb_atom_t windowType = XCB_ATOM_NONE;
    xcb_atom_t windowTypeDesktop = XCB_ATOM_NONE;
    xcb_atom_t wmState = XCB_ATOM_NONE;
  };

  explicit XDisplay(xcb_connection_t* connection) : connection_(connection) {}

  void probeExtensions(bool useSharedMemory) {
    xcb_prefetch_extension_data(connection_, &xcb_composite_id);
    xcb_prefetch_extension_data(connection_, &xcb_shm_id);
    xcb_prefetch_extension_data(connection_, &xcb_xfixes_id);
    xcb_prefetch_extension_data(connection_, &xcb_randr_id);
    auto present = [&](xcb_extension_t* extension) {
      const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection_, extension);
      return data && data->present;
    };
    if (present(&xcb_composite_id)) {
      auto version = awaitReply(connection_, xcb_composite_query_version_reply,
                                xcb_composite_query_version(connection_, 0, 4), "Composite");
      // NameWindowPixmap came with 0.2.
      composite_ = version && ((*version)->major_version > 0 || (*version)->minor_version >= 2);
    }
    if (useSharedMemory && present(&xcb_shm_id)) {
      auto version =
          awaitReply(connection_, xcb_shm_query_version_reply, xcb_shm_query_version(connection_), "MIT-SHM");
      useSharedMemory_ = version.ok();
    }
    if (present(&xcb_xfixes_id)) {
      auto version = awaitReply(connection_, xcb_xfixes_query_version_reply,
                                xcb_xfixes_query_version(connection_, 4, 0), "XFIXES");
      cursorImages_ = version && (*version)->major_version >= 1;
    }
    if (present(&xcb_randr_id)) {
      auto version =
          awaitReply(connection_, xcb_randr_query_version_reply, xcb_randr_query_version(connection_, 1, 5), "RandR");
      randrMonitors_ = version && ((*version)->major_version > 1 || (*version)->minor_version >= 5);
    }
  }

  bool hasReadableLayout(const WindowPlace& place) const {
    if (place.depth != 24 && place.depth != 32) return false;
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    bool fourBytes = false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
      if (it.data->depth == place.depth) fourBytes = it.data->bits_per_pixel == 32;
    }
    if (!fourBytes) return false;
    for (auto depths = xcb_screen_allowed_depths_iterator(screen_); depths.rem > 0; xcb_depth_next(&depths)) {
      for (auto it = xcb_depth_visuals_iterator(depths.data); it.rem > 0; xcb_visualtype_next(&it)) {
        if (it.data->visual_id != place.visual) continue;
        return it.data->red_mask == 0xff0000 && it.data->green_mask == 0xff00 && it.data->blue_mask == 0xff;
      }
    }
    return false;
  }

  // A segment of at least `bytes` the server has attached; false (and GetImage from then on) when
  // shared memory cannot be set up, as with a display on another machine.
  bool ensureSegment(std::size_t bytes) {
    if (segmentAddress_ && segmentSize_ >= bytes) return true;
    releaseSegment();
    std::size_t size = (bytes + kSegmentGranularity - 1) / kSegmentGranularity * kSegmentGranularity;
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) {
      useSharedMemory_ = false;
      return false;
    }
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      useSharedMemory_ = false;
      return false;
    }
    xcb_shm_seg_t segment = xcb_generate_id(connection_);
    auto attached = checkRequest(connection_, xcb_shm_attach_checked(connection_, segment, id, 0), "MIT-SHM attach");
    // Both sides are attached (or the server failed to): the segment goes once both detach.
    shmctl(id, IPC_RMID, nullptr);
    if (!attached) {
      shmdt(address);
      useSharedMemory_ = false;
      return false;
    }
    segment_ = segment;
    segmentAddress_ = address;
    segmentSize_ = size;
    return true;
  }

  void releaseSegment() {
    if (!segmentAddress_) return;
    if (!isBroken()) {
      xcb_shm_detach(connection_, segment_);
      xcb_flush(connection_);
    }
    shmdt(segmentAddress_);
    segmentAddress_ = nullptr;
    segmentSize_ = 0;
  }

  Atoms internAtoms() {
    auto intern = [&](std::string_view name) {
      return xcb_intern_atom(connection_, 1, static_cast<std::uint16_t>(name.size()), name.data());
    };
    xcb_intern_atom_cookie_t cookies[] = {intern("_NET_CLIENT_LIST_STACKING"), intern("_NET_CLIENT_LIST"),
                                          intern("_NET_WM_WINDOW_TYPE"), intern("_NET_WM_WINDOW_TYPE_DESKTOP"),
                                          intern("WM_STATE")};
    xcb_atom_t values[std::size(cookies)] = {};
    for (std::size_t i = 0; i < std::size(cookies); ++i) {
      auto reply = awaitReply(connection_, xcb_intern_atom_reply, cookies[i], "Looking up an atom");
      if (reply) values[i] = (*reply)->atom;
    }
    return Atoms{values[0], values[1], values[2], values[3], values[4]};
  }

  XPtr<xcb_get_property_reply_t> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    if (name == XCB_ATOM_NONE) return nullptr;
    auto reply = awaitReply(connection_, xcb_get_property_reply,
                            xcb_get_property(connection_, 0, window, name, type, 0, 1u << 16), "Reading a property");
    if (!reply || (*reply)->type == XCB_ATOM_NONE) return nullptr;
    return std::move(*reply);
  }

  std::optional<std::vector<xcb_window_t>> windowListProperty(xcb_atom_t name) {
    auto reply = property(screen_->root, name, XCB_ATOM_WINDOW);
    if (!reply || reply->format != 32 || reply->type != XCB_ATOM_WINDOW) return std::nullopt;
    const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
    int count = xcb_get_property_value_length(reply.get()) / 4;
    return std::vector<xcb_window_t>(ids, ids + count);
  }

  bool hasProperty(xcb_window_t window, xcb_atom_t name) {
    return property(window, name, XCB_GET_PROPERTY_TYPE_ANY) != nullptr;
  }

  // Under a window manager that lists no clients, the client is the frame's descendant with WM_STATE.
  xcb_window_t clientOf(xcb_window_t topLevel, xcb_atom_t wmState) {
    if (wmState == XCB_ATOM_NONE || hasProperty(topLevel, wmState)) return topLevel;
    auto tree =
        awaitReply(connection_, xcb_query_tree_reply, xcb_query_tree(connection_, topLevel), "Listing child windows");
    if (!tree) return topLevel;
    const xcb_window_t* children = xcb_query_tree_children(tree->get());
    int count = xcb_query_tree_children_length(tree->get());
    for (int i = count - 1; i >= 0; --i) {
      if (hasProperty(children[i], wmState)) return children[i];
    }
    return topLevel;
  }

  bool isDesktop(xcb_window_t window, const Atoms& atoms) {
    if (atoms.windowTypeDesktop == XCB_ATOM_NONE) return false;
    auto reply = property(window, atoms.windowType, XCB_ATOM_ATOM);
    if (!reply || reply->format != 32) return false;
    const auto* types = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    int count = xcb_get_property_value_length(reply.get()) / 4;
    return std::find(types, types + count, atoms.windowTypeDesktop) != types + count;
  }

  xcb_connection_t* connection_;
  xcb_screen_t* screen_ = nullptr;
  bool composite_ = false;
  bool useSharedMemory_ = false;
  bool cursorImages_ = false;
  bool randrMonitors_ = false;
  xcb_shm_seg_t segment_ = 0;
  void* segmentAddress_ = nullptr;
  std::size_t segmentSize_ = 0;
  XPtr<xcb_get_image_reply_t> lastImage_;
};

// Draws the pointer over the window's pixels, where the two overlap.
void drawCursor(RawPicture& picture, const WindowPlace& place, const CursorPicture& cursor) {
  const auto originX = static_cast<std::int32_t>(place.frame.x);
  const auto originY = static_cast<std::int32_t>(place.frame.y);
  for (std::int32_t cy = 0; cy < cursor.height; ++cy) {
    std::int32_t y = cursor.y + cy - originY;
    if (y < 0 || y >= picture.height) continue;
    std::uint8_t* row = picture.pixels + std::size_t(y) * picture.bytesPerRow;
    for (std::int32_t cx = 0; cx < cursor.width; ++cx) {
      std::int32_t x = cursor.x + cx - originX;
      if (x < 0 || x >= picture.width) continue;
      std::uint32_t source = cursor.argb[std::size_t(cy) * cursor.width + cx];
      unsigned alpha = source >> 24;
      if (alpha == 0) continue;
      std::uint8_t* pixel = row + std::size_t(x) * 4;
      const unsigned sourceChannels[4] = {source & 0xff, (source >> 8) & 0xff, (source >> 16) & 0xff, alpha};
      for (int c = 0; c < 4; ++c) {
        pixel[c] =
            static_cast<std::uint8_t>(std::min(255u, sourceChannels[c] + (pixel[c] * (255 - alpha) + 127) / 255));
      }
    }
  }
}

struct RenderedPicture {
  Image image;
  CaptureFrameInfo info;
};

CaptureFrameInfo frameInfoFor(const WindowPlace& place, const Rect& content, double contentScale) {
  CaptureFrameInfo info;
  info.status = static_cast<std::int64_t>(CaptureFrameStatus::complete);
  info.contentRect = content;
  info.contentScale = contentScale;
  info.scaleFactor = 1;
  info.boundingRect = content;
  info.screenRect = place.frame;
  info.displayTimeNanoseconds = systemClock().uptimeNanoseconds();
  return info;
}

// The window's pixels rendered as the configuration asks; `picture` is changed in place.
Result<RenderedPicture, CaptureSourceError> render(RawPicture& picture, const WindowPlace& place,
                                                   const std::optional<CursorPicture>& cursor,
                                                   const CaptureStreamConfiguration& configuration) {
  if (!isValidConfiguration(configuration)) return fail(invalidConfigurationError(configuration));
  const bool opaque = !picture.hasAlpha || configuration.shouldBeOpaque;
  if (opaque) {
    for (std::int32_t y = 0; y < picture.height; ++y) {
      std::uint8_t* row = picture.pixels + std::size_t(y) * picture.bytesPerRow;
      for (std::int32_t x = 0; x < picture.width; ++x) row[std::size_t(x) * 4 + 3] = 255;
    }
  }
  if (cursor) drawCursor(picture, place, *cursor);

  const std::int32_t width = configuration.width;
  const std::int32_t height = configuration.height;
  const std::size_t bytesPerRow = std::size_t(width) * 4;

  const double scaleX = double(width) / picture.width;
  const double scaleY = double(height) / picture.height;
  std::int32_t contentX = 0;
  std::int32_t contentY = 0;
  std::int32_t contentWidth = width;
  std::int32_t contentHeight = height;
  // Never scaled up: a window smaller than the picture (below the smallest configuration, or
  // while a resize waits for its new configuration) is drawn 1:1 and centred, so its frame
  // information names its true rectangle.
  double contentScale = std::min({scaleX, scaleY, 1.0});
  if (!configuration.scalesToFit) {
    contentWidth = std::min(width, picture.width);
    contentHeight = std::min(height, picture.height);
    contentScale = 1;
  } else if (configuration.preservesAspectRatio) {
    contentWidth =
        std::clamp<std::int32_t>(static_cast<std::int32_t>(std::lround(picture.width * contentScale)), 1, width);
    contentHeight =
        std::clamp<std::int32_t>(static_cast<std::int32_t>(std::lround(picture.height * contentScale)), 1, height);
    contentX = (width - contentWidth) / 2;
    contentY = (height - contentHeight) / 2;
  }
  // The usual case, a window the size of the picture, is one copy out of the reused pixel store;
  // only a picture with room around the window needs clearing first.
  const bool wholePicture = picture.width == width && picture.height == height && contentWidth == width &&
                            contentHeight == height && picture.bytesPerRow == bytesPerRow;
  if (wholePicture) {
    RenderedPicture rendered;
    rendered.image = Image::makeBGRA(
        width, height, std::vector<std::uint8_t>(picture.pixels, picture.pixels + bytesPerRow * std::size_t(height)));
    rendered.info = frameInfoFor(place, Rect{0, 0, double(width), double(height)}, 1);
    return rendered;
  }
  std::vector<std::uint8_t> bytes(bytesPerRow * std::size_t(height), 0);
  if (configuration.shouldBeOpaque) {
    for (std::size_t i = 3; i < bytes.size(); i += 4) bytes[i] = 255;
  }
  std::uint8_t* target = bytes.data() + std::size_t(contentY) * bytesPerRow + std::size_t(contentX) * 4;
  int status = 0;
  if (!configuration.scalesToFit) {
    status = libyuv::ARGBCopy(picture.pixels, static_cast<int>(picture.bytesPerRow), target,
                              static_cast<int>(bytesPerRow), contentWidth, contentHeight);
  } else {
    status = libyuv::ARGBScale(picture.pixels, static_cast<int>(picture.bytesPerRow), picture.width, picture.height,
                               target, static_cast<int>(bytesPerRow), contentWidth, contentHeight, libyuv::kFilterBox);
  }
  if (status != 0) return fail(plainError(EIO, "The window's picture could not be scaled."));
  if (configuration.scalesToFit && (contentWidth != picture.width || contentHeight != picture.height)) {
    // The ARGB filters weigh neighbours out of 127 instead of 128, which turns an opaque 255 into
    // 253: an opaque window would look translucent to everything that reads its alpha. The alpha is
    // redone exactly: set for opaque windows, scaled as a plane of its own for the others.
    if (opaque) {
      for (std::int32_t y = 0; y < contentHeight; ++y) {
        std::uint8_t* row = target + std::size_t(y) * bytesPerRow;
        for (std::int32_t x = 0; x < contentWidth; ++x) row[std::size_t(x) * 4 + 3] = 255;
      }
    } else {
      std::vector<std::uint8_t> alpha(std::size_t(picture.width) * std::size_t(picture.height));
      std::vector<std::uint8_t> scaledAlpha(std::size_t(contentWidth) * std::size_t(contentHeight));
      status = libyuv::ARGBExtractAlpha(picture.pixels, static_cast<int>(picture.bytesPerRow), alpha.data(),
                                        picture.width, picture.width, picture.height);
      if (status == 0) {
        libyuv::ScalePlane(alpha.data(), picture.width, picture.width, picture.height, scaledAlpha.data(), contentWidth,
                           contentWidth, contentHeight, libyuv::kFilterBilinear);
        status = libyuv::ARGBCopyYToAlpha(scaledAlpha.data(), contentWidth, target, static_cast<int>(bytesPerRow),
                                          contentWidth, contentHeight);
      }
      if (status != 0) return fail(plainError(EIO, "The window's picture could not be scaled."));
    }
  }

  RenderedPicture rendered;
  rendered.image = Image::makeBGRA(width, height, std::move(bytes));
  rendered.info = frameInfoFor(
      place, Rect{double(contentX), double(contentY), double(contentWidth), double(contentHeight)}, contentScale);
  return rendered;
}

// A picture of the window, once; redirects it first. A window resized between reading its size and
// its pixels is read again.
Result<RenderedPicture, CaptureSourceError> captureOnce(XDisplay& display, xcb_window_t window,
                                                        const CaptureStreamConfiguration& configuration) {
  if (!isValidConfiguration(configuration)) return fail(invalidConfigurationError(configuration));
  for (int attempt = 0;; ++attempt) {
    auto placed = display.place(window);
    if (!placed) return fail(placed.error().error);
    if (!placed->viewable) {
      return fail(plainError(kBadMatch, "The window is not shown, so it has no picture."));
    }
    if (auto redirected = display.redirect(window); !redirected) return fail(redirected.error().error);
    auto picture = display.grab(window, *placed);
    if (!picture) {
      if (picture.error().kind == FailureKind::notShown && attempt == 0) continue;
      return fail(picture.error().error);
    }
    std::optional<CursorPicture> cursor;
    if (configuration.showsCursor) cursor = display.cursor();
    return render(*picture, *placed, cursor, configuration);
  }
}

double frameInterval(const CaptureStreamConfiguration& configuration) {
  double interval = 0;
  if (configuration.minimumFrameIntervalValue > 0 && configuration.minimumFrameIntervalTimescale > 0) {
    interval = double(configuration.minimumFrameIntervalValue) / configuration.minimumFrameIntervalTimescale;
  }
  return std::isfinite(interval) ? std::max(interval, kShortestFrameInterval) : kShortestFrameInterval;
}

// Counts one posted sample until its task has run, or was dropped by a queue that shut down.
class InFlightSample {
 public:
  explicit InFlightSample(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) { ++*count_; }
  ~InFlightSample() { finish(); }
  InFlightSample(const InFlightSample&) = delete;
  InFlightSample& operator=(const InFlightSample&) = delete;
  void finish() {
    if (!finished_.exchange(true)) --*count_;
  }

 private:
  std::shared_ptr<std::atomic<int>> count_;
  std::atomic<bool> finished_{false};
};

// A stream of one window: its own display connection, and a worker thread that runs every
// operation and the frame ticks, so they never overlap.
class X11CaptureStream final : public CaptureStream, public std::enable_shared_from_this<X11CaptureStream> {
 public:
  X11CaptureStream(std::string displayName, X11CaptureSource::Options options, CaptureContentFilter filter,
                   CaptureStreamConfiguration configuration, CaptureSource::StopHandler didStopWithError)
      : displayName_(std::move(displayName)),
        options_(options),
        filter_(filter),
        configuration_(configuration),
        stopHandler_(std::move(didStopWithError)),
        worker_(kStreamQueueLabel) {}

  ~X11CaptureStream() override {
    // Operations still queued complete with an error; the display connection (and with it the
    // redirection and the shared segment) goes with the members.
    worker_.shutdown();
  }

  Result<void, CaptureSourceError> addOutput(std::shared_ptr<Executor> queue, SampleHandler handler) override {
    if (!queue || !handler) return fail(plainError(EINVAL, "An output needs a queue and a handler."));
    std::lock_guard lock(outputMutex_);
    if (handler_) return fail(plainError(EEXIST, "The stream already has an output."));
    queue_ = std::move(queue);
    handler_ = std::move(handler);
    return {};
  }

  Result<void, CaptureSourceError> removeOutput() override {
    std::lock_guard lock(outputMutex_);
    if (!handler_) return fail(plainError(ENOENT, "The stream has no output."));
    queue_.reset();
    handler_ = nullptr;
    return {};
  }

  void startCapture(Completion completion) override {
    onWorker(std::move(completion), [](X11CaptureStream& self) { return self.start(); });
  }

  void stopCapture(Completion completion) override {
    onWorker(std::move(completion), [](X11CaptureStream& self) {
      self.halt();
      return Result<void, CaptureSourceError>{};
    });
  }

  void updateContentFilter(CaptureContentFilter filter, Completion completion) override {
    onWorker(std::move(completion), [filter](X11CaptureStream& self) { return self.retarget(filter); });
  }

  void updateConfiguration(CaptureStreamConfiguration configuration, Completion completion) override {
    onWorker(std::move(completion), [configuration](X11CaptureStream& self) -> Result<void, CaptureSourceError> {
      if (!isValidConfiguration(configuration)) return fail(invalidConfigurationError(configuration));
      self.configuration_ = configuration;
      return {};
    });
  }

 private:
  template <class Work>
  void onWorker(Completion completion, Work work) {
    worker_.post([weak = weak_from_this(), completion = std::move(completion), work = std::move(work)] {
      auto self = weak.lock();
      if (!self) {
        completion(fail(plainError(ECANCELED, "The capture stream was released.")));
        return;
      }
      Result<void, CaptureSourceError> outcome = work(*self);
      completion(std::move(outcome));
    });
  }

  xcb_window_t window() const { return filter_.windowID; }

  Result<XDisplay*, CaptureSourceError> connection() {
    if (!display_ || display_->isBroken()) {
      redirectedWindow_.reset();
      display_.reset();
      auto opened = XDisplay::open(displayName_, options_.useSharedMemory);
      if (!opened) return fail(opened.error());
      display_ = std::move(*opened);
    }
    return display_.get();
  }

  Result<void, CaptureSourceError> start() {
    if (capturing_) return {};
    if (!isValidConfiguration(configuration_)) return fail(invalidConfigurationError(configuration_));
    auto display = connection();
    if (!display) return fail(display.error());
    if (auto placed = (*display)->place(window()); !placed) return fail(placed.error().error);
    if (auto redirected = (*display)->redirect(window()); !redirected) return fail(redirected.error().error);
    redirectedWindow_ = window();
    capturing_ = true;
    lastPosted_.reset();
    lastPostTime_.reset();
    scheduleTick(0);
    return {};
  }

  void halt() {
    capturing_ = false;
    tick_.cancel();
    if (display_ && redirectedWindow_) display_->unredirect(*redirectedWindow_);
    redirectedWindow_.reset();
  }

  Result<void, CaptureSourceError> retarget(const CaptureContentFilter& filter) {
    if (filter.windowID == window()) {
      filter_ = filter;
      return {};
    }
    auto display = connection();
    if (!display) return fail(display.error());
    if (auto placed = (*display)->place(filter.windowID); !placed) return fail(placed.error().error);
    if (capturing_) {
      if (auto redirected = (*display)->redirect(filter.windowID); !redirected) return fail(redirected.error().error);
      if (redirectedWindow_) (*display)->unredirect(*redirectedWindow_);
      redirectedWindow_ = filter.windowID;
    }
    filter_ = filter;
    lastPosted_.reset();
    return {};
  }

  void stopWithError(CaptureSourceError error) {
    halt();
    CaptureSource::StopHandler handler = std::move(stopHandler_);
    stopHandler_ = nullptr;
    if (handler) handler(std::move(error));
  }

  void scheduleTick(double seconds) {
    tick_ = worker_.postAfter(seconds, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->tick();
    });
  }

  // The next tick comes one frame interval after this one began and after the last sample posted.
  void scheduleNextTick(SteadyClock::time_point began) {
    auto interval =
        std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(frameInterval(configuration_)));
    SteadyClock::time_point due = began + interval;
    if (lastPostTime_) due = std::max(due, *lastPostTime_ + interval);
    scheduleTick(std::chrono::duration<double>(due - SteadyClock::now()).count());
  }

  void tick() {
    if (!capturing_) return;
    const SteadyClock::time_point began = SteadyClock::now();
    XDisplay& display = *display_;
    display.drainEvents();
    auto placed = display.place(window());
    if (!placed) {
      if (placed.error().kind == FailureKind::gone || placed.error().kind == FailureKind::lost) {
        stopWithError(placed.error().error);
        return;
      }
      scheduleNextTick(began);
      return;
    }
    if (!placed->viewable || !hasRoomForSample()) {
      scheduleNextTick(began);
      return;
    }
    auto picture = display.grab(window(), *placed);
    if (!picture) {
      if (picture.error().kind == FailureKind::gone || picture.error().kind == FailureKind::lost) {
        stopWithError(picture.error().error);
        return;
      }
      scheduleNextTick(began);
      return;
    }
    std::optional<CursorPicture> cursor;
    if (configuration_.showsCursor) cursor = display.cursor();
    auto rendered = render(*picture, *placed, cursor, configuration_);
    if (rendered && !isLastPosted(*rendered)) post(std::move(*rendered));
    scheduleNextTick(began);
  }

  bool hasRoomForSample() {
    std::lock_guard lock(outputMutex_);
    return handler_ && *inFlight_ < std::clamp(configuration_.queueDepth, 1, 2);
  }

  bool isLastPosted(const RenderedPicture& rendered) const {
    if (!lastPosted_) return false;
    const CaptureFrameInfo& last = lastPosted_->info;
    return last.screenRect == rendered.info.screenRect && last.contentRect == rendered.info.contentRect &&
           lastPosted_->image.width == rendered.image.width && lastPosted_->image.height == rendered.image.height &&
           *lastPosted_->image.pixels == *rendered.image.pixels;
  }

  void post(RenderedPicture rendered) {
    std::lock_guard lock(outputMutex_);
    if (!handler_) return;
    CaptureSample sample{rendered.image, rendered.info};
    // Queues never run a task inside post, so posting under the lock cannot re-enter it.
    queue_->post([handler = handler_, sample = std::move(sample),
                  token = std::make_shared<InFlightSample>(inFlight_)]() mutable {
      handler(std::move(sample));
      token->finish();
    });
    lastPosted_ = std::move(rendered);
    lastPostTime_ = SteadyClock::now();
  }

  const std::string displayName_;
  const X11CaptureSource::Options options_;

  // Touched only on the worker.
  std::unique_ptr<XDisplay> display_;
  CaptureContentFilter filter_;
  CaptureStreamConfiguration configuration_;
  CaptureSource::StopHandler stopHandler_;
  bool capturing_ = false;
  std::optional<xcb_window_t> redirectedWindow_;
  TaskHandle tick_;
  std::optional<RenderedPicture> lastPosted_;
  std::optional<SteadyClock::time_point> lastPostTime_;

  std::mutex outputMutex_;
  std::shared_ptr<Executor> queue_;
  SampleHandler handler_;
  // Shared with the posted samples, which may outlive the stream.
  std::shared_ptr<std::atomic<int>> inFlight_ = std::make_shared<std::atomic<int>>(0);

  // Last: shut down first, while everything its tasks touch still exists.
  SerialQueue worker_;
};

}  // namespace

// The source's own display connection, for the window list, the screens and stills. Stills leave
// their window redirected on it, so a later picture of a covered window is whole.
class X11SourceCore {
 public:
  X11SourceCore(std::string displayName, X11CaptureSource::Options options)
      : displayName(std::move(displayName)), options(options) {}

  // Call with `mutex` held.
  Result<XDisplay*, CaptureSourceError> connection() {
    if (!display || display->isBroken()) {
      display.reset();
      auto opened = XDisplay::open(displayName, options.useSharedMemory);
      if (!opened) return fail(opened.error());
      display = std::move(*opened);
    }
    display->drainEvents();
    return display.get();
  }

  const std::string displayName;
  const X11CaptureSource::Options options;
  std::mutex mutex;
  std::unique_ptr<XDisplay> display;
};

X11CaptureSource::X11CaptureSource(std::string displayName) : X11CaptureSource(std::move(displayName), Options{}) {}

X11CaptureSource::X11CaptureSource(std::string displayName, Options options)
    : core_(std::make_shared<X11SourceCore>(std::move(displayName), options)),
      queue_(std::make_unique<SerialQueue>(kSourceQueueLabel)) {}

X11CaptureSource::~X11CaptureSource() = default;

void X11CaptureSource::shareableWindows(
    std::function<void(Result<std::vector<CaptureWindow>, CaptureSourceError>)> completion) {
  queue_->post([core = core_, completion = std::move(completion)] {
    Result<std::vector<CaptureWindow>, CaptureSourceError> outcome = [&]() -> decltype(outcome) {
      std::lock_guard lock(core->mutex);
      auto display = core->connection();
      if (!display) return fail(display.error());
      auto windows = (*display)->clientWindows();
      if (!windows) return fail(windows.error().error);
      return std::move(*windows);
    }();
    completion(std::move(outcome));
  });
}

std::vector<CaptureScreen> X11CaptureSource::screens() {
  std::lock_guard lock(core_->mutex);
  auto display = core_->connection();
  if (!display) return {};
  return (*display)->screens().first;
}

std::optional<CaptureScreen> X11CaptureSource::mainScreen() {
  std::lock_guard lock(core_->mutex);
  auto display = core_->connection();
  if (!display) return std::nullopt;
  auto [screens, primary] = (*display)->screens();
  return screens.at(primary);
}

CaptureContentFilter X11CaptureSource::makeWindowFilter(const CaptureWindow& window) {
  return CaptureContentFilter{window.windowID, Rect{0, 0, window.frame.width, window.frame.height}, 1};
}

std::shared_ptr<CaptureStream> X11CaptureSource::makeStream(const CaptureContentFilter& filter,
                                                            const CaptureStreamConfiguration& configuration,
                                                            StopHandler didStopWithError) {
  return std::make_shared<X11CaptureStream>(core_->displayName, core_->options, filter, configuration,
                                            std::move(didStopWithError));
}

void X11CaptureSource::captureImage(const CaptureContentFilter& filter, const CaptureStreamConfiguration& configuration,
                                    std::function<void(Result<Image, CaptureSourceError>)> completion) {
  queue_->post([core = core_, filter, configuration, completion = std::move(completion)] {
    Result<Image, CaptureSourceError> outcome = [&]() -> decltype(outcome) {
      std::lock_guard lock(core->mutex);
      auto display = core->connection();
      if (!display) return fail(display.error());
      auto rendered = captureOnce(**display, filter.windowID, configuration);
      if (!rendered) return fail(rendered.error());
      return std::move(rendered->image);
    }();
    completion(std::move(outcome));
  });
}

}  // namespace quillmere
