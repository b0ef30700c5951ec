#include "platform/linux/X11CaptureSource.h"

#include <fmt/format.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "base/Clock.h"
#include "base/FrameMemory.h"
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
  static constexpr std::string_view names[] =
      {"",          "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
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

bool rectsOverlap(const Rect& a, const Rect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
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

// Rows [first, first + count) of a window's pixels.
struct RowSpan {
  std::int32_t first = 0;
  std::int32_t count = 0;
};

// A window's pixels as read, 4 bytes a pixel in memory order B, G, R, A (or X). Valid until the
// next read on the same display; a read of some rows leaves the others as the last read left them.
// `pixels` is the first of `rows`, the rows held: all of them, but for a band (see XDisplay::grab).
struct RawPicture {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::size_t bytesPerRow = 0;
  std::uint8_t* pixels = nullptr;
  bool hasAlpha = false;
  RowSpan rows{0, height};
};

// The pointer's picture, premultiplied ARGB words, placed by its top-left corner in root coordinates.
struct CursorPicture {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint32_t> argb;
  std::uint32_t serial = 0;  // changes with the pointer's shape

  bool sameAs(const CursorPicture& other) const {
    return x == other.x && y == other.y && width == other.width && height == other.height && serial == other.serial;
  }
  Rect frame() const { return Rect{double(x), double(y), double(width), double(height)}; }
};

// What the events since the last look said about the streamed window and its neighbours.
struct EventSummary {
  std::optional<Rect> damaged;  // the bounding box, in the window's coordinates, of what was drawn into it
  bool neighbourhood = false;   // a window was mapped, unmapped, moved, restacked or reparented
};

Rect unitedRect(const std::optional<Rect>& a, const Rect& b) {
  if (!a) return b;
  const double left = std::min(a->x, b.x);
  const double top = std::min(a->y, b.y);
  const double right = std::max(a->x + a->width, b.x + b.width);
  const double bottom = std::max(a->y + a->height, b.y + b.height);
  return Rect{left, top, right - left, bottom - top};
}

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

// Memory shared with the display and attached on its side: a read can land in it directly.
struct SharedSegment {
  xcb_shm_seg_t segment = 0;
  std::uint8_t* address = nullptr;
  std::size_t size = 0;
};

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
  int descriptor() const { return xcb_get_file_descriptor(connection_); }

  // A read of where the window is, asked for now and taken with awaitPlace, so that other requests
  // can share its round trip.
  struct PlaceRequest {
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t translate;
    xcb_get_window_attributes_cookie_t attributes;
  };

  PlaceRequest requestPlace(xcb_window_t window) {
    return {xcb_get_geometry(connection_, window), xcb_translate_coordinates(connection_, window, screen_->root, 0, 0),
            xcb_get_window_attributes(connection_, window)};
  }

  XResult<WindowPlace> place(xcb_window_t window) { return awaitPlace(requestPlace(window)); }

  XResult<WindowPlace> awaitPlace(const PlaceRequest& request) {
    auto geometry = awaitReply(connection_, xcb_get_geometry_reply, request.geometry, "Reading the window's size");
    auto translated = awaitReply(connection_, xcb_translate_coordinates_reply, request.translate,
                                 "Reading the window's position");
    auto attributes = awaitReply(connection_, xcb_get_window_attributes_reply, request.attributes,
                                 "Reading the window's attributes");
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
    auto redirected = checkRequest(connection_,
                                   xcb_composite_redirect_window_checked(connection_, window,
                                                                         XCB_COMPOSITE_REDIRECT_AUTOMATIC),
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

  // The window's pixels. `direct` reads the window itself, which must then lie wholly on screen (a
  // part covered by another window reads as that window); otherwise its own pixmap, which needs
  // the window redirected. `rows` narrows the read where the picture is kept in shared memory:
  // the other rows stay as the last read of the same window left them (see segmentGeneration).
  // A band read (`bandBytes` above zero) keeps only those rows, in a segment of that size, which
  // later bands of the same size reuse; without shared memory it holds every row all the same.
  // `into`, a segment of at least the picture's size from makeSharedSegment, takes the rows at
  // their own place instead of the connection's segment.
  XResult<RawPicture> grab(xcb_window_t window, const WindowPlace& place, bool direct,
                           std::optional<RowSpan> rows = std::nullopt, std::size_t bandBytes = 0,
                           const SharedSegment* into = nullptr) {
    if (!direct && !composite_) {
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
    const std::size_t rowBytes = std::size_t(width) * 4;
    const std::size_t bytes = rowBytes * std::size_t(height);
    RowSpan span = rows.value_or(RowSpan{0, height});
    span.first = std::clamp(span.first, 0, height);
    span.count = std::clamp(span.count, 0, height - span.first);
    const std::size_t spanBytes = rowBytes * std::size_t(span.count);
    if (into && into->size < bytes) return fail(otherFailure(EINVAL, "The frame is too small for the window."));
    bool band = bandBytes > 0 && !into;
    const bool viaSegment = into ||
                            (useSharedMemory_ && ensureSegment(band ? std::max(spanBytes, bandBytes) : bytes, band));
    if (!viaSegment) span = RowSpan{0, height};
    band = band && viaSegment;

    xcb_drawable_t drawable = window;
    std::int16_t originX = 0;
    std::int16_t originY = 0;
    std::optional<xcb_void_cookie_t> named;
    if (!direct) {
      drawable = xcb_generate_id(connection_);
      named = xcb_composite_name_window_pixmap_checked(connection_, window, drawable);
      originX = std::int16_t(place.border);
      originY = std::int16_t(place.border);
    }
    auto releasePixmap = [&]() -> XResult<void> {
      if (!named) return {};
      auto namedResult = checkRequest(connection_, *named, "Naming the window's pixmap");
      if (namedResult) xcb_free_pixmap(connection_, drawable);
      return namedResult;
    };
    RawPicture picture{width, height, rowBytes, nullptr, place.depth == 32};
    if (viaSegment) {
      auto cookie = xcb_shm_get_image(connection_, drawable, originX, std::int16_t(originY + span.first),
                                      std::uint16_t(width), std::uint16_t(span.count), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                      into ? into->segment : segment_,
                                      band ? 0 : std::uint32_t(rowBytes * std::size_t(span.first)));
      if (auto released = releasePixmap(); !released) {
        xcb_discard_reply(connection_, cookie.sequence);
        return fail(released.error());
      }
      auto reply = awaitReply(connection_, xcb_shm_get_image_reply, cookie, "Reading the window's pixels");
      if (!reply) return fail(reply.error());
      if ((*reply)->size < rowBytes * std::size_t(span.count)) {
        return fail(otherFailure(EIO, "The X display returned too few pixels."));
      }
      picture.pixels = into ? into->address : static_cast<std::uint8_t*>(segmentAddress_);
      if (band) picture.rows = span;
    } else {
      auto cookie = xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, originX, originY,
                                  std::uint16_t(width), std::uint16_t(height), ~0u);
      if (auto released = releasePixmap(); !released) {
        xcb_discard_reply(connection_, cookie.sequence);
        return fail(released.error());
      }
      auto reply = awaitReply(connection_, xcb_get_image_reply, cookie, "Reading the window's pixels");
      if (!reply) return fail(reply.error());
      if (std::size_t(xcb_get_image_data_length(reply->get())) < bytes) {
        return fail(otherFailure(EIO, "The X display returned too few pixels."));
      }
      lastImage_ = std::move(*reply);
      picture.pixels = xcb_get_image_data(lastImage_.get());
    }
    if (xcb_get_setup(connection_)->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST) {
      std::uint8_t* first = picture.pixels + rowBytes * std::size_t(span.first - picture.rows.first);
      std::uint8_t* end = first + rowBytes * std::size_t(span.count);
      for (std::uint8_t* pixel = first; pixel < end; pixel += 4) std::reverse(pixel, pixel + 4);
    }
    return picture;
  }

  // Gives the shared segment back, as after a still: the next read makes a new one.
  void releaseSharedSegment() { releaseSegment(); }

  // A segment of its own of at least `bytes`, attached on both sides and already marked for
  // removal, so that it goes once both detach, even if this process dies first. None (and GetImage
  // from then on) when shared memory cannot be set up, as with a display on another machine.
  std::optional<SharedSegment> makeSharedSegment(std::size_t bytes) {
    if (!useSharedMemory_) return std::nullopt;
    std::size_t size = (bytes + kSegmentGranularity - 1) / kSegmentGranularity * kSegmentGranularity;
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) {
      useSharedMemory_ = false;
      return std::nullopt;
    }
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      useSharedMemory_ = false;
      return std::nullopt;
    }
    xcb_shm_seg_t segment = xcb_generate_id(connection_);
    auto attached = checkRequest(connection_, xcb_shm_attach_checked(connection_, segment, id, 0), "MIT-SHM attach");
    shmctl(id, IPC_RMID, nullptr);
    if (!attached) {
      shmdt(address);
      useSharedMemory_ = false;
      return std::nullopt;
    }
    return SharedSegment{segment, static_cast<std::uint8_t*>(address), size};
  }

  // Ends the display's side of a segment from makeSharedSegment; ours goes with shmdt.
  void detachSegment(xcb_shm_seg_t segment) {
    if (isBroken()) return;
    xcb_shm_detach(connection_, segment);
    xcb_flush(connection_);
  }

  // Raised whenever the shared segment is made anew: rows read into an earlier one are gone.
  std::uint64_t segmentGeneration() const { return segmentGeneration_; }
  bool readsRowsApart() const { return useSharedMemory_; }

  // Damage tracking of a window, where the display has the Damage extension: the window gets a
  // damage object whose events tell the bounding box, in the window's coordinates, of what was
  // drawn into it since the last clearDamage (see drainEvents). Nothing (every picture counts as
  // changed) without it.
  std::optional<xcb_damage_damage_t> watchDamage(xcb_window_t window) {
    if (!damage_) return std::nullopt;
    xcb_damage_damage_t damage = xcb_generate_id(connection_);
    auto created = checkRequest(connection_,
                                xcb_damage_create_checked(connection_, damage, window,
                                                          XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX),
                                "Watching the window for changes");
    if (!created) return std::nullopt;
    return damage;
  }

  void unwatchDamage(xcb_damage_damage_t damage) {
    if (isBroken()) return;
    // Fails harmlessly (and is dropped by drainEvents) when the window, and its damage, are gone.
    xcb_damage_destroy(connection_, damage);
    xcb_flush(connection_);
  }

  // Starts the damage over empty, before a read of what it told: what is drawn from here on is
  // reported again, and what was drawn before is in the read.
  void clearDamage(xcb_damage_damage_t damage) { xcb_damage_subtract(connection_, damage, XCB_NONE, XCB_NONE); }

  // Events about the window's neighbours on screen (maps, moves, restacking of top-level windows,
  // and of the window itself), so that coverage is looked at again only when it may have changed.
  // `watch` false stops them.
  void watchNeighbourhood(xcb_window_t window, bool watch) {
    if (isBroken()) return;
    const std::uint32_t rootMask =
        watch ? std::uint32_t(XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY) : 0;
    const std::uint32_t windowMask = watch ? std::uint32_t(XCB_EVENT_MASK_STRUCTURE_NOTIFY) : 0;
    xcb_change_window_attributes(connection_, screen_->root, XCB_CW_EVENT_MASK, &rootMask);
    xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &windowMask);
    xcb_flush(connection_);
  }

  // Takes the events that arrived; errors of requests nobody waits for are dropped with them.
  EventSummary drainEvents() {
    EventSummary summary;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      const std::uint8_t type = event->response_type & 0x7f;
      if (damage_ && type == damageEventBase_ + XCB_DAMAGE_NOTIFY) {
        const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
        summary.damaged = unitedRect(summary.damaged, Rect{double(notify->area.x), double(notify->area.y),
                                                           double(notify->area.width), double(notify->area.height)});
      } else if (type == XCB_CONFIGURE_NOTIFY || type == XCB_MAP_NOTIFY || type == XCB_UNMAP_NOTIFY ||
                 type == XCB_REPARENT_NOTIFY || type == XCB_CIRCULATE_NOTIFY || type == XCB_DESTROY_NOTIFY) {
        summary.neighbourhood = true;
      }
      std::free(event);
    }
    return summary;
  }

  // Whether the window cannot be read from the screen as it is: some of it lies off screen, or a
  // shown window stacked above its top-level window overlaps it. Shapes count as their rectangles.
  XResult<bool> isCoveredOrOffScreen(xcb_window_t window, const WindowPlace& place) {
    auto rootGeometry = awaitReply(connection_, xcb_get_geometry_reply, xcb_get_geometry(connection_, screen_->root),
                                   "Reading the screen's size");
    if (!rootGeometry) return fail(rootGeometry.error());
    const Rect screen{0, 0, double((*rootGeometry)->width), double((*rootGeometry)->height)};
    const Rect& frame = place.frame;
    if (frame.x < screen.x || frame.y < screen.y || frame.x + frame.width > screen.width ||
        frame.y + frame.height > screen.height) {
      return true;
    }
    xcb_window_t topLevel = window;
    for (int depth = 0; depth < 64; ++depth) {
      auto tree = awaitReply(connection_, xcb_query_tree_reply, xcb_query_tree(connection_, topLevel),
                             "Finding the window's top-level window");
      if (!tree) return fail(tree.error());
      if ((*tree)->parent == screen_->root || (*tree)->parent == XCB_NONE) break;
      topLevel = (*tree)->parent;
    }
    auto siblings = awaitReply(connection_, xcb_query_tree_reply, xcb_query_tree(connection_, screen_->root),
                               "Listing the windows");
    if (!siblings) return fail(siblings.error());
    const xcb_window_t* children = xcb_query_tree_children(siblings->get());
    const int count = xcb_query_tree_children_length(siblings->get());
    const int own = int(std::find(children, children + count, topLevel) - children);
    // Bottom to top: only the windows after the top-level window's own place can cover it.
    std::vector<std::pair<xcb_get_window_attributes_cookie_t, xcb_get_geometry_cookie_t>> cookies;
    for (int i = own + 1; i < count; ++i) {
      cookies.emplace_back(xcb_get_window_attributes(connection_, children[i]),
                           xcb_get_geometry(connection_, children[i]));
    }
    bool covered = false;
    for (auto& [attributesCookie, geometryCookie] : cookies) {
      XPtr<xcb_get_window_attributes_reply_t> attributes(
          xcb_get_window_attributes_reply(connection_, attributesCookie, nullptr));
      XPtr<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(connection_, geometryCookie, nullptr));
      if (!attributes || !geometry || covered) continue;  // gone meanwhile, or already decided
      if (attributes->map_state != XCB_MAP_STATE_VIEWABLE || attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT)
        continue;
      const double outer = 2.0 * geometry->border_width;
      const Rect above{double(geometry->x), double(geometry->y), geometry->width + outer, geometry->height + outer};
      covered = rectsOverlap(above, frame);
    }
    if (isBroken()) return fail(lostFailure(connection_));
    return covered;
  }

  std::optional<CursorPicture> cursor() { return awaitCursor(requestCursor()); }

  // As with the place: asked for now, taken later (or given up with discardCursor).
  std::optional<xcb_xfixes_get_cursor_image_cookie_t> requestCursor() {
    if (!cursorImages_) return std::nullopt;
    return xcb_xfixes_get_cursor_image(connection_);
  }

  void discardCursor(const std::optional<xcb_xfixes_get_cursor_image_cookie_t>& request) {
    if (request) xcb_discard_reply(connection_, request->sequence);
  }

  std::optional<CursorPicture> awaitCursor(const std::optional<xcb_xfixes_get_cursor_image_cookie_t>& request) {
    if (!request) return std::nullopt;
    auto reply = awaitReply(connection_, xcb_xfixes_get_cursor_image_reply, *request, "Reading the pointer");
    if (!reply) return std::nullopt;
    const auto& image = **reply;
    std::size_t count = std::size_t(image.width) * image.height;
    if (count == 0 || std::size_t(xcb_xfixes_get_cursor_image_cursor_image_length(&image)) < count) return std::nullopt;
    const std::uint32_t* words = xcb_xfixes_get_cursor_image_cursor_image(&image);
    return CursorPicture{image.x - image.xhot,
                         image.y - image.yhot,
                         image.width,
                         image.height,
                         std::vector<std::uint32_t>(words, words + count),
                         image.cursor_serial};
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
          screens.push_back(CaptureScreen{Rect{double(it.data->x), double(it.data->y), double(it.data->width),
                                               double(it.data->height)},
                                          1});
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
    xcb_prefetch_extension_data(connection_, &xcb_damage_id);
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
      auto version = awaitReply(connection_, xcb_shm_query_version_reply, xcb_shm_query_version(connection_),
                                "MIT-SHM");
      useSharedMemory_ = version.ok();
    }
    bool xfixes = false;
    if (present(&xcb_xfixes_id)) {
      auto version = awaitReply(connection_, xcb_xfixes_query_version_reply,
                                xcb_xfixes_query_version(connection_, 4, 0), "XFIXES");
      cursorImages_ = version && (*version)->major_version >= 1;
      xfixes = version.ok();
    }
    // Damage asks its clients to have negotiated XFIXES first.
    if (xfixes && present(&xcb_damage_id)) {
      auto version = awaitReply(connection_, xcb_damage_query_version_reply,
                                xcb_damage_query_version(connection_, 1, 1), "DAMAGE");
      damage_ = version.ok();
      damageEventBase_ = xcb_get_extension_data(connection_, &xcb_damage_id)->first_event;
    }
    if (present(&xcb_randr_id)) {
      auto version = awaitReply(connection_, xcb_randr_query_version_reply, xcb_randr_query_version(connection_, 1, 5),
                                "RandR");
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

  // A segment of at least `bytes` the server has attached (`fitted`: not much more either); false
  // (and GetImage from then on) when shared memory cannot be set up, as with a display on another
  // machine.
  bool ensureSegment(std::size_t bytes, bool fitted = false) {
    if (segmentAddress_ && segmentSize_ >= bytes && !(fitted && segmentSize_ >= bytes + kSegmentGranularity)) {
      return true;
    }
    releaseSegment();
    auto made = makeSharedSegment(bytes);
    if (!made) return false;
    segment_ = made->segment;
    segmentAddress_ = made->address;
    segmentSize_ = made->size;
    ++segmentGeneration_;
    return true;
  }

  void releaseSegment() {
    if (!segmentAddress_) return;
    detachSegment(segment_);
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
    auto tree = awaitReply(connection_, xcb_query_tree_reply, xcb_query_tree(connection_, topLevel),
                           "Listing child windows");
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
  bool damage_ = false;
  std::uint8_t damageEventBase_ = 0;
  xcb_shm_seg_t segment_ = 0;
  std::uint64_t segmentGeneration_ = 0;
  void* segmentAddress_ = nullptr;
  std::size_t segmentSize_ = 0;
  XPtr<xcb_get_image_reply_t> lastImage_;
};

// Copies `bytes` of pixels (whole pixels) with every alpha made opaque, 16 bytes at a time: the
// one pass a picture of an opaque window takes between the display's memory and its frame.
void copyOpaque(std::uint8_t* target, const std::uint8_t* source, std::size_t bytes) {
  using Lanes = std::uint32_t __attribute__((vector_size(16)));
  constexpr Lanes kOpaque = {0xff000000u, 0xff000000u, 0xff000000u, 0xff000000u};
  std::size_t done = 0;
  for (; done + sizeof(Lanes) <= bytes; done += sizeof(Lanes)) {
    Lanes lanes;
    std::memcpy(&lanes, source + done, sizeof lanes);
    lanes |= kOpaque;
    std::memcpy(target + done, &lanes, sizeof lanes);
  }
  for (; done + 4 <= bytes; done += 4) {
    std::uint32_t pixel;
    std::memcpy(&pixel, source + done, 4);
    pixel |= 0xff000000u;
    std::memcpy(target + done, &pixel, 4);
  }
}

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
        pixel[c] = static_cast<std::uint8_t>(
            std::min(255u, sourceChannels[c] + (pixel[c] * (255 - alpha) + 127) / 255));
      }
    }
  }
}

struct RenderedPicture {
  Image image;
  CaptureFrameInfo info;
  bool isWholeWindow = false;  // the picture is the window's pixels 1:1, nothing around them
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

// The window's pixels rendered as the configuration asks, into a buffer from `pool`; `picture`
// is only read. `scratch` holds the window with the pointer drawn in when a picture is scaled.
Result<RenderedPicture, CaptureSourceError> render(const RawPicture& picture, const WindowPlace& place,
                                                   const std::optional<CursorPicture>& cursor,
                                                   const CaptureStreamConfiguration& configuration,
                                                   FrameBufferPool& pool, std::vector<std::uint8_t>& scratch) {
  if (!isValidConfiguration(configuration)) return fail(invalidConfigurationError(configuration));
  const bool opaque = !picture.hasAlpha || configuration.shouldBeOpaque;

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
    contentWidth = std::clamp<std::int32_t>(static_cast<std::int32_t>(std::lround(picture.width * contentScale)), 1,
                                            width);
    contentHeight = std::clamp<std::int32_t>(static_cast<std::int32_t>(std::lround(picture.height * contentScale)), 1,
                                             height);
    contentX = (width - contentWidth) / 2;
    contentY = (height - contentHeight) / 2;
  }
  auto buffer = pool.acquire(bytesPerRow * std::size_t(height));
  RawPicture target{width, height, bytesPerRow, buffer->data(), !opaque};

  // The usual case, a window the size of the picture, is one pass from the display's memory;
  // only a picture with room around the window needs clearing first.
  const bool wholePicture = picture.width == width && picture.height == height && contentWidth == width &&
                            contentHeight == height && picture.bytesPerRow == bytesPerRow;
  if (wholePicture) {
    if (opaque) {
      copyOpaque(buffer->data(), picture.pixels, buffer->size());
    } else {
      std::memcpy(buffer->data(), picture.pixels, buffer->size());
    }
    if (cursor) drawCursor(target, place, *cursor);
    RenderedPicture rendered;
    rendered.image = Image::makeBGRA(width, height, std::move(buffer));
    rendered.info = frameInfoFor(place, Rect{0, 0, double(width), double(height)}, 1);
    rendered.isWholeWindow = true;
    return rendered;
  }

  // The window's pixels stay as read, so the pointer goes into a copy of them.
  const std::uint8_t* source = picture.pixels;
  if (cursor && rectsOverlap(cursor->frame(), place.frame)) {
    scratch.resize(picture.bytesPerRow * std::size_t(picture.height));
    std::memcpy(scratch.data(), picture.pixels, scratch.size());
    RawPicture drawn = picture;
    drawn.pixels = scratch.data();
    drawCursor(drawn, place, *cursor);
    source = scratch.data();
  }
  std::memset(buffer->data(), 0, buffer->size());
  if (configuration.shouldBeOpaque) copyOpaque(buffer->data(), buffer->data(), buffer->size());
  std::uint8_t* content = buffer->data() + std::size_t(contentY) * bytesPerRow + std::size_t(contentX) * 4;
  int status = 0;
  if (!configuration.scalesToFit) {
    status = libyuv::ARGBCopy(source, static_cast<int>(picture.bytesPerRow), content, static_cast<int>(bytesPerRow),
                              contentWidth, contentHeight);
  } else {
    status = libyuv::ARGBScale(source, static_cast<int>(picture.bytesPerRow), picture.width, picture.height, content,
                               static_cast<int>(bytesPerRow), contentWidth, contentHeight, libyuv::kFilterBox);
  }
  if (status != 0) return fail(plainError(EIO, "The window's picture could not be scaled."));
  const bool scaled = configuration.scalesToFit && (contentWidth != picture.width || contentHeight != picture.height);
  if (opaque) {
    // The window's own alpha bytes are undefined for an opaque window, and the ARGB filters weigh
    // neighbours out of 127 instead of 128, which turns an opaque 255 into 253: either would make
    // an opaque window look translucent to everything that reads its alpha.
    for (std::int32_t y = 0; y < contentHeight; ++y) {
      std::uint8_t* row = content + std::size_t(y) * bytesPerRow;
      copyOpaque(row, row, std::size_t(contentWidth) * 4);
    }
  } else if (scaled) {
    // The alpha is scaled as a plane of its own, for the same reason.
    std::vector<std::uint8_t> alpha(std::size_t(picture.width) * std::size_t(picture.height));
    std::vector<std::uint8_t> scaledAlpha(std::size_t(contentWidth) * std::size_t(contentHeight));
    status = libyuv::ARGBExtractAlpha(source, static_cast<int>(picture.bytesPerRow), alpha.data(), picture.width,
                                      picture.width, picture.height);
    if (status == 0) {
      libyuv::ScalePlane(alpha.data(), picture.width, picture.width, picture.height, scaledAlpha.data(), contentWidth,
                         contentWidth, contentHeight, libyuv::kFilterBilinear);
      status = libyuv::ARGBCopyYToAlpha(scaledAlpha.data(), contentWidth, content, static_cast<int>(bytesPerRow),
                                        contentWidth, contentHeight);
    }
    if (status != 0) return fail(plainError(EIO, "The window's picture could not be scaled."));
  }

  RenderedPicture rendered;
  rendered.image = Image::makeBGRA(width, height, std::move(buffer));
  rendered.info = frameInfoFor(place,
                               Rect{double(contentX), double(contentY), double(contentWidth), double(contentHeight)},
                               contentScale);
  return rendered;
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

}  // namespace

// The source's own display connection, for the window list, the screens and stills. Stills leave
// their window redirected on it, so a later picture of a covered window is whole, until a stream
// of that window takes the redirection over.
class X11SourceCore {
 public:
  X11SourceCore(std::string displayName, X11CaptureSource::Options options)
      : displayName(std::move(displayName)), options(options) {}

  // Call with `mutex` held.
  Result<XDisplay*, CaptureSourceError> connection() {
    if (!display || display->isBroken()) {
      display.reset();
      stilled.clear();
      auto opened = XDisplay::open(displayName, options.useSharedMemory);
      if (!opened) return fail(opened.error());
      display = std::move(*opened);
    }
    display->drainEvents();
    return display.get();
  }

  // A picture of the window, once; redirects it first, for good. A window resized between reading
  // its size and its pixels is read again.
  Result<RenderedPicture, CaptureSourceError> captureOnce(xcb_window_t window,
                                                          const CaptureStreamConfiguration& configuration) {
    if (!isValidConfiguration(configuration)) return fail(invalidConfigurationError(configuration));
    std::lock_guard lock(mutex);
    auto opened = connection();
    if (!opened) return fail(opened.error());
    XDisplay& display = **opened;
    for (int attempt = 0;; ++attempt) {
      auto placed = display.place(window);
      if (!placed) return fail(placed.error().error);
      if (!placed->viewable) {
        return fail(plainError(kBadMatch, "The window is not shown, so it has no picture."));
      }
      if (auto redirected = display.redirect(window); !redirected) return fail(redirected.error().error);
      stilled.insert(window);
      auto picture = display.grab(window, *placed, false);
      if (!picture) {
        if (picture.error().kind == FailureKind::notShown && attempt == 0) continue;
        return fail(picture.error().error);
      }
      std::optional<CursorPicture> cursor;
      if (configuration.showsCursor) cursor = display.cursor();
      FrameBufferPool once(0);
      std::vector<std::uint8_t> scratch;
      auto rendered = render(*picture, *placed, cursor, configuration, once, scratch);
      // A still comes once a stream starts: a window's worth of shared memory is not kept for it.
      display.releaseSharedSegment();
      return rendered;
    }
  }

  // A stream of the window redirects it on its own connection now: the still's redirection goes,
  // so that the stream alone decides how the window is read.
  void handOverRedirection(xcb_window_t window) {
    std::lock_guard lock(mutex);
    if (!stilled.erase(window) || !display) return;
    display->unredirect(window);
  }

  const std::string displayName;
  const X11CaptureSource::Options options;
  std::mutex mutex;
  std::unique_ptr<XDisplay> display;
  // Windows a still redirected on `display`.
  std::set<xcb_window_t> stilled;
};

namespace {

// Frame buffers a stream keeps, in flight or waiting for reuse: the newest frame (kept for the
// comparison, and by the server for key-frame recovery), the one the encoder works on and one
// more on its way through the capture queue. A burst of more in flight costs an allocation rather
// than keeping that much memory (15 MB a buffer at 1440p).
constexpr std::size_t kKeptFrameBuffers = 3;
// A window repainted in at least this many of the last 32 frame intervals is read straight from
// the screen while nothing covers it; one repainted in at most kQuietRepaints goes back to being
// read from its own pixmap.
constexpr int kSteadyRepaints = 24;
constexpr int kQuietRepaints = 8;
// Rows apart of the first rows compared when looking for a change.
constexpr std::int32_t kSampledRowStep = 8;
// Damage covering any window.
constexpr Rect kEverything{0, 0, double(kLargestSide), double(kLargestSide)};
// A window read into its frame comes through shared memory in bands of at most this many bytes,
// so that no segment the size of a whole large window is kept beside the frames (a 1440p window
// takes four; a 720p one, one).
constexpr std::size_t kLargestBand = std::size_t{4} << 20;

// Frame buffers in memory shared with the display, so that a read lands in the frame itself, with
// no segment to stage it in and no copy. As with FrameBufferPool, a buffer comes back once the last
// holder of its frame lets go, on whatever thread that is, and at most `keptLimit` are kept, held
// or idle. The display's side of a buffer is ended on the stream's thread (the connection is used
// there alone): buffers given up elsewhere wait for drain, which `onRetired` is told to arrange.
class SharedFramePool {
 public:
  struct Frame {
    std::shared_ptr<const PixelBytes> bytes;
    SharedSegment segment;
  };

  explicit SharedFramePool(std::size_t keptLimit) : shelf_(std::make_shared<Shelf>()) { shelf_->keptLimit = keptLimit; }

  ~SharedFramePool() {
    std::vector<SharedSegment> idle;
    {
      std::lock_guard lock(shelf_->mutex);
      idle.swap(shelf_->idle);
    }
    // The display's side ends with the connection, which the stream closes with it.
    for (const SharedSegment& segment : idle) shmdt(segment.address);
  }

  SharedFramePool(const SharedFramePool&) = delete;
  SharedFramePool& operator=(const SharedFramePool&) = delete;

  // Called on any thread once a buffer given up waits for drain.
  void onRetired(std::function<void()> retired) {
    std::lock_guard lock(shelf_->mutex);
    shelf_->retired = std::move(retired);
  }

  // A buffer of `bytes` attached on `display`, whose connection is the `connection`th the stream
  // opened; none when shared memory cannot be used. A new size or connection lets go of the rest.
  std::optional<Frame> acquire(XDisplay& display, std::uint64_t connection, std::size_t bytes) {
    std::optional<SharedSegment> segment;
    {
      std::lock_guard lock(shelf_->mutex);
      if (shelf_->bytes != bytes || shelf_->connection != connection) {
        for (const SharedSegment& idle : shelf_->idle) retireLocked(*shelf_, idle, shelf_->connection);
        shelf_->idle.clear();
        // Segments of an earlier connection ended with it.
        if (shelf_->connection != connection) shelf_->detaching.clear();
        shelf_->bytes = bytes;
        shelf_->connection = connection;
        shelf_->out = 0;
      }
      if (!shelf_->idle.empty()) {
        segment = shelf_->idle.back();
        shelf_->idle.pop_back();
      }
    }
    drain(display);
    if (!segment) segment = display.makeSharedSegment(bytes);
    if (!segment) return std::nullopt;
    {
      std::lock_guard lock(shelf_->mutex);
      ++shelf_->out;
    }
    auto owner = std::shared_ptr<const void>(nullptr,
                                             [shelf = std::weak_ptr<Shelf>(shelf_), held = *segment, bytes,
                                              connection](const void*) { giveBack(shelf, held, bytes, connection); });
    return Frame{std::make_shared<const PixelBytes>(std::move(owner), segment->address, bytes), *segment};
  }

  // Ends the display's side of the buffers given up since the last drain.
  void drain(XDisplay& display) {
    std::vector<xcb_shm_seg_t> detaching;
    {
      std::lock_guard lock(shelf_->mutex);
      detaching.swap(shelf_->detaching);
    }
    for (xcb_shm_seg_t segment : detaching) display.detachSegment(segment);
  }

  // Lets go of the idle buffers, and of those still held as they come back, as when a stream stops.
  void trim(XDisplay* display) {
    {
      std::lock_guard lock(shelf_->mutex);
      for (const SharedSegment& idle : shelf_->idle) retireLocked(*shelf_, idle, shelf_->connection);
      shelf_->idle.clear();
      shelf_->bytes = 0;
      shelf_->out = 0;
    }
    if (display) drain(*display);
  }

 private:
  struct Shelf {
    std::mutex mutex;
    std::size_t keptLimit = 0;
    std::size_t bytes = 0;
    std::uint64_t connection = 0;
    std::size_t out = 0;  // handed out, of the current size and connection, not yet back
    std::vector<SharedSegment> idle;
    std::vector<xcb_shm_seg_t> detaching;  // ours detached, the display's side still to end
    std::function<void()> retired;
  };

  static void retireLocked(Shelf& shelf, const SharedSegment& segment, std::uint64_t connection) {
    shmdt(segment.address);
    if (connection == shelf.connection) shelf.detaching.push_back(segment.segment);
  }

  static void giveBack(const std::weak_ptr<Shelf>& weakShelf, const SharedSegment& segment, std::size_t bytes,
                       std::uint64_t connection) {
    auto shelf = weakShelf.lock();
    if (!shelf) {
      shmdt(segment.address);
      return;
    }
    std::function<void()> retired;
    {
      std::lock_guard lock(shelf->mutex);
      const bool current = bytes == shelf->bytes && connection == shelf->connection;
      if (current && shelf->out > 0) --shelf->out;
      if (current && shelf->out + shelf->idle.size() < shelf->keptLimit) {
        shelf->idle.push_back(segment);
        return;
      }
      retireLocked(*shelf, segment, connection);
      if (connection == shelf->connection) retired = shelf->retired;
    }
    if (retired) retired();
  }

  std::shared_ptr<Shelf> shelf_;
};

// A stream of one window: its own display connection, and a worker thread that runs every
// operation and the frame ticks, so they never overlap.
//
// Ticks come at a fixed cadence, one frame interval apart; a tick that finds nothing changed (no
// damage, no move, the pointer still) reads nothing, and waits for the first change until the
// next tick. A window is normally read from its own
// pixmap, which keeps it whole while covered; keeping it there costs the display a copy of every
// repaint, so a window that repaints nearly every frame is read straight from the screen while it
// is wholly shown and nothing covers it. Whatever it repaints while covered comes back with its
// next repaint, or with the redraw the display asks of it once it is redirected again.
class X11CaptureStream final : public CaptureStream, public std::enable_shared_from_this<X11CaptureStream> {
 public:
  X11CaptureStream(std::shared_ptr<X11SourceCore> core, CaptureContentFilter filter,
                   CaptureStreamConfiguration configuration, CaptureSource::StopHandler didStopWithError)
      : core_(std::move(core)),
        filter_(filter),
        configuration_(configuration),
        stopHandler_(std::move(didStopWithError)),
        worker_(kStreamQueueLabel) {}

  ~X11CaptureStream() override {
    // Operations still queued complete with an error; the display connection (and with it the
    // redirection and the shared segment) goes with the members. The watch on its descriptor goes
    // first, while the queue's io_context still exists, and leaves the descriptor to the connection.
    worker_.shutdown();
    if (connectionEvents_) connectionEvents_->release();
    connectionEvents_.reset();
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
      self.lastPosted_.reset();
      self.lastRead_.reset();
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
      stopAwaitingChange();
      if (connectionEvents_) connectionEvents_->release();
      connectionEvents_.reset();
      redirectedWindow_.reset();
      damage_.reset();
      display_.reset();
      auto opened = XDisplay::open(core_->displayName, core_->options.useSharedMemory);
      if (!opened) return fail(opened.error());
      display_ = std::move(*opened);
      ++connectionNumber_;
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
    beginWatching(**display);
    framePool_.onRetired([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->worker_.post([weak] {
        auto stream = weak.lock();
        if (stream && stream->display_) stream->framePool_.drain(*stream->display_);
      });
    });
    capturing_ = true;
    nextTickDue_ = SteadyClock::now();
    scheduleTick(0);
    return {};
  }

  void halt() {
    capturing_ = false;
    tick_.cancel();
    stopAwaitingChange();
    if (display_) endWatching(*display_);
    if (display_ && redirectedWindow_) display_->unredirect(*redirectedWindow_);
    redirectedWindow_.reset();
    // The frames of a stopped stream go back to the system as their holders let go.
    lastPosted_.reset();
    lastRead_.reset();
    pool_.trim();
    framePool_.trim(display_.get());
    if (display_) display_->releaseSharedSegment();
    scratch_ = {};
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
      endWatching(**display);
      if (redirectedWindow_) (*display)->unredirect(*redirectedWindow_);
      redirectedWindow_ = filter.windowID;
    }
    filter_ = filter;
    lastPosted_.reset();
    if (capturing_) beginWatching(**display);
    return {};
  }

  // The window is redirected on this connection: watch it, and start reading it from its pixmap.
  void beginWatching(XDisplay& display) {
    damage_ = display.watchDamage(window());
    display.watchNeighbourhood(window(), true);
    core_->handOverRedirection(window());
    readsDirectly_ = false;
    forgetPixels();
    // Everything counts as changed until the first read.
    pendingDamage_ = kEverything;
    repaints_ = 0;
    repaintedInSlot_ = false;
    coverage_.reset();
    knownPlace_.reset();
    lastCursor_.reset();
  }

  void endWatching(XDisplay& display) {
    if (damage_) display.unwatchDamage(*damage_);
    damage_.reset();
    display.watchNeighbourhood(window(), false);
    forgetPixels();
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

  // Ticks keep to a fixed grid, one frame interval apart; a tick that comes late, or runs long,
  // gives up the slots it missed rather than shifting the grid.
  void scheduleNextTick() {
    const auto interval = std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(frameInterval(configuration_)));
    nextTickDue_ += interval;
    const SteadyClock::time_point now = SteadyClock::now();
    if (nextTickDue_ <= now) nextTickDue_ += ((now - nextTickDue_) / interval + 1) * interval;
    scheduleTick(std::chrono::duration<double>(nextTickDue_ - now).count());
  }

  bool stopsOn(const XFailure& failure) {
    if (failure.kind != FailureKind::gone && failure.kind != FailureKind::lost) return false;
    stopWithError(failure.error);
    return true;
  }

  // `same`: read, but the picture is the one last posted, so nothing was posted.
  enum class Outcome { read, unchanged, same, skipped, stopped };

  void tick() {
    if (!capturing_) return;
    stopAwaitingChange();
    const Outcome outcome = capture(true);
    if (outcome == Outcome::stopped) return;
    scheduleNextTick();
    // A tick whose read found the picture already posted (most often a repaint the last read took
    // in while it was being drawn) leaves the slot open too: otherwise the next repaint would wait
    // for the next tick, and this slot would go without a picture.
    if (outcome == Outcome::unchanged || outcome == Outcome::same) awaitChange();
  }

  void noteEvents(const EventSummary& events) {
    // Without damage reports every picture counts as changed.
    if (!damage_) pendingDamage_ = kEverything;
    if (events.damaged) pendingDamage_ = unitedRect(pendingDamage_, *events.damaged);
    repaintedInSlot_ = repaintedInSlot_ || events.damaged.has_value();
    if (events.neighbourhood) {
      coverage_.reset();
      knownPlace_.reset();
    }
  }

  // The pointer, asked for with the reads of a capture and taken when first needed, so that its
  // round trip is shared with theirs.
  class PendingCursor {
   public:
    PendingCursor(XDisplay& display, std::optional<xcb_xfixes_get_cursor_image_cookie_t> request)
        : display_(display), request_(request) {}
    ~PendingCursor() { display_.discardCursor(request_); }
    PendingCursor(const PendingCursor&) = delete;
    PendingCursor& operator=(const PendingCursor&) = delete;

    const std::optional<CursorPicture>& get() {
      if (request_) {
        cursor_ = display_.awaitCursor(request_);
        request_.reset();
      }
      return cursor_;
    }
    std::optional<CursorPicture> take() {
      get();
      return std::move(cursor_);
    }

   private:
    XDisplay& display_;
    std::optional<xcb_xfixes_get_cursor_image_cookie_t> request_;
    std::optional<CursorPicture> cursor_;
  };

  // Reads the window if anything changed since the last read and posts its picture if that
  // changed. `startsSlot` on a tick, which also closes the last slot's account of repaints.
  Outcome capture(bool startsSlot) {
    const std::uint64_t grabStart = systemClock().uptimeNanoseconds();
    XDisplay& display = *display_;
    noteEvents(display.drainEvents());
    if (startsSlot) {
      repaints_ = (repaints_ << 1) | (repaintedInSlot_ ? 1u : 0u);
      repaintedInSlot_ = false;
    }
    auto stopsOrSkips = [&](const XFailure& failure) {
      knownPlace_.reset();
      return stopsOn(failure) ? Outcome::stopped : Outcome::skipped;
    };
    // Where the window is, and where the pointer is, in one round trip; the place is read again
    // only after an event said it may have changed (the window's own structure events and those
    // of the top-level windows tell every move, resize, map and unmap).
    std::optional<XDisplay::PlaceRequest> placeRequest;
    if (!knownPlace_) placeRequest = display.requestPlace(window());
    PendingCursor cursor(display, configuration_.showsCursor ? display.requestCursor() : std::nullopt);
    auto placed = placeRequest ? display.awaitPlace(*placeRequest) : XResult<WindowPlace>(*knownPlace_);
    if (!placed || !placed->viewable || !hasRoomForSample()) {
      if (!placed) return stopsOrSkips(placed.error());
      // What a window shows again is read whole.
      if (!placed->viewable) {
        forgetPixels();
        knownPlace_.reset();
      }
      return Outcome::skipped;
    }
    knownPlace_ = *placed;
    if (!lastFrame_ || *lastFrame_ != placed->frame) coverage_.reset();
    lastFrame_ = placed->frame;
    if (auto chosen = chooseReading(display, *placed); !chosen) return stopsOrSkips(chosen.error());
    if (raw_ && (raw_->width != std::int32_t(placed->frame.width) ||
                 raw_->height != std::int32_t(placed->frame.height) || rawSegment_ != display.segmentGeneration())) {
      raw_.reset();
    }
    if (lastRead_ && (lastRead_->width != std::int32_t(placed->frame.width) ||
                      lastRead_->height != std::int32_t(placed->frame.height))) {
      lastRead_.reset();
    }

    // Damage the replies brought along counts too.
    noteEvents(display.drainEvents());
    const bool moved = !lastPosted_ || lastPosted_->info.screenRect != placed->frame;
    // With nothing drawn into the window, only the pointer can have changed, and the read waits
    // for it; otherwise the pointer's reply comes with the pixels'.
    const bool knownToChange = !(raw_ || lastRead_) || pendingDamage_ || moved;
    if (!knownToChange && !pointerChanged(cursor.get(), placed->frame)) return Outcome::unchanged;

    // What changed, in the window's coordinates: the window's part of the damage, all of it when
    // the pixels as last read are unknown.
    const Rect whole{0, 0, placed->frame.width, placed->frame.height};
    std::vector<Rect> changed;
    if (pendingDamage_) {
      if (rectsOverlap(*pendingDamage_, whole)) changed.push_back(*pendingDamage_);
    }
    if (damage_) display.clearDamage(*damage_);
    pendingDamage_.reset();

    const bool intoFrame = fillsPicture(*placed);
    std::optional<RenderedPicture> readFrame;
    if (intoFrame) {
      const std::size_t bytes = std::size_t(configuration_.width) * 4 * std::size_t(configuration_.height);
      // A frame the display reads into keeps the display's fourth byte: an opaque window's picture
      // then says it has no alpha instead of having it set pixel by pixel.
      auto shared = framePool_.acquire(display, connectionNumber_, bytes);
      const bool opaque = placed->depth != 32 || configuration_.shouldBeOpaque;
      const AlphaInfo alpha = shared && opaque ? AlphaInfo::noneSkipFirst : AlphaInfo::premultipliedFirst;
      if (lastRead_ && lastRead_->alpha != alpha) lastRead_.reset();
      if (!lastRead_) changed = {whole};
      std::shared_ptr<const PixelBytes> pixels;
      XResult<void> read;
      if (shared) {
        read = readInto(display, *placed, shared->segment.address, opaque, changed, cursor, &shared->segment);
        pixels = std::move(shared->bytes);
        // Nothing goes through the connection's own segment while frames take the reads.
        display.releaseSharedSegment();
      } else {
        auto frame = pool_.acquire(bytes);
        read = readInto(display, *placed, frame->data(), opaque, changed, cursor, nullptr);
        pixels = PixelBytes::of(std::shared_ptr<const std::vector<std::uint8_t>>(std::move(frame)));
      }
      if (!read) {
        forgetPixels();
        pendingDamage_ = kEverything;
        return stopsOrSkips(read.error());
      }
      readFrame.emplace();
      readFrame->image = Image::makeBGRA(configuration_.width, configuration_.height, std::move(pixels), alpha);
      readFrame->info = frameInfoFor(*placed, whole, 1);
      readFrame->isWholeWindow = true;
      // Bands went through the segment, which holds no picture any more.
      raw_.reset();
    } else {
      lastRead_.reset();
      if (!raw_) changed = {whole};
    }

    if (!intoFrame && !changed.empty()) {
      std::optional<RowSpan> rows;
      if (raw_) rows = rowsOf(changed, std::int32_t(whole.height));
      auto picture = display.grab(window(), *placed, readsDirectly_, rows);
      if (!picture) {
        // Read again next time: the rows the display did not give are unknown.
        forgetPixels();
        pendingDamage_ = kEverything;
        return stopsOrSkips(picture.error());
      }
      raw_ = *picture;
      rawSegment_ = display.segmentGeneration();
    }
    auto rendered = intoFrame ? Result<RenderedPicture, CaptureSourceError>(std::move(*readFrame))
                              : render(*raw_, *placed, cursor.get(), configuration_, pool_, scratch_);
    const bool cursorChanged = pointerChanged(cursor.get(), placed->frame);
    bool same = false;
    if (rendered) {
      rendered->info.displayTimeNanoseconds = grabStart;
      if (lastCursor_ && cursor.get() && cursorChanged) {
        changed.push_back(offsetBy(lastCursor_->frame(), placed->frame));
        changed.push_back(offsetBy(cursor.get()->frame(), placed->frame));
      }
      same = !moved && isUnchanged(*rendered, changed);
      // A read that found the posted picture again reads on top of the posted frame, so that no
      // more frames than posted are held.
      const bool keepsLastRead = same && !cursorChanged && lastRead_ && lastPosted_ &&
                                 lastRead_->bytes == lastPosted_->image.pixels;
      if (intoFrame && !keepsLastRead) {
        lastRead_ = ReadFrame{rendered->image.pixels, rendered->image.width, rendered->image.height,
                              rendered->image.alpha, cursor.get()};
      }
      if (!same) post(std::move(*rendered));
    }
    lastCursor_ = cursor.take();
    return same ? Outcome::same : Outcome::read;
  }

  // The window's pixels make the whole picture, 1:1: they can be read straight into a frame.
  bool fillsPicture(const WindowPlace& place) const {
    return isValidConfiguration(configuration_) && std::int32_t(place.frame.width) == configuration_.width &&
           std::int32_t(place.frame.height) == configuration_.height;
  }

  // Reads the window into `target`, a frame of its size: the rows drawn into since the last read
  // (and those the pointer was drawn over then) from the display, the others from the last read's
  // frame; then the pointer on top. The display reads straight into a frame that is `segment`;
  // otherwise the rows come in bands through the connection's segment, and an `opaque` window's
  // alpha is set in the one copy.
  XResult<void> readInto(XDisplay& display, const WindowPlace& place, std::uint8_t* target, bool opaque,
                         const std::vector<Rect>& changed, PendingCursor& pendingCursor, const SharedSegment* segment) {
    const auto width = std::int32_t(place.frame.width);
    const auto height = std::int32_t(place.frame.height);
    const std::size_t rowBytes = std::size_t(width) * 4;
    RowSpan span{0, height};
    if (lastRead_) {
      std::vector<Rect> redrawn = changed;
      if (lastRead_->cursor) redrawn.push_back(offsetBy(lastRead_->cursor->frame(), place.frame));
      span = rowsOf(redrawn, height);
      const std::uint8_t* before = lastRead_->bytes->data();
      const std::size_t first = rowBytes * std::size_t(span.first);
      const std::size_t end = rowBytes * std::size_t(span.first + span.count);
      std::memcpy(target, before, first);
      std::memcpy(target + end, before + end, rowBytes * std::size_t(height) - end);
    }
    if (segment && span.count > 0) {
      if (auto picture = display.grab(window(), place, readsDirectly_, span, 0, segment); !picture) {
        return fail(picture.error());
      }
    }
    const std::int32_t bandRows = std::clamp<std::int32_t>(std::int32_t(kLargestBand / rowBytes), 1, height);
    for (std::int32_t first = span.first; !segment && first < span.first + span.count;) {
      const RowSpan band{first, std::min(bandRows, span.first + span.count - first)};
      auto picture = display.grab(window(), place, readsDirectly_, band, rowBytes * std::size_t(bandRows));
      if (!picture) return fail(picture.error());
      // Without shared memory the read holds every row: the rest of the span comes from it too.
      const std::int32_t last = std::min(span.first + span.count, picture->rows.first + picture->rows.count);
      const std::uint8_t* source = picture->pixels + rowBytes * std::size_t(first - picture->rows.first);
      const std::size_t bytes = rowBytes * std::size_t(last - first);
      std::uint8_t* into = target + rowBytes * std::size_t(first);
      if (opaque) {
        copyOpaque(into, source, bytes);
      } else {
        std::memcpy(into, source, bytes);
      }
      first = last;
    }
    if (const auto& cursor = pendingCursor.get()) {
      RawPicture drawn{width, height, rowBytes, target, !opaque};
      drawCursor(drawn, place, *cursor);
    }
    return {};
  }

  void forgetPixels() {
    raw_.reset();
    lastRead_.reset();
  }

  // A slot whose tick found nothing to read stays open until the next tick: the first change that
  // arrives meanwhile is read at once, and the ticks go on one interval after that read. A window
  // repainted at the stream's own rate is then read once an interval, soon after each repaint,
  // however its repaints fell against the ticks; and reads stay an interval apart, as the
  // stream's admission of frames expects.
  void awaitChange() {
    if (!capturing_ || !display_) return;
    // Events the connection has already read in would not wake the descriptor.
    const EventSummary queued = display_->drainEvents();
    noteEvents(queued);
    awaitingChange_ = true;
    std::weak_ptr<X11CaptureStream> weak = weak_from_this();
    if (queued.damaged || queued.neighbourhood) {
      worker_.post([weak] {
        if (auto self = weak.lock()) self->changeArrived({});
      });
      return;
    }
    if (!connectionEvents_ || connectionEventsFd_ != display_->descriptor()) {
      if (connectionEvents_) connectionEvents_->release();
      connectionEventsFd_ = display_->descriptor();
      connectionEvents_ = std::make_unique<asio::posix::stream_descriptor>(worker_.context(), connectionEventsFd_);
    }
    connectionEvents_->async_wait(asio::posix::descriptor_base::wait_read, [weak](const asio::error_code& error) {
      if (auto self = weak.lock()) self->changeArrived(error);
    });
  }

  void changeArrived(const asio::error_code& error) {
    if (error || !awaitingChange_ || !capturing_) return;
    awaitingChange_ = false;
    const SteadyClock::time_point began = SteadyClock::now();
    if (began >= nextTickDue_) return;  // the next slot's tick reads it
    switch (capture(false)) {
      case Outcome::read:
        tick_.cancel();
        nextTickDue_ = began;
        scheduleNextTick();
        break;
      case Outcome::unchanged:
        awaitChange();
        break;
      // The slot closes: a window that keeps drawing the same pixels is read at most twice a slot.
      case Outcome::same:
      case Outcome::skipped:
      case Outcome::stopped:
        break;
    }
  }

  void stopAwaitingChange() {
    if (!awaitingChange_) return;
    awaitingChange_ = false;
    if (connectionEvents_) connectionEvents_->cancel();
  }

  // Whether to read the window from the screen or from its pixmap, redirecting it or letting it go.
  XResult<void> chooseReading(XDisplay& display, const WindowPlace& place) {
    const int recent = std::popcount(repaints_);
    bool direct = readsDirectly_ ? recent > kQuietRepaints : recent >= kSteadyRepaints;
    if (direct && !coverage_) {
      auto covered = display.isCoveredOrOffScreen(window(), place);
      if (!covered) return fail(covered.error());
      coverage_ = *covered;
    }
    direct = direct && !*coverage_;
    if (direct == readsDirectly_) return {};
    if (direct) {
      display.unredirect(window());
      redirectedWindow_.reset();
    } else {
      if (auto redirected = display.redirect(window()); !redirected) return fail(redirected.error());
      redirectedWindow_ = window();
    }
    readsDirectly_ = direct;
    forgetPixels();
    return {};
  }

  static Rect offsetBy(const Rect& rect, const Rect& origin) {
    return Rect{rect.x - origin.x, rect.y - origin.y, rect.width, rect.height};
  }

  // The band of whole rows that holds every changed rectangle.
  static RowSpan rowsOf(const std::vector<Rect>& changed, std::int32_t height) {
    double top = height;
    double bottom = 0;
    for (const Rect& rect : changed) {
      top = std::min(top, rect.y);
      bottom = std::max(bottom, rect.y + rect.height);
    }
    auto first = std::clamp(static_cast<std::int32_t>(std::floor(top)), 0, height);
    auto end = std::clamp(static_cast<std::int32_t>(std::ceil(bottom)), first, height);
    return RowSpan{first, end - first};
  }

  // The pointer moved, took another shape, or came or went, over the window.
  bool pointerChanged(const std::optional<CursorPicture>& cursor, const Rect& frame) const {
    auto over = [&](const std::optional<CursorPicture>& c) { return c && rectsOverlap(c->frame(), frame); };
    if (!over(cursor) && !over(lastCursor_)) return false;
    return !cursor || !lastCursor_ || !cursor->sameAs(*lastCursor_);
  }

  // The picture is the last one posted where anything changed; only those parts are compared.
  bool isUnchanged(const RenderedPicture& rendered, const std::vector<Rect>& changed) const {
    if (!lastPosted_ || !rendered.isWholeWindow || !lastPosted_->isWholeWindow) return false;
    const Image& now = rendered.image;
    const Image& before = lastPosted_->image;
    if (now.width != before.width || now.height != before.height) return false;
    const Rect bounds{0, 0, double(now.width), double(now.height)};
    for (const Rect& area : changed) {
      if (!rectsOverlap(area, bounds)) continue;
      const auto left = static_cast<std::int32_t>(std::max(0.0, std::floor(area.x)));
      const auto top = static_cast<std::int32_t>(std::max(0.0, std::floor(area.y)));
      const auto right = static_cast<std::int32_t>(std::min(bounds.width, std::ceil(area.x + area.width)));
      const auto bottom = static_cast<std::int32_t>(std::min(bounds.height, std::ceil(area.y + area.height)));
      const std::size_t bytes = std::size_t(right - left) * 4;
      auto rowDiffers = [&](std::int32_t y) {
        return std::memcmp(now.row(y) + std::size_t(left) * 4, before.row(y) + std::size_t(left) * 4, bytes) != 0;
      };
      // A change is rarely a single row: every kSampledRowStep-th row first finds most changes
      // after a fraction of the comparison; the rows between are compared only if those match.
      for (std::int32_t y = top; y < bottom; y += kSampledRowStep) {
        if (rowDiffers(y)) return false;
      }
      for (std::int32_t y = top; y < bottom; ++y) {
        if ((y - top) % kSampledRowStep != 0 && rowDiffers(y)) return false;
      }
    }
    return true;
  }

  bool hasRoomForSample() {
    std::lock_guard lock(outputMutex_);
    return handler_ && *inFlight_ < std::clamp(configuration_.queueDepth, 1, 2);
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
  }

  const std::shared_ptr<X11SourceCore> core_;

  // Touched only on the worker.
  std::unique_ptr<XDisplay> display_;
  CaptureContentFilter filter_;
  CaptureStreamConfiguration configuration_;
  CaptureSource::StopHandler stopHandler_;
  bool capturing_ = false;
  std::optional<xcb_window_t> redirectedWindow_;
  TaskHandle tick_;
  SteadyClock::time_point nextTickDue_;
  std::optional<xcb_damage_damage_t> damage_;
  // The bounding box of what was drawn into the window since its last read; absent: nothing.
  std::optional<Rect> pendingDamage_ = kEverything;
  // One bit a slot, newest lowest: whether the window was drawn into during it.
  std::uint32_t repaints_ = 0;
  bool repaintedInSlot_ = false;
  // The display connection's descriptor, watched while a slot stays open for a change.
  std::unique_ptr<asio::posix::stream_descriptor> connectionEvents_;
  int connectionEventsFd_ = -1;
  bool awaitingChange_ = false;
  bool readsDirectly_ = false;
  // Whether something covers the window or it lies partly off screen; unknown after any change
  // around it.
  std::optional<bool> coverage_;
  std::optional<Rect> lastFrame_;
  // Where the window was at the last read of its place, while no event since says it moved.
  std::optional<WindowPlace> knownPlace_;
  // The window's pixels as last read, in the display connection's memory (a read of some rows
  // keeps the others), and the segment they were read into.
  std::optional<RawPicture> raw_;
  std::uint64_t rawSegment_ = 0;
  // The last frame read whole into a frame (see readInto), with the pointer as drawn into it: the
  // window's picture as of that read, which the next read copies what did not change from. Only
  // read: the encoder may be reading it too.
  struct ReadFrame {
    std::shared_ptr<const PixelBytes> bytes;
    std::int32_t width = 0;
    std::int32_t height = 0;
    AlphaInfo alpha = AlphaInfo::premultipliedFirst;
    std::optional<CursorPicture> cursor;
  };
  std::optional<ReadFrame> lastRead_;
  std::optional<CursorPicture> lastCursor_;
  // Frames the display reads into, where it can; otherwise frames copied into from its segment.
  SharedFramePool framePool_{kKeptFrameBuffers};
  // Raised with each display connection the stream opens: frames attached on an earlier one are gone.
  std::uint64_t connectionNumber_ = 0;
  FrameBufferPool pool_{kKeptFrameBuffers};
  std::vector<std::uint8_t> scratch_;
  std::optional<RenderedPicture> lastPosted_;

  std::mutex outputMutex_;
  std::shared_ptr<Executor> queue_;
  SampleHandler handler_;
  // Shared with the posted samples, which may outlive the stream.
  std::shared_ptr<std::atomic<int>> inFlight_ = std::make_shared<std::atomic<int>>(0);

  // Last: shut down first, while everything its tasks touch still exists.
  SerialQueue worker_;
};

}  // namespace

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
  return std::make_shared<X11CaptureStream>(core_, filter, configuration, std::move(didStopWithError));
}

void X11CaptureSource::captureImage(const CaptureContentFilter& filter, const CaptureStreamConfiguration& configuration,
                                    std::function<void(Result<Image, CaptureSourceError>)> completion) {
  queue_->post([core = core_, filter, configuration, completion = std::move(completion)] {
    Result<Image, CaptureSourceError> outcome = [&]() -> decltype(outcome) {
      auto rendered = core->captureOnce(filter.windowID, configuration);
      if (!rendered) return fail(rendered.error());
      return std::move(rendered->image);
    }();
    completion(std::move(outcome));
  });
}

}  // namespace quillmere
