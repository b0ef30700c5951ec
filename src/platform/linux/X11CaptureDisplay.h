#pragma once

// One connection to the X display for capture: window places, redirection, reads of a window's
// pixels (through MIT-SHM segments or GetImage), Damage, the events around a window, the pointer,
// the window list and the screens.

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Result.h"
#include "platform/CaptureSource.h"
#include "platform/linux/X11CapturePixels.h"
#include "platform/linux/X11SharedFramePool.h"

namespace quillmere::x11capture {

// The X protocol errors this backend tells apart.
constexpr std::uint8_t kBadWindow = 3;
constexpr std::uint8_t kBadMatch = 8;
constexpr std::uint8_t kBadDrawable = 9;
constexpr std::uint8_t kBadAccess = 10;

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

XFailure xFailure(const xcb_generic_error_t& error, std::string_view what);

XFailure lostFailure(xcb_connection_t* connection);

XFailure otherFailure(int code, std::string message);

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

XResult<void> checkRequest(xcb_connection_t* connection, xcb_void_cookie_t cookie, std::string_view what);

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

// What the events since the last look said about the streamed window and its neighbours.
struct EventSummary {
  std::optional<Rect> damaged;        // the bounding box, in the window's coordinates, of what was drawn into it
  bool neighbourhood = false;         // a window was mapped, unmapped, moved, restacked or reparented
  bool pointer = false;               // the pointer moved over the window, came, went, or took another shape
  std::optional<bool> pointerInside;  // where the last crossing of the window's edge left the pointer

  bool any() const { return damaged || neighbourhood || pointer; }
};

// One connection to the display, with what capture needs of it. Used by one thread at a time.
class X11CaptureDisplay final : public SharedSegmentLink {
 public:
  static Result<std::unique_ptr<X11CaptureDisplay>, CaptureSourceError> open(const std::string& name,
                                                                             bool useSharedMemory);

  ~X11CaptureDisplay() override;

  X11CaptureDisplay(const X11CaptureDisplay&) = delete;
  X11CaptureDisplay& operator=(const X11CaptureDisplay&) = delete;

  bool isBroken() const { return xcb_connection_has_error(connection_) != 0; }
  // What a broken connection costs: the stream.
  XFailure lost() const { return lostFailure(connection_); }
  int descriptor() const { return xcb_get_file_descriptor(connection_); }

  // A read of where the window is, asked for now and taken with awaitPlace, so that other requests
  // can share its round trip.
  struct PlaceRequest {
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t translate;
    xcb_get_window_attributes_cookie_t attributes;
  };

  PlaceRequest requestPlace(xcb_window_t window);

  XResult<WindowPlace> place(xcb_window_t window) { return awaitPlace(requestPlace(window)); }

  XResult<WindowPlace> awaitPlace(const PlaceRequest& request);

  // Keeps the window's pixels off screen in its own pixmap for as long as this connection lives
  // (or until unredirect). Each call adds a redirection that one unredirect ends: the display
  // composites the window onto the screen until every one of them has gone.
  XResult<void> redirect(xcb_window_t window);

  void unredirect(xcb_window_t window);

  // The window's pixels. `direct` reads the window itself, which must then lie wholly on screen (a
  // part covered by another window reads as that window); otherwise its own pixmap, which needs
  // the window redirected. `rows` narrows the read where the picture is kept in shared memory:
  // the other rows stay as the last read of the same window left them (see segmentGeneration).
  // A band read (`bandBytes` above zero) keeps only those rows, in a segment of that size, which
  // later bands of the same size reuse; without shared memory it holds every row all the same.
  // `into`, a segment of at least the picture's size from makeSharedSegment, takes the rows at
  // their own place instead of the connection's segment. `sent` runs once the read is asked for,
  // before its reply is awaited: requests it makes come back right behind the pixels.
  XResult<RawPicture> grab(xcb_window_t window, const WindowPlace& place, bool direct,
                           std::optional<RowSpan> rows = std::nullopt, std::size_t bandBytes = 0,
                           const SharedSegment* into = nullptr, const std::function<void()>& sent = nullptr);

  // Gives the shared segment back, as after a still: the next read makes a new one.
  void releaseSharedSegment() { releaseSegment(); }

  // A segment of its own of at least `bytes`, attached on both sides and already marked for
  // removal, so that it goes once both detach, even if this process dies first. None (and GetImage
  // from then on) when shared memory cannot be set up, as with a display on another machine.
  std::optional<SharedSegment> makeSharedSegment(std::size_t bytes) override;

  // Ends the display's side of a segment from makeSharedSegment; ours goes with shmdt.
  void detachSegment(std::uint32_t segment) override;

  // Raised whenever the shared segment is made anew: rows read into an earlier one are gone.
  std::uint64_t segmentGeneration() const { return segmentGeneration_; }
  bool readsRowsApart() const { return useSharedMemory_; }

  // Damage tracking of a window, where the display has the Damage extension: the window gets a
  // damage object whose events tell the bounding box, in the window's coordinates, of what was
  // drawn into it since the last clearDamage (see drainEvents). Nothing (every picture counts as
  // changed) without it.
  std::optional<xcb_damage_damage_t> watchDamage(xcb_window_t window);

  void unwatchDamage(xcb_damage_damage_t damage);

  // Starts the damage over empty, before a read of what it told: what is drawn from here on is
  // reported again, and what was drawn before is in the read.
  void clearDamage(xcb_damage_damage_t damage) { xcb_damage_subtract(connection_, damage, XCB_NONE, XCB_NONE); }

  // Events about the window's neighbours on screen (maps, moves, restacking of top-level windows,
  // and of the window itself), so that coverage is looked at again only when it may have changed;
  // with `pointer`, also the pointer's moves over the window, its crossings of the window's edge
  // and its changes of shape, so that it is asked for only when it may have changed. `watch`
  // false stops them.
  void watchNeighbourhood(xcb_window_t window, bool watch, bool pointer = false);

  // Takes the events that arrived; errors of requests nobody waits for are dropped with them.
  EventSummary drainEvents();

  // Whether the window cannot be read from the screen as it is: some of it lies off screen, or a
  // shown window stacked above its top-level window overlaps it. Shapes count as their rectangles.
  XResult<bool> isCoveredOrOffScreen(xcb_window_t window, const WindowPlace& place);

  std::optional<CursorPicture> cursor() { return awaitCursor(requestCursor()); }

  // As with the place: asked for now, taken later (or given up with discardCursor).
  std::optional<xcb_xfixes_get_cursor_image_cookie_t> requestCursor();

  void discardCursor(const std::optional<xcb_xfixes_get_cursor_image_cookie_t>& request);

  std::optional<CursorPicture> awaitCursor(const std::optional<xcb_xfixes_get_cursor_image_cookie_t>& request);

  XResult<std::vector<CaptureWindow>> clientWindows();

  // The monitors, and the index of the primary one.
  std::pair<std::vector<CaptureScreen>, std::size_t> screens();

 private:
  struct Atoms {
    xcb_atom_t clientListStacking = XCB_ATOM_NONE;
    xcb_atom_t clientList = XCB_ATOM_NONE;
    xcb_atom_t windowType = XCB_ATOM_NONE;
    xcb_atom_t windowTypeDesktop = XCB_ATOM_NONE;
    xcb_atom_t wmState = XCB_ATOM_NONE;
  };

  explicit X11CaptureDisplay(xcb_connection_t* connection) : connection_(connection) {}

  void probeExtensions(bool useSharedMemory);

  bool hasReadableLayout(const WindowPlace& place) const;

  // A segment of at least `bytes` the server has attached (`fitted`: not much more either); false
  // (and GetImage from then on) when shared memory cannot be set up, as with a display on another
  // machine.
  bool ensureSegment(std::size_t bytes, bool fitted = false);

  void releaseSegment();

  Atoms internAtoms();

  XPtr<xcb_get_property_reply_t> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type);

  std::optional<std::vector<xcb_window_t>> windowListProperty(xcb_atom_t name);

  bool hasProperty(xcb_window_t window, xcb_atom_t name);

  // Under a window manager that lists no clients, the client is the frame's descendant with WM_STATE.
  xcb_window_t clientOf(xcb_window_t topLevel, xcb_atom_t wmState);

  bool isDesktop(xcb_window_t window, const Atoms& atoms);

  xcb_connection_t* connection_;
  xcb_screen_t* screen_ = nullptr;
  bool composite_ = false;
  bool useSharedMemory_ = false;
  bool cursorImages_ = false;
  bool randrMonitors_ = false;
  bool damage_ = false;
  std::uint8_t damageEventBase_ = 0;
  std::uint8_t xfixesEventBase_ = 0;
  xcb_shm_seg_t segment_ = 0;
  std::uint64_t segmentGeneration_ = 0;
  void* segmentAddress_ = nullptr;
  std::size_t segmentSize_ = 0;
  XPtr<xcb_get_image_reply_t> lastImage_;
};

}  // namespace quillmere::x11capture
