#pragma once

// The common part of the tests' stand-in D-Bus services: a private session bus that it starts and
// one connection to it, served on a thread of its own (a GLib main context), where `setUp` runs
// first (exporting objects, owning names) and `tearDown` last. Nothing here touches the machine's
// own buses. Header-only because it speaks D-Bus through GLib, which only the programs that test
// the D-Bus backends link.

#include <gio/gio.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "support/PrivateSecretService.h"

namespace quillmere::test {

class PrivateBusService {
 public:
  // Runs on the service's thread; an empty answer means the service is ready.
  using SetUp = std::function<std::string(GDBusConnection* connection)>;
  using TearDown = std::function<void(GDBusConnection* connection)>;

  // Empty `error` means it runs; `missingPrograms` tells a machine without dbus-daemon apart.
  PrivateBusService(std::string& error, bool& missingPrograms, SetUp setUp, TearDown tearDown)
      : tearDown_(std::move(tearDown)) {
    bus_ = std::make_unique<PrivateSessionBus>(error, missingPrograms);
    if (!error.empty()) return;
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<std::string> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready, setUp = std::move(setUp)] { run(ready, setUp); });
    error = started.get();
  }

  ~PrivateBusService() {
    if (thread_.joinable()) {
      // Through the context, so that a quit asked for before the loop runs is not lost.
      g_main_context_invoke(
          context_,
          [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
      thread_.join();
    }
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    if (loop_) g_main_loop_unref(loop_);
    if (context_) g_main_context_unref(context_);
  }

  PrivateBusService(const PrivateBusService&) = delete;
  PrivateBusService& operator=(const PrivateBusService&) = delete;

  const std::string& address() const { return bus_->address(); }
  GDBusConnection* connection() const { return connection_; }

  // "what: why", for a setup step that failed; clears the error.
  static std::string failure(const char* what, GError*& error) {
    std::string text = std::string(what) + ": " + (error && error->message ? error->message : "?");
    g_clear_error(&error);
    return text;
  }

  // Takes `name` on the bus for the connection; empty when it is ours.
  static std::string ownName(GDBusConnection* connection, const std::string& name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) return failure(("cannot own " + name).c_str(), error);
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == 1 ? std::string() : name + " is owned by someone else";
  }

 private:
  void run(std::promise<std::string>& ready, const SetUp& setUp) {
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(address().c_str(),
                                                         static_cast<GDBusConnectionFlags>(
                                                             G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                         nullptr, nullptr, &error);
    if (connection_) {
      g_dbus_connection_set_exit_on_close(connection_, FALSE);
      ready.set_value(setUp(connection_));
    } else {
      ready.set_value(failure("cannot connect", error));
    }
    g_main_loop_run(loop_);
    if (connection_ && tearDown_) tearDown_(connection_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  }

  TearDown tearDown_;
  std::unique_ptr<PrivateSessionBus> bus_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
};

}  // namespace quillmere::test
