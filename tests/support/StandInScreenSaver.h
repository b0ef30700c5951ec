#pragma once

// A screen-saver service of the tests' own on a bus they started: it owns the well-known name of
// the desktop's screen saver, answers Inhibit with a fresh cookie and UnInhibit, and keeps every
// call it got. It serves on a thread of its own. Header-only because it speaks D-Bus through GLib,
// which only the test programs that also test the D-Bus backends link.

#include <gio/gio.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::test {

class StandInScreenSaver {
 public:
  struct Call {
    std::string method;
    std::string application;   // Inhibit
    std::string reason;        // Inhibit
    std::uint32_t cookie = 0;  // the one handed out by Inhibit, or given to UnInhibit
    bool operator==(const Call&) const = default;
  };

  // Serves on the bus at `address`; ready() tells whether it got there.
  explicit StandInScreenSaver(std::string address)
      : address_(std::move(address)), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return started_; });
  }

  ~StandInScreenSaver() {
    // Quits the loop from inside it, whether or not it has started running yet.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  StandInScreenSaver(const StandInScreenSaver&) = delete;
  StandInScreenSaver& operator=(const StandInScreenSaver&) = delete;

  bool ready() const {
    std::lock_guard lock(mutex_);
    return ready_;
  }
  const std::string& problem() const { return problem_; }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // While true, Inhibit answers with an error, as a service that will not inhibit.
  void refuseInhibit(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_ = refuse;
  }

 private:
  static constexpr const char* kIntrospection =
      "<node><interface name='org.freedesktop.ScreenSaver'>"
      "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='UnInhibit'><arg type='u' direction='in'/></method>"
      "</interface></node>";

  static void handleCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<StandInScreenSaver*>(self)->answer(method, parameters, invocation);
  }

  void answer(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    std::lock_guard lock(mutex_);
    if (method == "Inhibit") {
      if (refuse_) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied", "refused");
        return;
      }
      const gchar* application = nullptr;
      const gchar* reason = nullptr;
      g_variant_get(parameters, "(&s&s)", &application, &reason);
      std::uint32_t cookie = nextCookie_++;
      calls_.push_back(Call{method, application, reason, cookie});
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", cookie));
    } else {
      std::uint32_t cookie = 0;
      g_variant_get(parameters, "(u)", &cookie);
      calls_.push_back(Call{method, {}, {}, cookie});
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  void serve() {
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    GDBusConnection* connection =
        g_dbus_connection_new_for_address_sync(address_.c_str(),
                                               static_cast<GDBusConnectionFlags>(
                                                   G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    guint registration = 0;
    if (connection) {
      static const GDBusInterfaceVTable vtable{handleCall, nullptr, nullptr, {}};
      registration = g_dbus_connection_register_object(connection, "/org/freedesktop/ScreenSaver", node->interfaces[0],
                                                       &vtable, this, nullptr, &error);
    }
    bool owned = false;
    if (registration) {
      GVariant* reply =
          g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "RequestName",
                                      g_variant_new("(su)", "org.freedesktop.ScreenSaver", 4u /* do not queue */),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      if (reply) {
        std::uint32_t answer = 0;
        g_variant_get(reply, "(u)", &answer);
        owned = answer == 1;
        g_variant_unref(reply);
      }
    }
    {
      std::lock_guard lock(mutex_);
      ready_ = owned;
      if (error) problem_ = error->message;
      if (!owned && problem_.empty()) problem_ = "could not own the screen saver's name";
      started_ = true;
    }
    changed_.notify_all();
    g_main_loop_run(loop_);
    if (registration) g_dbus_connection_unregister_object(connection, registration);
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (node) g_dbus_node_info_unref(node);
    if (error) g_error_free(error);
    g_main_context_pop_thread_default(context_);
  }

  std::string address_;
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool ready_ = false;
  bool refuse_ = false;
  std::string problem_;
  std::uint32_t nextCookie_ = 41;
  std::vector<Call> calls_;
};

}  // namespace quillmere::test
