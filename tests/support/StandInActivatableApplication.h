#pragma once

// An application of the tests' own that the session bus activates, as it does a D-Bus-activatable
// desktop application: on a private session bus that it starts, it owns its bus name and answers
// org.freedesktop.Application (Activate, Open, ActivateAction) at the object path that name
// gives, counting activations. Nothing here touches the machine's own buses. Header-only because
// it speaks D-Bus through GLib, which only the programs that test the D-Bus backends link.

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "support/PrivateBusService.h"

namespace quillmere::test {

class StandInActivatableApplication {
 public:
  // Empty `error` means it runs; `missingPrograms` tells a machine without dbus-daemon apart.
  StandInActivatableApplication(std::string busName, std::string& error, bool& missingPrograms)
      : busName_(std::move(busName)) {
    service_ = std::make_unique<PrivateBusService>(
        error, missingPrograms, [this](GDBusConnection* connection) { return setUp(connection); },
        [this](GDBusConnection* connection) {
          if (registration_) g_dbus_connection_unregister_object(connection, registration_);
        });
  }

  ~StandInActivatableApplication() {
    service_.reset();
    if (node_) g_dbus_node_info_unref(node_);
  }

  StandInActivatableApplication(const StandInActivatableApplication&) = delete;
  StandInActivatableApplication& operator=(const StandInActivatableApplication&) = delete;

  const std::string& address() const { return service_->address(); }
  int activations() const { return activations_.load(); }

 private:
  static constexpr const char* kIntrospection =
      "<node><interface name='org.freedesktop.Application'>"
      "<method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
      "<method name='Open'><arg type='as' name='uris' direction='in'/>"
      "<arg type='a{sv}' name='platform_data' direction='in'/></method>"
      "<method name='ActivateAction'><arg type='s' name='action_name' direction='in'/>"
      "<arg type='av' name='parameter' direction='in'/><arg type='a{sv}' name='platform_data' direction='in'/></method>"
      "</interface></node>";

  // The object path the bus name gives: "/org/example/App" for "org.example.App".
  std::string objectPath() const {
    std::string path = "/" + busName_;
    std::replace(path.begin(), path.end(), '.', '/');
    std::replace(path.begin(), path.end(), '-', '_');
    return path;
  }

  std::string setUp(GDBusConnection* connection) {
    GError* error = nullptr;
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!node_) return PrivateBusService::failure("bad introspection", error);
    static const GDBusInterfaceVTable vtable{&StandInActivatableApplication::methodCall, nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection, objectPath().c_str(), node_->interfaces[0], &vtable,
                                                      this, nullptr, &error);
    if (!registration_) return PrivateBusService::failure("cannot register the application", error);
    return PrivateBusService::ownName(connection, busName_);
  }

  static void methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                         GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StandInActivatableApplication*>(data);
    if (std::strcmp(method, "Activate") == 0) ++self->activations_;
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  std::string busName_;
  std::unique_ptr<PrivateBusService> service_;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  std::atomic<int> activations_{0};
};

}  // namespace quillmere::test
