/*
 * Talks to one X display over xcb to list windows and monitors, follow changes, and read the
 * pixels of windows and of the pointer. Opening connects, picks the screen and probes the
 * extensions; the flags set there decide which path later calls take. Requests are often sent in
 * groups before their replies are awaited, which saves round trips but means each reply must be
 * collected or discarded. Pixels arrive through a shared memory segment where possible and
 * otherwise in an ordinary reply, and both buffers belong to the display object and are reused by
 * later grabs.
 */
#include "platform/linux/X11CaptureDisplay.h"

#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>

#include <algorithm>
#include <cerrno>

namespace quillmere::x11capture {

namespace {

// Segment sizes are rounded up to whole multiples of this, 1 MiB, so small changes in window size
// need no new segment.
constexpr std::size_t kSegmentGranularity = std::size_t{1} << 20;

// Knows the core protocol errors 1 to 17: code 8 gives "BadMatch". Code 0 and everything from 18
// up give "extension error".
std::string_view xErrorName(std::uint8_t code) {
  static constexpr std::string_view names[] =
      {"",          "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
       "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
       "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation"};
  return code < std::size(names) && code > 0 ? names[code] : "extension error";
}

}  // namespace

// Sorts errors by what they say about the window. BadWindow and BadDrawable mean it no longer
// exists. BadMatch is what the server answers when the pixels of an unmapped window are asked for,
// so it becomes notShown, and the window may be capturable later.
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

XFailure otherFailure(int code, std::string message) {
  return {FailureKind::other, plainError(code, std::move(message))};
}

// Waits for the server to process the request, so it costs a round trip if no later reply has
// arrived yet. The cookie must come from a _checked request; the error of an unchecked one would
// go to the event queue instead.
XResult<void> checkRequest(xcb_connection_t* connection, xcb_void_cookie_t cookie, std::string_view what) {
  XPtr<xcb_generic_error_t> error(xcb_request_check(connection, cookie));
  if (error) return fail(xFailure(*error, what));
  // xcb_request_check also returns null when the connection breaks, so a null error alone does not
  // prove success.
  if (xcb_connection_has_error(connection)) return fail(lostFailure(connection));
  return {};
}

Result<std::unique_ptr<X11CaptureDisplay>, CaptureSourceError> X11CaptureDisplay::open(const std::string& name,
                                                                                       bool useSharedMemory) {
  int screenNumber = 0;
  // xcb_connect does not return null on failure. It returns a connection in an error state, which
  // still has to be disconnected.
  xcb_connection_t* connection = xcb_connect(name.empty() ? nullptr : name.c_str(), &screenNumber);
  if (int code = xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return fail(
        plainError(code, fmt::format("The X display \"{}\" cannot be opened.", name.empty() ? "$DISPLAY" : name)));
  }
  // From here the object owns the connection, so the failure return below closes it through the
  // destructor.
  std::unique_ptr<X11CaptureDisplay> display(new X11CaptureDisplay(connection));
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  // The screen number comes from the display name: ":0.1" gives 1, so the iterator moves one step
  // from the first screen.
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem <= 0) return fail(plainError(EINVAL, "The X display has no such screen."));
  display->screen_ = screens.data;
  display->probeExtensions(useSharedMemory);
  return display;
}

X11CaptureDisplay::~X11CaptureDisplay() {
  // Must come before the disconnect, because releasing the segment sends a detach request over the
  // connection.
  releaseSegment();
  xcb_disconnect(connection_);
}

// Sends three requests without waiting, so that awaitPlace can collect all the answers in about
// one round trip. Each PlaceRequest must be awaited, and once only, since its cookies are used up
// by that.
X11CaptureDisplay::PlaceRequest X11CaptureDisplay::requestPlace(xcb_window_t window) {
  return {xcb_get_geometry(connection_, window), xcb_translate_coordinates(connection_, window, screen_->root, 0, 0),
          xcb_get_window_attributes(connection_, window)};
}

XResult<WindowPlace> X11CaptureDisplay::awaitPlace(const PlaceRequest& request) {
  // All three replies are taken before any is tested; returning at the first failure would leave
  // the others waiting inside xcb.
  auto geometry = awaitReply(connection_, xcb_get_geometry_reply, request.geometry, "Reading the window's size");
  auto translated = awaitReply(connection_, xcb_translate_coordinates_reply, request.translate,
                               "Reading the window's position");
  auto attributes = awaitReply(connection_, xcb_get_window_attributes_reply, request.attributes,
                               "Reading the window's attributes");
  if (!geometry) return fail(geometry.error());
  if (!translated) return fail(translated.error());
  if (!attributes) return fail(attributes.error());
  WindowPlace place;
  // The translated point is the window's own origin, inside its border, in root coordinates. The
  // frame therefore excludes the border, whose width is kept separately for grab.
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

XResult<void> X11CaptureDisplay::redirect(xcb_window_t window) {
  if (!composite_) {
    return fail(otherFailure(ENOTSUP, "The X display has no Composite extension, so windows cannot be captured."));
  }
  auto redirected = checkRequest(connection_,
                                 xcb_composite_redirect_window_checked(connection_, window,
                                                                       XCB_COMPOSITE_REDIRECT_AUTOMATIC),
                                 "Redirecting the window");
  // BadAccess is the one error treated as success; the others reach the caller.
  if (!redirected && redirected.error().error.code == kBadAccess) return {};
  return redirected;
}

void X11CaptureDisplay::unredirect(xcb_window_t window) {
  if (!composite_ || isBroken()) return;
  // Fails harmlessly (and is dropped by drainEvents) when the window is gone.
  xcb_composite_unredirect_window(connection_, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  xcb_flush(connection_);
}

// Reads a window's pixels as rows of four bytes per pixel. With direct set it reads the window as
// it is on screen, otherwise the pixmap Composite keeps for it, which needs an earlier redirect. A
// caller's segment in `into` is used if given, then the display's own segment, then a plain image
// reply. The returned pixels are borrowed: those in the display's buffers hold only until a later
// grab overwrites or replaces the buffer.
XResult<RawPicture> X11CaptureDisplay::grab(xcb_window_t window, const WindowPlace& place, bool direct,
                                            std::optional<RowSpan> rows, std::size_t bandBytes,
                                            const SharedSegment* into, const std::function<void()>& sent) {
  if (!direct && !composite_) {
    return fail(otherFailure(ENOTSUP, "The X display has no Composite extension, so windows cannot be captured."));
  }
  if (!hasReadableLayout(place)) {
    return fail(otherFailure(ENOTSUP, fmt::format("Windows of depth {} cannot be captured.", place.depth)));
  }
  auto width = static_cast<std::int32_t>(place.frame.width);
  auto height = static_cast<std::int32_t>(place.frame.height);
  // The sizes are narrowed to 16 bits for the protocol below, so this check has to come before
  // those casts.
  if (width <= 0 || height <= 0 || width > kLargestSide || height > kLargestSide) {
    return fail(otherFailure(EFBIG, fmt::format("A window of {} x {} pixels cannot be captured.", width, height)));
  }
  const std::size_t rowBytes = std::size_t(width) * 4;
  const std::size_t bytes = rowBytes * std::size_t(height);
  RowSpan span = rows.value_or(RowSpan{0, height});
  // The first row is clamped before the count, since the count's limit depends on it. For a height
  // of 100, rows {90, 20} become {90, 10}, and {120, 5} becomes {100, 0}.
  span.first = std::clamp(span.first, 0, height);
  span.count = std::clamp(span.count, 0, height - span.first);
  const std::size_t spanBytes = rowBytes * std::size_t(span.count);
  // The caller's segment must hold the whole picture even if only some rows are read, because
  // those rows go to their usual place in it.
  if (into && into->size < bytes) return fail(otherFailure(EINVAL, "The frame is too small for the window."));
  // In a band the segment holds just the requested rows, starting at its first byte. For rows of
  // 400 bytes, a span starting at row 10 is written at offset 0 in a band and at offset 4000
  // otherwise. A caller's segment is never a band.
  bool band = bandBytes > 0 && !into;
  const bool viaSegment = into ||
                          (useSharedMemory_ && ensureSegment(band ? std::max(spanBytes, bandBytes) : bytes, band));
  // The plain reply path does not do partial reads; it fetches the full height whatever rows were
  // asked for.
  if (!viaSegment) span = RowSpan{0, height};
  band = band && viaSegment;

  xcb_drawable_t drawable = window;
  std::int16_t originX = 0;
  std::int16_t originY = 0;
  std::optional<xcb_void_cookie_t> named;
  if (!direct) {
    drawable = xcb_generate_id(connection_);
    named = xcb_composite_name_window_pixmap_checked(connection_, window, drawable);
    // The named pixmap includes the window's border, so reading starts past it. A direct read uses
    // the window's own coordinates, where the border lies outside the origin.
    originX = std::int16_t(place.border);
    originY = std::int16_t(place.border);
  }
  // Called once the image request has been issued. The server handles requests in order, so
  // freeing the pixmap here cannot overtake the read. If the naming failed there is no pixmap to
  // free, and the image request that named it has failed as well.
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
    // Runs after the image request is issued and before any reply is awaited, so the caller can
    // use the waiting time.
    if (sent) sent();
    if (auto released = releasePixmap(); !released) {
      // The image reply will not be read on this path, so xcb is told to drop it.
      xcb_discard_reply(connection_, cookie.sequence);
      return fail(released.error());
    }
    auto reply = awaitReply(connection_, xcb_shm_get_image_reply, cookie, "Reading the window's pixels");
    if (!reply) return fail(reply.error());
    // A short answer would leave old contents in the reused segment looking like part of the new
    // picture.
    if ((*reply)->size < rowBytes * std::size_t(span.count)) {
      return fail(otherFailure(EIO, "The X display returned too few pixels."));
    }
    picture.pixels = into ? into->address : static_cast<std::uint8_t*>(segmentAddress_);
    if (band) picture.rows = span;
  } else {
    auto cookie = xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, originX, originY,
                                std::uint16_t(width), std::uint16_t(height), ~0u);
    if (sent) sent();
    if (auto released = releasePixmap(); !released) {
      xcb_discard_reply(connection_, cookie.sequence);
      return fail(released.error());
    }
    auto reply = awaitReply(connection_, xcb_get_image_reply, cookie, "Reading the window's pixels");
    if (!reply) return fail(reply.error());
    if (std::size_t(xcb_get_image_data_length(reply->get())) < bytes) {
      return fail(otherFailure(EIO, "The X display returned too few pixels."));
    }
    // Keeps the reply alive, since the pixels lie inside it. The previous reply is freed here,
    // which ends the life of pixels returned by an earlier grab on this path.
    lastImage_ = std::move(*reply);
    picture.pixels = xcb_get_image_data(lastImage_.get());
  }
  // Such a server sends the most significant byte first, so each pixel is reversed to give one
  // byte order to callers. Only the rows just read are touched; reversing rows kept from an
  // earlier grab would undo their conversion. In a band, rows.first equals span.first and the work
  // starts at the first byte.
  if (xcb_get_setup(connection_)->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST) {
    std::uint8_t* first = picture.pixels + rowBytes * std::size_t(span.first - picture.rows.first);
    std::uint8_t* end = first + rowBytes * std::size_t(span.count);
    for (std::uint8_t* pixel = first; pixel < end; pixel += 4) std::reverse(pixel, pixel + 4);
  }
  return picture;
}

// Creates a segment, maps it here and attaches the server to it. Any failure turns shared memory
// off for the life of the display, so later grabs go straight to plain replies; a server on
// another machine fails at the attach step.
std::optional<SharedSegment> X11CaptureDisplay::makeSharedSegment(std::size_t bytes) {
  if (!useSharedMemory_) return std::nullopt;
  // Rounds up: 1,500,000 bytes become 2,097,152, and a size that is already a multiple stays as it
  // is.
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
  // Marks the segment for removal once both sides have attached, or the server has refused. Linux
  // keeps it until the last detach, so it cannot outlive the processes even after a crash. Doing
  // this before the attach was confirmed could make the attach fail.
  shmctl(id, IPC_RMID, nullptr);
  if (!attached) {
    shmdt(address);
    useSharedMemory_ = false;
    return std::nullopt;
  }
  return SharedSegment{segment, static_cast<std::uint8_t*>(address), size};
}

// Ends only the server's attachment; the mapping in this process has to be removed separately with
// shmdt.
void X11CaptureDisplay::detachSegment(std::uint32_t segment) {
  if (isBroken()) return;
  xcb_shm_detach(connection_, segment);
  xcb_flush(connection_);
}

// Returns nothing both when the extension is missing and when the window has already gone, so
// callers need another way to notice changes in either case.
std::optional<xcb_damage_damage_t> X11CaptureDisplay::watchDamage(xcb_window_t window) {
  if (!damage_) return std::nullopt;
  xcb_damage_damage_t damage = xcb_generate_id(connection_);
  auto created = checkRequest(connection_,
                              xcb_damage_create_checked(connection_, damage, window,
                                                        XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX),
                              "Watching the window for changes");
  if (!created) return std::nullopt;
  return damage;
}

void X11CaptureDisplay::unwatchDamage(xcb_damage_damage_t damage) {
  if (isBroken()) return;
  // Fails harmlessly (and is dropped by drainEvents) when the window, and its damage, are gone.
  xcb_damage_destroy(connection_, damage);
  xcb_flush(connection_);
}

// An event mask replaces the one this client set before, so switching off writes 0 to both
// windows. The root's mask reports moves and restacking of its children and changes to the root
// itself; the window's own mask is needed because it may sit inside another window.
void X11CaptureDisplay::watchNeighbourhood(xcb_window_t window, bool watch, bool pointer) {
  if (isBroken()) return;
  const std::uint32_t rootMask =
      watch ? std::uint32_t(XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY) : 0;
  std::uint32_t windowMask = watch ? std::uint32_t(XCB_EVENT_MASK_STRUCTURE_NOTIFY) : 0;
  if (watch && pointer) {
    windowMask |= XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_LEAVE_WINDOW;
  }
  xcb_change_window_attributes(connection_, screen_->root, XCB_CW_EVENT_MASK, &rootMask);
  xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &windowMask);
  if (cursorImages_) {
    // Cursor shape changes are reported for the whole display, not for this window alone.
    xcb_xfixes_select_cursor_input(connection_, screen_->root,
                                   watch && pointer ? XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR : 0);
  }
  xcb_flush(connection_);
}

// Never waits: it folds what has already arrived into one summary and returns. Errors of unchecked
// requests come through the same queue and match no branch, so they are dropped here.
EventSummary X11CaptureDisplay::drainEvents() {
  EventSummary summary;
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
    // The top bit only marks events sent by another client, so it is removed before comparing.
    const std::uint8_t type = event->response_type & 0x7f;
    if (damage_ && type == damageEventBase_ + XCB_DAMAGE_NOTIFY) {
      const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
      // Several reports grow into one rectangle that encloses them all.
      summary.damaged = unitedRect(summary.damaged, Rect{double(notify->area.x), double(notify->area.y),
                                                         double(notify->area.width), double(notify->area.height)});
    } else if (type == XCB_CONFIGURE_NOTIFY || type == XCB_MAP_NOTIFY || type == XCB_UNMAP_NOTIFY ||
               type == XCB_REPARENT_NOTIFY || type == XCB_CIRCULATE_NOTIFY || type == XCB_DESTROY_NOTIFY) {
      summary.neighbourhood = true;
    } else if (type == XCB_MOTION_NOTIFY || (cursorImages_ && type == xfixesEventBase_ + XCB_XFIXES_CURSOR_NOTIFY)) {
      summary.pointer = true;
    } else if (type == XCB_ENTER_NOTIFY || type == XCB_LEAVE_NOTIFY) {
      const auto* crossing = reinterpret_cast<const xcb_enter_notify_event_t*>(event);
      summary.pointer = true;
      // Into or out of one of its own subwindows, and the crossings a grab makes, leave the
      // pointer where it was.
      if (type == XCB_ENTER_NOTIFY) {
        summary.pointerInside = true;
      } else if (crossing->detail != XCB_NOTIFY_DETAIL_INFERIOR && crossing->mode == XCB_NOTIFY_MODE_NORMAL) {
        summary.pointerInside = false;
      }
    }
    std::free(event);
  }
  return summary;
}

// Tells whether the window's on-screen pixels may differ from its content. It is cautious:
// sticking out over a screen edge counts, and so does an overlap by a window that might be
// translucent. The answer can be out of date as soon as another window moves.
XResult<bool> X11CaptureDisplay::isCoveredOrOffScreen(xcb_window_t window, const WindowPlace& place) {
  auto rootGeometry = awaitReply(connection_, xcb_get_geometry_reply, xcb_get_geometry(connection_, screen_->root),
                                 "Reading the screen's size");
  if (!rootGeometry) return fail(rootGeometry.error());
  const Rect screen{0, 0, double((*rootGeometry)->width), double((*rootGeometry)->height)};
  const Rect& frame = place.frame;
  // On a screen 1920 wide, a frame at x 1800 with width 200 ends at 2000 and returns true without
  // looking at other windows.
  if (frame.x < screen.x || frame.y < screen.y || frame.x + frame.width > screen.width ||
      frame.y + frame.height > screen.height) {
    return true;
  }
  // A window manager often puts a client inside a frame window. Stacking is compared among the
  // root's children, so the search climbs to the ancestor directly below the root. Each step is a
  // round trip, and the limit of 64 bounds the climb.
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
  // Both requests for every window above are sent first, so the cost is about one round trip and
  // not two for each window.
  for (int i = own + 1; i < count; ++i) {
    cookies.emplace_back(xcb_get_window_attributes(connection_, children[i]),
                         xcb_get_geometry(connection_, children[i]));
  }
  bool covered = false;
  for (auto& [attributesCookie, geometryCookie] : cookies) {
    XPtr<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection_, attributesCookie, nullptr));
    XPtr<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(connection_, geometryCookie, nullptr));
    // The loop goes on after a cover is found because the remaining replies still have to be
    // collected.
    if (!attributes || !geometry || covered) continue;  // gone meanwhile, or already decided
    if (attributes->map_state != XCB_MAP_STATE_VIEWABLE || attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT)
      continue;
    // Geometry gives the outer corner but a size without the border. With x 100, width 200 and
    // border 2, the window covers 100 to 304.
    const double outer = 2.0 * geometry->border_width;
    const Rect above{double(geometry->x), double(geometry->y), geometry->width + outer, geometry->height + outer};
    covered = rectsOverlap(above, frame);
  }
  // On a broken connection all remaining replies are null, which looks like windows that have
  // gone, so the result is trusted only after this test.
  if (isBroken()) return fail(lostFailure(connection_));
  return covered;
}

// Lets the pointer request travel alongside others. A request made here must go to either
// awaitCursor or discardCursor, and not to both.
std::optional<xcb_xfixes_get_cursor_image_cookie_t> X11CaptureDisplay::requestCursor() {
  if (!cursorImages_) return std::nullopt;
  return xcb_xfixes_get_cursor_image(connection_);
}

void X11CaptureDisplay::discardCursor(const std::optional<xcb_xfixes_get_cursor_image_cookie_t>& request) {
  if (request) xcb_discard_reply(connection_, request->sequence);
}

std::optional<CursorPicture> X11CaptureDisplay::awaitCursor(
    const std::optional<xcb_xfixes_get_cursor_image_cookie_t>& request) {
  if (!request) return std::nullopt;
  auto reply = awaitReply(connection_, xcb_xfixes_get_cursor_image_reply, *request, "Reading the pointer");
  if (!reply) return std::nullopt;
  const auto& image = **reply;
  std::size_t count = std::size_t(image.width) * image.height;
  // The length check keeps the copy below within the reply.
  if (count == 0 || std::size_t(xcb_xfixes_get_cursor_image_cursor_image_length(&image)) < count) return std::nullopt;
  const std::uint32_t* words = xcb_xfixes_get_cursor_image_cursor_image(&image);
  // The reply's position is that of the hotspot, so subtracting the hotspot offset gives the
  // image's top left corner: x 100 with xhot 4 gives 96.
  return CursorPicture{image.x - image.xhot,
                       image.y - image.yhot,
                       image.width,
                       image.height,
                       std::vector<std::uint32_t>(words, words + count),
                       image.cursor_serial};
}

// Lists application windows from the best source there is: the window manager's stacking list,
// then its plain client list, then the root's children. Windows that vanish meanwhile are skipped.
// Only the last source is filtered by visibility, so a window manager's list may yield windows
// that are not shown.
XResult<std::vector<CaptureWindow>> X11CaptureDisplay::clientWindows() {
  Atoms atoms = internAtoms();
  std::vector<xcb_window_t> candidates;
  bool fromWindowManager = false;
  if (auto stacking = windowListProperty(atoms.clientListStacking)) {
    // The stacking list runs from bottom to top, so it is reversed to put the topmost window
    // first. The plain client list below has no stacking order and is kept as it is.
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
      // The root's children also include menus, tooltips and input-only helpers; these tests leave
      // out windows that are hidden, cannot show pixels or bypass the window manager.
      if (!placed->viewable || !placed->inputOutput || placed->overrideRedirect) continue;
      client = clientOf(candidate, atoms.wmState);
      if (client != candidate) {
        // The place read so far is that of the outer frame, so it is read again for the client
        // inside.
        placed = place(client);
        if (!placed) continue;
      }
    }
    if (isDesktop(client, atoms)) continue;
    windows.push_back(CaptureWindow{client, placed->frame});
  }
  return windows;
}

// Returns at least one screen, and an index that is valid for the list.
std::pair<std::vector<CaptureScreen>, std::size_t> X11CaptureDisplay::screens() {
  std::vector<CaptureScreen> screens;
  std::size_t primary = 0;
  if (randrMonitors_) {
    auto reply = awaitReply(connection_, xcb_randr_get_monitors_reply,
                            xcb_randr_get_monitors(connection_, screen_->root, 1), "Listing the monitors");
    if (reply) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply->get()); it.rem > 0;
           xcb_randr_monitor_info_next(&it)) {
        // If the first monitor is the primary one, the initial 0 is already right. Otherwise the
        // list's size before the push is the index this monitor is about to get.
        if (it.data->primary && primary == 0 && !screens.empty()) primary = screens.size();
        screens.push_back(
            CaptureScreen{Rect{double(it.data->x), double(it.data->y), double(it.data->width), double(it.data->height)},
                          1});
      }
    }
  }
  // Without usable RandR monitors the whole X screen stands in as one. Its size comes from the
  // connection setup, so it is the size at the time of connecting.
  if (screens.empty()) {
    screens.push_back(
        CaptureScreen{Rect{0, 0, double(screen_->width_in_pixels), double(screen_->height_in_pixels)}, 1});
    primary = 0;
  }
  return {std::move(screens), primary};
}

void X11CaptureDisplay::probeExtensions(bool useSharedMemory) {
  // The five queries go out together, so the first lookup waits and the others mostly find their
  // answers there.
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
    auto version = awaitReply(connection_, xcb_shm_query_version_reply, xcb_shm_query_version(connection_), "MIT-SHM");
    // An answer shows only that the extension exists. Whether the server can reach this machine's
    // memory is found out at the first attach, in makeSharedSegment.
    useSharedMemory_ = version.ok();
  }
  bool xfixes = false;
  if (present(&xcb_xfixes_id)) {
    auto version = awaitReply(connection_, xcb_xfixes_query_version_reply, xcb_xfixes_query_version(connection_, 4, 0),
                              "XFIXES");
    cursorImages_ = version && (*version)->major_version >= 1;
    xfixesEventBase_ = xcb_get_extension_data(connection_, &xcb_xfixes_id)->first_event;
    xfixes = version.ok();
  }
  // Damage asks its clients to have negotiated XFIXES first.
  if (xfixes && present(&xcb_damage_id)) {
    auto version = awaitReply(connection_, xcb_damage_query_version_reply, xcb_damage_query_version(connection_, 1, 1),
                              "DAMAGE");
    damage_ = version.ok();
    damageEventBase_ = xcb_get_extension_data(connection_, &xcb_damage_id)->first_event;
  }
  if (present(&xcb_randr_id)) {
    auto version = awaitReply(connection_, xcb_randr_query_version_reply, xcb_randr_query_version(connection_, 1, 5),
                              "RandR");
    // The monitor list request came with RandR 1.5, so 1.4 leaves this false and screens() falls
    // back.
    randrMonitors_ = version && ((*version)->major_version > 1 || (*version)->minor_version >= 5);
  }
}

// Accepts only 32-bit pixels with red, green and blue in fixed places, since grab hands out the
// bytes without converting colours. With the least significant byte first they lie in memory as
// blue, green, red and then a fourth byte.
bool X11CaptureDisplay::hasReadableLayout(const WindowPlace& place) const {
  if (place.depth != 24 && place.depth != 32) return false;
  const xcb_setup_t* setup = xcb_get_setup(connection_);
  bool fourBytes = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    // Depth counts the meaningful bits, not the storage: a server may pack depth 24 into three
    // bytes, which would break the row size used by grab.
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

// Keeps the current segment if it is large enough. A fitted one must also exceed the need by less
// than 1 MiB: for a band of 1 MiB a segment of 3 MiB is replaced, while an unfitted request would
// keep it. A replacement invalidates pixels from earlier grabs, and segmentGeneration_ changes
// with it.
bool X11CaptureDisplay::ensureSegment(std::size_t bytes, bool fitted) {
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

void X11CaptureDisplay::releaseSegment() {
  // The address doubles as the sign that a segment exists, so a second call does nothing.
  if (!segmentAddress_) return;
  detachSegment(segment_);
  shmdt(segmentAddress_);
  segmentAddress_ = nullptr;
  segmentSize_ = 0;
}

// The order of the names must match the order of the fields in Atoms. Names are looked up without
// being created, so one that no client has used gives 0, the same as a failed lookup; the methods
// that take these atoms treat 0 as an absent property.
X11CaptureDisplay::Atoms X11CaptureDisplay::internAtoms() {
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

// Reads at most 65,536 units of four bytes, or 262,144 bytes; a longer value is cut off. If the
// property exists with another type, the server returns that type and no data, so the reply can be
// non-null yet empty.
XPtr<xcb_get_property_reply_t> X11CaptureDisplay::property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
  if (name == XCB_ATOM_NONE) return nullptr;
  auto reply = awaitReply(connection_, xcb_get_property_reply,
                          xcb_get_property(connection_, 0, window, name, type, 0, 1u << 16), "Reading a property");
  if (!reply || (*reply)->type == XCB_ATOM_NONE) return nullptr;
  return std::move(*reply);
}

// An existing but empty list is returned as an empty vector, not as nothing, so clientWindows then
// accepts that there are no windows and does not fall back.
std::optional<std::vector<xcb_window_t>> X11CaptureDisplay::windowListProperty(xcb_atom_t name) {
  auto reply = property(screen_->root, name, XCB_ATOM_WINDOW);
  if (!reply || reply->format != 32 || reply->type != XCB_ATOM_WINDOW) return std::nullopt;
  const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
  // The length is in bytes and each window id takes four, so 12 bytes give 3 windows.
  int count = xcb_get_property_value_length(reply.get()) / 4;
  return std::vector<xcb_window_t>(ids, ids + count);
}

bool X11CaptureDisplay::hasProperty(xcb_window_t window, xcb_atom_t name) {
  return property(window, name, XCB_GET_PROPERTY_TYPE_ANY) != nullptr;
}

// Window managers put WM_STATE on the client, not on their frame. The search covers the window and
// its direct children, topmost first, and gives back the window itself when none has the property.
xcb_window_t X11CaptureDisplay::clientOf(xcb_window_t topLevel, xcb_atom_t wmState) {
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

bool X11CaptureDisplay::isDesktop(xcb_window_t window, const Atoms& atoms) {
  if (atoms.windowTypeDesktop == XCB_ATOM_NONE) return false;
  auto reply = property(window, atoms.windowType, XCB_ATOM_ATOM);
  if (!reply || reply->format != 32) return false;
  const auto* types = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
  int count = xcb_get_property_value_length(reply.get()) / 4;
  // The type property is a list of atoms in order of preference; the desktop type counts at any
  // position.
  return std::find(types, types + count, atoms.windowTypeDesktop) != types + count;
}
}  // namespace quillmere::x11capture
