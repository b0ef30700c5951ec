#pragma once

// The accessibility interface: other applications' user interfaces as trees of elements, read and
// driven from outside. Names of attributes, roles, subroles and actions are the portable ones
// ("AXWindows", "AXStandardWindow", "AXRaise"); each backend translates them to what its desktop
// offers and answers `attributeUnsupported` (or `actionUnsupported`) for the rest.
//
// Coordinates: "AXPosition" and "AXSize" are in global points with the origin at the top-left
// corner of the primary display and y growing downwards.
//
// Threads: every operation may be called from any thread. A request to another application blocks
// for at most the messaging timeout of the element it goes through.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/Bytes.h"
#include "base/Result.h"
#include "platform/Geometry.h"

namespace quillmere {

// The platform's accessibility error codes.
enum class AXError : std::int32_t {
  success = 0,
  failure = -25200,
  illegalArgument = -25201,
  invalidUIElement = -25202,
  invalidUIElementObserver = -25203,
  cannotComplete = -25204,
  attributeUnsupported = -25205,
  actionUnsupported = -25206,
  notificationUnsupported = -25207,
  notImplemented = -25208,
  notificationAlreadyRegistered = -25209,
  notificationNotRegistered = -25210,
  apiDisabled = -25211,
  noValue = -25212,
  parameterizedAttributeUnsupported = -25213,
  notEnoughPrecision = -25214,
};

// A backend's reference to one element. Each reference carries its own messaging timeout, as set
// through it: a new reference to the same element starts with the default.
class AXElementHandle {
 public:
  virtual ~AXElementHandle() = default;
  // Whether both references name the same element of the same backend.
  virtual bool sameElement(const AXElementHandle& other) const = 0;

  // Seconds; 0 means the backend's default.
  float messagingTimeout() const { return messagingTimeout_.load(); }
  void setMessagingTimeout(float seconds) const { messagingTimeout_.store(seconds); }

 private:
  mutable std::atomic<float> messagingTimeout_{0};
};

// One element of an accessibility tree: an application, a window, a button, ... A default
// element is null and names nothing. Equal when both name the same element.
class AXElement {
 public:
  AXElement() = default;
  explicit AXElement(std::shared_ptr<const AXElementHandle> handle) : handle_(std::move(handle)) {}

  bool isNull() const { return !handle_; }
  const AXElementHandle* handle() const { return handle_.get(); }
  // The backend's own reference type, or null when the element belongs to another backend.
  template <class T>
  const T* handleAs() const {
    return dynamic_cast<const T*>(handle_.get());
  }

  friend bool operator==(const AXElement& a, const AXElement& b) {
    if (!a.handle_ || !b.handle_) return a.handle_ == b.handle_;
    return a.handle_ == b.handle_ || a.handle_->sameElement(*b.handle_);
  }

 private:
  std::shared_ptr<const AXElementHandle> handle_;
};

// A run of text: its first character and how many follow.
struct AXRange {
  std::int64_t location = 0;
  std::int64_t length = 0;
  bool operator==(const AXRange&) const = default;
};

struct AXValue;
using AXArray = std::vector<AXValue>;

// One attribute value or parameter. Numbers come as integers or doubles, as the application gave
// them; points, sizes, rectangles and ranges are accessibility values of their own.
struct AXValue {
  using Storage =
      std::variant<std::string, bool, std::int64_t, double, Point, Size, Rect, AXRange, AXElement, AXArray, Bytes>;
  Storage storage;

  AXValue() = default;
  AXValue(std::string text) : storage(std::move(text)) {}
  AXValue(const char* text) : storage(std::string(text)) {}
  AXValue(bool flag) : storage(flag) {}
  AXValue(std::int64_t number) : storage(number) {}
  AXValue(int number) : storage(std::int64_t{number}) {}
  AXValue(double number) : storage(number) {}
  AXValue(Point point) : storage(point) {}
  AXValue(Size size) : storage(size) {}
  AXValue(Rect rect) : storage(rect) {}
  AXValue(AXRange range) : storage(range) {}
  AXValue(AXElement element) : storage(std::move(element)) {}
  AXValue(AXArray array) : storage(std::move(array)) {}
  AXValue(Bytes data) : storage(std::move(data)) {}

  // The value when it has that type, else null.
  template <class T>
  const T* as() const {
    return std::get_if<T>(&storage);
  }

  bool operator==(const AXValue&) const = default;
};

// Attribute, role and action names the host uses.
namespace ax {
inline constexpr std::string_view windows = "AXWindows";
inline constexpr std::string_view children = "AXChildren";
inline constexpr std::string_view parent = "AXParent";
inline constexpr std::string_view role = "AXRole";
inline constexpr std::string_view subrole = "AXSubrole";
inline constexpr std::string_view title = "AXTitle";
inline constexpr std::string_view identifier = "AXIdentifier";
inline constexpr std::string_view position = "AXPosition";
inline constexpr std::string_view size = "AXSize";
inline constexpr std::string_view main = "AXMain";
inline constexpr std::string_view focused = "AXFocused";
inline constexpr std::string_view frontmost = "AXFrontmost";
inline constexpr std::string_view focusedWindow = "AXFocusedWindow";
inline constexpr std::string_view mainWindow = "AXMainWindow";
inline constexpr std::string_view menuBar = "AXMenuBar";
inline constexpr std::string_view menuItemCmdVirtualKey = "AXMenuItemCmdVirtualKey";
inline constexpr std::string_view menuItemCmdModifiers = "AXMenuItemCmdModifiers";
inline constexpr std::string_view focusedUIElement = "AXFocusedUIElement";
inline constexpr std::string_view selectedTextRange = "AXSelectedTextRange";
inline constexpr std::string_view insertionPointLineNumber = "AXInsertionPointLineNumber";

// Parameterized attributes: the bounds of a text range, the text range of a line.
inline constexpr std::string_view boundsForRange = "AXBoundsForRange";
inline constexpr std::string_view rangeForLine = "AXRangeForLine";

inline constexpr std::string_view applicationRole = "AXApplication";
inline constexpr std::string_view windowRole = "AXWindow";
inline constexpr std::string_view standardWindowSubrole = "AXStandardWindow";
inline constexpr std::string_view dialogSubrole = "AXDialog";
inline constexpr std::string_view floatingWindowSubrole = "AXFloatingWindow";
inline constexpr std::string_view systemFloatingWindowSubrole = "AXSystemFloatingWindow";
inline constexpr std::string_view unknownSubrole = "AXUnknown";

inline constexpr std::string_view raiseAction = "AXRaise";
inline constexpr std::string_view pressAction = "AXPress";

// Menus, controls and their states.
inline constexpr std::string_view menuItemCmdChar = "AXMenuItemCmdChar";
inline constexpr std::string_view menuItemCmdGlyph = "AXMenuItemCmdGlyph";
inline constexpr std::string_view menuItemMarkChar = "AXMenuItemMarkChar";
inline constexpr std::string_view enabled = "AXEnabled";
inline constexpr std::string_view description = "AXDescription";
inline constexpr std::string_view value = "AXValue";
inline constexpr std::string_view selected = "AXSelected";
inline constexpr std::string_view rows = "AXRows";
inline constexpr std::string_view selectedRows = "AXSelectedRows";
inline constexpr std::string_view imageData = "AXImageData";

inline constexpr std::string_view menuBarRole = "AXMenuBar";
inline constexpr std::string_view menuBarItemRole = "AXMenuBarItem";
inline constexpr std::string_view menuRole = "AXMenu";
inline constexpr std::string_view menuItemRole = "AXMenuItem";
inline constexpr std::string_view buttonRole = "AXButton";
inline constexpr std::string_view outlineRole = "AXOutline";
inline constexpr std::string_view rowRole = "AXRow";
inline constexpr std::string_view groupRole = "AXGroup";
inline constexpr std::string_view staticTextRole = "AXStaticText";
inline constexpr std::string_view textFieldRole = "AXTextField";
inline constexpr std::string_view textAreaRole = "AXTextArea";
inline constexpr std::string_view unknownRole = "AXUnknown";
}  // namespace ax

class AccessibilityTree {
 public:
  virtual ~AccessibilityTree() = default;

  // Whether this process may use the interface at all; when not, every request fails.
  virtual bool isProcessTrusted() = 0;
  // Whether what lies inside other applications' windows (menus, controls, text) can be read too,
  // not only their windows: the grant a person is asked for. Where one source answers for both,
  // the same as isProcessTrusted.
  virtual bool readsWindowContents() { return isProcessTrusted(); }

  // The element of the application with that process id; it exists even when no such application
  // runs (requests through it then fail).
  virtual AXElement applicationElement(std::int32_t processID) = 0;

  // Bounds every later request made through this reference to the element.
  virtual AXError setMessagingTimeout(const AXElement& element, float seconds) = 0;

  virtual Result<AXValue, AXError> copyAttributeValue(const AXElement& element, std::string_view attribute) = 0;
  virtual Result<bool, AXError> isAttributeSettable(const AXElement& element, std::string_view attribute) = 0;
  virtual AXError setAttributeValue(const AXElement& element, std::string_view attribute, const AXValue& value) = 0;
  virtual Result<AXValue, AXError> copyParameterizedAttributeValue(const AXElement& element, std::string_view attribute,
                                                                   const AXValue& parameter) = 0;
  virtual AXError performAction(const AXElement& element, std::string_view action) = 0;
};

}  // namespace quillmere
