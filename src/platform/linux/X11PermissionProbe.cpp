/*
 * Answers each grant question by asking the X server afresh which extensions it has, with nothing
 * kept between calls.
 */
#include "platform/linux/X11PermissionProbe.h"

#include <xcb/composite.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>

namespace quillmere {

X11PermissionProbe::X11PermissionProbe(std::string displayName, std::shared_ptr<AccessibilityTree> accessibility)
    : displayName_(std::move(displayName)), accessibility_(std::move(accessibility)) {}

X11PermissionProbe::Extensions X11PermissionProbe::readExtensions() const {
  Extensions found;
  xcb_connection_t* connection = xcb_connect(displayName_.empty() ? nullptr : displayName_.c_str(), nullptr);
  // A failed xcb_connect still returns an object, which has to be disconnected to be freed.
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return found;
  }
  // Both queries go out before either answer is awaited, so the two lookups share one round trip.
  xcb_prefetch_extension_data(connection, &xcb_composite_id);
  xcb_prefetch_extension_data(connection, &xcb_test_id);

  const xcb_query_extension_reply_t* composite = xcb_get_extension_data(connection, &xcb_composite_id);
  if (composite && composite->present) {
    // The version reply is the caller's to free, while the extension data belongs to the
    // connection and must be read before it closes. A server answering 0.4 passes, 0.1 does not,
    // and a null reply counts as no Composite.
    auto* version = xcb_composite_query_version_reply(connection, xcb_composite_query_version(connection, 0, 4),
                                                      nullptr);
    found.composite = version && (version->major_version > 0 || version->minor_version >= 2);
    std::free(version);
  }
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection, &xcb_test_id);
  found.xtest = xtest && xtest->present;
  xcb_disconnect(connection);
  return found;
}

bool X11PermissionProbe::screenCaptureGranted() { return readExtensions().composite; }

bool X11PermissionProbe::inputGranted() { return readExtensions().xtest; }

bool X11PermissionProbe::accessibilityGranted() {
  return readExtensions().xtest && accessibility_ && accessibility_->readsWindowContents();
}

}  // namespace quillmere
