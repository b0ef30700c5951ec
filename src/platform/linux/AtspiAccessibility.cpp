/*
 * Answers accessibility requests about other applications by turning them into synchronous calls
 * on the AT-SPI bus and mapping the replies to AX roles, values and errors. An element carries a
 * Handle, which names either an application by its process or one object by bus name and path;
 * resolve turns both into an Object that can be called. A request on an element checks the handle,
 * takes its own reference to the shared connection and goes out through Call with the element's
 * timeout. The mutex guards that connection and the cache of bus names; attribute values are not
 * kept but read from the bus again for each request.
 */
#include "platform/linux/AtspiAccessibility.h"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <vector>

#include "base/Utf8.h"
#include "platform/linux/AtspiFocusSearch.h"
#include "platform/linux/AtspiKeyBinding.h"

namespace quillmere {
namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kAction = "org.a11y.atspi.Action";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// Both the registry and each application put their root object at this path, so it serves to list
// the applications and to recognise an application among ordinary objects.
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
// The path that stands for "no object" in a reply. It has to be filtered out wherever objects are
// read, or it would become an element that answers nothing.
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
// The trust check and the application lookup ask the bus itself, which answers at once or not at all.
constexpr int kBusTimeoutMilliseconds = 1000;
// Bounds the loops that walk a text line by line. Each line costs one bus call, so this is also
// the largest number of calls such a loop can make.
constexpr int kMostLines = 100000;
constexpr std::string_view kCheckMark = "\u2713";

// The action names that press an element, as toolkits call it.
constexpr std::string_view kPressNames[] = {"press", "click", "activate", "toggle", "jump", "open"};

// Drops one reference, so a Variant must be built from a pointer that owns one, such as a call's
// reply or a value unpacked with "v".
struct VariantDeleter {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

// Gives back the reference that connection() adds for its caller. Wrapping every result of
// connection() in a Connection keeps the count balanced on early returns too.
struct ConnectionDeleter {
  void operator()(GDBusConnection* connection) const { g_object_unref(connection); }
};
using Connection = std::unique_ptr<GDBusConnection, ConnectionDeleter>;

// What an interface or method an element lacks means for the request that met it.
enum class Asked { attribute, action, parameterized };

// Picks the error that fits the kind of request, since one and the same bus failure means
// something different to a caller reading an attribute than to one performing an action.
AXError unsupported(Asked asked) {
  switch (asked) {
    case Asked::attribute:
      return AXError::attributeUnsupported;
    case Asked::action:
      return AXError::actionUnsupported;
    case Asked::parameterized:
      return AXError::parameterizedAttributeUnsupported;
  }
  // Reached only for a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new enumerator is not handled.
  return AXError::failure;
}

// Takes ownership of the error and frees it, so it must not be null and the caller must not touch
// it afterwards. Timeouts and peers that have left the bus become cannotComplete, because the
// element itself may be fine; errors of other domains or codes stay a plain failure.
AXError errorOf(GError* error, Asked asked) {
  AXError mapped = AXError::failure;
  if (error->domain == G_IO_ERROR) {
    mapped = error->code == G_IO_ERROR_TIMED_OUT || error->code == G_IO_ERROR_CLOSED ? AXError::cannotComplete
                                                                                     : AXError::failure;
  } else if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_SERVER:
        mapped = AXError::cannotComplete;
        break;
      // The application still answers but no longer has this object, so the element is stale and
      // asking again will not help.
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
        mapped = AXError::invalidUIElement;
        break;
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_UNKNOWN_INTERFACE:
      case G_DBUS_ERROR_UNKNOWN_PROPERTY:
      case G_DBUS_ERROR_INVALID_ARGS:
      case G_DBUS_ERROR_NOT_SUPPORTED:
      case G_DBUS_ERROR_PROPERTY_READ_ONLY:
        // What is lacking depends on the request: GetActions meeting an unknown interface gives
        // actionUnsupported when performAction asked, but attributeUnsupported when a menu
        // shortcut was being read.
        mapped = unsupported(asked);
        break;
      default:
        mapped = AXError::failure;
    }
  }
  g_error_free(error);
  return mapped;
}

// Converts a timeout for GDBus, which takes whole milliseconds as an int. Zero, negative and NaN
// input all fail the comparison and fall back to the default. Rounding up and the lower bound of 1
// keep a tiny timeout from becoming 0: 0.0004 s gives 1 and 0.25 s gives 250. The upper bound is
// one day, 86400000, which still fits an int.
int milliseconds(float seconds) {
  if (!(seconds > 0)) seconds = AtspiAccessibility::kDefaultMessagingTimeout;
  return static_cast<int>(std::clamp<double>(std::ceil(seconds * 1000.0), 1, 24.0 * 3600 * 1000));
}

// Tests one bit of the set built by Call::states. The state number must lie between 0 and 63, as a
// larger shift is undefined.
bool has(std::uint64_t states, int state) { return (states >> state) & 1U; }

// The roles whose portable name depends on the parent. It must cover the cases of roleName that
// look at parentRole; a role left out here would be named as if its parent were unknown.
bool isMenuEntryRole(std::uint32_t role) {
  return role == ATSPI_ROLE_MENU || role == ATSPI_ROLE_MENU_ITEM || role == ATSPI_ROLE_CHECK_MENU_ITEM ||
         role == ATSPI_ROLE_RADIO_MENU_ITEM || role == ATSPI_ROLE_TEAROFF_MENU_ITEM || role == ATSPI_ROLE_SEPARATOR;
}

// The portable role of an element; `parentRole` matters for the entries of menus and menu bars.
std::string_view roleName(std::uint32_t role, std::optional<std::uint32_t> parentRole, std::uint64_t states) {
  // Roles with no constant in the ax namespace are given as literals. Several bus roles share one
  // portable role, so the mapping cannot be turned back.
  switch (role) {
    case ATSPI_ROLE_MENU_BAR:
      return ax::menuBarRole;
    case ATSPI_ROLE_POPUP_MENU:
      return ax::menuRole;
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM:
      // The same toolkit role is used at both levels, so only the parent tells a top-level entry
      // of the menu bar from an item inside a menu. With an unknown parent the entry counts as a
      // menu item.
      return parentRole == ATSPI_ROLE_MENU_BAR ? ax::menuBarItemRole : ax::menuItemRole;
    case ATSPI_ROLE_SEPARATOR:
      // A separator inside a menu is reported as an item, so that it keeps its place among its
      // siblings; anywhere else, or with an unknown parent, it is a splitter.
      return parentRole && (*parentRole == ATSPI_ROLE_MENU || *parentRole == ATSPI_ROLE_POPUP_MENU) ? ax::menuItemRole
                                                                                                    : "AXSplitter";
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_PUSH_BUTTON_MENU:
      return ax::buttonRole;
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_CHECK_BOX:
      return "AXCheckBox";
    case ATSPI_ROLE_RADIO_BUTTON:
    case ATSPI_ROLE_PAGE_TAB:
      return "AXRadioButton";
    case ATSPI_ROLE_COMBO_BOX:
      return "AXComboBox";
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_TERMINAL:
    case ATSPI_ROLE_DOCUMENT_TEXT:
      // The bus role does not say how many lines a text holds, so the state decides. When the
      // states could not be read the caller passes 0, and the element counts as a single-line
      // field.
      return has(states, ATSPI_STATE_MULTI_LINE) ? ax::textAreaRole : ax::textFieldRole;
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION:
    case ATSPI_ROLE_ACCELERATOR_LABEL:
      return ax::staticTextRole;
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER:
      return ax::windowRole;
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_GROUPING:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_FORM:
    case ATSPI_ROLE_STATUS_BAR:
    case ATSPI_ROLE_ROOT_PANE:
    case ATSPI_ROLE_LAYERED_PANE:
    case ATSPI_ROLE_INTERNAL_FRAME:
      return ax::groupRole;
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
      return "AXList";
    case ATSPI_ROLE_TABLE:
    case ATSPI_ROLE_TREE_TABLE:
      return "AXTable";
    case ATSPI_ROLE_TREE:
      return ax::outlineRole;
    case ATSPI_ROLE_TABLE_ROW:
    case ATSPI_ROLE_TREE_ITEM:
    case ATSPI_ROLE_LIST_ITEM:
      return ax::rowRole;
    case ATSPI_ROLE_TABLE_CELL:
      return "AXCell";
    case ATSPI_ROLE_SCROLL_PANE:
      return "AXScrollArea";
    case ATSPI_ROLE_SCROLL_BAR:
      return "AXScrollBar";
    case ATSPI_ROLE_SLIDER:
      return "AXSlider";
    case ATSPI_ROLE_SPIN_BUTTON:
      return "AXIncrementor";
    case ATSPI_ROLE_PROGRESS_BAR:
      return "AXProgressIndicator";
    case ATSPI_ROLE_TOOL_BAR:
      return "AXToolbar";
    case ATSPI_ROLE_PAGE_TAB_LIST:
      return "AXTabGroup";
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
      return "AXImage";
    case ATSPI_ROLE_LINK:
      return "AXLink";
    case ATSPI_ROLE_SPLIT_PANE:
      return "AXSplitGroup";
    case ATSPI_ROLE_HEADING:
      return "AXHeading";
    case ATSPI_ROLE_APPLICATION:
      return ax::applicationRole;
    default:
      return ax::unknownRole;
  }
}

// Lowers byte by byte. The lambda takes unsigned char because tolower is undefined for negative
// values, which the bytes of non-ASCII UTF-8 would be where char is signed.
std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Option and one letter: what a menu item's mnemonic looks like when a toolkit gives it as a binding.
bool isMnemonic(const MenuKeyBinding& binding) {
  // The modifiers must equal 10 exactly, so a binding with any further modifier is a real shortcut
  // and not a mnemonic. Digits pass as well as letters, and a character of more than one byte does
  // not.
  return binding.modifiers == (2 | 8) && binding.character && binding.character->size() == 1 &&
         std::isalnum(static_cast<unsigned char>(binding.character->front()));
}

}  // namespace

// The address of one accessible object. The bus name and path together identify it; the process is
// only carried along, copied from the object it was reached through, so that elements made from it
// know their application.
struct AtspiAccessibility::Object {
  std::string busName;
  std::string path;
  std::int32_t processID = 0;
};

// What an AXElement of this backend holds. It has two forms: with an object it stands for that
// object, without one for the whole application of the process, whose bus name is looked up at
// each request. The owner pointer is only compared here, never followed, and tells elements of
// different AtspiAccessibility instances apart.
class AtspiAccessibility::Handle final : public AXElementHandle {
 public:
  // An application: found on the bus by its process when asked.
  Handle(const AtspiAccessibility* owner, std::int32_t processID) : owner_(owner), processID_(processID) {}
  Handle(const AtspiAccessibility* owner, Object object)
      : owner_(owner), processID_(object.processID), object_(std::move(object)) {}

  // Elements of different backends, owners or forms are never equal. Applications compare by
  // process and objects by bus name and path, so two handles made by separate requests for the
  // same button are equal although they are different instances.
  bool sameElement(const AXElementHandle& other) const override {
    auto* handle = dynamic_cast<const Handle*>(&other);
    if (!handle || handle->owner_ != owner_ || isApplication() != handle->isApplication()) return false;
    if (isApplication()) return processID_ == handle->processID_;
    return object_->busName == handle->object_->busName && object_->path == handle->object_->path;
  }

  const AtspiAccessibility* owner() const { return owner_; }
  std::int32_t processID() const { return processID_; }
  bool isApplication() const { return !object_; }
  // Empty for an application, so callers must rule out isApplication() before they dereference it.
  const std::optional<Object>& object() const { return object_; }
  int timeout() const { return milliseconds(messagingTimeout()); }

 private:
  const AtspiAccessibility* owner_;
  std::int32_t processID_;
  std::optional<Object> object_;
};

// One method call on one object of the bus.
struct AtspiAccessibility::Call {
  // Borrowed, not owned: the Connection that the caller took must live at least as long as this
  // Call and anything made from it, such as a focus reader.
  GDBusConnection* connection;
  int timeout;

  // Sends the call and blocks until the reply, an error or the timeout. Floating parameters from
  // g_variant_new are consumed by GDBus, and null means no arguments. A reply of another type than
  // replyType comes back as an error, which is why callers can unpack a reply without checking it.
  // The no-auto-start flag keeps a query from launching a service that is not running.
  Result<Variant, AXError> operator()(const Object& object, const char* interface, const char* method,
                                      GVariant* parameters, const char* replyType, Asked asked) const {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, object.busName.c_str(), object.path.c_str(), interface,
                                                  method, parameters, G_VARIANT_TYPE(replyType),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout, nullptr, &error);
    if (!reply) return fail(errorOf(error, asked));
    return Variant(reply);
  }

  // Reads a property through the standard Get method and takes the value out of its "v" wrapper.
  // Only the wrapper's type has been checked, so each caller has to test the type of the value
  // before unpacking it.
  Result<Variant, AXError> property(const Object& object, const char* interface, const char* name,
                                    Asked asked = Asked::attribute) const {
    auto reply = (*this)(object, kProperties, "Get", g_variant_new("(ss)", interface, name), "(v)", asked);
    if (!reply) return fail(reply.error());
    GVariant* value = nullptr;
    g_variant_get(reply->get(), "(v)", &value);
    return Variant(value);
  }

  Result<std::uint32_t, AXError> role(const Object& object) const {
    auto reply = (*this)(object, kAccessible, "GetRole", nullptr, "(u)", Asked::attribute);
    if (!reply) return fail(reply.error());
    std::uint32_t role = 0;
    g_variant_get(reply->get(), "(u)", &role);
    return role;
  }

  // Joins the state set, sent as 32-bit words with the lowest states first, into one 64-bit value.
  // State 33, for example, is bit 1 of the second word and ends up as bit 33.
  Result<std::uint64_t, AXError> states(const Object& object) const {
    auto reply = (*this)(object, kAccessible, "GetState", nullptr, "(au)", Asked::attribute);
    if (!reply) return fail(reply.error());
    GVariantIter* words = nullptr;
    g_variant_get(reply->get(), "(au)", &words);
    std::uint64_t states = 0;
    std::uint32_t word = 0;
    // At most two words fit the result. Further words are ignored, and with fewer the upper states
    // stay clear.
    for (int index = 0; index < 2 && g_variant_iter_next(words, "u", &word); ++index) {
      states |= static_cast<std::uint64_t>(word) << (32 * index);
    }
    g_variant_iter_free(words);
    return states;
  }

  // Lists the direct children in the order the application gives. Each inherits the process of its
  // parent without asking the bus; for the registry's children that is the placeholder 0, so
  // busNameOf looks up their real processes itself.
  Result<std::vector<Object>, AXError> children(const Object& object) const {
    auto reply = (*this)(object, kAccessible, "GetChildren", nullptr, "(a(so))", Asked::attribute);
    if (!reply) return fail(reply.error());
    std::vector<Object> found;
    GVariantIter* items = nullptr;
    g_variant_get(reply->get(), "(a(so))", &items);
    const char* name = nullptr;
    const char* path = nullptr;
    // The "&" formats lend pointers into the reply instead of copying. Object's strings copy them,
    // so the results outlive the reply.
    while (g_variant_iter_next(items, "(&s&o)", &name, &path)) {
      if (std::string_view(path) == kNullPath) continue;
      found.push_back(Object{name, path, object.processID});
    }
    g_variant_iter_free(items);
    return found;
  }

  // Has three outcomes: an error when the call failed or the value has the wrong type, an empty
  // optional when the object has no parent, and otherwise the parent. Callers must test both
  // levels before they dereference.
  Result<std::optional<Object>, AXError> parent(const Object& object) const {
    auto value = property(object, kAccessible, "Parent");
    if (!value) return fail(value.error());
    if (!g_variant_is_of_type(value->get(), G_VARIANT_TYPE("(so)"))) return fail(AXError::failure);
    const char* name = nullptr;
    const char* path = nullptr;
    g_variant_get(value->get(), "(&s&o)", &name, &path);
    if (std::string_view(path) == kNullPath || !*name) return std::optional<Object>{};
    return std::optional<Object>(Object{name, path, object.processID});
  }

  Result<std::string, AXError> text(const Object& object, const char* interface, const char* name) const {
    auto value = property(object, interface, name);
    if (!value) return fail(value.error());
    if (!g_variant_is_of_type(value->get(), G_VARIANT_TYPE_STRING)) return fail(AXError::failure);
    // The text comes from another process, so it is passed through sanitizeUTF8 before it goes any
    // further.
    return sanitizeUTF8(g_variant_get_string(value->get(), nullptr));
  }

  Result<std::int32_t, AXError> integer(const Object& object, const char* interface, const char* name) const {
    auto value = property(object, interface, name);
    if (!value) return fail(value.error());
    if (!g_variant_is_of_type(value->get(), G_VARIANT_TYPE_INT32)) return fail(AXError::failure);
    return g_variant_get_int32(value->get());
  }

  // Serves the methods that return a rectangle. Component's GetExtents wraps the four integers in
  // a struct, while the Text methods return them side by side, so the method name selects both the
  // expected type and the format that unpacks it; the two choices must agree.
  Result<Rect, AXError> extents(const Object& object, const char* interface, const char* method, GVariant* parameters,
                                Asked asked) const {
    auto reply = (*this)(object, interface, method, parameters,
                         std::string_view(method) == "GetExtents" ? "((iiii))" : "(iiii)", asked);
    if (!reply) return fail(reply.error());
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    if (std::string_view(method) == "GetExtents") {
      g_variant_get(reply->get(), "((iiii))", &x, &y, &width, &height);
    } else {
      g_variant_get(reply->get(), "(iiii)", &x, &y, &width, &height);
    }
    return Rect{static_cast<double>(x), static_cast<double>(y), static_cast<double>(width),
                static_cast<double>(height)};
  }

  struct ActionEntry {
    std::string name;
    std::string keyBinding;
  };
  // Keeps the entries in the order of the reply, because the position in this list is the index
  // that DoAction expects. Descriptions are dropped.
  Result<std::vector<ActionEntry>, AXError> actions(const Object& object, Asked asked) const {
    auto reply = (*this)(object, kAction, "GetActions", nullptr, "(a(sss))", asked);
    if (!reply) return fail(reply.error());
    std::vector<ActionEntry> found;
    GVariantIter* items = nullptr;
    g_variant_get(reply->get(), "(a(sss))", &items);
    const char* name = nullptr;
    const char* description = nullptr;
    const char* binding = nullptr;
    while (g_variant_iter_next(items, "(&s&s&s)", &name, &description, &binding)) {
      found.push_back(ActionEntry{name, binding});
    }
    g_variant_iter_free(items);
    return found;
  }

  // The windows of an application, the active one first: its menu bar and focus are the ones a
  // person is using.
  Result<std::vector<Object>, AXError> windowsActiveFirst(const Object& root) const {
    auto windows = children(root);
    if (!windows) return windows;
    // Asks each window for its states, one call per window. A window that does not answer counts
    // as inactive, and the partition is stable, so within both groups the application's own order
    // is kept.
    std::stable_partition(windows->begin(), windows->end(), [&](const Object& window) {
      auto found = states(window);
      return found && has(*found, ATSPI_STATE_ACTIVE);
    });
    return windows;
  }

  // What the search for the focused element reads of each element; lives as long as this call.
  AtspiFocusReader<Object> focusReader() const {
    // The readers capture this Call by pointer. A failed read becomes nullopt, so the search can
    // tell an element it could not read from one that has no such state or no children.
    return {[this](const Object& object) -> std::optional<AtspiFocusStates> {
              auto found = states(object);
              if (!found) return std::nullopt;
              return AtspiFocusStates{has(*found, ATSPI_STATE_FOCUSED), has(*found, ATSPI_STATE_EDITABLE),
                                      has(*found, ATSPI_STATE_SHOWING), has(*found, ATSPI_STATE_MANAGES_DESCENDANTS)};
            },
            [this](const Object& object) -> std::optional<std::vector<Object>> {
              auto found = children(object);
              if (!found) return std::nullopt;
              return std::move(*found);
            },
            [this](const Object& object) {
              auto caret = integer(object, kText, "CaretOffset");
              // An element without the Text interface fails the call and so counts as having no
              // caret, as does one that reports a negative offset.
              return caret && *caret >= 0;
            }};
  }

  // The text of the line at `offset`: its first offset and the first offset after it.
  Result<std::pair<std::int32_t, std::int32_t>, AXError> lineAt(const Object& object, std::int32_t offset) const {
    // With the line-start boundary the end is where the next line starts, so a line includes its
    // line break. In "ab\ncd" the line at offset 0 is 0 to 3, and feeding the end back in as the
    // next offset walks the text line by line.
    auto reply = (*this)(object, kText, "GetTextAtOffset",
                         g_variant_new("(iu)", offset, static_cast<std::uint32_t>(ATSPI_TEXT_BOUNDARY_LINE_START)),
                         "(sii)", Asked::parameterized);
    if (!reply) return fail(reply.error());
    const char* text = nullptr;
    std::int32_t start = 0;
    std::int32_t end = 0;
    g_variant_get(reply->get(), "(&sii)", &text, &start, &end);
    return std::pair{start, end};
  }
};

AtspiAccessibility::AtspiAccessibility(std::string address) : configuredAddress_(std::move(address)) {}

// Drops only this object's reference; a caller that still holds one from connection() keeps the
// connection alive until it lets go.
AtspiAccessibility::~AtspiAccessibility() {
  if (connection_) g_object_unref(connection_);
}

// Returns the shared connection with an extra reference that the caller must release, or null when
// the bus cannot be reached. The connection is made at first use and made again once it has
// closed; a failure is not remembered, so the next call tries again. The mutex is held throughout,
// so threads that arrive while it connects wait and then share the result.
GDBusConnection* AtspiAccessibility::connection() {
  std::lock_guard guard(mutex_);
  if (connection_ && !g_dbus_connection_is_closed(connection_)) return G_DBUS_CONNECTION(g_object_ref(connection_));
  if (connection_) {
    g_object_unref(connection_);
    connection_ = nullptr;
    // The cached names were handed out by the bus behind the old connection and may mean nothing,
    // or another process, on the new one.
    busNames_.clear();
  }
  // Works on a copy, so configuredAddress_ stays as given and a later reconnect looks the address
  // up again. The order is the configured address, then the environment, then the session bus.
  std::string address = configuredAddress_;
  if (address.empty()) {
    if (const char* fromEnvironment = std::getenv("AT_SPI_BUS_ADDRESS")) address = fromEnvironment;
  }
  if (address.empty()) {
    // A private connection to the session bus, so that nothing here touches the process's shared
    // one (which ends the process when the bus goes away).
    gchar* sessionAddress = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!sessionAddress) return nullptr;
    GDBusConnection* session =
        g_dbus_connection_new_for_address_sync(sessionAddress,
                                               static_cast<GDBusConnectionFlags>(
                                                   G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr);
    g_free(sessionAddress);
    if (!session) return nullptr;
    GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                  "GetAddress", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                                  kBusTimeoutMilliseconds, nullptr, nullptr);
    // The session connection serves for this one question. It is closed and released before the
    // reply is tested, so both outcomes clean it up; the reply has its own storage and stays
    // valid.
    g_dbus_connection_close_sync(session, nullptr, nullptr);
    g_object_unref(session);
    if (!reply) return nullptr;
    const char* found = nullptr;
    g_variant_get(reply, "(&s)", &found);
    // The string is lent by the reply, so it has to be copied before the reply is released.
    address = found;
    g_variant_unref(reply);
  }
  connection_ = g_dbus_connection_new_for_address_sync(address.c_str(),
                                                       static_cast<GDBusConnectionFlags>(
                                                           G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                       nullptr, nullptr, nullptr);
  if (!connection_) return nullptr;
  return G_DBUS_CONNECTION(g_object_ref(connection_));
}

// Decides by a round trip: an open connection alone does not show that the bus still answers, so a
// Ping must come back within the bus timeout. The reply is released without being read.
bool AtspiAccessibility::isProcessTrusted() {
  Connection bus(connection());
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMilliseconds, nullptr, nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

// Makes no bus call, so it succeeds for any number, even one with no process behind it; that shows
// up as cannotComplete at the first request that needs the application.
AXElement AtspiAccessibility::applicationElement(std::int32_t processID) {
  return AXElement(std::make_shared<Handle>(this, processID));
}

// The gate for every element that comes in. It gives null for an element of another backend and
// also for one made by another instance of this class, whose bus may be a different one.
const AtspiAccessibility::Handle* AtspiAccessibility::handleOf(const AXElement& element) const {
  auto* handle = element.handleAs<Handle>();
  return handle && handle->owner() == this ? handle : nullptr;
}

bool AtspiAccessibility::ownsElement(const AXElement& element) const { return handleOf(element) != nullptr; }

// Gives nothing for an element inside an application, although its handle knows the process as
// well.
std::optional<std::int32_t> AtspiAccessibility::applicationProcessID(const AXElement& element) const {
  const Handle* handle = handleOf(element);
  if (!handle || !handle->isApplication()) return std::nullopt;
  return handle->processID();
}

AXError AtspiAccessibility::setMessagingTimeout(const AXElement& element, float seconds) {
  // Written as a negated comparison so that NaN is refused along with negative values. Zero is
  // accepted and later becomes the default in milliseconds().
  if (!handleOf(element) || !(seconds >= 0)) return AXError::illegalArgument;
  element.handle()->setMessagingTimeout(seconds);
  return AXError::success;
}

// Turns an object found on the bus into an element. An object at the root path becomes an
// application handle, so the parent of a window compares equal to applicationElement of the same
// process. The new element inherits the timeout of the one it was reached from, so a limit set on
// an application carries over to what is found below it.
AXElement AtspiAccessibility::elementOf(const Object& object, const Handle& from) const {
  auto handle = object.path == kRootPath ? std::make_shared<Handle>(this, object.processID)
                                         : std::make_shared<Handle>(this, object);
  handle->setMessagingTimeout(from.messagingTimeout());
  return AXElement(std::move(handle));
}

// Finds the bus name of a process, from the cache or by asking the registry for its applications
// and the bus for the process behind each one. With refresh set the cache is not consulted. The
// scan records every application it meets, so later lookups for the others are cheap; if a process
// has several connections, the last one listed is both cached and returned.
std::optional<std::string> AtspiAccessibility::busNameOf(std::int32_t processID, int timeout, bool refresh) {
  Connection bus(connection());
  if (!bus) return std::nullopt;
  auto owner = [&](const std::string& name) -> std::optional<std::int32_t> {
    GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMilliseconds, nullptr, nullptr);
    if (!reply) return std::nullopt;
    std::uint32_t pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<std::int32_t>(pid);
  };
  if (!refresh) {
    std::optional<std::string> cached;
    {
      std::lock_guard guard(mutex_);
      if (auto found = busNames_.find(processID); found != busNames_.end()) cached = found->second;
    }
    // The name may have gone, and its number come back for another process.
    if (cached && owner(*cached) == processID) return cached;
  }
  Call call{bus.get(), timeout};
  auto applications = call.children(Object{kRegistry, kRootPath, 0});
  if (!applications) return std::nullopt;
  std::optional<std::string> found;
  // Guards the writes to busNames_ below. connection() takes the same mutex, so the bus was
  // fetched beforehand and nothing in this loop may call connection().
  std::lock_guard guard(mutex_);
  for (const Object& application : *applications) {
    auto pid = owner(application.busName);
    // An application may leave the bus between the listing and this question; it is passed over
    // and does not end the search.
    if (!pid) continue;
    busNames_.insert_or_assign(*pid, application.busName);
    if (*pid == processID) found = application.busName;
  }
  return found;
}

// Gives the object to call for either form of handle. For an object it returns the stored address
// without checking that it still exists, so a stale one is noticed only by the call that follows.
Result<AtspiAccessibility::Object, AXError> AtspiAccessibility::resolve(const Handle& handle) {
  // Takes a reference and drops it at once, just to learn whether the bus can be reached. That
  // keeps a missing bus (apiDisabled) apart from an application that is not on it
  // (cannotComplete).
  if (!Connection(connection())) return fail(AXError::apiDisabled);
  if (!handle.isApplication()) return *handle.object();
  auto name = busNameOf(handle.processID(), handle.timeout(), false);
  if (!name) return fail(AXError::cannotComplete);
  return Object{*name, kRootPath, handle.processID()};
}

// Searches each window breadth first, the active window first, and returns the first element that
// passes the test, so within a window a shallow match wins over a deeper one. Every visited
// element costs two or three bus calls, hence the limits on depth and number. Failures and an
// exhausted budget look the same to the caller as finding nothing.
std::optional<AtspiAccessibility::Object> AtspiAccessibility::findInWindows(
    const Object& root, int timeout, bool (*test)(std::uint32_t role, std::uint64_t states), int maximumDepth) {
  Connection bus(connection());
  if (!bus) return std::nullopt;
  Call call{bus.get(), timeout};
  auto windows = call.windowsActiveFirst(root);
  if (!windows) return std::nullopt;
  // One budget for all windows together, so a large first window can use it up and leave the later
  // ones unsearched.
  int budget = kSearchBudget;
  for (const Object& window : *windows) {
    std::deque<std::pair<Object, int>> queue{{window, 0}};
    while (!queue.empty() && budget-- > 0) {
      auto [object, depth] = std::move(queue.front());
      queue.pop_front();
      auto role = call.role(object);
      auto states = call.states(object);
      // An element that cannot be read is skipped along with everything below it, but it has still
      // used up one unit of the budget.
      if (!role || !states) continue;
      // The test comes before the limits below, so an element at the greatest depth or a hidden
      // one can still match; the limits only stop the search from going into its children. A
      // window itself, at depth 0, is entered even when it is not showing.
      if (test(*role, *states)) return object;
      // Hidden parts hold neither; lists that manage their descendants would cost thousands of calls.
      if (depth >= maximumDepth || (depth > 0 && !has(*states, ATSPI_STATE_SHOWING)) ||
          has(*states, ATSPI_STATE_MANAGES_DESCENDANTS)) {
        continue;
      }
      if (auto children = call.children(object)) {
        for (Object& child : *children) queue.emplace_back(std::move(child), depth + 1);
      }
    }
  }
  return std::nullopt;
}

// Answers for an application as a whole. The menu bar and the focused element have no property on
// the root, so they are searched for in the windows and share the ending that turns the object
// found into an element.
Result<AXValue, AXError> AtspiAccessibility::applicationAttribute(const Handle& handle, const Object& root,
                                                                  std::string_view attribute) {
  Connection bus(connection());
  if (!bus) return fail(AXError::apiDisabled);
  Call call{bus.get(), handle.timeout()};
  if (attribute == ax::role) return AXValue(std::string(ax::applicationRole));
  if (attribute == ax::title) {
    auto name = call.text(root, kAccessible, "Name");
    if (!name) return fail(name.error());
    return AXValue(*name);
  }
  if (attribute == ax::children || attribute == ax::windows) {
    auto windows = call.children(root);
    if (!windows) return fail(windows.error());
    AXArray elements;
    for (const Object& window : *windows) elements.push_back(elementOf(window, handle));
    return AXValue(std::move(elements));
  }
  if (attribute == ax::frontmost) {
    auto windows = call.children(root);
    if (!windows) return fail(windows.error());
    // An application counts as in front when one of its windows is active. A window whose states
    // cannot be read counts as inactive and does not fail the request.
    bool active = std::any_of(windows->begin(), windows->end(), [&](const Object& window) {
      auto states = call.states(window);
      return states && has(*states, ATSPI_STATE_ACTIVE);
    });
    return AXValue(active);
  }
  std::optional<Object> found;
  if (attribute == ax::menuBar) {
    found = findInWindows(
        root, handle.timeout(), [](std::uint32_t role, std::uint64_t) { return role == ATSPI_ROLE_MENU_BAR; },
        kMenuBarDepth);
  } else if (attribute == ax::focusedUIElement) {
    auto windows = call.windowsActiveFirst(root);
    // A failed listing is reported as noValue here, the same as when nothing has the focus, while
    // the attributes above pass the error on.
    if (!windows) return fail(AXError::noValue);
    found = findFocusedTextElement(*windows, call.focusReader(), kSearchBudget, kSearchBudget);
  } else {
    return fail(AXError::attributeUnsupported);
  }
  if (!found) return fail(AXError::noValue);
  return AXValue(elementOf(*found, handle));
}

// Finds the item's key binding first and then picks out the part asked for. Each of the four
// attributes repeats the bus calls, as nothing is kept between them.
Result<AXValue, AXError> AtspiAccessibility::menuShortcutAttribute(const Object& object, int timeout,
                                                                   std::string_view attribute) {
  Connection bus(connection());
  if (!bus) return fail(AXError::apiDisabled);
  Call call{bus.get(), timeout};
  auto actions = call.actions(object, Asked::attribute);
  if (!actions) return fail(actions.error());
  std::optional<MenuKeyBinding> binding;
  // The first binding that is not empty decides, even if it cannot be parsed; in that case the
  // question below is still asked.
  for (const auto& action : *actions) {
    if (!action.keyBinding.empty()) {
      binding = parseMenuKeyBinding(action.keyBinding);
      break;
    }
  }
  // Some toolkits (Qt) tell the shortcut only when asked for the first action's binding, and give
  // the mnemonic there when the item has no shortcut.
  if (!binding && !actions->empty()) {
    // The result is optional: a failure here is not passed on and ends as noValue like any item
    // without a shortcut.
    if (auto reply = call(object, kAction, "GetKeyBinding", g_variant_new("(i)", 0), "(s)", Asked::attribute)) {
      const char* text = nullptr;
      g_variant_get(reply->get(), "(&s)", &text);
      binding = parseMenuKeyBinding(text);
      // A mnemonic is normally a letter of the item's own name, so Option+S on "Save" is dropped,
      // while Option+X on "Save" is kept as a real shortcut. If the name cannot be read the
      // binding is kept.
      if (binding && isMnemonic(*binding)) {
        auto name = call.text(object, kAccessible, "Name");
        if (name && lowered(*name).find(lowered(*binding->character)) != std::string::npos) binding.reset();
      }
    }
  }
  if (!binding) return fail(AXError::noValue);
  // Modifiers exist for every binding, but only some of character, virtual key and glyph may be
  // set. An unset one falls through to noValue, which tells the caller to try the others.
  if (attribute == ax::menuItemCmdModifiers) return AXValue(binding->modifiers);
  if (attribute == ax::menuItemCmdChar && binding->character) return AXValue(*binding->character);
  if (attribute == ax::menuItemCmdVirtualKey && binding->virtualKey) return AXValue(*binding->virtualKey);
  if (attribute == ax::menuItemCmdGlyph && binding->glyph) return AXValue(*binding->glyph);
  return fail(AXError::noValue);
}

// Reads the text, its length, the selection or the caret's line. Offsets and lengths are passed on
// in the bus's own units without conversion, so they suit the offsets that
// copyParameterizedAttributeValue takes.
Result<AXValue, AXError> AtspiAccessibility::textAttribute(const Object& object, int timeout,
                                                           std::string_view attribute) {
  Connection bus(connection());
  if (!bus) return fail(AXError::apiDisabled);
  Call call{bus.get(), timeout};
  if (attribute == ax::value || attribute == "AXNumberOfCharacters") {
    // GetText needs an end offset, so the value takes two calls. The text may change between them;
    // the second call then uses the older count.
    auto count = call.integer(object, kText, "CharacterCount");
    if (!count) return fail(count.error());
    if (attribute != ax::value) return AXValue(std::int64_t{*count});
    auto reply = call(object, kText, "GetText", g_variant_new("(ii)", 0, *count), "(s)", Asked::attribute);
    if (!reply) return fail(reply.error());
    const char* text = nullptr;
    g_variant_get(reply->get(), "(&s)", &text);
    return AXValue(sanitizeUTF8(text));
  }
  // Both remaining attributes need the caret, so an element without the Text interface ends here
  // with the error for an unsupported attribute.
  auto caret = call.integer(object, kText, "CaretOffset");
  if (!caret) return fail(caret.error());
  if (attribute == ax::selectedTextRange) {
    auto selections = call(object, kText, "GetNSelections", nullptr, "(i)", Asked::attribute);
    // Stays 0 when the selections cannot be counted, and the caret then serves as an empty range.
    std::int32_t count = 0;
    if (selections) g_variant_get(selections->get(), "(i)", &count);
    if (count > 0) {
      auto selection = call(object, kText, "GetSelection", g_variant_new("(i)", 0), "(ii)", Asked::attribute);
      if (!selection) return fail(selection.error());
      std::int32_t start = 0;
      std::int32_t end = 0;
      g_variant_get(selection->get(), "(ii)", &start, &end);
      // The ends may come in either order: 9 and 4 give location 4 and length 5, the same as 4 and
      // 9.
      return AXValue(AXRange{std::min(start, end), std::abs(end - start)});
    }
    if (*caret < 0) return fail(AXError::noValue);
    return AXValue(AXRange{*caret, 0});
  }
  // The insertion line: lines are counted from the start, as the bus tells them one at a time.
  auto states = call.states(object);
  // Spares the line calls for a single-line field. If the states cannot be read, the line is
  // counted like any other.
  if (states && has(*states, ATSPI_STATE_SINGLE_LINE)) return AXValue(std::int64_t{0});
  if (*caret < 0) return fail(AXError::noValue);
  // lineAt reports a missing method as an unsupported parameterized attribute, but the caller
  // asked for a plain one, so the error is translated.
  auto unsupportedHere = [](AXError error) {
    return error == AXError::parameterizedAttributeUnsupported ? AXError::attributeUnsupported : error;
  };
  auto here = call.lineAt(object, *caret);
  if (!here) return fail(unsupportedHere(here.error()));
  std::int32_t lineStart = here->first;
  // An empty line at the caret is a line of its own only after a line break; otherwise the caret
  // ends the line before it.
  if (here->first == here->second && *caret > 0) {
    auto before = call(object, kText, "GetText", g_variant_new("(ii)", *caret - 1, *caret), "(s)", Asked::attribute);
    const char* character = nullptr;
    if (before) g_variant_get(before->get(), "(&s)", &character);
    if (!character || std::string_view(character) != "\n") {
      if (auto previous = call.lineAt(object, *caret - 1)) lineStart = previous->first;
    }
  }
  std::int32_t offset = 0;
  // Steps from line start to line start until the caret's line is reached, so a caret on line n
  // costs n calls.
  for (std::int64_t line = 0; line < kMostLines; ++line) {
    if (offset >= lineStart) return AXValue(line);
    auto found = call.lineAt(object, offset);
    if (!found) return fail(unsupportedHere(found.error()));
    // A line that does not move forward would repeat forever; it is taken as the last one.
    if (found->second <= offset) return AXValue(line);
    offset = found->second;
  }
  return fail(AXError::noValue);
}

// Answers for a single object, with shortcuts and text handed on to their own methods. Attributes
// that are not listed give attributeUnsupported without a bus call.
Result<AXValue, AXError> AtspiAccessibility::objectAttribute(const Handle& handle, const Object& object,
                                                             std::string_view attribute) {
  Connection bus(connection());
  if (!bus) return fail(AXError::apiDisabled);
  Call call{bus.get(), handle.timeout()};
  auto stateFlag = [&](int state) -> Result<AXValue, AXError> {
    auto states = call.states(object);
    if (!states) return fail(states.error());
    return AXValue(has(*states, state));
  };
  if (attribute == ax::role) {
    auto role = call.role(object);
    if (!role) return fail(role.error());
    std::optional<std::uint32_t> parentRole;
    // The parent costs two more calls, so it is read only for roles whose name depends on it. If
    // either call fails the role is still answered, with the parent unknown.
    if (isMenuEntryRole(*role)) {
      if (auto parent = call.parent(object); parent && *parent) {
        if (auto found = call.role(**parent)) parentRole = *found;
      }
    }
    auto states = call.states(object);
    // Unreadable states count as none set, so the role is still given; for a text this means a
    // text field.
    return AXValue(std::string(roleName(*role, parentRole, states.valueOr(0))));
  }
  if (attribute == ax::title || attribute == ax::description) {
    auto text = call.text(object, kAccessible, attribute == ax::title ? "Name" : "Description");
    if (!text) return fail(text.error());
    return AXValue(*text);
  }
  if (attribute == ax::children) {
    auto children = call.children(object);
    if (!children) return fail(children.error());
    AXArray elements;
    for (const Object& child : *children) elements.push_back(elementOf(child, handle));
    return AXValue(std::move(elements));
  }
  if (attribute == ax::parent) {
    auto parent = call.parent(object);
    if (!parent) return fail(parent.error());
    // The call worked but the object has no parent, which is an absent value and not a failure.
    if (!*parent) return fail(AXError::noValue);
    return AXValue(elementOf(**parent, handle));
  }
  if (attribute == ax::enabled) return stateFlag(ATSPI_STATE_ENABLED);
  if (attribute == ax::focused) return stateFlag(ATSPI_STATE_FOCUSED);
  if (attribute == ax::selected) return stateFlag(ATSPI_STATE_SELECTED);
  if (attribute == ax::position || attribute == ax::size) {
    // Position and size come from the same rectangle in screen coordinates, but each request
    // fetches it anew, so the two can differ if the element moves in between.
    auto frame = call.extents(object, kComponent, "GetExtents",
                              g_variant_new("(u)", static_cast<std::uint32_t>(ATSPI_COORD_TYPE_SCREEN)),
                              Asked::attribute);
    if (!frame) return fail(frame.error());
    if (attribute == ax::position) return AXValue(Point{frame->x, frame->y});
    return AXValue(Size{frame->width, frame->height});
  }
  if (attribute == ax::menuItemMarkChar) {
    auto states = call.states(object);
    if (!states) return fail(states.error());
    // An unchecked entry has no mark at all, so it answers noValue and not an empty text.
    if (!has(*states, ATSPI_STATE_CHECKED)) return fail(AXError::noValue);
    return AXValue(std::string(kCheckMark));
  }
  if (attribute == ax::menuItemCmdChar || attribute == ax::menuItemCmdVirtualKey || attribute == ax::menuItemCmdGlyph ||
      attribute == ax::menuItemCmdModifiers) {
    return menuShortcutAttribute(object, handle.timeout(), attribute);
  }
  if (attribute == ax::value || attribute == ax::selectedTextRange || attribute == ax::insertionPointLineNumber ||
      attribute == "AXNumberOfCharacters") {
    return textAttribute(object, handle.timeout(), attribute);
  }
  return fail(AXError::attributeUnsupported);
}

// The entry point for plain attributes. resolve comes first, so a missing bus or an application
// that is not on it is reported before the attribute is even looked at.
Result<AXValue, AXError> AtspiAccessibility::copyAttributeValue(const AXElement& element, std::string_view attribute) {
  const Handle* handle = handleOf(element);
  if (!handle) return fail(AXError::invalidUIElement);
  auto object = resolve(*handle);
  if (!object) return fail(object.error());
  if (handle->isApplication()) return applicationAttribute(*handle, *object, attribute);
  return objectAttribute(*handle, *object, attribute);
}

Result<bool, AXError> AtspiAccessibility::isAttributeSettable(const AXElement& element, std::string_view attribute) {
  const Handle* handle = handleOf(element);
  if (!handle) return fail(AXError::invalidUIElement);
  Connection bus(connection());
  if (!bus) return fail(AXError::apiDisabled);
  auto object = resolve(*handle);
  if (!object) return fail(object.error());
  // Focus on an object is the one thing that can be set. For the rest the answer is a plain false,
  // not an error, even for attributes that do not exist.
  if (handle->isApplication() || attribute != ax::focused) return false;
  auto states = Call{bus.get(), handle->timeout()}.states(*object);
  if (!states) return fail(states.error());
  return has(*states, ATSPI_STATE_FOCUSABLE);
}

AXError AtspiAccessibility::setAttributeValue(const AXElement& element, std::string_view attribute,
                                              const AXValue& value) {
  // This also validates the element: once it has answered true, the handle is known to be valid
  // and to stand for an object, which the code below relies on when it dereferences both without a
  // test.
  auto settable = isAttributeSettable(element, attribute);
  if (!settable) return settable.error();
  if (!*settable) return AXError::attributeUnsupported;
  if (!value.as<bool>()) return AXError::illegalArgument;
  // Focus can be given, not taken away.
  if (!*value.as<bool>()) return AXError::success;
  const Handle* handle = handleOf(element);
  Connection bus(connection());
  if (!bus) return AXError::apiDisabled;
  auto reply = Call{bus.get(), handle->timeout()}(*handle->object(), kComponent, "GrabFocus", nullptr, "(b)",
                                                  Asked::attribute);
  if (!reply) return reply.error();
  gboolean done = FALSE;
  g_variant_get(reply->get(), "(b)", &done);
  // The call can succeed and still report that the focus was not taken, so the reply's flag has to
  // be checked as well.
  return done ? AXError::success : AXError::cannotComplete;
}

// Handles the two attributes that take a parameter, the rectangle of a text range and the range of
// a line. Applications support neither; ruling them out first is what makes the dereference of
// object() below valid.
Result<AXValue, AXError> AtspiAccessibility::copyParameterizedAttributeValue(const AXElement& element,
                                                                             std::string_view attribute,
                                                                             const AXValue& parameter) {
  const Handle* handle = handleOf(element);
  if (!handle) return fail(AXError::invalidUIElement);
  Connection bus(connection());
  if (!bus) return fail(AXError::apiDisabled);
  if (handle->isApplication()) return fail(AXError::parameterizedAttributeUnsupported);
  const Object& object = *handle->object();
  Call call{bus.get(), handle->timeout()};
  const auto screen = static_cast<std::uint32_t>(ATSPI_COORD_TYPE_SCREEN);
  if (attribute == ax::boundsForRange) {
    const AXRange* range = parameter.as<AXRange>();
    // The bus takes 32-bit offsets, so the range must be non-negative and its end must fit before
    // the values are narrowed.
    if (!range || range->location < 0 || range->length < 0 || range->location > INT32_MAX ||
        range->location + range->length > INT32_MAX) {
      return fail(AXError::illegalArgument);
    }
    auto location = static_cast<std::int32_t>(range->location);
    if (range->length > 0) {
      auto bounds = call.extents(object, kText, "GetRangeExtents",
                                 g_variant_new("(iiu)", location, static_cast<std::int32_t>(location + range->length),
                                               screen),
                                 Asked::parameterized);
      if (!bounds) return fail(bounds.error());
      return AXValue(*bounds);
    }
    // An empty range is the caret: the left edge of the character after it, else the right edge
    // of the one before (at the end of the text).
    auto after = call.extents(object, kText, "GetCharacterExtents", g_variant_new("(iu)", location, screen),
                              Asked::parameterized);
    if (!after) return fail(after.error());
    // With the caret at 5 and the character there at x 100, y 20, 8 wide and 16 high, the result
    // is x 100, y 20, width 0, height 16. An empty rectangle means that there is no character to
    // measure.
    if (after->width > 0 || after->height > 0) return AXValue(Rect{after->x, after->y, 0, after->height});
    // Without this, offset -1 would be asked for; an empty text has no character on either side
    // and so no caret rectangle.
    if (location == 0) return fail(AXError::noValue);
    auto before = call.extents(object, kText, "GetCharacterExtents", g_variant_new("(iu)", location - 1, screen),
                               Asked::parameterized);
    if (!before) return fail(before.error());
    if (before->width <= 0 && before->height <= 0) return fail(AXError::noValue);
    // A last character at x 92 that is 8 wide puts the caret at x 100.
    return AXValue(Rect{before->x + before->width, before->y, 0, before->height});
  }
  if (attribute == ax::rangeForLine) {
    const std::int64_t* wanted = parameter.as<std::int64_t>();
    if (!wanted || *wanted < 0) return fail(AXError::illegalArgument);
    std::int32_t offset = 0;
    for (std::int64_t line = 0; line < kMostLines; ++line) {
      auto found = call.lineAt(object, offset);
      if (!found) return fail(found.error());
      auto [start, end] = *found;
      // Compared before the check for progress, so that an empty last line, whose start and end
      // are equal, can still be returned.
      if (line == *wanted) return AXValue(AXRange{start, end - start});
      if (end <= offset) break;
      offset = end;
    }
    return fail(AXError::noValue);
  }
  return fail(AXError::parameterizedAttributeUnsupported);
}

// Only pressing is supported. Toolkits name the matching action differently, so it is chosen by
// name from the element's own list and then run by its index.
AXError AtspiAccessibility::performAction(const AXElement& element, std::string_view action) {
  const Handle* handle = handleOf(element);
  if (!handle) return AXError::invalidUIElement;
  Connection bus(connection());
  if (!bus) return AXError::apiDisabled;
  if (handle->isApplication() || action != ax::pressAction) return AXError::actionUnsupported;
  const Object& object = *handle->object();
  Call call{bus.get(), handle->timeout()};
  auto actions = call.actions(object, Asked::action);
  if (!actions) return actions.error();
  if (actions->empty()) return AXError::actionUnsupported;
  // Stays at the first action when no name is known, on the view that an element's first action is
  // its main one.
  std::int32_t index = 0;
  for (std::size_t candidate = 0; candidate < actions->size(); ++candidate) {
    std::string name = lowered((*actions)[candidate].name);
    // The whole name must match, regardless of case, and the element's order decides, not the
    // order of kPressNames: for "focus", "Click", "open" the index is 1.
    if (std::find(std::begin(kPressNames), std::end(kPressNames), name) != std::end(kPressNames)) {
      index = static_cast<std::int32_t>(candidate);
      break;
    }
  }
  auto reply = call(object, kAction, "DoAction", g_variant_new("(i)", index), "(b)", Asked::action);
  if (!reply) return reply.error();
  gboolean done = FALSE;
  g_variant_get(reply->get(), "(b)", &done);
  // A false flag means that the application received the request but did not carry it out, so it
  // is not reported as unsupported.
  return done ? AXError::success : AXError::cannotComplete;
}

}  // namespace quillmere
