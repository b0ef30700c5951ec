#pragma once

// The accessibility bus (AT-SPI 2) as accessibility elements: each application with its menu bar
// ("AXMenuBar"), its focused element ("AXFocusedUIElement": of the elements marked focused, the
// one that takes text, see AtspiFocusSearch.h) and its windows, and every element
// below with its role, title, state, frame, actions, the key binding of menu items, and the caret
// and text bounds of text elements. "AXPress" runs an element's action.
//
// It speaks the bus's protocol directly over GDBus: every request is one method call bounded by
// the messaging timeout of the reference it goes through (references read through another
// inherit its timeout), any thread may call at once, and nothing is cached but which bus name
// belongs to which process. "Trusted" means the accessibility bus answers.
//
// Bus errors become accessibility errors: a timeout is `cannotComplete`; an application or
// object that is gone is `cannotComplete` or `invalidUIElement`; an interface or method the
// element lacks is `attributeUnsupported` (or `actionUnsupported`,
// `parameterizedAttributeUnsupported`); no bus at all is `apiDisabled`.
//
// What it cannot read: applications that do not publish themselves on the bus (those started
// before it with accessibility off, toolkits without a bridge, most games and terminals). For
// them "AXMenuBar" and "AXFocusedUIElement" have no value.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/AccessibilityTree.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GError GError;

namespace quillmere {

class AtspiAccessibility final : public AccessibilityTree {
 public:
  // For references whose messaging timeout was never set.
  static constexpr float kDefaultMessagingTimeout = 2.0f;
  // How many elements a search for the focused element or the menu bar looks at, at most.
  static constexpr int kSearchBudget = 2000;
  static constexpr int kMenuBarDepth = 5;

  // `address`: the accessibility bus's D-Bus address; empty finds it as applications do
  // ($AT_SPI_BUS_ADDRESS, else the session bus's org.a11y.Bus).
  explicit AtspiAccessibility(std::string address = {});
  ~AtspiAccessibility() override;
  AtspiAccessibility(const AtspiAccessibility&) = delete;
  AtspiAccessibility& operator=(const AtspiAccessibility&) = delete;

  bool isProcessTrusted() override;
  AXElement applicationElement(std::int32_t processID) override;
  AXError setMessagingTimeout(const AXElement& element, float seconds) override;
  Result<AXValue, AXError> copyAttributeValue(const AXElement& element, std::string_view attribute) override;
  Result<bool, AXError> isAttributeSettable(const AXElement& element, std::string_view attribute) override;
  AXError setAttributeValue(const AXElement& element, std::string_view attribute, const AXValue& value) override;
  Result<AXValue, AXError> copyParameterizedAttributeValue(const AXElement& element, std::string_view attribute,
                                                           const AXValue& parameter) override;
  AXError performAction(const AXElement& element, std::string_view action) override;

  bool ownsElement(const AXElement& element) const;
  // The process of an application element of this bus; nothing for any other element.
  std::optional<std::int32_t> applicationProcessID(const AXElement& element) const;

 private:
  class Handle;
  struct Object;
  struct Call;

  const Handle* handleOf(const AXElement& element) const;
  // The connection, made (again) when there is none or it closed; null when the bus is not there.
  GDBusConnection* connection();
  Result<Object, AXError> resolve(const Handle& handle);
  std::optional<std::string> busNameOf(std::int32_t processID, int timeoutMilliseconds, bool refresh);

  Result<AXValue, AXError> applicationAttribute(const Handle& handle, const Object& root, std::string_view attribute);
  Result<AXValue, AXError> objectAttribute(const Handle& handle, const Object& object, std::string_view attribute);
  Result<AXValue, AXError> menuShortcutAttribute(const Object& object, int timeout, std::string_view attribute);
  Result<AXValue, AXError> textAttribute(const Object& object, int timeout, std::string_view attribute);
  std::optional<Object> findInWindows(const Object& root, int timeout,
                                      bool (*test)(std::uint32_t role, std::uint64_t states), int maximumDepth);
  AXElement elementOf(const Object& object, const Handle& from) const;

  std::string configuredAddress_;
  std::mutex mutex_;
  GDBusConnection* connection_ = nullptr;
  std::map<std::int32_t, std::string> busNames_;
};

}  // namespace quillmere
